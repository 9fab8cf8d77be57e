#include "render.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <lzstring/lzstring.hpp>

#include "draw_lanes.hpp"
#include "gpu_devices.hpp"
#include "gpu_pipelines.hpp"
#include "registry.hpp"
#include "request_memory.hpp"
#include "shader_modules.hpp"
#include "straight_alpha.hpp"
#include "two/svg.hpp"

// g++ 12 takes asio's coroutine frame allocator (its own operator new and delete) for a
// mismatched pair once set_up's frame holds a GPU place.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace varnu::render {
namespace {

using params::GraphicsFormat;
using params::RenderBackend;

enum class GpuPolicy { Required, None, Optional };

GpuPolicy gpu_policy(const std::optional<RenderBackend>& render_backend,
                     const std::optional<RenderBackend>& compute_backend) {
  if (render_backend == RenderBackend::Gpu || compute_backend == RenderBackend::Gpu) return GpuPolicy::Required;
  if (render_backend == RenderBackend::Cpu && compute_backend == RenderBackend::Cpu) return GpuPolicy::None;
  return GpuPolicy::Optional;
}

void check_raster_size(const params::RenderParams& params, const GpuContext& ctx) {
  const uint32_t limit = ctx.max_texture_dimension_2d;
  if (params.width == 0 || params.height == 0 || params.width > limit || params.height > limit) {
    throw std::runtime_error("Invalid raster size " + std::to_string(params.width) + "x" +
                             std::to_string(params.height) + ": width and height must be between 1 and " +
                             std::to_string(limit) + " pixels");
  }
}

// The frame of a raster request: the device's kept one when it has the size, else made anew.
FrameShelf::Frame take_frame(const GpuContext& ctx, uint32_t w, uint32_t h) {
  if (ctx.frames) {
    if (std::optional<FrameShelf::Frame> kept = ctx.frames->take(w, h)) return std::move(*kept);
  }
  FrameShelf::Frame frame;
  frame.width = w;
  frame.height = h;
  frame.target = make_target(ctx, "Final Render Texture", w, h,
                             wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc);
  wgpu::BufferDescriptor buffer_desc{};
  buffer_desc.label = "Output Buffer";
  buffer_desc.size = uint64_t(padded_row_bytes(w)) * h;
  buffer_desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
  frame.read_back = ctx.device.CreateBuffer(&buffer_desc);
  frame.bytes = static_cast<std::size_t>(buffer_desc.size + uint64_t(w) * 4 * h);
  return frame;
}

// The draw and read-back, on the thread of a draw lane, into `bytes`: the straight-alpha pixels,
// then the incomplete flag.
runtime::Task<void> draw_raster(const params::RenderParams& params, PreparedRequest& request, uint8_t incomplete,
                                uint8_t* bytes) {
  const GpuContext& ctx = *request.gpu;
  const uint32_t w = params.width, h = params.height;
  const StraightAlpha& straight = StraightAlpha::of(ctx);
  FrameShelf::Frame frame = take_frame(ctx, w, h);
  const uint64_t unpadded = uint64_t(w) * 4;
  const uint64_t padded = padded_row_bytes(w);

  wgpu::CommandEncoderDescriptor encoder_desc{};
  encoder_desc.label = "Render Encoder";
  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder(&encoder_desc);
  {
    wgpu::RenderPassEncoder pass = begin_pass(encoder, frame.target, "Layered Render Pass");
    for (auto& layer : request.layers) co_await layer->draw_raster_gpu(ctx, pass);
    pass.End();
  }
  wgpu::TexelCopyTextureInfo src{};
  src.texture = frame.target;
  wgpu::TexelCopyBufferInfo dst{};
  dst.buffer = frame.read_back;
  dst.layout.bytesPerRow = static_cast<uint32_t>(padded);
  dst.layout.rowsPerImage = h;
  wgpu::Extent3D extent{w, h, 1};
  encoder.CopyTextureToBuffer(&src, &dst, &extent);
  wgpu::CommandBuffer commands = encoder.Finish();
  ctx.check_errors();
  co_await runtime::cancellation_point();
  // Until here the device received no work of this draw's: a cancel or a failure before leaves it
  // whole. From the submit to the read-back, stopping leaves it in doubt.
  GpuWork draw(ctx);
  ctx.queue.Submit(1, &commands);

  const uint8_t* data = map_for_reading(ctx, frame.read_back, padded * h);
  for (uint32_t row = 0; row < h; ++row) straight.convert(data + row * padded, bytes + row * unpadded, w);
  bytes[unpadded * h] = incomplete;
  frame.read_back.Unmap();
  draw.done();
  if (request.gpu->loan.may_be_kept()) {
    if (ctx.frames) ctx.frames->keep(std::move(frame));
    co_return;
  }
  // A device that is not kept goes here, on the lane, as soon as its draw is read back, and what
  // llvmpipe binned for the draw with it: not when the request has handed its result on, so that
  // concurrent draws do not hold each other's bins.
  frame = {};
  request.layers.clear();
  request.gpu.reset();
}

runtime::Task<void> render_raster(const params::RenderParams& params, PreparedRequest& request, uint8_t incomplete,
                                  const ResultRoom& room) {
  if (!request.gpu) throw std::runtime_error("GPU context should be available for raster rendering");
  check_raster_size(params, *request.gpu);
  const runtime::TaskLocals* locals = runtime::current_task_locals();
  const std::size_t data_bytes = locals != nullptr ? locals->data_bytes.load() : 0;
  const std::size_t frame_bytes = std::size_t(params.width) * 4 * params.height;
  if (data_bytes >= kLargeRequestBytes && request.taken_stores) {
    // A large request may wait below for another's draw, for long: like one that takes a store, it
    // gives its place among the devices of requests that read no store back, so that small
    // requests still find a device meanwhile (on one or two processors there are one or two).
    runtime::Places::Held place;
    std::lock_guard lock(request.taken_stores->mutex);
    place = std::move(request.taken_stores->storeless_place);
  }
  // The frame drawn into, the buffer it is read back through, and the result.
  co_await admit_draw(data_bytes, 3 * frame_bytes, request.admission);
  // The room is made before the draw goes to its lane: a draw waiting for it there would let the
  // lane begin another, and the lane's draws would then hold each other's memory at once.
  uint8_t* bytes = co_await room(frame_bytes + 1);
  co_await runtime::on_draw_lane(draw_raster(params, request, incomplete, bytes));
}

// The SVG document of the request's layers, printed (and compressed when asked) into `out`.
runtime::Task<void> draw_vector(const params::RenderParams& params, PreparedRequest& request, std::string& out) {
  two::SvgContext scene = two::make_svg_context(params.width, params.height);
  for (auto& layer : request.layers) co_await layer->draw_svg(scene);
  out = two::print_svg(scene, params.svg_include_document);
  if (params.svg_compression_enabled) {
    const std::vector<uint8_t> compressed = lzstring::to_big_endian(lzstring::compress(lzstring::utf8_to_utf16(out)));
    out.assign(compressed.begin(), compressed.end());
  }
}

runtime::Task<void> render_vector(const params::RenderParams& params, PreparedRequest& request, uint8_t incomplete,
                                  const ResultRoom& room) {
  // The scene of a large document takes hundreds of megabytes in many small blocks (elements,
  // their strings) and its printed text as much again. Drawn on the worker the request was on, each
  // worker's heap arena came to hold the most a scene there ever took, free but kept by blocks
  // still in use above it; drawn on a lane, as raster draws are, SVG renders one after another
  // reuse one arena.
  std::string content;
  co_await runtime::on_draw_lane(draw_vector(params, request, content));
  uint8_t* bytes = co_await room(content.size() + 1);
  if (!content.empty()) std::memcpy(bytes, content.data(), content.size());
  bytes[content.size()] = incomplete;
}

// A context lent away from the request, with the device place it was lent under, or the failure
// that kept a device from being lent.
struct ContextMade {
  runtime::Places::Held place;  // first, so that it is given back after the context is gone
  std::optional<GpuContext> gpu;
  std::exception_ptr failure;
};

// Starts lending a GPU context on the device maker's thread, outside the request: a kept device
// given back meanwhile, or else a new one (see runtime::device_maker() for why devices are made
// there). The channel (bound to the request's executor) receives it, or the failure of lending it,
// which the request then fails with. Should the request be gone by then, the context is given back
// on that thread, and the place after it. The thread makes every request's device, so nothing here
// waits: should there be no memory even to send the failure, the channel is closed (the request
// goes on without a device), and should closing fail too, the request waits until its caller
// cancels it or the runtime shuts down.
std::shared_ptr<runtime::OneShot<ContextMade>> make_context_aside(runtime::Places::Held place,
                                                                  const asio::any_io_executor& executor) {
  auto made = std::make_shared<runtime::OneShot<ContextMade>>(executor);
  asio::post(runtime::device_maker(), [made, place = std::move(place)]() mutable noexcept {
    // Not a step of the request: this thread lets go of the device's OpenGL context itself, before
    // the request can use it (a context is current on one thread at a time), and again should
    // the context be given back here.
    try {
      ContextMade context{std::move(place), gpu_devices().lend(), nullptr};
      release_thread_gpu_binding();
      made->send(std::move(context));
    } catch (...) {
      release_thread_gpu_binding();
      try {
        made->send(ContextMade{{}, std::nullopt, std::current_exception()});
      } catch (...) {
        try {
          made->close();
        } catch (...) {
        }
      }
    }
    made.reset();
    release_thread_gpu_binding();
  });
  return made;
}

// The layer's prepare; its failure is reported with the layer's place in the document. A
// cancellation or a time-out passes as it is: it is no fault of the layer's.
runtime::Task<PrepareResult> prepare_layer(PreparedAndDraw& layer, const GpuContext* ctx, std::size_t index,
                                           std::string layer_type) {
  try {
    co_return co_await layer.prepare(ctx);
  } catch (const runtime::Cancelled&) {
    throw;
  } catch (const runtime::TimedOut&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error(registry::layer_failure_message(index, layer_type, e.what()));
  }
}

// The layer's memory_need, read from the stores' metadata under the request's time-out: one that
// runs out counts nothing (the prepare after it meets the same store under its own).
runtime::Task<std::size_t> layer_memory_need(PreparedAndDraw& layer, const ViewParams& view) {
  try {
    co_return co_await runtime::with_timeout(layer.memory_need(), view.load_timeout());
  } catch (const runtime::TimedOut&) {
    co_return 0;
  }
}

}  // namespace

