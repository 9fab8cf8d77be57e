#pragma once
// One shape given as path commands: its inside filled, its outline stroked with round joins and
// caps, or both. Registered as "CurveLayer". The whole curve is one element: every per-element
// styling column has one entry, and filtering and selection decide about the shape as a whole.
// The layer builds its sub-layers "{layer_id}_filled" and "{layer_id}_stroked" once and draws
// the fill before the stroke; a pick asks the fill first and falls back to the stroke.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "composite_layers/fill_and_stroke.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/filled_curve_layer.hpp"
#include "layers/stroked_curve_layer.hpp"
#include "vocabulary.hpp"

namespace varnu::composite_layers {

struct CurveLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // replaces the view's margins when given
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;  // Data needs both axes in Data
  std::optional<std::array<float, 16>> model_matrix;     // column-major; none: identity
  curve_and_polygon_utils::PathCommands commands = std::make_shared<const std::vector<curve_and_polygon_utils::PathCommand>>();
  uint32_t subdivisions = 32;  // points per cubic segment; 0 acts as 1
  bool stroked = true;
  bool filled = false;
  std::optional<ColorMode> stroke_color;
  std::optional<SizeMode> stroke_width = SizeMode{1.0f};
  std::optional<ColorMode> fill_color;
  std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};
  std::optional<OpacityMode> fill_opacity = OpacityMode{1.0f};
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  std::optional<Rgb> background_stroke_color;
  std::optional<Rgb> background_fill_color;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_width;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_color = true;
  bool enable_background_stroke_opacity = false;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_width = false;

  static const docread::Record<CurveLayerParams>& docread_spec();
};

class CurveLayer final : public FillAndStroke<layers::StrokedCurveLayer, layers::FilledCurveLayer> {
 public:
  // Checks the stroke unit, then builds the sub-layers (the stroke checks its columns for one
  // element; the fill checks nothing).
  CurveLayer(const ViewParams& view, CurveLayerParams params);

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

 private:
  CurveLayerParams params_;
};

}  // namespace varnu::composite_layers
