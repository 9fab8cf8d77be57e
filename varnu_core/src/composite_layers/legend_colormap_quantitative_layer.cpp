/*
 * Draws a colour bar with an optional title above it and a two-tick axis beside it, all placed in
 * output pixels with y counted upwards. Reading the parameters gives a layer with no sub-layers;
 * prepare works out the bar's rectangle, builds title, bitmap and axis from it, and stores them in
 * the list that both draw methods use, so prepare has to run before drawing. The bar's rectangle
 * is the shared measure: the bitmap is stretched over it and the axis gets margins that make its
 * range end where the bar ends.
 */
#include "composite_layers/legend_colormap_quantitative_layer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "composite_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/text_layer.hpp"

namespace varnu::composite_layers {
namespace {

constexpr float kBarThickness = 14.0f;
constexpr float kBarGap = 16.0f;   // from the title's anchor line to the bar's far edge
constexpr float kAxisGap = 2.0f;   // from the bar to the axis line
// From an edge of the legend's rectangle to the bar's end beside it: the end label is centred on
// the bar's end, so half its line (and a pixel of its smoothed edge) must fit in between.
constexpr float kEndLabelRoom = kAxisLabelSize / 2 + 1;
// At least 2, since the sampling divides by kSamples - 1.
constexpr int kSamples = 256;

// Clamping comes before the cast because converting a float outside 0..255 to uint8_t is
// undefined; 0.5 gives 127.5, which rounds to 128.
uint8_t to_byte(float c) { return static_cast<uint8_t>(std::clamp(std::round(c * 255.0f), 0.0f, 255.0f)); }

}  // namespace

// With zero bounds, x and y count from the corner of the whole output, so the caller adds its own
// margins first. The text and its position are parallel lists of one element.
std::unique_ptr<PreparedAndDraw> legend_title_layer(const ViewParams& view, std::string layer_id, std::string title,
                                                    float x, float y) {
  layers::TextLayerParams text;
  text.layer_id = std::move(layer_id);
  text.bounds = MarginParams::zero();
  text.data_unit_mode_x = UnitsMode::Pixels;
  text.data_unit_mode_y = UnitsMode::Pixels;
  text.text_size = 12.0f;
  text.text_size_unit_mode = UnitsMode::Pixels;
  text.text_align_mode = layers::TextAlignMode::Start;
  text.text_baseline_mode = layers::TextBaselineMode::Top;
  text.text_vec = {std::move(title)};
  text.position_x = NumericData(std::vector<float>{x});
  text.position_y = NumericData(std::vector<float>{y});
  return std::make_unique<layers::TextLayer>(view.clone(), std::move(text));
}

const docread::Record<LegendColormapQuantitativeLayerParams>& LegendColormapQuantitativeLayerParams::docread_spec() {
  using P = LegendColormapQuantitativeLayerParams;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const docread::Record<P> record(
      "LegendColormapQuantitativeLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means("Identifier of the legend; its parts' identifiers are made from it"),
       docread::defaulted("bounds", &P::bounds)
           .means("Margins in pixels of the rectangle the legend is placed in; null: 0"),
       docread::defaulted("title", &P::title).means("Title; empty: none"),
       docread::defaulted("scale", &P::scale)
           .means("Only its `domain` is used: the values labelled at the bar's two ends; null: [0, 1]"),
       docread::defaulted("reverse", &P::reverse).means("Run the colormap from its far end"),
       docread::defaulted("colormap", &P::colormap).means("Colormap shown"),
       docread::defaulted("orientation", &P::orientation)
           .means("\"Horizontal\": bar from left to right under the title; \"Vertical\": bar from bottom to top")});
  return record;
}

std::unique_ptr<PreparedAndDraw> LegendColormapQuantitativeLayer::from_json(params::Json&& layer_params,
                                                                            const ViewParams& view) {
  return std::make_unique<LegendColormapQuantitativeLayer>(
      view.clone(), layers::kit::read_params<LegendColormapQuantitativeLayerParams>(layer_params));
}

