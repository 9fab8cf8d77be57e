#include "gpu_context.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "draw_lanes.hpp"
#include "loaded_objects.hpp"
#include "gpu_pipelines.hpp"
#include "log.hpp"
#include "process_memory.hpp"
#include "runtime.hpp"

namespace varnu {
namespace {

// Dawn's chained struct that hands the OpenGL ES backend an EGL display and proc loader. The
// header of this Dawn revision does not declare it; its layout is fixed by the binary.
struct RequestAdapterOptionsGetGLProc {
  WGPUChainedStruct chain;
  void (*(*get_proc)(const char*))();
  void* display;
};
constexpr uint32_t kSTypeRequestAdapterOptionsGetGLProc = 0x0005000D;

// What the devices compile from shader text, shared by all of them for the life of the process:
// Dawn's translation of each WGSL entry point into the backend's shading language, keyed by
// Dawn with everything the translation depends on. No GPU object is kept, only these bytes.
// Every request makes its own device and would otherwise translate the same shaders again
// (about a millisecond per pipeline; Mesa keeps what it compiles from that text on disk).
//
// An entry never changes once stored and is never dropped: Dawn asks for a value's size and then
// for the value, and both answers must agree. Past kCompiledShaderBytes nothing more is stored.
class CompiledShaderCache {
 public:
  static CompiledShaderCache& instance() {
    static CompiledShaderCache* cache = new CompiledShaderCache();
    return *cache;
  }

  // Dawn's load callback: the size of the value stored under the key (0 when none), copied into
  // `value` when given and large enough.
  static size_t load(const void* key, size_t key_size, void* value, size_t value_size, void* self) {
    auto& cache = *static_cast<CompiledShaderCache*>(self);
    std::lock_guard lock(cache.mutex_);
    const auto found = cache.entries_.find(std::string(static_cast<const char*>(key), key_size));
    if (found == cache.entries_.end()) return 0;
    const std::string& stored = found->second;
    if (value != nullptr && value_size >= stored.size()) std::memcpy(value, stored.data(), stored.size());
    return stored.size();
  }

  // Dawn's store callback; the first value stored under a key stays.
  static void store(const void* key, size_t key_size, const void* value, size_t value_size, void* self) {
    auto& cache = *static_cast<CompiledShaderCache*>(self);
    std::lock_guard lock(cache.mutex_);
    if (cache.bytes_ + key_size + value_size > kCompiledShaderBytes) return;
    const bool added = cache.entries_
                           .try_emplace(std::string(static_cast<const char*>(key), key_size),
                                        static_cast<const char*>(value), value_size)
                           .second;
    if (added) cache.bytes_ += key_size + value_size;
  }

 private:
  static constexpr size_t kCompiledShaderBytes = 16 << 20;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;
  size_t bytes_ = 0;
};

// llvmpipe lets every context on a display ask whether any other context on it still uses a
// resource (before a resource is written or read back), walking those contexts' scenes while
// their own threads may be filling or freeing them. Contexts on different displays share nothing.
// So the devices are spread over the displays EGL hands out, and the contexts of one display take
// turns: a thread takes its display's turn when it makes one of them current and gives it back
// when it releases it. The rasterizer threads llvmpipe feeds run outside the turn; waits for them
// give it up (GpuContext::wait).
//
// EGL gives one display per distinct set of parameters: Mesa's software renderer is reached on
// the surfaceless platform and, as a device, on the device platform, each with no attribute list
// or an empty one. A display is opened (eglInitialize, which starts llvmpipe's rasterizer threads)
// when a device first goes to it, and closed before a fork once no device uses it, so that the
// child opens it afresh with threads of its own (forking.hpp). A display a parent left open across
// an unquieted fork is lost to the child: its rasterizer threads stayed in the parent.
struct GlDisplay {
  EGLDisplay display = EGL_NO_DISPLAY;
  std::mutex turn;
  std::atomic<std::size_t> devices{0};
  bool open = false;  // these three guarded by GlDisplays' mutex
  bool lost = false;    // left open by the parent across an unquieted fork
  bool failed = false;  // EGL could not open it
};

class GlDisplays {
 public:
  static GlDisplays& instance() {
    static GlDisplays* displays = [] {
      auto* made = new GlDisplays();
      g_made.store(made);
      return made;
    }();
    return *displays;
  }

