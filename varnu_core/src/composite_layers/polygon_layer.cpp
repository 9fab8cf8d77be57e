#include "composite_layers/polygon_layer.hpp"

#include "layers/layer_kit.hpp"

namespace varnu::composite_layers {

const docread::Record<PolygonLayerParams>& PolygonLayerParams::docread_spec() {
  using P = PolygonLayerParams;
  static const docread::Record<P> record(
      "PolygonLayerParams",
      {docread::defaulted("layer_id", &P::layer_id),
       docread::defaulted("bounds", &P::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode),
       docread::defaulted("model_matrix", &P::model_matrix),
       docread::defaulted("polygons", &P::polygons),
       docread::defaulted("polygon_offsets", &P::polygon_offsets),
       docread::defaulted("stroked", &P::stroked),
       docread::defaulted("filled", &P::filled),
       docread::defaulted("stroke_color", &P::stroke_color),
       docread::defaulted("stroke_width", &P::stroke_width),
       docread::defaulted("stroke_opacity", &P::stroke_opacity),
       docread::defaulted("fill_color", &P::fill_color),
       docread::defaulted("fill_opacity", &P::fill_opacity),
       docread::defaulted("selection_criteria", &P::selection_criteria),
       docread::defaulted("filtering_criteria", &P::filtering_criteria),
       docread::defaulted("background_stroke_color", &P::background_stroke_color),
       docread::defaulted("background_fill_color", &P::background_fill_color),
       docread::defaulted("background_stroke_opacity", &P::background_stroke_opacity),
       docread::defaulted("background_fill_opacity", &P::background_fill_opacity),
       docread::defaulted("background_stroke_width", &P::background_stroke_width),
       docread::defaulted("enable_background_stroke_color", &P::enable_background_stroke_color),
       docread::defaulted("enable_background_fill_color", &P::enable_background_fill_color),
       docread::defaulted("enable_background_stroke_opacity", &P::enable_background_stroke_opacity),
       docread::defaulted("enable_background_fill_opacity", &P::enable_background_fill_opacity),
       docread::defaulted("enable_background_stroke_width", &P::enable_background_stroke_width)});
  return record;
}

PolygonLayer::PolygonLayer(const ViewParams& view, const PolygonLayerParams& p) {
  const auto placement = [&](const char* suffix) {
    return layers::PathPlacement{p.layer_id + suffix, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y,
                                 p.model_matrix};
  };
  if (p.stroked) {
    layers::StrokeStyle stroke{p.stroke_width_unit_mode,
                               p.stroke_color,
                               p.stroke_width,
                               p.stroke_opacity,
                               p.selection_criteria,
                               p.filtering_criteria,
                               p.background_stroke_color,
                               p.background_stroke_opacity,
                               p.background_stroke_width,
                               p.enable_background_stroke_color,
                               p.enable_background_stroke_opacity,
                               p.enable_background_stroke_width};
    stroked_.emplace(view.clone(), layers::StrokedPolygonLayerParams{placement("_stroked"), p.polygons,
                                                                     p.polygon_offsets, std::move(stroke)});
  }
  if (p.filled) {
    layers::FillStyle fill{p.fill_color,
                           p.fill_opacity,
                           p.selection_criteria,
                           p.filtering_criteria,
                           p.background_fill_color,
                           p.background_fill_opacity,
                           p.enable_background_fill_color,
                           p.enable_background_fill_opacity};
    filled_.emplace(view.clone(), layers::FilledPolygonLayerParams{placement("_filled"), p.polygons, p.polygon_offsets,
                                                                   std::move(fill)});
  }
}

std::unique_ptr<PreparedAndDraw> PolygonLayer::from_json(params::Json layer_params, const ViewParams& view) {
  return std::make_unique<PolygonLayer>(view, layers::kit::read_params<PolygonLayerParams>(layer_params));
}

runtime::Task<void> PolygonLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  if (filled_) co_await filled_->draw_raster_gpu(ctx, pass);
  if (stroked_) co_await stroked_->draw_raster_gpu(ctx, pass);
}

runtime::Task<void> PolygonLayer::draw_svg(two::SvgContext& svg) {
  if (filled_) co_await filled_->draw_svg(svg);
  if (stroked_) co_await stroked_->draw_svg(svg);
}

std::optional<picking::LayerPickingResult> PolygonLayer::pick(const std::optional<DataCoord>& data_coord,
                                                              float screen_x, float screen_y) {
  if (filled_) {
    if (auto hit = filled_->pick(data_coord, screen_x, screen_y)) return hit;
  }
  if (stroked_) return stroked_->pick(data_coord, screen_x, screen_y);
  return std::nullopt;
}

}  // namespace varnu::composite_layers
