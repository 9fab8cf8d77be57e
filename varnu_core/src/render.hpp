#pragma once
// One render request: document to straight-alpha RGBA pixels or SVG text, plus the trailing
// incomplete flag. The set-up (view, layers, GPU policy, joint prepare) is shared with pick and
// brush requests.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "layer.hpp"
#include "params.hpp"
#include "runtime.hpp"

namespace varnu::render {

// One store handle per key of the document's `stores` map; none without a map.
std::optional<StoreHandles> stores_from_params(const params::RenderParams& params);

struct PreparedRequest {
  // The memory the request was admitted with (request_memory.hpp), given back last of all.
  runtime::Places::Held memory;
  // First, so that the place they hold among the devices of requests that read no store is given
  // back after everything below is gone.
  std::shared_ptr<TakenStores> taken_stores;
  runtime::Places::Held gpu_place;  // likewise
  DrawAdmission admission;  // likewise, given back once the device is gone (admit_draw)
  // Before the layers, so that everything they made on the device is gone before it is given back.
  std::optional<GpuContext> gpu;
  ViewParams view;
  LayerList layers;
  std::vector<PrepareResult> results;  // one per layer, in layer order
};

// Builds the view, admits the request by the memory it needs (request_memory.hpp), builds the layers,
// applies the GPU policy and awaits every prepare together. The
// layer entries of `params` are taken over by the layers (their parameters are left empty).
runtime::Task<PreparedRequest> set_up(params::RenderParams& params, std::optional<StoreHandles> handles);

// Memory for the result bytes, made by whoever receives them (the Python bindings make it a bytes
// object): called once with the result's size, it starts making room for that many bytes and
// returns a task that yields their address once the room exists. The room must stay valid until
// the request ends.
using ResultRoom = std::function<runtime::Task<uint8_t*>(std::size_t size)>;

// Renders the document and writes the result (pixels or SVG text, then the incomplete flag) into
// room asked of `room`. The pixels go from the read-back buffer straight into it: the result is
// copied once.
runtime::Task<void> render(params::RenderParams params, std::optional<StoreHandles> handles, ResultRoom room);

// An RGBA8 texture of w x h texels for `usage`, to draw into.
wgpu::Texture make_target(const GpuContext& ctx, const char* label, uint32_t w, uint32_t h, wgpu::TextureUsage usage);

// Waits until the GPU has written `read_back` (made with MapRead usage) and maps its first `size`
// bytes; throws std::runtime_error with the device's error, or when the mapping fails. Unmap() it
// once read.
const uint8_t* map_for_reading(const GpuContext& ctx, const wgpu::Buffer& read_back, uint64_t size);

// A pass drawing into the whole of `target`, cleared to transparent black first.
wgpu::RenderPassEncoder begin_pass(wgpu::CommandEncoder& encoder, const wgpu::Texture& target, const char* label);

// Rows of a WebGPU texture copy must be 256-byte aligned; widths that are multiples of 64 need
// no padding.
uint32_t padded_row_bytes(uint32_t width);

}  // namespace varnu::render