// Expects x0 <= x1 and y0 <= y1, which prepare ensures by clamping; swapped ends would give a
// negative scale and mirror the bar.
layers::BitmapLayerParams LegendColormapQuantitativeLayer::build_gradient_bitmap_params(LegendOrientation orientation,
                                                                                        float x0, float x1, float y0,
                                                                                        float y1) const {
  const bool horizontal = orientation == LegendOrientation::Horizontal;
  std::vector<uint8_t> bytes(3 * kSamples);
  for (int i = 0; i < kSamples; ++i) {
    // Dividing by 255 rather than 256 makes the last sample land exactly on 1, so both ends of the
    // colormap are shown.
    const float u = static_cast<float>(i) / static_cast<float>(kSamples - 1);
    const colormaps::Rgba c = colormaps::sample(params_.colormap, params_.reverse ? 1.0f - u : u);
    // Image rows run bottom to top, so a column image puts the first sample at the bottom.
    const int k = horizontal ? i : kSamples - 1 - i;
    // Planar layout, one channel after the other: green of sample 10 in a horizontal bar is byte
    // 256 + 10 = 266.
    for (int channel = 0; channel < 3; ++channel) bytes[channel * kSamples + k] = to_byte(c[channel]);
  }
  const uint32_t columns = horizontal ? kSamples : 1;
  const uint32_t rows = horizontal ? 1 : kSamples;
  // Pixels covered by one image cell: a horizontal bar 186 wide and 14 high gets sx = 186 / 256,
  // about 0.73, and sy = 14.
  const float sx = (x1 - x0) / static_cast<float>(columns);
  const float sy = (y1 - y0) / static_cast<float>(rows);

  layers::BitmapLayerParams bitmap;
  bitmap.layer_id = params_.layer_id + "_legend_colormap_quantitative_layer_gradient_sublayer";
  bitmap.data = NumericData(std::move(bytes));
  bitmap.dimension_order = layers::DimensionOrder::CYX;
  bitmap.shape = {3, rows, columns};
  // Full byte range and a pure primary for each plane, so the sampled colours are not rescaled.
  bitmap.channel_settings = {{{0.0f, 255.0f}, {1.0f, 0.0f, 0.0f}},
                             {{0.0f, 255.0f}, {0.0f, 1.0f, 0.0f}},
                             {{0.0f, 255.0f}, {0.0f, 0.0f, 1.0f}}};
  bitmap.opacity = 1.0f;
  bitmap.data_unit_mode_x = UnitsMode::Pixels;
  bitmap.data_unit_mode_y = UnitsMode::Pixels;
  bitmap.bounds = MarginParams::zero();
  // Column by column: the scale is on the diagonal and the move to (x0, y0) in the last column.
  bitmap.model_matrix = std::array<float, 16>{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, x0, y0, 0, 1};
  return bitmap;
}

runtime::Task<PrepareResult> LegendColormapQuantitativeLayer::prepare(const GpuContext* ctx) {
  // Passing nullopt for the first argument keeps the view's margins out of the legend's placement.
  const Margins m = margins_in_effect(std::nullopt, params_.bounds);
  const auto w = static_cast<float>(view_.width);
  const auto h = static_cast<float>(view_.height);
  const bool horizontal = params_.orientation == LegendOrientation::Horizontal;
  const float top = h - m.top;  // the title's anchor line

  LayerList layers;
  // An empty title adds no layer, but its room is still kept: the bar starts kBarGap below the
  // anchor line either way.
  if (!params_.title.empty()) {
    layers.push_back(legend_title_layer(view_, params_.layer_id + "_legend_colormap_quantitative_layer_title_sublayer",
                                        params_.title, m.left, top));
  }

  // The bar's ends are the ticks of the colour scale's two ends; they keep clear of the
  // rectangle's edges so the labels centred on them stay inside. A rectangle too short for both
  // labels gets a bar of no length rather than one running backwards.
  const float bar_top = top - kBarGap;
  const float x0 = m.left + (horizontal ? kEndLabelRoom : 0.0f);
  // In a 200-pixel-wide view without margins the bar runs from 7 to 193; at a width of 10 the
  // right end would be 3, so it is raised to x0 = 7.
  const float x1 = horizontal ? std::max(x0, w - m.right - kEndLabelRoom) : m.left + kBarThickness;
  const float y0 = horizontal ? bar_top - kBarThickness : std::min(m.bottom + kEndLabelRoom, bar_top);
  layers.push_back(std::make_unique<layers::BitmapLayer>(
      view_.clone(), build_gradient_bitmap_params(params_.orientation, x0, x1, y0, bar_top)));

  AxisLinearLayerParams axis;
  axis.layer_id = params_.layer_id + "_legend_colormap_quantitative_layer_axis_sublayer";
  axis.position = horizontal ? AxisPosition::Bottom : AxisPosition::Right;
  // The ticks sit at 0 and 1 whatever the scale's domain is; a domain of [5, 20] changes their
  // labels, not their places.
  axis.tick_values = std::vector<double>{0.0, 1.0};
  if (params_.scale) {
    axis.tick_labels = readable_labels({params_.scale->domain[0], params_.scale->domain[1]}, format_tick_value);
  }
  axis.fit_outer_ticks = false;
  // The ticks belong at the bar's two ends whatever the camera and aspect settings.
  axis.domain = std::array<double, 2>{0.0, 1.0};
  // A copy, because view_ must keep its own margins for the next prepare.
  ViewParams axis_view = view_.clone();
  const float axis_line = horizontal ? y0 - kAxisGap : x1 + kAxisGap;
  if (horizontal) {
    // These margins leave the axis exactly the bar's width. In a 200 x 100 view without bounds,
    // the bar spans x 7..193 and y 70..84, so the margins are 7, 7, 16 and 68.
    axis_view.margins = MarginParams{x0, w - x1, m.top + kBarGap, axis_line};
  } else {
    // Here the right margin places the axis line: with the bar at x 0..14 in a 200-pixel-wide
    // view, the line is at 16 and the margin 184.
    axis_view.margins = MarginParams{std::nullopt, w - axis_line, m.top + kBarGap, y0};
  }
  layers.push_back(std::make_unique<AxisLinearLayer>(std::move(axis_view), std::move(axis)));

  // Stored before the await, so the member owns the layers while they are prepared and until they
  // are drawn; the layers of an earlier prepare are dropped here.
  sub_layers_ = std::move(layers);
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
}

// Before the first prepare the list is empty.
runtime::Task<void> LegendColormapQuantitativeLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> LegendColormapQuantitativeLayer::draw_raster_gpu(const GpuContext& ctx,
                                                                     wgpu::RenderPassEncoder& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

}  // namespace varnu::composite_layers