  // The display with the fewest devices now (an open one on a tie), opened when it was not,
  // counted as one more until `let_go`; null when EGL offers none. Throws when every display
  // was lost to a fork.
  GlDisplay* take() {
    std::lock_guard lock(mutex_);
    for (;;) {
      GlDisplay* fewest = nullptr;
      bool any_lost = false;
      for (std::size_t i = 0; i < count_; ++i) {
        GlDisplay& candidate = displays_[i];
        any_lost = any_lost || candidate.lost;
        if (candidate.lost || candidate.failed) continue;
        if (fewest == nullptr || candidate.devices.load() < fewest->devices.load() ||
            (candidate.devices.load() == fewest->devices.load() && candidate.open && !fewest->open)) {
          fewest = &candidate;
        }
      }
      if (fewest == nullptr && any_lost) throw std::runtime_error(kLostToForkMessage);
      if (fewest == nullptr) return nullptr;
      if (!fewest->open && !eglInitialize(fewest->display, nullptr, nullptr)) {
        fewest->failed = true;
        continue;
      }
      fewest->open = true;
      if (!driver_kept_) {
        driver_kept_ = true;  // once: the first display opened has loaded the driver
        keep_driver_loaded();
      }
      fewest->devices.fetch_add(1);
      return fewest;
    }
  }
  static void let_go(GlDisplay* display) { display->devices.fetch_sub(1); }

  // The display's own entry; one of ours always, as Dawn makes current only the contexts it made
  // on the displays given to it.
  GlDisplay* find(EGLDisplay display) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (displays_[i].display == display) return &displays_[i];
    }
    return count_ > 0 ? &displays_[0] : nullptr;
  }

  // In a forked child, on its only thread: the locks are nobody's, and what the parent left open
  // is lost (a quieted fork left nothing open).
  static void reset_in_child() {
    GlDisplays* displays = g_made.load();
    if (displays == nullptr) return;
    new (&displays->mutex_) std::mutex();
    for (std::size_t i = 0; i < displays->count_; ++i) {
      GlDisplay& display = displays->displays_[i];
      new (&display.turn) std::mutex();
      if (display.open) display.lost = true;
      display.open = false;
    }
  }

  // Closes every open display that no device uses; true when none is left open.
  static bool close_unused_if_made() {
    GlDisplays* displays = g_made.load();
    return displays == nullptr || displays->close_unused();
  }
  bool close_unused() {
    std::lock_guard lock(mutex_);
    bool all_closed = true;
    for (std::size_t i = 0; i < count_; ++i) {
      GlDisplay& display = displays_[i];
      if (!display.open) continue;
      if (display.devices.load() != 0) {
        all_closed = false;
        continue;
      }
      eglTerminate(display.display);
      display.open = false;
    }
    return all_closed;
  }

 private:
  static constexpr const char* kLostToForkMessage =
      "the GPU cannot be used in this process: it was forked while its parent was drawing with varnu, "
      "and the GPU driver's threads stay in the parent. Start worker processes with multiprocessing's "
      "\"spawn\" or \"forkserver\" method, or import varnu only after the fork";

