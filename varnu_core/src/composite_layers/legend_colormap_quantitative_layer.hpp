#pragma once
// "LegendColormapQuantitativeLayer": the legend of a continuous colormap. An optional title, a
// 14-pixel colour bar showing the colormap end to end, and a linear axis 2 pixels beside the bar
// whose two ticks carry the values at the ends of the colour scale. Everything is laid out in
// pixels inside the rectangle that the legend's own bounds cut from the output (the view's
// margins are not used); the bar stops 7 pixels short of the rectangle's edges (its bottom edge
// for a vertical bar) so the end labels centred on its ends stay inside too. Every prepare
// rebuilds the sub-layers.

#include <docread/docread.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "colormaps.hpp"
#include "d3/scale.hpp"
#include "layer.hpp"
#include "layers/bitmap_layer.hpp"
#include "placement.hpp"

namespace varnu::composite_layers {

// How a legend runs: "Vertical" bottom to top, "Horizontal" left to right (in-memory 0 and 1).
enum class LegendOrientation { Vertical = 0, Horizontal = 1 };

struct LegendColormapQuantitativeLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  std::string title;                      // empty: no title
  std::optional<d3::ScaleLinear> scale;   // only its domain is used: the values at the bar's ends
  bool reverse = false;                   // run the colormap from its end to its start
  colormaps::QuantitativeColormap colormap = colormaps::QuantitativeColormap::Viridis;
  LegendOrientation orientation = LegendOrientation::Horizontal;

  static const docread::Record<LegendColormapQuantitativeLayerParams>& docread_spec();
};

class LegendColormapQuantitativeLayer final : public PreparedAndDraw {
 public:
  LegendColormapQuantitativeLayer(ViewParams view, LegendColormapQuantitativeLayerParams params)
      : view_(std::move(view)), params_(std::move(params)) {}

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

  // The colour bar over the pixel rectangle x0..x1, y0..y1: 256 colormap samples as a
  // channel-planar RGB image (one row, or one column with t growing upward) stretched over it.
  layers::BitmapLayerParams build_gradient_bitmap_params(LegendOrientation orientation, float x0, float x1, float y0,
                                                         float y1) const;

  const LayerList& sub_layers() const { return sub_layers_; }

  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;

 private:
  ViewParams view_;
  LegendColormapQuantitativeLayerParams params_;
  LayerList sub_layers_;
};

// The legend title shared by both legends: 12-pixel text hanging from (x, y), in pixels.
std::unique_ptr<PreparedAndDraw> legend_title_layer(const ViewParams& view, std::string layer_id, std::string title,
                                                    float x, float y);

}  // namespace varnu::composite_layers

template <>
struct docread::EnumNames<varnu::composite_layers::LegendOrientation> {
  static constexpr std::array<std::string_view, 2> names{"Vertical", "Horizontal"};
};
