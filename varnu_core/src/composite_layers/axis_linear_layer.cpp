/*
 * Works out the ticks of a numeric axis and turns them into sub-layers that draw one side of the
 * plot rectangle. The prepare step settles the data interval, gets tick values from resolve_ticks,
 * maps them to pixels with a linear scale and passes them with their labels to
 * build_axis_sub_layers. That function knows nothing of data values, so other axes can use it with
 * coordinates of their own. The result is kept in sub_layers_, which both draw methods only
 * forward to, so prepare has to run before either of them.
 */
#include "composite_layers/axis_linear_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "composite_layer.hpp"
#include "d3/scale.hpp"
#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/line_layer.hpp"
#include "layers/text_layer.hpp"
#include "placement.hpp"
#include "viewport.hpp"

namespace varnu::composite_layers {
namespace {

constexpr float kTickLength = 6.0f;
// Three pixels more than the tick length, which leaves a gap between the end of a tick and its
// label.
constexpr float kLabelOffset = 9.0f;

}  // namespace

std::array<double, 2> axis_side_range(const ViewParams& view, AxisPosition position) {
  const Margins m = margins_in_effect(std::nullopt, view.margins);
  if (position == AxisPosition::Top || position == AxisPosition::Bottom) {
    return {m.left, static_cast<double>(view.width) - m.right};
  }
  // Vertical pixels count upward from the lower edge, so the bottom margin is the low end: a view
  // 400 high with margins of 40 below and 10 above gives [40, 390], and larger values stand
  // higher.
  return {m.bottom, static_cast<double>(view.height) - m.top};
}

LayerList build_axis_sub_layers(const ViewParams& view, AxisPosition position, const std::vector<float>& coords,
                                std::vector<std::string> labels, const std::string& line_layer_id,
                                const std::string& text_layer_id) {
  const Margins m = margins_in_effect(std::nullopt, view.margins);
  const auto left = static_cast<float>(static_cast<double>(m.left));
  const auto right = static_cast<float>(static_cast<double>(view.width) - m.right);
  const auto bottom = static_cast<float>(static_cast<double>(m.bottom));
  const auto top = static_cast<float>(static_cast<double>(view.height) - m.top);
  const bool horizontal = position == AxisPosition::Top || position == AxisPosition::Bottom;
  // The side's fixed coordinate and the outward direction of ticks and labels.
  float side = 0;
  // Outward means growing coordinates for Top and Right and shrinking ones for Bottom and Left.
  // With a bottom margin of 40, a Bottom tick runs from 40 to 34 and its label is anchored at 31.
  float out = 1;
  switch (position) {
    case AxisPosition::Top: side = top; break;
    case AxisPosition::Right: side = right; break;
    case AxisPosition::Bottom: side = bottom; out = -1; break;
    case AxisPosition::Left: side = left; out = -1; break;
  }
  const std::size_t n = coords.size();
  std::vector<float> sx, sy, tx, ty, ax, ay;
  // One more than the number of ticks, because the domain line is the first segment in these four
  // columns; the label columns have no such extra entry.
  for (auto* v : {&sx, &sy, &tx, &ty}) v->reserve(n + 1);
  ax.reserve(n);
  ay.reserve(n);
  // The domain line: Top and Right run along the far edges, Bottom and Left along the near ones.
  if (horizontal) {
    sx.push_back(left), sy.push_back(side), tx.push_back(right), ty.push_back(side);
  } else {
    sx.push_back(side), sy.push_back(bottom), tx.push_back(side), ty.push_back(top);
  }
  for (float c : coords) {
    const float tick_end = side + out * kTickLength;
    const float anchor = side + out * kLabelOffset;
    if (horizontal) {
      sx.push_back(c), sy.push_back(side), tx.push_back(c), ty.push_back(tick_end);
      ax.push_back(c), ay.push_back(anchor);
    } else {
      sx.push_back(side), sy.push_back(c), tx.push_back(tick_end), ty.push_back(c);
      ax.push_back(anchor), ay.push_back(c);
    }
  }

  LayerList result;
  layers::LineLayerParams line;
  line.layer_id = line_layer_id;
  // The coordinates above already include the margins, so the sub-layer has to count its pixels
  // from the corner of the view; with the view's margins in effect they would be added a second
  // time.
  line.bounds = MarginParams::zero();
  line.data_unit_mode_x = UnitsMode::Pixels;
  line.data_unit_mode_y = UnitsMode::Pixels;
  line.stroke_width_unit_mode = UnitsMode::Pixels;
  line.stroke_width = SizeMode{1.0f};
  line.stroke_opacity = std::nullopt;
  line.stroke_color = std::nullopt;
  line.source_position_x = NumericData(std::move(sx));
  line.source_position_y = NumericData(std::move(sy));
  line.target_position_x = NumericData(std::move(tx));
  line.target_position_y = NumericData(std::move(ty));
  result.push_back(std::make_unique<layers::LineLayer>(view.clone(), std::move(line)));
  if (n == 0) return result;

  layers::TextLayerParams text;
  text.layer_id = text_layer_id;
  text.bounds = MarginParams::zero();
  text.data_unit_mode_x = UnitsMode::Pixels;
  text.data_unit_mode_y = UnitsMode::Pixels;
  text.text_size = kAxisLabelSize;
  text.text_size_unit_mode = UnitsMode::Pixels;
  // Left labels end at their anchor and the others start there, so the text extends away from the
  // plot. Top and Bottom labels are rotated a quarter turn for the same reason, in opposite
  // directions.
  text.text_align_mode = position == AxisPosition::Left ? layers::TextAlignMode::End : layers::TextAlignMode::Start;
  text.text_baseline_mode = layers::TextBaselineMode::Middle;
  text.text_rotation = position == AxisPosition::Top ? -90.0f : position == AxisPosition::Bottom ? 90.0f : 0.0f;
  text.text_vec = std::move(labels);
  text.position_x = NumericData(std::move(ax));
  text.position_y = NumericData(std::move(ay));
  result.push_back(std::make_unique<layers::TextLayer>(view.clone(), std::move(text)));
  return result;
}

const docread::Record<AxisLinearLayerParams>& AxisLinearLayerParams::docread_spec() {
  using P = AxisLinearLayerParams;
  static const docread::Record<P> record(
      "AxisLinearLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means(varnu::meaning::composite_layer_id),
       docread::defaulted("position", &P::position).means("Side of the plot area the axis runs along"),
       docread::defaulted("tick_values", &P::tick_values).means("Values of the ticks; null: computed from the domain"),
       docread::defaulted("tick_labels", &P::tick_labels)
           .means("Label of each tick, by index; ticks beyond the list show their value"),
       docread::defaulted("fit_outer_ticks", &P::fit_outer_ticks).means(varnu::meaning::no_effect),
       docread::defaulted("domain", &P::domain)
           .means("Data interval [lo, hi] the axis spans; null: the visible interval")});
  return record;
}

