#include "composite_layers/polygon_layer.hpp"

#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"

namespace varnu::composite_layers {

const docread::Record<PolygonLayerParams>& PolygonLayerParams::docread_spec() {
  using P = PolygonLayerParams;
  static const docread::Record<P> record(
      "PolygonLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means("Identifier of the layer; its stroked and filled parts' identifiers are made from it"),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x).means("Unit of the x coordinates"),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y).means("Unit of the y coordinates"),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode).means("Unit of the stroke widths"),
       docread::defaulted("model_matrix", &P::model_matrix)
           .means("4 x 4 matrix, column by column, applied to the coordinates before the camera; null: identity"),
       docread::defaulted("polygons", &P::polygons)
           .means("Vertex coordinates x0, y0, x1, y1, ... of all polygons, one after the other"),
       docread::defaulted("polygon_offsets", &P::polygon_offsets)
           .means("Vertex offsets: polygon k has the vertices offsets[k] to offsets[k+1] - 1"),
       docread::defaulted("stroked", &P::stroked).means("Draw the outline"),
       docread::defaulted("filled", &P::filled).means("Fill the interior"),
       docread::defaulted("stroke_color", &P::stroke_color).means("Outline colour of each polygon; null: black"),
       docread::defaulted("stroke_width", &P::stroke_width).means("Stroke width, in `stroke_width_unit_mode`; null: 1"),
       docread::defaulted("stroke_opacity", &P::stroke_opacity).means(varnu::meaning::stroke_opacity),
       docread::defaulted("fill_color", &P::fill_color).means("Fill colour of each polygon; null: black"),
       docread::defaulted("fill_opacity", &P::fill_opacity).means(varnu::meaning::fill_opacity),
       docread::defaulted("selection_criteria", &P::selection_criteria)
           .means(varnu::meaning::selection_criteria),
       docread::defaulted("filtering_criteria", &P::filtering_criteria)
           .means(varnu::meaning::filtering_criteria),
       docread::defaulted("background_stroke_color", &P::background_stroke_color)
           .means("Stroke colour of unselected elements; null: (200, 200, 200)"),
       docread::defaulted("background_fill_color", &P::background_fill_color)
           .means("Fill colour of unselected elements; null: (200, 200, 200)"),
       docread::defaulted("background_stroke_opacity", &P::background_stroke_opacity)
           .means("Stroke opacity of unselected elements"),
       docread::defaulted("background_fill_opacity", &P::background_fill_opacity)
           .means("Fill opacity of unselected elements"),
       docread::defaulted("background_stroke_width", &P::background_stroke_width)
           .means("Stroke width of unselected elements, in `stroke_width_unit_mode`"),
       docread::defaulted("enable_background_stroke_color", &P::enable_background_stroke_color)
           .means(varnu::meaning::enable_background_stroke_color),
       docread::defaulted("enable_background_fill_color", &P::enable_background_fill_color)
           .means(varnu::meaning::enable_background_fill_color),
       docread::defaulted("enable_background_stroke_opacity", &P::enable_background_stroke_opacity)
           .means(varnu::meaning::enable_background_stroke_opacity),
       docread::defaulted("enable_background_fill_opacity", &P::enable_background_fill_opacity)
           .means(varnu::meaning::enable_background_fill_opacity),
       docread::defaulted("enable_background_stroke_width", &P::enable_background_stroke_width)
           .means(varnu::meaning::enable_background_stroke_width)});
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