  GlDisplays() {
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display == nullptr) return;
    const EGLint no_attributes[] = {EGL_NONE};
    for (const EGLint* attributes : {static_cast<const EGLint*>(nullptr), no_attributes}) {
      add(get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, attributes));
    }
    if (void* software = software_device()) {
      for (const EGLint* attributes : {static_cast<const EGLint*>(nullptr), no_attributes}) {
        add(get_platform_display(EGL_PLATFORM_DEVICE_EXT, software, attributes));
      }
    }
    log::debug("varnu_core::gpu_context", "EGL displays the devices are spread over: " + std::to_string(count_));
  }

  static void* software_device() {
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string =
        reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (query_devices == nullptr || query_string == nullptr) return nullptr;
    EGLDeviceEXT devices[16];
    EGLint found = 0;
    if (!query_devices(16, devices, &found)) return nullptr;
    for (EGLint i = 0; i < found; ++i) {
      const char* extensions = query_string(devices[i], EGL_EXTENSIONS);
      if (extensions != nullptr && std::strstr(extensions, "EGL_MESA_device_software") != nullptr) return devices[i];
    }
    return nullptr;
  }

  // Mesa unloads its driver (and LLVM with it) when the last display using it closes, as every
  // display does before a fork: the next display opened would load and relocate them again. The
  // driver is marked to stay loaded instead (the dynamic loader's RTLD_NODELETE), once a display
  // has loaded it.
  static void keep_driver_loaded() {
    const std::optional<std::vector<std::string>> names = loaded_object_names();
    if (!names) return;
    for (const std::string& name : *names) {
      const std::string_view driver = name;
      if (driver.find("/dri/") == std::string_view::npos || !driver.ends_with("_dri.so")) continue;
      if (void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
    }
  }

  // Keeps a display that is new.
  void add(EGLDisplay display) {
    if (display == EGL_NO_DISPLAY || count_ == kMost) return;
    for (std::size_t i = 0; i < count_; ++i) {
      if (displays_[i].display == display) return;
    }
    displays_[count_++].display = display;
  }

  static constexpr std::size_t kMost = 4;
  static inline std::atomic<GlDisplays*> g_made{nullptr};
  bool driver_kept_ = false;  // asked to stay loaded; guarded by the mutex
  std::mutex mutex_;
  GlDisplay displays_[kMost];
  std::size_t count_ = 0;
};
[[maybe_unused]] const bool g_displays_reset_in_child = (runtime::at_fork_in_child(&GlDisplays::reset_in_child), true);

// What a device's lost callback lets go of: its error route, and its place on its display.
struct DeviceEnd {
  explicit DeviceEnd(GlDisplay* display) : display(display) {}
  ~DeviceEnd() { GlDisplays::let_go(display); }
  DeviceEnd(const DeviceEnd&) = delete;
  DeviceEnd& operator=(const DeviceEnd&) = delete;

  std::shared_ptr<GpuErrorRoute> route;
  GlDisplay* display;
};

// The turn the calling thread holds, if any.
thread_local std::mutex* t_gl_turn = nullptr;

void give_back_gl_turn() {
  std::exchange(t_gl_turn, nullptr)->unlock();
}

void release_current_gl_context();

// A thread that ends with a context current gives it, and its turn, back as it ends.
struct ReleasedAtThreadEnd {
  ~ReleasedAtThreadEnd() {
    release_current_gl_context();
    if (t_gl_turn != nullptr) give_back_gl_turn();
  }
};
thread_local ReleasedAtThreadEnd t_released_at_end;

EGLBoolean make_current_in_turn(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
  std::mutex* wanted = nullptr;
  if (context != EGL_NO_CONTEXT) {
    if (GlDisplay* found = GlDisplays::instance().find(display)) wanted = &found->turn;
  }
  if (wanted != nullptr && t_gl_turn != nullptr && t_gl_turn != wanted) {
    // Through no context, so that a thread never waits for one turn while holding another.
    eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    give_back_gl_turn();
  }
  if (wanted != nullptr && t_gl_turn == nullptr) {
    wanted->lock();
    t_gl_turn = wanted;
    (void)&t_released_at_end;  // constructed with the first turn a thread takes
  }
  const EGLBoolean made = eglMakeCurrent(display, draw, read, context);
  if (t_gl_turn != nullptr && eglGetCurrentContext() == EGL_NO_CONTEXT) give_back_gl_turn();
  return made;
}

// Dawn loads every EGL and OpenGL entry point through this, so that its own eglMakeCurrent takes
// the turn.
void (*gl_proc_address(const char* name))() {
  if (std::strcmp(name, "eglMakeCurrent") == 0) return reinterpret_cast<void (*)()>(&make_current_in_turn);
  return eglGetProcAddress(name);
}

