/*
 * Draws a linear scale as a legend: evenly spaced domain values become sample points with the
 * radii the scale gives them, each with its value as text. The constructor checks the step count,
 * prepare lays everything out into sub_layers_ and prepares that list, and both draw calls only
 * pass the same list on. A draw before the first prepare therefore finds an empty list. Positions
 * are pixels with y counted up from the bottom edge of the view, so moving down the legend means
 * subtracting from the height.
 */
#include "composite_layers/legend_point_size_quantitative_layer.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "composite_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/text_layer.hpp"

namespace varnu::composite_layers {
namespace {

// Pixels kept free under the top margin when there is a title; without one the points move up by
// this much.
constexpr float kTitleHeight = 16.0f;
constexpr float kPointGap = 10.0f;   // between neighbouring points' edges
constexpr float kLabelGap = 4.0f;    // between a point's edge and its label
constexpr uint32_t kMaxSteps = 10000;

}  // namespace

const docread::Record<LegendPointSizeQuantitativeLayerParams>& LegendPointSizeQuantitativeLayerParams::docread_spec() {
  using P = LegendPointSizeQuantitativeLayerParams;
  // A function-local static: built on the first call, then shared, so the returned reference stays
  // valid for later callers.
  static const docread::Record<P> record(
      "LegendPointSizeQuantitativeLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means("Identifier of the legend; its parts' identifiers are made from it"),
       docread::defaulted("bounds", &P::bounds)
           .means("Margins in pixels of the rectangle the legend is placed in (left and top only); null: 0"),
       docread::defaulted("title", &P::title).means("Title; empty: none"),
       docread::defaulted("scale", &P::scale)
           .means("Maps a value to a point radius in pixels; default: domain [0, 1] to range [2, 10], not clamped"),
       docread::defaulted("num_steps", &P::num_steps).means("Number of sample points, at least 2"),
       docread::defaulted("point_color", &P::point_color).means("Fill colour [r, g, b] of the sample points"),
       docread::defaulted("point_shape_mode", &P::point_shape_mode).means("Shape of the sample points"),
       docread::defaulted("orientation", &P::orientation)
           .means("\"Horizontal\": points in a row, labels below; \"Vertical\": in a column, labels to the right")});
  return record;
}

LegendPointSizeQuantitativeLayer::LegendPointSizeQuantitativeLayer(ViewParams view,
                                                                   LegendPointSizeQuantitativeLayerParams params)
    : view_(std::move(view)), params_(std::move(params)) {
  // build_sub_layers divides by num_steps - 1 and takes the largest element of the radii. One step
  // would give 0/0, and zero steps would leave no radius to take.
  if (params_.num_steps < 2) {
    throw std::runtime_error("LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got " +
                             std::to_string(params_.num_steps) + "), so both ends of the domain are represented");
  }
  // Every step is a point and a label; a count in the billions would exhaust memory.
  if (params_.num_steps > kMaxSteps) {
    throw std::runtime_error("LegendPointSizeQuantitativeLayer num_steps must be <= " + std::to_string(kMaxSteps) +
                             " (got " + std::to_string(params_.num_steps) + ")");
  }
}

std::unique_ptr<PreparedAndDraw> LegendPointSizeQuantitativeLayer::from_json(params::Json&& layer_params,
                                                                             const ViewParams& view) {
  return std::make_unique<LegendPointSizeQuantitativeLayer>(
      view.clone(), layers::kit::read_params<LegendPointSizeQuantitativeLayerParams>(layer_params));
}

