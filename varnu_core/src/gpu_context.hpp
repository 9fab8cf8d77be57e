#pragma once
// The GPU device and queue of one request. Every request that may draw or compute on the GPU
// makes its own context from a fresh instance and adapter and drops it at its end.

#include <webgpu/webgpu_cpp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime.hpp"

namespace varnu {

// Collects the validation and out-of-memory errors that the device reports through its
// uncaptured-error callback, so a request fails with the implementation's message instead of
// returning a wrong frame.
class GpuErrorSink {
 public:
  void report(std::string_view message);
  // The first error reported since the last call, if any.
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> first_;
};

struct GpuContext {
  // The instance stays alive as long as the device: blocking waits go through it.
  wgpu::Instance instance;
  wgpu::Adapter adapter;
  wgpu::Device device;
  wgpu::Queue queue;
  std::shared_ptr<GpuErrorSink> errors;
  uint32_t max_texture_dimension_2d = 0;
  uint32_t max_compute_workgroups_per_dimension = 0;
  uint64_t max_buffer_size = 0;

  // Throws std::runtime_error carrying the device's message when an error was reported.
  void check_errors() const;
  // Blocks until the future has completed (no time limit).
  void wait(wgpu::Future future) const;
};

// The GPU devices that may be alive at once. A request takes a place before it makes its device
// and gives it back once the device (and everything the request made on it) is gone: every
// llvmpipe device holds a few megabytes for as long as its request lasts, loads included.
runtime::Places& gpu_device_places();

// Admission of a prepared request to drawing by the data it draws (`data_bytes` of its task
// locals: the columns its layers took in from stores and from the document). A large request
// takes that many bytes of a budget shared by the large requests drawing at once (more than the
// budget: all of it, so it draws alone) into `bytes`; then every request takes a turn by what its
// draw keeps busy into `turn`, as many bytes of a budget of turns as its data, at least a
// processor's share of it and at most half. Both wait, cancellably and first come first served,
// until what they take is free, and hold it until destroyed, which the request does once its
// device is gone.
runtime::Task<void> admit_draw(std::size_t data_bytes, runtime::Places::Held& bytes, runtime::Places::Held& turn);

// Makes a fresh instance, adapter and device on every call (no GPU object is kept between calls,
// despite the established name; the devices share only a cache of shader translations, see
// gpu_context.cpp); none when the platform has no usable adapter or the adapter refuses the
// device. Blocks the calling thread for a few milliseconds.
std::optional<GpuContext> get_or_init_gpu_context();

// Releases the OpenGL context current on the calling thread, if any (see gpu_context.cpp).
void release_thread_gpu_binding();

// Copies a WebGPU string view into a std::string (the view may be null-terminated or sized).
std::string to_string(WGPUStringView view);

}  // namespace varnu
