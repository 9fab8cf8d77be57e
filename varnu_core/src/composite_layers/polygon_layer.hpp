#pragma once
// Any number of polygons given as one flat coordinate list cut by offsets, each filled, outlined
// with mitred joins, or both, with per-polygon colour, width, opacity, filtering and selection.
// Registered as "PolygonLayer". Builds its sub-layers "{layer_id}_stroked" (first, so its column
// checks run before any triangulation) and "{layer_id}_filled" once; draws the fill before the
// outline; a pick asks the fill first and falls back to the outline.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "composite_layers/fill_and_stroke.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/filled_polygon_layer.hpp"
#include "layers/stroked_polygon_layer.hpp"
#include "numeric_data.hpp"
#include "vocabulary.hpp"

namespace varnu::composite_layers {

struct PolygonLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // replaces the view's margins when given
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<std::array<float, 16>> model_matrix;  // column-major; none: identity
  NumericData polygons;                                // x0, y0, x1, y1, ... of all polygons
  NumericData polygon_offsets = NumericData(std::vector<uint32_t>{});  // number of polygons + 1 values
  bool stroked = true;
  bool filled = false;
  std::optional<ColorMode> stroke_color;
  std::optional<SizeMode> stroke_width = SizeMode{1.0f};
  std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};
  std::optional<ColorMode> fill_color;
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

  static const docread::Record<PolygonLayerParams>& docread_spec();
};

class PolygonLayer final : public FillAndStroke<layers::StrokedPolygonLayer, layers::FilledPolygonLayer> {
 public:
  PolygonLayer(const ViewParams& view, const PolygonLayerParams& params);

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);
};

}  // namespace varnu::composite_layers
