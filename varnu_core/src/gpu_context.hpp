#pragma once
// The GPU device and queue of one request. A request borrows a device kept between requests (or
// one made for it) and gives it back at its end (gpu_devices.hpp); what it makes on the device
// (buffers, textures, bind groups) goes with it, but for the frame it drew into (FrameShelf).

#include <webgpu/webgpu_cpp.h>

#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace varnu {

// Collects the validation and out-of-memory errors that a device reports while one request uses
// it, so the request fails with the implementation's message instead of returning a wrong frame.
class GpuErrorSink {
 public:
  void report(std::string_view message);
  // The first error reported since the last call, if any.
  std::optional<std::string> take();
  // Whether any error was ever reported here, taken or not.
  bool seen() const;
  // Work on the device stopped half-way (GpuWork).
  void cut_short();
  // Whether the device is in doubt after the request: an error was reported, or work cut short.
  bool spoiled() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> first_;
  bool seen_ = false;
  bool cut_short_ = false;
};

// Where a device's errors go: to the sink of the request using it. An error while no request
// uses the device, or the device's loss, marks it broken: it is not lent again. Dawn's error
// scopes would not do here: this Dawn keeps a stack of them for each thread, and a request moves
// between threads.
class GpuErrorRoute {
 public:
  void report(std::string_view message);
  void lost();
  // Sends the errors from now on to `sink` (none: the device is not in use).
  void route_to(std::shared_ptr<GpuErrorSink> sink);
  bool broken() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<GpuErrorSink> sink_;
  bool broken_ = false;
};

class PipelineCache;
class GpuDevicePool;

// The target a raster frame is drawn into and the buffer it is read back through, kept with the
// device for the next frame of the same size. Made for every render, llvmpipe allocated and zeroed
// both anew (three times the frame's bytes with the straight-alpha target of old), and with many
// requests at once their pages came fresh from the system: 32 clients rendering 10^4 points at
// 1024 x 768 got 100 renders/s with them made anew, 131 with them kept; an empty 4096 x 4096
// document took 620 ms made anew, 230-320 ms kept. The frame's pass clears the whole target and
// its copy writes every row of the buffer read back, so nothing of an earlier request shows
// through. What the shelves of all devices keep together stays within a 32nd of the memory the
// process may use; a shelf goes with its device.
class FrameShelf {
 public:
  struct Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    wgpu::Texture target;
    wgpu::Buffer read_back;
    std::size_t bytes = 0;  // of the two together
  };
  FrameShelf() = default;
  FrameShelf(const FrameShelf&) = delete;
  FrameShelf& operator=(const FrameShelf&) = delete;
  ~FrameShelf();

  // The frame kept, when it has this size; the shelf is empty after.
  std::optional<Frame> take(uint32_t width, uint32_t height);
  // Keeps `frame` in place of what was kept, when the budget has room for it; else lets it go.
  void keep(Frame frame) noexcept;

 private:
  void let_go() noexcept;
  std::mutex mutex_;
  std::optional<Frame> frame_;
};

// One device, and what is kept beside it for as long as it lives.
struct GpuDevice {
  // Destroyed last: lets go of the OpenGL context that releasing the handles below may have made
  // current on this thread (Dawn makes a device's context current to destroy it), and so of its
  // display's turn (gpu_context.cpp).
  struct ReleasesThreadBinding {
    ReleasesThreadBinding() = default;
    ReleasesThreadBinding(const ReleasesThreadBinding&) = default;
    ReleasesThreadBinding& operator=(const ReleasesThreadBinding&) = default;
    ~ReleasesThreadBinding();
  } releases_thread_binding;
  // Before the device, so that it outlives it: the device's callbacks point to it.
  std::shared_ptr<GpuErrorRoute> route;
  // The instance stays alive as long as the device: blocking waits go through it.
  wgpu::Instance instance;
  wgpu::Adapter adapter;
  wgpu::Device device;
  wgpu::Queue queue;
  // The pipelines made on the device (gpu_pipelines.hpp).
  std::shared_ptr<PipelineCache> pipelines;
  // The last raster frame drawn on the device.
  std::shared_ptr<FrameShelf> frames;
  uint32_t max_texture_dimension_2d = 0;
  uint32_t max_compute_workgroups_per_dimension = 0;
  uint64_t max_buffer_size = 0;
};

// A request is large from this many bytes of data (its task locals' `data_bytes`): its draw is
// admitted by its size (admit_draw).
inline constexpr std::size_t kLargeRequestBytes = std::size_t(32) << 20;

// The memory a draw of `data_bytes` of data takes in llvmpipe beside its frame, and what its device
// holds of it once the draw is done, until the device is released: the rasteriser bins every
// primitive on the thread that draws, about 200-400 bytes a point, and keeps those bins with the
// device's context. A point is drawn from 8 to 12 bytes of columns (two coordinates and a colour
// or a size), so a draw takes up to some 32 times its data: 10^6 points (12 MB of columns) raised a
// process by 250-330 MB in their first render.
inline constexpr std::size_t kDrawBytesPerDataByte = 32;
inline std::size_t draw_memory(std::size_t data_bytes) { return kDrawBytesPerDataByte * data_bytes; }

