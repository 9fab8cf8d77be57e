#pragma once
// "LegendPointSizeQuantitativeLayer": the legend of a value-to-radius mapping. An optional title,
// a row (or column) of sample points whose radii run from one end of the scale's domain to the
// other, and each sample's value as a label. Laid out in pixels from the top-left corner of the
// rectangle the legend's own bounds cut from the output. Every prepare rebuilds the sub-layers.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "d3/scale.hpp"
#include "layer.hpp"
#include "layers/point_layer.hpp"
#include "placement.hpp"

namespace varnu::composite_layers {

struct LegendPointSizeQuantitativeLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // only the left and top margins are used
  std::string title;                   // empty: no title
  d3::ScaleLinear scale{{0.0, 1.0}, {2.0, 10.0}, false};  // value to radius in pixels
  uint32_t num_steps = 4;              // sample points, at least 2
  std::array<uint8_t, 3> point_color{120, 120, 120};
  layers::PointShapeMode point_shape_mode = layers::PointShapeMode::Circle;
  LegendOrientation orientation = LegendOrientation::Horizontal;

  static const docread::Record<LegendPointSizeQuantitativeLayerParams>& docread_spec();
};

class LegendPointSizeQuantitativeLayer final : public PreparedAndDraw {
 public:
  // Throws when num_steps is below 2: both ends of the domain must be shown.
  LegendPointSizeQuantitativeLayer(ViewParams view, LegendPointSizeQuantitativeLayerParams params);

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

  const LayerList& sub_layers() const { return sub_layers_; }

  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;

 private:
  // The title (when there is one), the points and their labels, in drawing order.
  LayerList build_sub_layers() const;

  ViewParams view_;
  LegendPointSizeQuantitativeLayerParams params_;
  LayerList sub_layers_;
};

}  // namespace varnu::composite_layers