// Dawn's OpenGL backend makes a device's context current on the thread that uses it and leaves it
// there. A request moves between worker threads at every wait, and a context still current on
// the previous thread cannot be made current on the next one, so each step of a request ends by
// releasing whatever context its thread holds, and with it the turn.
void release_current_gl_context() {
  if (eglGetCurrentContext() != EGL_NO_CONTEXT) {
    make_current_in_turn(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
}

}  // namespace

void release_thread_gpu_binding() { release_current_gl_context(); }

bool close_unused_gl_displays() { return GlDisplays::close_unused_if_made(); }

GpuDevice::ReleasesThreadBinding::~ReleasesThreadBinding() { release_current_gl_context(); }

namespace {
// The bytes all shelves keep, against a 32nd of the memory the process may use.
std::atomic<std::size_t> g_shelved_bytes{0};
}  // namespace

FrameShelf::~FrameShelf() { let_go(); }

std::optional<FrameShelf::Frame> FrameShelf::take(uint32_t width, uint32_t height) {
  std::lock_guard lock(mutex_);
  if (!frame_ || frame_->width != width || frame_->height != height) return std::nullopt;
  g_shelved_bytes.fetch_sub(frame_->bytes);
  return std::exchange(frame_, std::nullopt);
}

void FrameShelf::keep(Frame frame) noexcept {
  std::lock_guard lock(mutex_);
  let_go();
  if (g_shelved_bytes.fetch_add(frame.bytes) + frame.bytes > usable_memory() / 32) {
    g_shelved_bytes.fetch_sub(frame.bytes);
    return;
  }
  frame_ = std::move(frame);
}

void FrameShelf::let_go() noexcept {
  if (frame_) g_shelved_bytes.fetch_sub(frame_->bytes);
  frame_.reset();
}

std::string to_string(WGPUStringView view) {
  if (view.data == nullptr) return {};
  if (view.length == WGPU_STRLEN) return std::string(view.data);
  return std::string(view.data, view.length);
}

void GpuErrorSink::report(std::string_view message) {
  std::lock_guard lock(mutex_);
  if (!first_) first_ = std::string(message);
  seen_ = true;
}

std::optional<std::string> GpuErrorSink::take() {
  std::lock_guard lock(mutex_);
  auto result = std::move(first_);
  first_.reset();
  return result;
}

bool GpuErrorSink::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void GpuErrorSink::cut_short() {
  std::lock_guard lock(mutex_);
  cut_short_ = true;
}

bool GpuErrorSink::spoiled() const {
  std::lock_guard lock(mutex_);
  return seen_ || cut_short_;
}

void GpuErrorRoute::report(std::string_view message) {
  std::shared_ptr<GpuErrorSink> sink;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) broken_ = true;
    sink = sink_;
  }
  if (sink) sink->report(message);
}

void GpuErrorRoute::lost() {
  std::lock_guard lock(mutex_);
  broken_ = true;
}

