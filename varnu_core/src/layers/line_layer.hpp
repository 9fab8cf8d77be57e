#pragma once
// Straight line segments: segment i runs from (source_position_x[i], source_position_y[i]) to
// (target_position_x[i], target_position_y[i]) and is drawn as a flat band of its stroke width,
// without caps or joins. Registered as "LineLayer"; the axes build it directly from
// LineLayerParams{} with the fields they need.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/styles.hpp"
#include "numeric_data.hpp"
#include "vocabulary.hpp"

namespace varnu::layers {

struct LineLayerParams {
  std::string layer_id;
  // Replaces the view's margins as a whole for this layer; sides left out count 0.
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  // Unit of stroke_width and background_stroke_width; Data needs both axes in Data.
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  // Column-major; applied to positions (and data-unit widths) before placement.
  std::optional<std::array<float, 16>> model_matrix;
  std::optional<ColorMode> stroke_color;  // none: black
  std::optional<SizeMode> stroke_width = SizeMode{1.0f};       // none: 1
  std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};  // none: 1
  NumericData source_position_x;  // its length is the segment count
  NumericData source_position_y;
  NumericData target_position_x;
  NumericData target_position_y;
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  kit::BackgroundStyle background;

  static const docread::Record<LineLayerParams>& docread_spec();
};

class LineLayer final : public kit::LayerBase<LineLayer, LineLayerParams> {
 public:
  // Checks the parameters (unit modes, then every per-segment column against the segment count)
  // and fails with the first violation.
  LineLayer(ViewParams view, LineLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The segment nearest to the data point (both axes in Data units only); its stored values.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;
};

}  // namespace varnu::layers