wgpu::Texture make_target(const GpuContext& ctx, const char* label, uint32_t w, uint32_t h, wgpu::TextureUsage usage) {
  wgpu::TextureDescriptor desc{};
  desc.label = label;
  desc.size = {w, h, 1};
  desc.format = wgpu::TextureFormat::RGBA8Unorm;
  desc.usage = usage;
  return ctx.device.CreateTexture(&desc);
}

const uint8_t* map_for_reading(const GpuContext& ctx, const wgpu::Buffer& read_back, uint64_t size) {
  bool mapped = false;
  ctx.wait(read_back.MapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly,
                              [&mapped](wgpu::MapAsyncStatus status, wgpu::StringView) {
                                mapped = status == wgpu::MapAsyncStatus::Success;
                              }));
  ctx.check_errors();
  const auto* data = mapped ? static_cast<const uint8_t*>(read_back.GetConstMappedRange(0, size)) : nullptr;
  if (data == nullptr) {
    ctx.errors->cut_short();
    throw std::runtime_error("Failed to map texture for reading");
  }
  return data;
}

wgpu::RenderPassEncoder begin_pass(wgpu::CommandEncoder& encoder, const wgpu::Texture& target, const char* label) {
  wgpu::RenderPassColorAttachment attachment{};
  attachment.view = target.CreateView();
  attachment.loadOp = wgpu::LoadOp::Clear;
  attachment.storeOp = wgpu::StoreOp::Store;
  attachment.clearValue = {0, 0, 0, 0};
  wgpu::RenderPassDescriptor desc{};
  desc.label = label;
  desc.colorAttachmentCount = 1;
  desc.colorAttachments = &attachment;
  return encoder.BeginRenderPass(&desc);
}