void GpuErrorRoute::route_to(std::shared_ptr<GpuErrorSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

bool GpuErrorRoute::broken() const {
  std::lock_guard lock(mutex_);
  return broken_;
}

void GpuContext::check_errors() const {
  if (auto message = errors->take()) throw std::runtime_error(*message);
}

void GpuContext::wait(wgpu::Future future) const {
  // Polled, letting go of the context and its turn between polls and at the end: other devices go
  // on meanwhile.
  auto pause = std::chrono::microseconds(50);
  while (instance.WaitAny(future, 0) == wgpu::WaitStatus::TimedOut) {
    release_current_gl_context();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  release_current_gl_context();
}

runtime::Places& gpu_device_places() {
  constexpr size_t kDevicesAtOnce = 32;
  // Without a bound, 256 requests waiting for slow loads held 256 devices: 900 MB in use.
  static constinit runtime::PerProcess<runtime::Places> places([] { return new runtime::Places(kDevicesAtOnce); });
  return places.get();
}

runtime::Places& gpu_storeless_device_places() {
  static constinit runtime::PerProcess<runtime::Places> places(
      [] { return new runtime::Places(runtime::draw_lane_count()); });
  return places.get();
}

runtime::Task<void> admit_draw(std::size_t data_bytes, std::size_t frame_bytes, DrawAdmission& into) {
  // A draw holds at least its data again while it runs (llvmpipe's copies of the uploaded columns
  // and textures), and the primitives it has binned and not yet rasterized. Measured, 16
  // concurrent requests of one 10^7-point document (120 MB of columns) drawing two at a time:
  // 7.5 GB resident at the peak; drawing one at a time, 0.8-2.0 GB (the more, the busier the
  // machine) and no slower.
  constexpr std::size_t kDrawBudgetBytes = std::size_t(128) << 20;
  static constinit runtime::PerProcess<runtime::Places> budget([] { return new runtime::Places(kDrawBudgetBytes); });
  if (data_bytes >= kLargeRequestBytes) co_await budget.get().take(into.bytes, data_bytes);
  // The draws at once take at most a quarter of the memory the process may use: beside them are
  // the host's own memory, the requests being read and prepared, and what is kept between
  // renders (idle devices, frames, spare buffers, the memo cache). Where the
  // machine's memory bounds it, the turns below bound the draws first. One draw takes at most
  // seven eighths of it, so that small draws still pass beside one that would take more.
  static constinit runtime::PerProcess<runtime::Places> memory([] { return new runtime::Places(usable_memory() / 4); });
  co_await memory.get().take(into.memory,
                             std::min(draw_memory(data_bytes) + frame_bytes, memory.get().count() / 8 * 7));
  // What a draw keeps busy grows with the data it draws: llvmpipe bins every primitive on the
  // thread that draws, and its rasterizer threads, one per processor, share the bins out. A draw
  // of 10^6 points (8-12 MB of columns) keeps every core busy: 8 of them at once took 1.26x the
  // time of the same 8 in sequence when 32 drew at once, 0.73-0.89x two at a time. So a draw takes
  // as many bytes of this budget as its data, at least a processor's share and at most half of it
  // (the half wins on a single processor): up to one small draw per processor runs at once (two on
  // one processor), two large ones, or one beside small ones.
  constexpr std::size_t kTurnBytes = std::size_t(24) << 20;
  static const std::size_t processor_share = kTurnBytes / usable_processors();
  static constinit runtime::PerProcess<runtime::Places> turns([] { return new runtime::Places(kTurnBytes); });
  co_await turns.get().take(into.turn, std::min(std::max(data_bytes, processor_share), kTurnBytes / 2));
}

std::optional<GpuDevice> make_gpu_device() {
  static std::once_flag process_once;
  std::call_once(process_once, [] { runtime::set_after_step_hook(&release_current_gl_context); });
  GpuDevice made;
  wgpu::InstanceFeatureName timed_wait = wgpu::InstanceFeatureName::TimedWaitAny;
  wgpu::InstanceDescriptor instance_desc{};
  instance_desc.requiredFeatureCount = 1;
  instance_desc.requiredFeatures = &timed_wait;
  made.instance = wgpu::CreateInstance(&instance_desc);
  if (!made.instance) return std::nullopt;

  // The device is counted on its display from here until its lost callback.
  GlDisplay* display = GlDisplays::instance().take();
  if (display == nullptr) return std::nullopt;
  auto device_end = std::make_unique<DeviceEnd>(display);
  RequestAdapterOptionsGetGLProc gl_proc{};
  gl_proc.chain.sType = static_cast<WGPUSType>(kSTypeRequestAdapterOptionsGetGLProc);
  gl_proc.get_proc = gl_proc_address;
  gl_proc.display = display->display;

  wgpu::RequestAdapterOptions adapter_options{};
  adapter_options.nextInChain = reinterpret_cast<wgpu::ChainedStruct*>(&gl_proc);
  adapter_options.backendType = wgpu::BackendType::OpenGLES;
  adapter_options.featureLevel = wgpu::FeatureLevel::Compatibility;
  wgpu::Future adapter_future = made.instance.RequestAdapter(
      &adapter_options, wgpu::CallbackMode::WaitAnyOnly,
      [&made](wgpu::RequestAdapterStatus status, wgpu::Adapter adapter, wgpu::StringView) {
        if (status == wgpu::RequestAdapterStatus::Success) made.adapter = std::move(adapter);
      });
  if (made.instance.WaitAny(adapter_future, UINT64_MAX) != wgpu::WaitStatus::Success || !made.adapter) {
    return std::nullopt;
  }

  wgpu::Limits supported{};
  if (!made.adapter.GetLimits(&supported)) return std::nullopt;

  wgpu::CompatibilityModeLimits compat{};
  compat.maxStorageBuffersInVertexStage = 8;
  compat.maxStorageBuffersInFragmentStage = 8;
  compat.maxStorageTexturesInVertexStage = 4;
  compat.maxStorageTexturesInFragmentStage = 4;
  wgpu::Limits required{};
  required.nextInChain = &compat;
  required.maxTextureDimension1D = std::min<uint32_t>(8192, supported.maxTextureDimension1D);
  required.maxTextureDimension2D = std::min<uint32_t>(8192, supported.maxTextureDimension2D);
  required.maxStorageBuffersPerShaderStage = std::min<uint32_t>(8, supported.maxStorageBuffersPerShaderStage);
  required.maxStorageTexturesPerShaderStage = std::min<uint32_t>(4, supported.maxStorageTexturesPerShaderStage);

  made.route = std::make_shared<GpuErrorRoute>();
  wgpu::DawnCacheDeviceDescriptor compiled_shaders{};
  compiled_shaders.loadDataFunction = &CompiledShaderCache::load;
  compiled_shaders.storeDataFunction = &CompiledShaderCache::store;
  compiled_shaders.functionUserdata = &CompiledShaderCache::instance();
  wgpu::DeviceDescriptor device_desc{};
  device_desc.nextInChain = &compiled_shaders;
  device_desc.requiredLimits = &required;
  device_desc.SetUncapturedErrorCallback(
      [](const wgpu::Device&, wgpu::ErrorType, wgpu::StringView message, GpuErrorRoute* route) {
        route->report(std::string_view(message.data == nullptr ? "" : message.data,
                                       message.data == nullptr || message.length == WGPU_STRLEN
                                           ? (message.data ? std::strlen(message.data) : 0)
                                           : message.length));
      },
      made.route.get());
  // The lost callback runs exactly once, when the last reference to the device goes, which may be
  // a copy of the device that outlives `made`: it holds the route itself, and lets go of it and of
  // the display there.
  device_end->route = made.route;
  device_desc.SetDeviceLostCallback(
      wgpu::CallbackMode::AllowSpontaneous,
      [](const wgpu::Device&, wgpu::DeviceLostReason, wgpu::StringView, DeviceEnd* end) {
        end->route->lost();
        delete end;
      },
      device_end.release());
  wgpu::Future device_future = made.adapter.RequestDevice(
      &device_desc, wgpu::CallbackMode::WaitAnyOnly,
      [&made](wgpu::RequestDeviceStatus status, wgpu::Device device, wgpu::StringView) {
        if (status == wgpu::RequestDeviceStatus::Success) made.device = std::move(device);
      });
  if (made.instance.WaitAny(device_future, UINT64_MAX) != wgpu::WaitStatus::Success || !made.device) {
    return std::nullopt;
  }
  made.queue = made.device.GetQueue();
  wgpu::Limits limits{};
  if (!made.device.GetLimits(&limits)) return std::nullopt;
  made.max_texture_dimension_2d = limits.maxTextureDimension2D;
  made.max_compute_workgroups_per_dimension = limits.maxComputeWorkgroupsPerDimension;
  made.max_buffer_size = limits.maxBufferSize;
  made.pipelines = std::make_shared<PipelineCache>();
  made.frames = std::make_shared<FrameShelf>();
  release_current_gl_context();
  return made;
}

std::optional<GpuContext> get_or_init_gpu_context() {
  std::optional<GpuDevice> made = make_gpu_device();
  if (!made) return std::nullopt;
  GpuContext ctx;
  static_cast<GpuDevice&>(ctx) = std::move(*made);
  ctx.errors = std::make_shared<GpuErrorSink>();
  ctx.route->route_to(ctx.errors);
  return ctx;
}

}  // namespace varnu
