#pragma once
// "PointLayer": the scatter plot. One circle or square per element at (position_x, position_y),
// with per-element colours, sizes and opacities, a filter that removes elements and a selection
// that draws the elements it leaves out with the background styling.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/styles.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"
#include "vocabulary.hpp"

namespace varnu::layers {

enum class PointShapeMode { Square = 0, Circle = 1 };

struct PointLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode point_radius_unit_mode_x = UnitsMode::Pixels;
  UnitsMode point_radius_unit_mode_y = UnitsMode::Pixels;
  PointShapeMode point_shape_mode = PointShapeMode::Circle;
  std::optional<std::array<float, 16>> model_matrix;  // column by column
  std::optional<SizeMode> point_radius = SizeMode{1.0f};
  std::optional<ColorMode> fill_color;
  std::optional<OpacityMode> fill_opacity;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<ColorMode> stroke_color;
  std::optional<OpacityMode> stroke_opacity;
  std::optional<SizeMode> stroke_width;
  NumericData position_x = NumericData(std::vector<float>{});
  NumericData position_y = NumericData(std::vector<float>{});
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  kit::BackgroundStyle background;  // fill, stroke and point radius

  static const docread::Record<PointLayerParams>& docread_spec();
};

class PointLayer final : public kit::LayerBase<PointLayer, PointLayerParams> {
 public:
  // Runs the construction checks; throws with the request's failure message.
  PointLayer(ViewParams view, PointLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  void record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const;
  void add_svg(two::SvgContext& svg) const;
};

}  // namespace varnu::layers

template <>
struct docread::EnumNames<varnu::layers::PointShapeMode> {
  static constexpr std::array<std::string_view, 2> names{"Square", "Circle"};
};
