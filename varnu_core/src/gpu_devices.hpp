#pragma once
// GPU devices kept between requests. A request borrows a device for its life and gives it back at
// its end; the next request gets it with the pipelines made on it (gpu_pipelines.hpp) instead of
// making a device and its pipelines anew (measured on 1024 x 1024 scatters: see docs/runtime.md).
// What a request makes on the device (buffers, textures, bind groups) still goes with it, but for
// the frame it drew into (FrameShelf, gpu_context.hpp).
//
// A device goes back only whole: a request that failed, or that the device reported an error to
// (errors go to the sink of the request using the device, see GpuErrorRoute), drops it, and so
// does a device that was lost or reported an error while no request used it; the next request
// makes a new one. A device is used by one request at a time, so its OpenGL context is current on
// one thread at a time: a request's steps let go of it as before, and a device given back is let
// go of on the thread that gives it back before another request can take it.

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "gpu_context.hpp"

namespace varnu {

// Idle devices, at most a given number, each released once it has rested; one pool for the
// process (gpu_devices()), others in tests.
class GpuDevicePool {
 public:
  // Keeps at most `most` idle devices, each for `rest` after it was given back. The releases
  // after a rest run on `rest_executor`, which must run one thread (the device maker's).
  GpuDevicePool(std::size_t most, std::chrono::milliseconds rest, asio::any_io_executor rest_executor);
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
  void close();

  // What the pool has done, for tests.
  struct Counts {
    std::size_t made = 0;     // devices made
    std::size_t lent = 0;     // loans, of made and of kept devices
    std::size_t dropped = 0;  // devices let go that were not whole, or found broken while idle
    std::size_t released = 0;  // whole devices let go: after a rest, at close() or with the pool full
    std::size_t idle = 0;     // devices kept now
  };
  Counts counts() const;

 private:
  friend class GpuLoan;
  struct Idle {
    std::unique_ptr<GpuDevice> device;
    std::chrono::steady_clock::time_point since;
  };

  GpuContext lend(std::unique_ptr<GpuDevice> device);
  // From a loan's end: keeps the device unless `whole` or `keep` is false, the pool is full or closed.
  void give_back(std::unique_ptr<GpuDevice> device, bool whole, bool keep) noexcept;
  // On the rest executor: waits until the earliest idle device has rested, then releases those
  // that have, and waits again while devices are idle.
  void wait_for_rest();
  void release_rested();

  const std::size_t most_;
  const std::chrono::milliseconds rest_;
  asio::any_io_executor rest_executor_;
  asio::steady_timer rest_timer_;  // used on the rest executor only
  mutable std::mutex mutex_;
  std::vector<Idle> idle_;  // the one given back last at the end
  bool waiting_ = false;    // a wait for the rest is posted or under way
  bool closed_ = false;
  Counts counts_;
};

// The process's pool: one idle device for each draw lane at most (runtime::draw_lane_count()),
// released after runtime::kRest and at runtime::shut_down.
GpuDevicePool& gpu_devices();

}  // namespace varnu
