/*
 * Runs the prepare and draw calls of a composite over its sub-layers, awaiting each in turn, and
 * derives the view for laying them out.
 */
#include "composite_layer.hpp"

namespace varnu::composite_layer {

runtime::Task<PrepareResult> base_prepare_composite_layer(LayerList& layers, const GpuContext* ctx) {
  PrepareResult result = PrepareResult::Complete;
  for (auto& layer : layers) {
    // There is no early exit: layers after an Incomplete one are still prepared, and a later
    // Complete does not reset the result. An empty list gives Complete.
    if (co_await layer->prepare(ctx) == PrepareResult::Incomplete) result = PrepareResult::Incomplete;
  }
  co_return result;
}

runtime::Task<void> base_draw_composite_layer(LayerList& layers, const GpuContext& ctx,
                                              wgpu::RenderPassEncoder& pass) {
  for (auto& layer : layers) co_await layer->draw_raster_gpu(ctx, pass);
}

runtime::Task<void> base_draw_composite_layer_svg(LayerList& layers, two::SvgContext& svg) {
  for (auto& layer : layers) co_await layer->draw_svg(svg);
}

ViewParams own_area_view(const ViewParams& view, const std::optional<MarginParams>& bounds) {
  ViewParams own = view.clone();
  if (bounds) own.margins = bounds;
  return own;
}

}  // namespace varnu::composite_layer
