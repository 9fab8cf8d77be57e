#pragma once
// "BarPlotLayer": one bar per category. Categories are laid out as equal bands along x (Vertical)
// or y (Horizontal) of the chart's own plot area (its `bounds`, else the view's margins), bar i in
// band i (identifiers may repeat and keep their labels); each bar fills its band less 2 pixels on
// each side and runs from 0 to its quantity in data units. Both axes run along that area, in the
// margins around it, and picks find the bands there. Every prepare rebuilds the sub-layers, drawn
// in this order: the bars (a RectLayer with the bar plot's own layer_id), the quantity axis
// ("{layer_id}_bar_plot_layer_quantitative_axis_sublayer") and, unless turned off, the category
// axis ("{layer_id}_bar_plot_layer_categorical_axis_sublayer"). Histograms build it directly.

#include <docread/docread.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color_mode.hpp"
#include "layer.hpp"
#include "placement.hpp"

namespace varnu::composite_layers {

// Vertical: categories along x, bars grow upward. Horizontal: categories along y, bars grow right.
enum class BarOrientation { Vertical, Horizontal };

struct BarPlotLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // the chart's own plot area: bands, bars and axes
  UnitsMode data_unit_mode_for_identifier_dim = UnitsMode::Pixels;  // picking needs Pixels
  UnitsMode data_unit_mode_for_quantity_dim = UnitsMode::Data;      // accepted; no effect
  BarOrientation orientation = BarOrientation::Vertical;
  std::shared_ptr<const std::vector<std::string>> identifier = std::make_shared<const std::vector<std::string>>();
  // Bar lengths in data units, one per identifier (at least as many).
  std::shared_ptr<const std::vector<float>> quantity = std::make_shared<const std::vector<float>>();
  std::optional<ColorMode> fill_color;
  std::optional<bool> render_categorical_axis;  // none: true

  static const docread::Record<BarPlotLayerParams>& docread_spec();
};

class BarPlotLayer final : public PreparedAndDraw {
 public:
  BarPlotLayer(ViewParams view, BarPlotLayerParams params) : view_(std::move(view)), params_(std::move(params)) {}

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

  const BarPlotLayerParams& params() const { return params_; }
  const LayerList& sub_layers() const { return sub_layers_; }

  // Throws std::out_of_range when there are fewer quantities than identifiers.
  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The bar whose band holds the screen x (vertical bars in Pixels identifier units only); outside
  // the chart's own plot area, or right of the last band, nothing.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  LayerList build_sub_layers() const;

  ViewParams view_;
  BarPlotLayerParams params_;
  LayerList sub_layers_;
};

}  // namespace varnu::composite_layers

template <>
struct docread::EnumNames<varnu::composite_layers::BarOrientation> {
  static constexpr std::array<std::string_view, 2> names{"Vertical", "Horizontal"};
};
