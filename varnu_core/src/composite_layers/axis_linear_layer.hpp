#pragma once
// A numeric axis along one side of the plot rectangle: the domain line, outward 6-pixel ticks
// and labels 9 pixels out. Registered as "AxisLinearLayer"; bar plots, histograms and legends
// build it directly. It draws through a LineLayer ("{layer_id}_axis_layer_line_sublayer") and,
// when there are ticks, a TextLayer ("{layer_id}_axis_layer_text_sublayer"), both laid out in
// pixels with zero bounds so they may reach into the view's margins. Every prepare rebuilds them.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "composite_layers/number_labels.hpp"
#include "layer.hpp"

namespace varnu::composite_layers {

enum class AxisPosition { Top, Right, Bottom, Left };

// The size of the tick labels in pixels; each label's line is centred on its tick.
constexpr float kAxisLabelSize = 12.0f;

// The ends of the plot side an axis runs along, in pixels: [ml, W - mr] for Top and Bottom,
// [mb, H - mt] for Left and Right (the view's size and margins).
std::array<double, 2> axis_side_range(const ViewParams& view, AxisPosition position);

// The tick marks and labels of one axis side, in pixels: `coords` are positions along the side
// (x for Top and Bottom, y for Left and Right); `labels` has one entry per coordinate. Returns
// the line sub-layer (domain line first, then one tick per coordinate) and, unless there are no
// coordinates, the text sub-layer, each with its own copy of `view`.
LayerList build_axis_sub_layers(const ViewParams& view, AxisPosition position, const std::vector<float>& coords,
                                std::vector<std::string> labels, const std::string& line_layer_id,
                                const std::string& text_layer_id);

struct AxisLinearLayerParams {
  std::string layer_id;
  AxisPosition position = AxisPosition::Bottom;
  std::optional<std::vector<double>> tick_values;  // none: computed from the domain
  std::optional<std::vector<std::string>> tick_labels;  // by tick index; missing entries are formatted
  bool fit_outer_ticks = false;                   // accepted; has no effect
  std::optional<std::array<double, 2>> domain;    // none: the visible data interval of the side

  static const docread::Record<AxisLinearLayerParams>& docread_spec();
};

class AxisLinearLayer final : public PreparedAndDraw {
 public:
  AxisLinearLayer(ViewParams view, AxisLinearLayerParams params)
      : view_(std::move(view)), params_(std::move(params)) {}

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

  // The given tick values, or about ten round values from a to b (descending when b < a); none
  // for an empty or not-a-number domain.
  std::vector<double> resolve_ticks(double a, double b) const;
  // Label i is entry i of tick_labels when there is one, else the readable label of tick i
  // among all the ticks.
  std::vector<std::string> resolve_tick_labels(const std::vector<double>& ticks) const;

  const LayerList& sub_layers() const { return sub_layers_; }

  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;

 private:
  ViewParams view_;
  AxisLinearLayerParams params_;
  LayerList sub_layers_;
};

}  // namespace varnu::composite_layers

template <>
struct docread::EnumNames<varnu::composite_layers::AxisPosition> {
  static constexpr std::array<std::string_view, 4> names{"Top", "Right", "Bottom", "Left"};
};
