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

// The view a composite with `bounds` lays its parts out in: the request's view with the margins in
// effect for the composite (its `bounds`, else the view's own) as the view's margins. Bands,
// scales and axes taken from this view's size and margins stand in the composite's own plot area,
// where its marks are drawn, and axes in the margins around that area.
ViewParams own_area_view(const ViewParams& view, const std::optional<MarginParams>& bounds);

}  // namespace varnu::composite_layer
