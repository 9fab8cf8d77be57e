#pragma once
// Axis-aligned rectangles: element i spans the corners (position_x0[i], position_y0[i]) and
// (position_x1[i], position_y1[i]), either of which may be the smaller one. The interior is
// filled; an optional border of the stroke width straddles the edge, half outside and half
// inside. Registered as "RectLayer"; the bar plot builds it directly from RectLayerParams{}.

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

struct RectLayerParams {
  std::string layer_id;
  // Replaces the view's margins as a whole for this layer; sides left out count 0.
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  std::optional<SizeMode> stroke_width;  // none: no border
  // Unit of stroke_width and background_stroke_width; Data needs both axes in Data.
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  // Column-major; applied to both corners (and data-unit widths) before placement.
  std::optional<std::array<float, 16>> model_matrix;
  std::optional<ColorMode> fill_color;       // none: black
  std::optional<OpacityMode> fill_opacity;   // none: 1
  std::optional<ColorMode> stroke_color;     // none: black
  std::optional<OpacityMode> stroke_opacity;  // none: 1
  NumericData position_x0;  // its length is the element count
  NumericData position_y0;
  NumericData position_x1;
  NumericData position_y1;
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  kit::BackgroundStyle background;

  static const docread::Record<RectLayerParams>& docread_spec();
};

class RectLayer final : public kit::LayerBase<RectLayer, RectLayerParams> {
 public:
  // Checks the parameters (unit modes, then every per-element column against the element count)
  // and fails with the first violation.
  RectLayer(ViewParams view, RectLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The last rectangle, in element order, whose drawn box or border lies under the screen point
  // (edges included; both axes in Data units only); its stored corner values.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;
};

}  // namespace varnu::layers
