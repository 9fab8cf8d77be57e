/*
 * Builds a curve from one parameter set as up to two sub-layers, one for the outline and one for
 * the interior. The constructor does all the work, filling the stroked_ and filled_ slots of the
 * FillAndStroke base, which supplies preparing, drawing and picking.
 */
#include "composite_layers/curve_layer.hpp"

#include "composite_layers/fill_and_stroke.hpp"
#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"

namespace varnu::composite_layers {

const docread::Record<CurveLayerParams>& CurveLayerParams::docread_spec() {
  using P = CurveLayerParams;
  // Only the keys of the shape and its styling are listed here; the two wrappers add the
  // placement, criteria and background keys shared with similar layers.
  static const docread::Record<P> record(
      "CurveLayerParams",
      with_criteria_and_background<P>(with_placement<P>(
          {docread::defaulted("commands", &P::commands, &curve_and_polygon_utils::read_path_commands)
               .means("The path, as a list of path commands"),
           docread::defaulted("subdivisions", &P::subdivisions)
               .means("Points per cubic segment when the path is flattened; 0 acts as 1"),
           docread::defaulted("stroked", &P::stroked).means("Draw the outline"),
           docread::defaulted("filled", &P::filled).means("Fill the interior"),
           docread::defaulted("stroke_color", &P::stroke_color).means("Stroke colour; null: black"),
           docread::defaulted("stroke_width", &P::stroke_width)
               .means("Stroke width, in `stroke_width_unit_mode`; null: 1"),
           docread::defaulted("fill_color", &P::fill_color).means("Fill colour; null: black"),
           docread::defaulted("stroke_opacity", &P::stroke_opacity).means(varnu::meaning::stroke_opacity),
           docread::defaulted("fill_opacity", &P::fill_opacity).means(varnu::meaning::fill_opacity)})));
  return record;
}

CurveLayer::CurveLayer(const ViewParams& view, CurveLayerParams params) : params_(std::move(params)) {
  // Read from the member, since the argument has already been moved from.
  const CurveLayerParams& p = params_;
  // Runs even when stroked is false, so the unit is checked for a curve that is only filled too.
  layers::kit::check_size_unit("stroke_width_unit_mode", p.stroke_width_unit_mode, p.data_unit_mode_x,
                               p.data_unit_mode_y);
  if (p.stroked) {
    // Both sub-layers receive the same shared pointer to the commands, so the path is not
    // duplicated. With stroked and filled both false, neither slot is filled.
    stroked_.emplace(view.clone(), layers::StrokedCurveLayerParams{sub_layer_placement(p, "_stroked"), p.commands,
                                                                   p.subdivisions, stroke_style_of(p)});
  }
  if (p.filled) {
    filled_.emplace(view.clone(), layers::FilledCurveLayerParams{sub_layer_placement(p, "_filled"), p.commands,
                                                                 p.subdivisions, fill_style_of(p)});
  }
}

std::unique_ptr<PreparedAndDraw> CurveLayer::from_json(params::Json&& layer_params, const ViewParams& view) {
  return std::make_unique<CurveLayer>(view, layers::kit::read_params<CurveLayerParams>(layer_params));
}

}  // namespace varnu::composite_layers