uint32_t padded_row_bytes(uint32_t width) {
  const uint32_t unpadded = width * 4;
  if (width % 64 == 0) return unpadded;
  return (unpadded + 255) / 256 * 256;
}

std::optional<StoreHandles> stores_from_params(const params::RenderParams& params) {
  if (!params.stores) return std::nullopt;
  StoreHandles handles;
  handles.reserve(params.stores->size());
  for (const auto& [name, info] : *params.stores) {
    (void)info;
    handles.emplace_back(name, zarr::make_store(name, params.wait_for_store_gets));
  }
  return handles;
}

runtime::Task<PreparedRequest> set_up(params::RenderParams& params, std::optional<StoreHandles> handles) {
  PreparedRequest request;
  const bool names_stores = handles && !handles->empty();
  request.view = ViewParams::from_params(params, std::move(handles));
  request.taken_stores = request.view.taken_stores;
  const GpuPolicy policy = gpu_policy(params.render_backend, params.compute_backend);
  std::vector<std::string> layer_types;
  layer_types.reserve(params.plot.layered_plot.layers.size());
  for (const auto& entry : params.plot.layered_plot.layers) layer_types.push_back(entry.layer_type);
  // Admitted by the data the document holds before the layers are built (a polygon layer
  // triangulates its rings then), and again by what the stores' metadata tell before anything is
  // loaded from them.
  std::size_t need = request_base_memory(params);
  for (const auto& entry : params.plot.layered_plot.layers) {
    need = saturating_add(need, layer_memory(entry.layer_type, document_data_bytes(entry.layer_params)));
  }
  co_await request_memory().admit(need, request.memory);
  request.view.building_started = std::chrono::steady_clock::now();
  request.layers = registry::create_layers(std::move(params.plot.layered_plot.layers), request.view);
  // The layers' stores are asked together, each under the request's time-out.
  std::vector<runtime::Task<std::size_t>> reads;
  reads.reserve(request.layers.size());
  for (auto& layer : request.layers) reads.push_back(layer_memory_need(*layer, request.view));
  const std::vector<std::size_t> read = co_await runtime::when_all(std::move(reads));
  std::size_t store_need = 0;
  for (std::size_t i = 0; i < read.size(); ++i) store_need = saturating_add(store_need, layer_memory(layer_types[i], read[i]));
  if (store_need > 0) {
    // Given back and taken whole: a request holding a part while it waits for the rest could
    // wait for good beside others doing the same.
    request.memory = {};
    co_await request_memory().admit(saturating_add(need, store_need), request.memory);
  }
  if (policy != GpuPolicy::None) {
    co_await runtime::cancellation_point();
    // The layers are built: one that reads a store has taken it (ViewParams::get_store).
    const bool took_stores = [&] {
      std::lock_guard lock(request.taken_stores->mutex);
      return !request.taken_stores->handles.empty();
    }();
    if (!names_stores && !took_stores) co_await gpu_storeless_device_places().take(request.taken_stores->storeless_place);
    co_await gpu_device_places().take(request.gpu_place);
    request.gpu = gpu_devices().lend_idle();
    if (!request.gpu) {
      const auto context_made = make_context_aside(std::move(request.gpu_place), co_await asio::this_coro::executor);
      if (std::optional<ContextMade> made = co_await context_made->receive()) {
        request.gpu_place = std::move(made->place);
        request.gpu = std::move(made->gpu);
        if (made->failure) std::rethrow_exception(made->failure);
      }
    }
    if (!request.gpu && policy == GpuPolicy::Required) {
      throw std::runtime_error("No suitable GPU adapters found on the system!");
    }
    co_await runtime::cancellation_point();
  }
  const GpuContext* ctx = request.gpu ? &*request.gpu : nullptr;
  std::vector<runtime::Task<PrepareResult>> prepares;
  prepares.reserve(request.layers.size());
  for (std::size_t i = 0; i < request.layers.size(); ++i) {
    prepares.push_back(prepare_layer(*request.layers[i], ctx, i, layer_types[i]));
  }
  request.results = co_await runtime::when_all(std::move(prepares));
  if (ctx != nullptr) ctx->check_errors();
  const runtime::TaskLocals* locals = runtime::current_task_locals();
  if (request.gpu && locals != nullptr) {
    const std::size_t data_bytes = locals->data_bytes.load();
    request.gpu->loan.holds(draw_memory(data_bytes));
  }
  co_await runtime::cancellation_point();
  co_return request;
}

runtime::Task<void> render(params::RenderParams params, std::optional<StoreHandles> handles, ResultRoom room) {
  PreparedRequest request = co_await set_up(params, std::move(handles));
  uint8_t incomplete = 0;
  for (auto r : request.results) {
    if (r == PrepareResult::Incomplete) incomplete = 1;
  }
  if (params.format == GraphicsFormat::Raster) {
    co_await render_raster(params, request, incomplete, room);
  } else {
    co_await render_vector(params, request, incomplete, room);
  }
}

}  // namespace varnu::render
