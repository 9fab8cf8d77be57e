/*
 * Draws a gene-by-category dot plot by turning stored expression data into point positions, radii
 * and colours, and handing those to ready-made sub-layers. Preparation first loads the gene names
 * and the category codes together, then the per-gene summaries that depend on both, then computes
 * one layout in pixels from which the dots and both legends are built. The summaries and the dots
 * share one order, so the index of a picked dot finds its summary again. Drawing and picking work
 * on what the latest preparation left behind and load nothing themselves.
 */
#include "layers/adata_zarr_dotplot_layer.hpp"

#include <algorithm>
#include <cmath>

#include "composite_layer.hpp"
#include "composite_layers/axis_band_layer.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/legend_colormap_quantitative_layer.hpp"
#include "composite_layers/legend_point_size_quantitative_layer.hpp"
#include "d3/scale.hpp"
#include "key_meanings.hpp"
#include "layers/point_layer.hpp"

namespace varnu_zarr::layers {
namespace {

using dotplot_data::GeneSummary;
using varnu::d3::ScaleBand;
using varnu::d3::ScaleLinear;
using Slot = dotplot_data::GeneSlot;

// Where the dots go and how they look, from the summaries and the plot's size.
struct Layout {
  varnu::Margins margins;  // of the dots and legends
  // Parallel arrays with one entry per summary, in the order of the summaries; picking relies on
  // entry i belonging to summary i.
  std::vector<float> x, y, radius, mean;
  // These defaults stand when no usable range of means exists, for example when nothing was
  // loaded.
  float lo = 0.0f, hi = 1.0f;  // colour domain
  ScaleLinear legend_scale;
};

// The domain and range are set before rescale, because callers read the bandwidth and band
// positions straight from the returned scale.
ScaleBand band_scale(std::vector<std::string> names, float length) {
  ScaleBand scale;
  scale.set_domain(std::move(names));
  scale.range = {0.0, length};
  scale.rescale();
  return scale;
}

// Works only on its arguments, and copes with empty summaries: the arrays stay empty, the colour
// domain stays 0 to 1, and the margins and legend scale are still filled in for the axes and
// legends.
Layout layout(const ViewParams& view, const AdataZarrDotPlotLayerParams& p, const std::vector<std::string>& selected,
              const std::vector<GeneSummary>& summaries) {
  Layout out;
  out.margins = varnu::margins_in_effect(p.bounds, view.margins);
  const varnu::Margins& m = out.margins;
  // The floor of one pixel keeps the band range from turning negative when the margins exceed the
  // view: width 100 with margins 80 and 40 would give -20, and becomes 1.
  const float plot_w = std::max(static_cast<float>(view.width) - (m.left + m.right), 1.0f);
  const float plot_h = std::max(static_cast<float>(view.height) - (m.top + m.bottom), 1.0f);
  // The bands are laid out over every requested gene, not just those with summaries, so a missing
  // gene keeps its place and the dots stay in line with the axis, which gets the same names.
  const ScaleBand genes = band_scale(p.var_names, p.swap_axes ? plot_h : plot_w);
  const ScaleBand categories = band_scale(selected, p.swap_axes ? plot_w : plot_h);
  const auto bw_g = static_cast<float>(genes.bandwidth);
  const auto bw_c = static_cast<float>(categories.bandwidth);
  // A full dot fills 90 percent of the narrower band, so neighbours do not touch: bandwidths of 20
  // and 30 give 20 * 0.5 * 0.9 = 9 pixels. Very narrow bands still get a radius of 1.
  const float r_max = std::max(std::min(bw_g, bw_c) * 0.5f * 0.9f, 1.0f);
  ScaleLinear radius_scale;
  radius_scale.range = {0.0, r_max};
  out.legend_scale.domain = {0.2, 1.0};
  // The lower end is taken from the dots' own radius scale, so that a legend entry for 0.2 has the
  // same size as a plotted dot with that fraction.
  out.legend_scale.range = {radius_scale.scale(0.2), r_max};

  // Starting from the opposite infinities lets the first mean set both ends; if no mean is counted
  // they stay infinite and are rejected after the loop.
  float lo = INFINITY;
  float hi = -INFINITY;
  for (const GeneSummary& s : summaries) {
    // The scale gives the start of a band, and half a bandwidth moves the dot to its centre.
    // Margins are not added here; the point layer receives the bounds separately.
    const float g = static_cast<float>(genes.scale(s.var_name)) + bw_g * 0.5f;
    const float c = static_cast<float>(categories.scale(s.obs_value)) + bw_c * 0.5f;
    out.x.push_back(p.swap_axes ? c : g);
    out.y.push_back(p.swap_axes ? g : c);
    out.radius.push_back(static_cast<float>(radius_scale.scale(s.fraction_expressing())));
    const float mean = s.mean();
    out.mean.push_back(mean);
    // The dot has already been appended, so skipping a NaN mean affects the colour domain alone
    // and the arrays keep equal lengths. Means 1, NaN and 4 give the domain 1 to 4.
    if (std::isnan(mean)) continue;
    lo = std::min(lo, mean);
    hi = std::max(hi, mean);
  }
  // One infinite mean is enough to keep the default domain: means 1 and infinity leave it at 0 to
  // 1.
  if (std::isfinite(lo) && std::isfinite(hi)) {
    out.lo = lo;
    out.hi = hi;
  }
  return out;
}

std::unique_ptr<varnu::PreparedAndDraw> point_layer(const ViewParams& view, const AdataZarrDotPlotLayerParams& p,
                                                    const Layout& l) {
  varnu::layers::PointLayerParams points;
  points.layer_id = p.layer_id + "_point_sublayer";
  points.bounds = p.bounds;
  // The layout has already converted bands to pixels, so the point layer must not apply a data
  // scale to the positions.
  points.data_unit_mode_x = varnu::UnitsMode::Pixels;
  points.data_unit_mode_y = varnu::UnitsMode::Pixels;
  points.position_x = varnu::NumericData(l.x);
  points.position_y = varnu::NumericData(l.y);
  points.point_radius = varnu::SizeMode{varnu::InstancedSizeParams{varnu::NumericData(l.radius)}};
  varnu::QuantitativeParams colour;
  colour.values = varnu::NumericData(l.mean);
  colour.colormap = p.cmap;
  colour.reverse = false;
  // The domain is passed explicitly, and the colour bar is given the same two ends, so both read a
  // mean as the same colour.
  colour.domain = std::array<float, 2>{l.lo, l.hi};
  points.fill_color = varnu::ColorMode{std::move(colour)};
  return std::make_unique<varnu::layers::PointLayer>(view.clone(), std::move(points));
}

// The band axes follow the layer's own bounds when it has them, so their ticks meet the dots.
std::unique_ptr<varnu::PreparedAndDraw> axis(const ViewParams& view, const AdataZarrDotPlotLayerParams& p,
                                             const std::string& suffix, varnu::composite_layers::AxisPosition position,
                                             std::vector<std::string> domain) {
  ViewParams axis_view = view.clone();
  if (p.bounds) axis_view.margins = p.bounds;
  varnu::composite_layers::AxisBandLayerParams params;
  params.layer_id = p.layer_id + suffix;
  params.position = position;
  params.domain = std::make_shared<const std::vector<std::string>>(std::move(domain));
  return std::make_unique<varnu::composite_layers::AxisBandLayer>(std::move(axis_view), std::move(params));
}

// Places a legend in the strip right of the plot, with a gap of 5 pixels on each side. With a view
// 600 wide and a right margin of 120, the left margin is 485 and the legend is 110 wide.
varnu::MarginParams legend_bounds(const ViewParams& view, const varnu::Margins& m, float top) {
  varnu::MarginParams b;
  b.margin_left = static_cast<float>(view.width) - m.right + 5.0f;
  b.margin_right = 5.0f;
  b.margin_top = top;
  b.margin_bottom = 0.0f;
  return b;
}

// The point layer must stay first in the list, because picking asks the front entry. Swapping the
// axes exchanges the names given to the two axes, matching the exchange of x and y in the layout.
varnu::LayerList build_sub_layers(const ViewParams& view, const AdataZarrDotPlotLayerParams& p,
                                  const std::vector<std::string>& selected, const Layout& l) {
  using varnu::composite_layers::AxisPosition;
  varnu::LayerList out;
  out.push_back(point_layer(view, p, l));
  out.push_back(axis(view, p, "_x_axis_sublayer", AxisPosition::Bottom, p.swap_axes ? selected : p.var_names));
  out.push_back(axis(view, p, "_y_axis_sublayer", AxisPosition::Left, p.swap_axes ? p.var_names : selected));

  varnu::composite_layers::LegendColormapQuantitativeLayerParams colour;
  colour.layer_id = p.layer_id + "_legend_sublayer";
  colour.bounds = legend_bounds(view, l.margins, l.margins.top);
  colour.title = "Mean expression";
  colour.colormap = p.cmap;
  colour.reverse = false;
  colour.scale = ScaleLinear{{l.lo, l.hi}, {0.0, 1.0}, false};
  colour.orientation = varnu::composite_layers::LegendOrientation::Horizontal;
  out.push_back(std::make_unique<varnu::composite_layers::LegendColormapQuantitativeLayer>(view.clone(),
                                                                                          std::move(colour)));

  varnu::composite_layers::LegendPointSizeQuantitativeLayerParams size;
  size.layer_id = p.layer_id + "_size_legend_sublayer";
  // Both legends share the same strip, so this one starts 80 pixels below the top of the colour
  // bar to leave room for it.
  size.bounds = legend_bounds(view, l.margins, l.margins.top + 80.0f);
  size.title = "Fraction expressing";
  size.scale = l.legend_scale;
  size.orientation = varnu::composite_layers::LegendOrientation::Vertical;
  out.push_back(
      std::make_unique<varnu::composite_layers::LegendPointSizeQuantitativeLayer>(view.clone(), std::move(size)));
  return out;
}

// Gathers what the loader needs for one gene. Layer, obs column and cutoff come from the
// parameters alone, which keeps them equal across all requests of one load, as the loader demands.
dotplot_data::GeneRequest gene_request(const AdataZarrDotPlotLayerParams& p, const std::string& gene,
                                       uint64_t column) {
  dotplot_data::GeneRequest r;
  r.var_column = p.gene_symbols.value_or("index");
  r.gene = gene;
  r.column = column;
  // "X" must leave the layer unset, since a set layer is looked up under "/layers/".
  if (p.layer != "X") r.layer = p.layer;
  r.obs_column = p.groupby;
  r.cutoff = p.expression_cutoff;
  return r;
}

// A decimal unsigned index, a leading "+" allowed.
std::optional<std::size_t> parse_index(const std::string& text) {
  // The sign is skipped only when something follows it: "+12" gives 12, while a lone "+" reaches
  // the digit test and fails there. Empty text is refused by the next line.
  std::size_t i = text.size() > 1 && text[0] == '+' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  std::size_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(text[i] - '0');
    // Tests for overflow before multiplying, as the wrapped result could pass for a valid index.
    // If the maximum were 255, a value of 25 could take the digit 5 (limit 25) but not 6 (limit
    // 24).
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

const docread::Record<AdataZarrDotPlotLayerParams>& AdataZarrDotPlotLayerParams::docread_spec() {
  using P = AdataZarrDotPlotLayerParams;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const docread::Record<P> record(
      "AdataZarrDotPlotLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means(varnu::meaning::composite_layer_id),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("swap_axes", &P::swap_axes)
           .means("false: genes along x, categories along y; true: categories along x, genes along y"),
       docread::defaulted("cmap", &P::cmap).means("Colormap of the dots (mean expression) and of the colour bar"),
       docread::defaulted("title", &P::title).means("Accepted; not drawn"),
       docread::defaulted("expression_cutoff", &P::expression_cutoff)
           .means("A cell expresses a gene when its value is greater than this"),
       docread::defaulted("store_name", &P::store_name)
           .means(varnu::meaning::store_name),
       docread::defaulted("layer", &P::layer)
           .means("Expression matrix: \"X\" reads /X, any other name v reads /layers/v"),
       docread::defaulted("groupby", &P::groupby).means("obs column whose categories form the category bands"),
       docread::defaulted("categories", &P::categories)
           .means("Categories to show, in this order; null: every category, in stored order"),
       docread::defaulted("var_names", &P::var_names)
           .means("Genes to show, in this order; a gene that var lacks is drawn as an empty column and logged, not an "
                  "error"),
       docread::defaulted("gene_symbols", &P::gene_symbols)
           .means("var column that `var_names` are matched against; null: the var index"),
       docread::defaulted("cache_data", &P::cache_data).means(varnu::meaning::no_effect)});
  return record;
}

// The store is resolved from the members, not from the arguments, since `params` has been moved
// from by then. This needs view_ and params_ to be declared before store_.
AdataZarrDotPlotLayer::AdataZarrDotPlotLayer(const ViewParams& view, AdataZarrDotPlotLayerParams params)
    : view_(view.clone()), params_(std::move(params)), store_(LayerStore::resolve(params_.store_name, view_)) {}

std::unique_ptr<varnu::PreparedAndDraw> AdataZarrDotPlotLayer::from_json(varnu::params::Json&& layer_params,
                                                                         const ViewParams& view) {
  return std::make_unique<AdataZarrDotPlotLayer>(view, read_layer_params<AdataZarrDotPlotLayerParams>(layer_params));
}

// Expects both inputs to have arrived, as it dereferences their pointers. A time-out is not an
// error here: slots filled before it are kept, and the empty ones make the result false.
Task<bool> AdataZarrDotPlotLayer::load_summaries(const dotplot_data::Names& var_names,
                                                 const dotplot_data::ObsCategorical& obs,
                                                 const std::vector<std::string>& selected,
                                                 std::vector<GeneSummary>& out) {
  const dotplot_data::GeneColumns columns = dotplot_data::resolve_gene_columns(*var_names, params_.var_names);
  const auto rows = std::make_shared<const dotplot_data::RowsByCategory>(
      dotplot_data::group_rows_by_category(*obs.codes, *obs.categories, selected));
  // The loader writes into these slots while it runs, so they live in this coroutine, outside the
  // timed task, and survive a time-out with whatever had arrived.
  std::vector<Slot> slots(columns.size());
  std::vector<dotplot_data::GeneRequest> requests;
  requests.reserve(columns.size());
  for (const auto& [gene, column] : columns) requests.push_back(gene_request(params_, gene, column));
  // Rows come from the number of codes and columns from all var names, not just the requested
  // ones, because this is checked against the whole matrix.
  const adata::MatrixShape shape{obs.codes->len(), var_names->size()};
  try {
    co_await varnu::runtime::with_timeout(
        dotplot_data::load_gene_summaries(store_.handle, store_.name, std::move(requests), selected, rows, shape,
                                          view_.cache_enabled, slots),
        view_.load_timeout());
  } catch (const varnu::runtime::TimedOut&) {
  }
  // Genes absent from the var names have no slot, so they do not make the load incomplete; with no
  // gene found at all the result is still true.
  bool complete = true;
  for (Slot& slot : slots) {
    if (!slot) complete = false;
    else out.insert(out.end(), slot->begin(), slot->end());
  }
  co_return complete;
}

Task<std::size_t> AdataZarrDotPlotLayer::memory_need() {
  // The matrix is read for the cells of the obs column, and fails the request when it has other
  // rows, before anything of it is read.
  uint64_t cells = 0;
  try {
    const zarrlib::Array codes = co_await open_array(store_.handle, "/obs/" + params_.groupby + "/codes");
    // Codes without a dimension leave the count at 0, and the estimate with it.
    if (!codes.shape().empty()) cells = codes.shape().front();
  } catch (const varnu::runtime::Cancelled&) {
    // Cancellation is passed on ahead of the general handler, which would otherwise answer it with
    // an estimate of 0.
    throw;
  } catch (const std::exception&) {
    co_return 0;  // the load that follows reports what is wrong with the obs column
  }
  // One float per requested gene plus one more for the cell's code: 3 genes need 4 * 4 = 16 bytes
  // per cell, so 2,000 cells need 32,000 bytes.
  const std::size_t per_cell = sizeof(float) * (params_.var_names.size() + 1);
  // Dividing first avoids a wrapped product, which would report a huge load as a small one; too
  // large a need is reported as SIZE_MAX.
  co_return cells > SIZE_MAX / per_cell ? SIZE_MAX : static_cast<std::size_t>(cells) * per_cell;
}

// Runs in two stages, since the summaries need the names and categories. Missing data does not end
// it: the layout and sub-layers are built from whatever is there.
Task<PrepareResult> AdataZarrDotPlotLayer::prepare(const varnu::GpuContext* ctx) {
  const AdataZarrDotPlotLayerParams& p = params_;
  dotplot_data::Names var_names;
  dotplot_data::ObsCategorical obs;
  std::vector<Load> loads;
  loads.push_back(assign(var_names, dotplot_data::load_var_names(store_.handle, store_.name, p.gene_symbols,
                                                                 view_.cache_enabled)));
  loads.push_back(
      assign(obs, dotplot_data::load_obs_categorical(store_.handle, store_.name, p.groupby, view_.cache_enabled)));
  // When this is false, the names and categories may still be null pointers, so they are touched
  // only inside the branch below.
  const bool arrived = co_await run_loads(kLayerType, view_, std::move(loads));

  std::vector<std::string> selected;
  std::vector<GeneSummary> summaries;
  bool complete = arrived;
  if (arrived) {
    selected = p.categories.value_or(*obs.categories);
    complete = co_await load_summaries(var_names, obs, selected, summaries);
  }
  // The layout has to read the summaries before the next line moves them into the member that
  // picking uses.
  const Layout dots = layout(view_, p, selected, summaries);
  summaries_ = std::move(summaries);
  varnu::LayerList layers = build_sub_layers(view_, p, selected, dots);
  co_await varnu::composite_layer::base_prepare_composite_layer(layers, ctx);
  sub_layers_ = std::move(layers);
  co_return complete ? PrepareResult::Complete : PrepareResult::Incomplete;
}

Task<void> AdataZarrDotPlotLayer::draw_svg(varnu::two::SvgContext& svg) {
  co_await varnu::composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

Task<void> AdataZarrDotPlotLayer::draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await varnu::composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

// Only the dots can be picked; axes and legends are not asked. The point layer reports its hit as
// text, so its "index" entry is parsed and checked against the summaries, and a missing, malformed
// or too large index counts as no hit.
std::optional<varnu::picking::LayerPickingResult> AdataZarrDotPlotLayer::pick(
    const std::optional<varnu::DataCoord>& data_coord, float screen_x, float screen_y) {
  if (sub_layers_.empty()) return std::nullopt;
  const auto point = sub_layers_.front()->pick(data_coord, screen_x, screen_y);
  if (!point) return std::nullopt;
  const auto it = point->info.find("index");
  const std::optional<std::size_t> index = it == point->info.end() ? std::nullopt : parse_index(it->second);
  if (!index || *index >= summaries_.size()) return std::nullopt;
  const GeneSummary& s = summaries_[*index];
  varnu::picking::LayerPickingResult result;
  // The id is passed on from the point layer's hit, not taken from this layer's parameters.
  result.layer_id = point->layer_id;
  result.info["var_name"] = s.var_name;
  result.info["obs_value"] = s.obs_value;
  result.info["mean_expression"] = varnu::format_f32(s.mean());
  result.info["fraction_expressing"] = varnu::format_f32(s.fraction_expressing());
  return result;
}

}  // namespace varnu_zarr::layers
