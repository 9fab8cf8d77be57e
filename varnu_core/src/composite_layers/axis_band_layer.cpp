/*
 * Turns a list of category names into an axis along one side of the plot area. prepare computes a
 * band per name, hands the band centres and names to build_axis_sub_layers and prepares the layers
 * it returns. Both draw methods only walk sub_layers_, so prepare has to run before them.
 */
#include "composite_layers/axis_band_layer.hpp"

#include "composite_layer.hpp"
#include "d3/scale.hpp"
#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"

namespace varnu::composite_layers {

const docread::Record<AxisBandLayerParams>& AxisBandLayerParams::docread_spec() {
  using P = AxisBandLayerParams;
  using layers::kit::read_shared_list;
  // Built on the first call and shared by reference afterwards.
  static const docread::Record<P> record(
      "AxisBandLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means(varnu::meaning::composite_layer_id),
       docread::defaulted("position", &P::position).means("Side of the plot area the axis runs along"),
       docread::defaulted("domain", &P::domain, &read_shared_list<std::string>)
           .means("Category names, in axis order")});
  return record;
}

std::unique_ptr<PreparedAndDraw> AxisBandLayer::from_json(params::Json&& layer_params, const ViewParams& view) {
  return std::make_unique<AxisBandLayer>(view.clone(), layers::kit::read_params<AxisBandLayerParams>(layer_params));
}

runtime::Task<PrepareResult> AxisBandLayer::prepare(const GpuContext* ctx) {
  const std::vector<std::string>& names = *params_.domain;
  d3::ScaleBand scale;
  scale.set_domain(names);
  scale.range = axis_side_range(view_, params_.position);
  // Has to follow the domain and range, since the band positions and bandwidth read below depend
  // on both.
  scale.rescale();
  std::vector<float> coords;
  coords.reserve(names.size());
  // One tick per entry at the centre of its own band, also for a repeated name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // A band starting at 100 with a bandwidth of 40 gets its tick at 120.
    coords.push_back(static_cast<float>(scale.position_at(i) + scale.bandwidth / 2));
  }
  // Assigning replaces the earlier sub-layers, so preparing again does not stack a second axis.
  // The two suffixes keep the line and text ids distinct under one layer_id.
  sub_layers_ = build_axis_sub_layers(view_, params_.position, coords, names,
                                      params_.layer_id + "_axis_band_layer_line_sublayer",
                                      params_.layer_id + "_axis_band_layer_text_sublayer");
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
}

runtime::Task<void> AxisBandLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> AxisBandLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

}  // namespace varnu::composite_layers