std::unique_ptr<PreparedAndDraw> AxisLinearLayer::from_json(params::Json&& layer_params, const ViewParams& view) {
  return std::make_unique<AxisLinearLayer>(view.clone(),
                                           layers::kit::read_params<AxisLinearLayerParams>(layer_params));
}

// Aims at about a tenth of the span and rounds it to 1, 2 or 5 times a power of ten. For 0 to 37
// the raw step is 3.7, the power of ten is 1 and the ratio 3.7 selects a step of 5, giving the
// eight ticks 0, 5, up to 35.
std::vector<double> AxisLinearLayer::resolve_ticks(double a, double b) const {
  // Given values are returned untouched, including those outside the interval, in the order they
  // came.
  if (params_.tick_values) return *params_.tick_values;
  const double s = std::abs(b - a) / 10;
  double step = std::pow(10.0, std::floor(std::log10(s)));
  const double r = s / step;
  // The thresholds are the square roots of 50, 10 and 2, the geometric midpoints between the
  // neighbouring steps 10, 5, 2 and 1, so the step nearest in ratio wins.
  if (r >= 7.0710678118654755) {
    step *= 10;
  } else if (r >= 3.1622776601683795) {
    step *= 5;
  } else if (r >= 1.4142135623730951) {
    step *= 2;
  }
  // A span too small for its power of ten (underflow to 0) or too large for a double
  // (overflow to infinity) has no usable step: no ticks rather than endless or NaN ones.
  if (!std::isfinite(step) || step == 0) return {};
  // A negative step lets the same ceil and floor serve a descending interval: from 10 to 0 with
  // step -1, first is -10 and the eleven ticks run from 10 down to 0.
  if (b < a) step = -step;
  // A multiple of the step, not a tick value: rounding up here and down at b keeps the ticks
  // inside the interval.
  const double first = std::ceil(a / step);
  const double span = std::ceil(std::floor(b / step) - first + 1);
  // Saturating conversion: negative and not-a-number give no ticks.
  const uint32_t count = !(span > 0) ? 0
                         : span >= static_cast<double>(std::numeric_limits<uint32_t>::max())
                             ? std::numeric_limits<uint32_t>::max()
                             : static_cast<uint32_t>(span);
  std::vector<double> ticks;
  ticks.reserve(count);
  // Each tick is multiplied out from its index, so rounding errors do not add up along the axis as
  // they would with repeated addition.
  for (uint32_t i = 0; i < count; ++i) ticks.push_back(step * (first + i));
  return ticks;
}

