#pragma once
// Prepare and draw behaviour of composite layers over their owned sub-layers. Sub-layers are
// visited one after another in list order (the drawing order: later ones lie on top). Picks and
// brushes are not forwarded.

#include "layer.hpp"

namespace varnu::composite_layer {

// Prepares every sub-layer, each to its end before the next; Incomplete when any one is.
runtime::Task<PrepareResult> base_prepare_composite_layer(LayerList& layers, const GpuContext* ctx);

runtime::Task<void> base_draw_composite_layer(LayerList& layers, const GpuContext& ctx,
                                              wgpu::RenderPassEncoder& pass);

runtime::Task<void> base_draw_composite_layer_svg(LayerList& layers, two::SvgContext& svg);

}  // namespace varnu::composite_layer