LayerList LegendPointSizeQuantitativeLayer::build_sub_layers() const {
  const Margins m = margins_in_effect(std::nullopt, params_.bounds);
  const auto h = static_cast<float>(view_.height);
  const bool horizontal = params_.orientation == LegendOrientation::Horizontal;
  const uint32_t n = params_.num_steps;
  const bool has_title = !params_.title.empty();

  LayerList layers;
  if (has_title) {
    layers.push_back(legend_title_layer(view_, params_.layer_id + "_legend_point_size_quantitative_layer_title_sublayer",
                                        params_.title, m.left, h - m.top));
  }

  // The ends are used as given, so a descending domain works too: d1 - d0 is then negative and the
  // samples run downwards.
  const auto [d0, d1] = params_.scale.domain;
  std::vector<double> values;  // each narrowed to single precision, as it is labelled
  std::vector<float> radii;
  values.reserve(n);
  radii.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // The fraction is exactly 0 for the first sample and exactly 1 for the last. With the default
    // scale and four steps the values are 0, 0.333, 0.667 and 1, and the radii 2, 4.67, 7.33 and
    // 10.
    const double v = d0 + static_cast<double>(i) / static_cast<double>(n - 1) * (d1 - d0);
    values.push_back(static_cast<double>(static_cast<float>(v)));
    radii.push_back(static_cast<float>(params_.scale.scale(v)));
  }
  // The largest radius may belong to any sample, since the scale's range can descend. The floor of
  // 0 keeps the spacing positive when the scale yields only negative radii.
  const float r_max = std::max(0.0f, *std::max_element(radii.begin(), radii.end()));
  // Centre of the topmost point, set so that the largest circle just touches the title strip or
  // the top margin. With height 200, top margin 10, a title and r_max 10 it is 200 - 10 - 16 - 10
  // = 164.
  const float centre_line = h - m.top - (has_title ? kTitleHeight : 0.0f) - r_max;
  // Distance between centres, sized for two neighbours of the largest radius: r_max 10 gives 30.
  // Smaller points simply have more room between them.
  const float spacing = 2 * r_max + kPointGap;

  std::vector<float> px, py, lx, ly;
  for (auto* v : {&px, &py, &lx, &ly}) v->reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    float x = 0, y = 0;
    if (horizontal) {
      x = m.left + r_max + spacing * static_cast<float>(i);
      y = centre_line;
      // Measured from r_max and not from the point's own radius, so all labels of the row share
      // one line.
      lx.push_back(x), ly.push_back(y - r_max - kLabelGap);
    } else {
      // The last value on top.
      x = m.left + r_max;
      y = centre_line - spacing * static_cast<float>(n - 1 - i);
      lx.push_back(m.left + 2 * r_max + kLabelGap), ly.push_back(y);
    }
    px.push_back(x), py.push_back(y);
  }

  layers::PointLayerParams points;
  points.layer_id = params_.layer_id + "_legend_point_size_quantitative_layer_points_sublayer";
  // The positions already contain the left and top margins; margins here as well would count them
  // twice.
  points.bounds = MarginParams::zero();
  points.data_unit_mode_x = UnitsMode::Pixels;
  points.data_unit_mode_y = UnitsMode::Pixels;
  points.point_radius_unit_mode_x = UnitsMode::Pixels;
  points.point_radius_unit_mode_y = UnitsMode::Pixels;
  points.point_shape_mode = params_.point_shape_mode;
  points.point_radius = SizeMode{InstancedSizeParams{NumericData(std::move(radii))}};
  points.fill_color = ColorMode{params_.point_color};
  points.position_x = NumericData(std::move(px));
  points.position_y = NumericData(std::move(py));
  layers.push_back(std::make_unique<layers::PointLayer>(view_.clone(), std::move(points)));

  layers::TextLayerParams text;
  text.layer_id = params_.layer_id + "_legend_point_size_quantitative_layer_labels_sublayer";
  text.bounds = MarginParams::zero();
  text.data_unit_mode_x = UnitsMode::Pixels;
  text.data_unit_mode_y = UnitsMode::Pixels;
  text.text_size = 12.0f;
  text.text_size_unit_mode = UnitsMode::Pixels;
  // The anchor must match the label positions above: centred under its point and hanging down in a
  // row, starting right of its point and centred on its height in a column.
  text.text_align_mode = horizontal ? layers::TextAlignMode::Middle : layers::TextAlignMode::Start;
  text.text_baseline_mode = horizontal ? layers::TextBaselineMode::Top : layers::TextBaselineMode::Middle;
  // No step is passed, so the smallest gap between the values decides the decimals. Four samples
  // of [0, 0.01] do not read back closely enough with two decimals and come out as "0", "0.003",
  // "0.007" and "0.010".
  text.text_vec = readable_labels(values, format_tick_value);
  text.position_x = NumericData(std::move(lx));
  text.position_y = NumericData(std::move(ly));
  layers.push_back(std::make_unique<layers::TextLayer>(view_.clone(), std::move(text)));
  return layers;
}

runtime::Task<PrepareResult> LegendPointSizeQuantitativeLayer::prepare(const GpuContext* ctx) {
  sub_layers_ = build_sub_layers();
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
}

runtime::Task<void> LegendPointSizeQuantitativeLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> LegendPointSizeQuantitativeLayer::draw_raster_gpu(const GpuContext& ctx,
                                                                      wgpu::RenderPassEncoder& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

}  // namespace varnu::composite_layers
