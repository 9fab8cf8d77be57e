#include "composite_layers/bar_plot_layer.hpp"

#include <cmath>
#include <stdexcept>

#include "composite_layer.hpp"
#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "d3/scale.hpp"
#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/rect_layer.hpp"
#include "log.hpp"
#include "numeric_data.hpp"

namespace varnu::composite_layers {

const docread::Record<BarPlotLayerParams>& BarPlotLayerParams::docread_spec() {
  using P = BarPlotLayerParams;
  using layers::kit::read_shared_list;
  static const docread::Record<P> record(
      "BarPlotLayerParams",
      {docread::required("layer_id", &P::layer_id).means("Identifier of the layer and of its bars"),
       docread::optional("bounds", &P::bounds).means(varnu::meaning::chart_bounds),
       docread::required("data_unit_mode_for_identifier_dim", &P::data_unit_mode_for_identifier_dim)
           .means(std::string("Must be \"Pixels\" for picks: with any other, a pick in the chart's plot area fails "
                              "the whole pick request (\"") +
                  varnu::meaning::bar_pick_failure +
                  "\") when there are bars: the other layers' answers go with it; no other effect"),
       docread::required("data_unit_mode_for_quantity_dim", &P::data_unit_mode_for_quantity_dim)
           .means(varnu::meaning::no_effect),
       docread::required("orientation", &P::orientation)
           .means(varnu::meaning::bar_orientation),
       docread::required("identifier", &P::identifier, &read_shared_list<std::string>)
           .means("Category name of each bar, in order"),
       docread::required("quantity", &P::quantity, &read_shared_list<float>)
           .means("Length of each bar, in data units; null reads as NaN (no bar)"),
       docread::optional("fill_color", &P::fill_color).means("Colour of the bars; null: black"),
       docread::optional("render_categorical_axis", &P::render_categorical_axis)
           .means("false: no category axis; null: true")});
  return record;
}

namespace {

// The length of the chart's plot area along its categories (`area` is its own_area_view): its
// width for vertical bars, its height for horizontal ones. The bands share it out equally from the
// area's start.
double category_span(const ViewParams& area, BarOrientation orientation) {
  const PlotArea plot = plot_area(std::nullopt, area);
  return orientation == BarOrientation::Vertical
             ? static_cast<double>(area.width) - plot.margins.left - plot.margins.right
             : static_cast<double>(area.height) - plot.margins.bottom - plot.margins.top;
}

}  // namespace

std::unique_ptr<PreparedAndDraw> BarPlotLayer::from_json(params::Json&& layer_params, const ViewParams& view) {
  return std::make_unique<BarPlotLayer>(view.clone(), layers::kit::read_params<BarPlotLayerParams>(layer_params));
}

LayerList BarPlotLayer::build_sub_layers() const {
  const bool vertical = params_.orientation == BarOrientation::Vertical;
  const std::vector<std::string>& names = *params_.identifier;
  const std::vector<float>& quantity = *params_.quantity;
  if (quantity.size() < names.size()) {
    index_out_of_bounds(quantity.size(), quantity.size());
  }
  // Bands, bars and both axes in the chart's own plot area, the axes in the margins around it.
  const ViewParams area = composite_layer::own_area_view(view_, params_.bounds);
  d3::ScaleBand scale;
  scale.set_domain(names);
  scale.range = {0.0, category_span(area, params_.orientation)};
  scale.rescale();

  // Bar i in band i, whatever its name (names may repeat). Across the band: inset 2 pixels on
  // each side; along the quantity: 0 to q.
  std::vector<float> across0, across1, along0, along1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto p = static_cast<float>(scale.position_at(i));
    const auto w = static_cast<float>(scale.bandwidth);
    across0.push_back(p + 2.0f);
    across1.push_back((w + p) - 2.0f);
    along0.push_back(0.0f);
    along1.push_back(quantity[i]);
  }