std::vector<std::string> AxisLinearLayer::resolve_tick_labels(const std::vector<double>& ticks) const {
  // Surplus labels are ignored: with five ticks and two given labels, ticks 0 and 1 take the given
  // ones and ticks 2 to 4 are formatted.
  const std::size_t given = params_.tick_labels ? std::min(params_.tick_labels->size(), ticks.size()) : 0;
  std::vector<std::string> labels;
  // All ticks are formatted together, even those whose label is replaced below; the work is
  // skipped when every tick has a given label.
  if (given < ticks.size()) labels = readable_labels(ticks, format_tick_value);
  // Makes room for the given labels when nothing was formatted.
  labels.resize(ticks.size());
  for (std::size_t i = 0; i < given; ++i) labels[i] = (*params_.tick_labels)[i];
  return labels;
}

runtime::Task<PrepareResult> AxisLinearLayer::prepare(const GpuContext* ctx) {
  const AxisPosition position = params_.position;
  const bool horizontal = position == AxisPosition::Top || position == AxisPosition::Bottom;
  const std::array<double, 2> range = axis_side_range(view_, position);
  std::array<double, 2> domain{};
  std::array<double, 2> tick_span{};  // where computed ticks may stand
  // A given domain is taken exactly: neither the 32-bit comparison nor the widening below applies
  // to it.
  if (params_.domain) {
    domain = *params_.domain;
    tick_span = domain;
  } else {
    const viewport::Bounds b = viewport::get_bounds(view_);
    domain = horizontal ? std::array<double, 2>{b.x0, b.x1} : std::array<double, 2>{b.y0, b.y1};
    // Layers place their values as 32-bit floats: an interval whose two ends are one 32-bit value
    // shows that value alone, wherever it is drawn, and is as empty as an interval of length 0.
    const double start = static_cast<float>(domain[0]);
    if (start == static_cast<float>(domain[1])) domain = {start, start};
    // The visible interval carries the rounding of that placement: a round value a thousandth of a
    // pixel beyond an end (10 of a view framed 0 to 10) is drawn on the end, and keeps its tick.
    const double pixels = std::abs(range[1] - range[0]);
    // For 0 to 10 over 500 pixels this is 0.00002. In a descending interval it is negative, which
    // still moves both ends outward. A side without length gets no slack, avoiding a division by
    // zero.
    const double slack = pixels > 0 ? (domain[1] - domain[0]) / pixels * 1e-3 : 0.0;
    tick_span = {domain[0] - slack, domain[1] + slack};
  }
  // Built on the domain itself, not on the widened tick_span, so that the slack admits ticks at
  // the ends without shifting any position.
  const d3::ScaleLinear scale{domain, range, false};
  const std::vector<double> ticks = resolve_ticks(tick_span[0], tick_span[1]);
  std::vector<float> coords;
  coords.reserve(ticks.size());
  for (double tick : ticks) coords.push_back(static_cast<float>(scale.scale(tick)));
  // Coordinates and labels both come from the same tick list, which keeps them equal in number as
  // build_axis_sub_layers requires.
  sub_layers_ = build_axis_sub_layers(view_, position, coords, resolve_tick_labels(ticks),
                                      params_.layer_id + "_axis_layer_line_sublayer",
                                      params_.layer_id + "_axis_layer_text_sublayer");
  co_return co_await composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
}

runtime::Task<void> AxisLinearLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> AxisLinearLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

}  // namespace varnu::composite_layers
