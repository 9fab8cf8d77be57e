#pragma once
// One render request: document to straight-alpha RGBA pixels or SVG text, plus the trailing
// incomplete flag. The set-up (view, layers, GPU policy, joint prepare) is shared with pick and
// brush requests.

#include <cstdint>
#include <optional>
#include <vector>

#include "layer.hpp"
#include "params.hpp"

namespace varnu::render {

// One store handle per key of the document's `stores` map; none without a map.
std::optional<StoreHandles> stores_from_params(const params::RenderParams& params);

struct PreparedRequest {
  ViewParams view;
  LayerList layers;
  std::optional<GpuContext> gpu;
  std::vector<PrepareResult> results;  // one per layer, in layer order
};

// Builds the view and the layers, applies the GPU policy and awaits every prepare together. The
// layer entries of `params` are taken over by the layers (their parameters are left empty).
runtime::Task<PreparedRequest> set_up(params::RenderParams& params, std::optional<StoreHandles> handles);

runtime::Task<std::vector<uint8_t>> render(params::RenderParams params, std::optional<StoreHandles> handles);

// Rows of a WebGPU texture copy must be 256-byte aligned; widths that are multiples of 64 need
// no padding.
uint32_t padded_row_bytes(uint32_t width);

}  // namespace varnu::render
