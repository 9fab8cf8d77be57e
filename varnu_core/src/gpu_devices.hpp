#pragma once
// GPU devices kept between requests. A request borrows a device for its life and gives it back at
// its end; the next request gets it with the pipelines made on it (gpu_pipelines.hpp) instead of
// making a device and its pipelines anew (docs/runtime.md has the measurements).
// What a request makes on the device (buffers, textures, bind groups) still goes with it, but for
// the frame it drew into (FrameShelf, gpu_context.hpp).
//
// A device goes back whole unless something concerns the device itself: an error it reported to
// the request using it (errors go to the sink of that request, see GpuErrorRoute), its loss, or
// work on it cut short (GpuWork: a draw cancelled between its submit and its read-back, a
// read-back that failed). A request that fails for its document, or is cancelled before its draw
// submits anything, gives its device back whole: a client sending bad documents costs the service
// no new device and pipelines. A device lost or erring while no request uses it is dropped too; the next
// request makes a new one. A device is used by one request at a time, so its OpenGL context is
// current on one thread at a time: a request's steps let go of it as before, and a device given
// back is let go of on the thread that gives it back before another request can take it.

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gpu_context.hpp"

namespace varnu {

// A device released when given back, instead of kept, that held at least this much
// (GpuLoan::holds) has the free pages of the heaps given back soon after, on the rest executor (one
// give-back at a time, not on the draw lane that released it), rather than at the process's rest: what its draws held lies free in the heaps of the threads
// that drew. Below it (scatters up to some 2 x 10^5 points) the pages are few and the next draws
// take them again, and a service's bursts release such devices often, each give-back locking every
// heap in turn while other draws allocate.
inline constexpr std::size_t kGiveBackPagesFrom = std::size_t(64) << 20;

// Idle devices, at most a given number holding at most a given budget of memory between them,
// each released once it has rested; one pool for the process (gpu_devices()), others in tests.
class GpuDevicePool {
 public:
  // Keeps at most `most` idle devices, whose holdings (GpuLoan::holds) come to at most `holdings`
  // bytes, each for `rest` after it was given back. The releases after a rest run on
  // `rest_executor`, which must run one thread (the device maker's).
  GpuDevicePool(std::size_t most, std::size_t holdings, std::chrono::milliseconds rest,
                asio::any_io_executor rest_executor);
  GpuDevicePool(const GpuDevicePool&) = delete;
  GpuDevicePool& operator=(const GpuDevicePool&) = delete;

  // An idle device lent to the caller, the one given back last; none when none is idle. Broken
  // devices found idle are dropped here.
  std::optional<GpuContext> lend_idle();
  // An idle device, or else a device made now (blocking the thread for milliseconds; on the device
  // maker's thread, see runtime::device_maker()) that is kept once given back; none when the
  // platform makes none.
  std::optional<GpuContext> lend();
  // Drops every idle device now; devices given back from now on are dropped too. At shutdown.
  void close() noexcept;
  // Drops every idle device now (before a fork); devices given back later are kept as before.
  void release_all_idle() noexcept { release_idle(std::chrono::steady_clock::time_point::max()); }

  // What the pool has done, for tests.
  struct Counts {
    std::size_t made = 0;     // devices made
    std::size_t lent = 0;     // loans, of made and of kept devices
    std::size_t dropped = 0;  // devices let go that were not whole, or found broken while idle
    std::size_t released = 0;  // whole devices let go: after a rest, at close(), with the pool full
                               // or their holdings beyond its budget
    std::size_t idle = 0;     // devices kept now
  };
  Counts counts() const;

 private:
  friend class GpuLoan;
  struct Idle {
    std::unique_ptr<GpuDevice> device;
    std::size_t holds = 0;
    std::chrono::steady_clock::time_point since;
  };

  GpuContext lend(std::unique_ptr<GpuDevice> device);
  // From a loan's end: keeps the device unless it is not `whole`, the pool is full or
  // closed, or what the device holds does not fit in the budget beside the other idle devices'.
  void give_back(std::unique_ptr<GpuDevice> device, bool whole, std::size_t holds) noexcept;
  // On the rest executor: waits until the earliest idle device has rested, then releases those
  // that have, and waits again while devices are idle. Where the wait cannot be arranged (no
  // memory for it), every idle device is released at once.
  void wait_for_rest() noexcept;
  // Releases the idle devices given back before `before`, one at a time, allocating nothing.
  void release_idle(std::chrono::steady_clock::time_point before) noexcept;

  const std::size_t most_;
  const std::size_t holdings_;
  const std::chrono::milliseconds rest_;
  asio::any_io_executor rest_executor_;
  asio::steady_timer rest_timer_;  // used on the rest executor only
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // the one given back last at the end; room for `most_` made at once
  std::size_t held_ = 0;    // what the idle devices hold
  bool waiting_ = false;    // a wait for the rest is posted or under way
  bool closed_ = false;
  Counts counts_;
};

// The process's pool: one idle device for each draw lane at most (runtime::draw_lane_count()),
// holding at most a 16th of the memory the process may use, released after runtime::kRest and at
// runtime::shut_down.
GpuDevicePool& gpu_devices();
// The process's pool when it has been made, else null.
GpuDevicePool* gpu_devices_if_made();

}  // namespace varnu
