#include "composite_layers/polygon_layer.hpp"

#include "layers/kit/parameters.hpp"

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
  if (p.stroked) {
    stroked_.emplace(view.clone(), layers::StrokedPolygonLayerParams{sub_layer_placement(p, "_stroked"), p.polygons,
                                                                     p.polygon_offsets, stroke_style_of(p)});
  }
  if (p.filled) {
    filled_.emplace(view.clone(), layers::FilledPolygonLayerParams{sub_layer_placement(p, "_filled"), p.polygons,
                                                                   p.polygon_offsets, fill_style_of(p)});
  }
}

std::unique_ptr<PreparedAndDraw> PolygonLayer::from_json(params::Json layer_params, const ViewParams& view) {
  return std::make_unique<PolygonLayer>(view, layers::kit::read_params<PolygonLayerParams>(layer_params));
}

}  // namespace varnu::composite_layers