// A kept device lent to one request. Destroying the loan gives the device back to its pool, which
// keeps it for the next request unless the request failed, the device reported an error or was
// lost, or what it holds does not fit in the pool's budget.
class GpuLoan {
 public:
  GpuLoan() = default;
  GpuLoan(GpuDevicePool* pool, std::unique_ptr<GpuDevice> device, std::shared_ptr<const GpuErrorSink> errors);
  GpuLoan(GpuLoan&& other) noexcept = default;
  GpuLoan& operator=(GpuLoan&& other) noexcept;
  ~GpuLoan();

  // What the device will hold of the request's draws once given back (draw_memory): the pool keeps
  // its idle devices' holdings within a budget.
  void holds(std::size_t bytes) noexcept { holds_ = bytes; }

  // Whether the device may be kept once given back whole: false when what it holds is beyond the
  // budget of the pool's idle devices.
  bool may_be_kept() const noexcept;

 private:
  void give_back() noexcept;
  GpuDevicePool* pool_ = nullptr;
  std::unique_ptr<GpuDevice> device_;
  std::shared_ptr<const GpuErrorSink> errors_;
  std::size_t holds_ = 0;
};

// What a request draws and computes with: a device, the sink of the errors the request causes,
// and, for a kept device, its loan.
struct GpuContext : GpuDevice {
  std::shared_ptr<GpuErrorSink> errors;
  // Last, so that the device is given back once this context's own handles are all that remain.
  GpuLoan loan;

  // Throws std::runtime_error carrying the device's message when an error was reported.
  void check_errors() const;
  // Blocks until the future has completed (no time limit).
  void wait(wgpu::Future future) const;
};

// Work on a request's device that leaves the device in doubt when it stops half-way: a draw that
// a cancel or a failure cuts short between its submit and its read-back. Made as the work
// begins and told when it is done; destroyed before, it marks the request's device spoiled, and
// the device is dropped instead of kept (a request that fails or is cancelled elsewhere gives its
// device back whole).
class GpuWork {
 public:
  explicit GpuWork(const GpuContext& ctx) : errors_(ctx.errors) {}
  ~GpuWork() {
    if (!done_ && errors_) errors_->cut_short();
  }
  GpuWork(const GpuWork&) = delete;
  GpuWork& operator=(const GpuWork&) = delete;
  void done() noexcept { done_ = true; }

 private:
  std::shared_ptr<GpuErrorSink> errors_;
  bool done_ = false;
};

// The GPU devices that may be alive at once. A request takes a place before it makes its device
// and gives it back once the device (and everything the request made on it) is gone: every
// llvmpipe device holds a few megabytes for as long as its request lasts, loads included.
runtime::Places& gpu_device_places();

// Of those, the devices of requests that read no store: one for each draw lane. Such a request has
// nothing to wait for but processors once it has its device, so more of them at once only queue
// for the lanes, each holding a device and what it uploaded to it, and a burst of them makes
// devices that draw cold. A request that names stores in its document takes no place here, and
// one gives its place back when it takes its first store (TakenStores): it may wait on the store
// for long; so does a large request as it begins to wait for another's draw (render_raster).
// (A bound on throughput, not on memory: the place may go back before the device.)
// Measured, 32 clients rendering scatters back to back (1024 x 768, radius 2 px): 10^4 points
// 209 -> 239 renders/s, 10^5 points 33.8 -> 37.9, the CPU our threads spend a render 11 -> 8 ms
// and 61 -> 43 ms, their page faults halved; and a burst of 32 that begins with the lanes'
// devices kept makes none.
runtime::Places& gpu_storeless_device_places();

// What a request admitted to drawing holds until its device is gone (admit_draw).
struct DrawAdmission {
  runtime::Places::Held bytes;   // of the budget of large requests drawing at once
  runtime::Places::Held memory;  // of the memory the draws at once may take
  runtime::Places::Held turn;    // of the turns by what a draw keeps busy
};

// Admission of a prepared request to drawing by the data it draws (`data_bytes` of its task
// locals: the columns its layers took in from stores and from the document) into a frame of
// `frame_bytes`. A large request takes that many bytes of a budget shared by the large requests
// drawing at once (more than the budget: all of it, so it draws alone); then every request takes
// the memory its draw will take (draw_memory and its frame) of a budget of the memory the process
// may use, so that the draws at once fit in it (at most seven eighths of the budget); then a turn by what its draw keeps busy, as many
// bytes of a budget of turns as its data, at least a processor's share of it and at most half.
// Each waits, cancellably and first come first served, until what it takes is free, and holds it
// until destroyed, which the request does once its device is gone.
runtime::Task<void> admit_draw(std::size_t data_bytes, std::size_t frame_bytes, DrawAdmission& into);

// Makes a fresh instance, adapter and device on every call, with errors going to the context's
// own sink; none when the platform has no usable adapter or the adapter refuses the device.
// Blocks the calling thread for a few milliseconds. Requests borrow kept devices instead
// (gpu_devices.hpp); the devices share a cache of shader translations (see gpu_context.cpp).
std::optional<GpuContext> get_or_init_gpu_context();

// A new device as get_or_init_gpu_context() makes it, its errors going nowhere until routed.
std::optional<GpuDevice> make_gpu_device();

// Releases the OpenGL context current on the calling thread, if any (see gpu_context.cpp).
void release_thread_gpu_binding();

// Closes the EGL displays no device uses (before a fork, forking.hpp), so that the next device in
// this process or a child opens its display afresh; true when no display is left open.
bool close_unused_gl_displays();

// Copies a WebGPU string view into a std::string (the view may be null-terminated or sized).
std::string to_string(WGPUStringView view);

}  // namespace varnu