  layers::RectLayerParams bars;
  bars.layer_id = params_.layer_id;
  bars.bounds = params_.bounds;
  bars.data_unit_mode_x = vertical ? UnitsMode::Pixels : UnitsMode::Data;
  bars.data_unit_mode_y = vertical ? UnitsMode::Data : UnitsMode::Pixels;
  bars.fill_color = params_.fill_color;
  bars.stroke_width_unit_mode = UnitsMode::Pixels;
  bars.position_x0 = NumericData(vertical ? across0 : along0);
  bars.position_y0 = NumericData(vertical ? along0 : across0);
  bars.position_x1 = NumericData(vertical ? across1 : along1);
  bars.position_y1 = NumericData(vertical ? along1 : across1);

  LayerList result;
  result.push_back(std::make_unique<layers::RectLayer>(view_.clone(), std::move(bars)));

  AxisLinearLayerParams quantity_axis;
  quantity_axis.layer_id = params_.layer_id + "_bar_plot_layer_quantitative_axis_sublayer";
  quantity_axis.position = vertical ? AxisPosition::Left : AxisPosition::Bottom;
  result.push_back(std::make_unique<AxisLinearLayer>(area.clone(), std::move(quantity_axis)));

  if (params_.render_categorical_axis.value_or(true)) {
    AxisBandLayerParams category_axis;
    category_axis.layer_id = params_.layer_id + "_bar_plot_layer_categorical_axis_sublayer";
    category_axis.position = vertical ? AxisPosition::Bottom : AxisPosition::Left;
    category_axis.domain = params_.identifier;
    result.push_back(std::make_unique<AxisBandLayer>(area.clone(), std::move(category_axis)));
  }
  return result;
}

runtime::Task<PrepareResult> BarPlotLayer::prepare(const GpuContext* ctx) {
  sub_layers_ = build_sub_layers();
  co_await composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
  co_return PrepareResult::Complete;
}

runtime::Task<void> BarPlotLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> BarPlotLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

std::optional<picking::LayerPickingResult> BarPlotLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                              float screen_y) {
  const std::vector<std::string>& names = *params_.identifier;
  // The bars' own plot area (their `bounds`, else the view's margins): outside it no bar is drawn.
  const auto place = layers::kit::PickPlace::locate(view_, params_.bounds, UnitsMode::Pixels, UnitsMode::Pixels,
                                                    std::nullopt, screen_x, screen_y);
  if (!place || names.empty()) return std::nullopt;
  // Only vertical bars in bands of pixels are picked: a pick in the plot area over any other bars
  // fails the whole request, taking the other layers' answers with it.
  if (params_.orientation == BarOrientation::Horizontal ||
      params_.data_unit_mode_for_identifier_dim != UnitsMode::Pixels) {
    throw std::runtime_error(varnu::meaning::bar_pick_failure);
  }
  // The bands the bars are drawn in.
  const auto band = static_cast<float>(
      category_span(composite_layer::own_area_view(view_, params_.bounds), params_.orientation) /
      static_cast<double>(names.size()));
  const float t = std::floor(place->x() / band);
  // Saturating conversion: a band without width (a plot area without width) gives an infinity or
  // not-a-number, and not-a-number the first bar.
  const std::size_t index = !(t > 0.0f) ? 0 : t >= 1.8e19f ? SIZE_MAX : static_cast<std::size_t>(t);
  log::info("varnu_core::bindings::python", "bar_idx is " + std::to_string(index) + ".");
  // Right of the last band there is no bar to report.
  if (index >= names.size() || index >= params_.quantity->size()) return std::nullopt;
  // A bar whose quantity is not finite is not drawn, so it is not picked either.
  if (!std::isfinite((*params_.quantity)[index])) return std::nullopt;
  picking::LayerPickingResult result;
  result.layer_id = params_.layer_id;
  result.info["index"] = std::to_string(index);
  result.info["identifier"] = names[index];
  result.info["quantity"] = format_f32((*params_.quantity)[index]);
  return result;
}

}  // namespace varnu::composite_layers
