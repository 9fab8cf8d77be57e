#include "composite_layers/curve_layer.hpp"

#include "layers/kit/parameters.hpp"

namespace varnu::composite_layers {

const docread::Record<CurveLayerParams>& CurveLayerParams::docread_spec() {
  using P = CurveLayerParams;
  static const docread::Record<P> record(
      "CurveLayerParams",
      {docread::defaulted("layer_id", &P::layer_id),
       docread::defaulted("bounds", &P::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode),
       docread::defaulted("model_matrix", &P::model_matrix),
       docread::defaulted("commands", &P::commands, &curve_and_polygon_utils::read_path_commands),
       docread::defaulted("subdivisions", &P::subdivisions),
       docread::defaulted("stroked", &P::stroked),
       docread::defaulted("filled", &P::filled),
       docread::defaulted("stroke_color", &P::stroke_color),
       docread::defaulted("stroke_width", &P::stroke_width),
       docread::defaulted("fill_color", &P::fill_color),
       docread::defaulted("stroke_opacity", &P::stroke_opacity),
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

CurveLayer::CurveLayer(const ViewParams& view, CurveLayerParams params) : params_(std::move(params)) {
  const CurveLayerParams& p = params_;
  layers::kit::check_size_unit("stroke_width_unit_mode", p.stroke_width_unit_mode, p.data_unit_mode_x,
                               p.data_unit_mode_y);
  if (p.stroked) {
    stroked_.emplace(view.clone(), layers::StrokedCurveLayerParams{sub_layer_placement(p, "_stroked"), p.commands,
                                                                   p.subdivisions, stroke_style_of(p)});
  }
  if (p.filled) {
    filled_.emplace(view.clone(), layers::FilledCurveLayerParams{sub_layer_placement(p, "_filled"), p.commands,
                                                                 p.subdivisions, fill_style_of(p)});
  }
}

std::unique_ptr<PreparedAndDraw> CurveLayer::from_json(params::Json layer_params, const ViewParams& view) {
  return std::make_unique<CurveLayer>(view, layers::kit::read_params<CurveLayerParams>(layer_params));
}

}  // namespace varnu::composite_layers
