/*
 * Turns one set of polygon parameters into up to two sub-layers, an outline and a fill, which
 * receive the same coordinates and offsets but separate styles. The constructor does all the
 * building; drawing and picking come from the FillAndStroke base, which works on the two optional
 * members filled here.
 */
#include "composite_layers/polygon_layer.hpp"

#include "composite_layers/fill_and_stroke.hpp"
#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"

namespace varnu::composite_layers {

const docread::Record<PolygonLayerParams>& PolygonLayerParams::docread_spec() {
  using P = PolygonLayerParams;
  // Only geometry and style keys are listed; the two wrappers around the list bring in the
  // placement, criteria and background fields of the struct.
  static const docread::Record<P> record(
      "PolygonLayerParams",
      with_criteria_and_background<P>(with_placement<P>(
          {docread::defaulted("polygons", &P::polygons)
               .means("Vertex coordinates x0, y0, x1, y1, ... of all polygons, one after the other"),
           docread::defaulted("polygon_offsets", &P::polygon_offsets)
               .means("Vertex offsets: polygon k has the vertices offsets[k] to offsets[k+1] - 1"),
           docread::defaulted("stroked", &P::stroked).means("Draw the outline"),
           docread::defaulted("filled", &P::filled).means("Fill the interior"),
           docread::defaulted("stroke_color", &P::stroke_color).means("Outline colour of each polygon; null: black"),
           docread::defaulted("stroke_width", &P::stroke_width)
               .means("Stroke width, in `stroke_width_unit_mode`; null: 1"),
           docread::defaulted("stroke_opacity", &P::stroke_opacity).means(varnu::meaning::stroke_opacity),
           docread::defaulted("fill_color", &P::fill_color).means("Fill colour of each polygon; null: black"),
           docread::defaulted("fill_opacity", &P::fill_opacity).means(varnu::meaning::fill_opacity)})));
  return record;
}

// A flag that is off leaves its optional empty. The defaults therefore build an outline alone, and
// with both flags off there is no sub-layer at all. Keep the stroked block first, because its
// column checks have to precede the fill's triangulation.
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

std::unique_ptr<PreparedAndDraw> PolygonLayer::from_json(params::Json&& layer_params, const ViewParams& view) {
  return std::make_unique<PolygonLayer>(view, layers::kit::read_params<PolygonLayerParams>(layer_params));
}

}  // namespace varnu::composite_layers
