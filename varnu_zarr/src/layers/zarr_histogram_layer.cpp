/*
 * Bins one numeric column twice over the same extent, once for the filtered elements and once for
 * those also selected, and draws both counts as overlaid bars with a value axis. prepare loads the
 * background first because its extent fixes the bins of the foreground, then rebuilds the
 * sub-layers from whatever arrived. Column, extent and counts are memoised separately, so changing
 * only the selection recomputes only the foreground counts. The extent also sets value_scale_,
 * which brush inverts to turn screen positions into data values, so brushing needs a prepare that
 * got the background.
 */
#include "layers/zarr_histogram_layer.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "cache.hpp"
#include "composite_layer.hpp"
#include "composite_layers/axis_linear_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "compute/reduce.hpp"
#include "info_log.hpp"
#include "key_meanings.hpp"
#include "zarr_numeric_data.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::composite_layers::BarOrientation;
using varnu::composite_layers::BarPlotLayer;
using Floats = std::shared_ptr<const std::vector<float>>;

// The error a load that ran past its time limit reports, in its debug form.
constexpr std::string_view kTimedOutError = R"(Custom { kind: TimedOut, error: "future timed out" })";

// Everything a histogram load reads and computes with, copied from the layer.
struct HistogramSource {
  // The loads are coroutines that take this struct by value, so its members stay alive in the
  // coroutine frame across suspensions without relying on the layer.
  StoreHandle store;
  std::string store_name;
  std::string data_key;
  bool cache_enabled;
  bool cache_data_column;  // cache_enabled and the layer's cache_data
  ZarrCriteriaList filtering;
  ZarrCriteriaList selection;
  // The filtering criteria as compact JSON, used only as a part of memo keys; it must be made from
  // the same list as `filtering`, or an entry could be found for other criteria.
  std::string filtering_text;
  uint32_t num_bins;
  // The one member that is not owned: the context must outlive every load that uses it.
  const varnu::GpuContext* ctx;
};

// With caching on and cache_data false, the extent and the counts are still memoised and only the
// column is left out.
HistogramSource histogram_source(const LayerStore& store, const ZarrHistogramLayerParams& p, bool cache_enabled,
                                 const std::string& filtering_text, const varnu::GpuContext* ctx) {
  return {store.handle,         store.name,           p.data_key,     cache_enabled, cache_enabled && p.cache_data,
          p.filtering_criteria, p.selection_criteria, filtering_text, p.num_bins,    ctx};
}

// Both histogram loads fetch the column through here with the same arguments, so with column
// caching on the foreground can reuse what the background read.
Task<std::shared_ptr<const varnu::NumericData>> load_column(const HistogramSource& src) {
  return load_arr_as_numeric_data_memoized(src.store, src.store_name, src.data_key, src.cache_data_column);
}

// Counts up to 2^24 (16777216) convert exactly; larger ones round to the nearest float.
std::vector<float> to_f32(const std::vector<uint32_t>& counts) { return {counts.begin(), counts.end()}; }

// The histogram of the filtered elements: the extent of their finite values, whether the column is
// 64 bits wide (then bins and bin labels are computed in double precision) and the counts.
struct BackgroundHistogram {
  // The extent stays in double precision even for narrower columns, because the foreground bins,
  // the bin labels, the axis and the brush scale all take it from here.
  double min = 0;
  double max = 0;
  bool wide = false;
  std::vector<float> counts;
};

// The size of a memoised histogram: the struct plus the heap block of its counts. Capacity is used
// instead of size because it is what was allocated; 50 counts with no spare room add 200 bytes.
std::size_t memo_bytes(const BackgroundHistogram& histogram) {
  return sizeof histogram + histogram.counts.capacity() * sizeof(float);
}

// [min, max] of the filtered finite elements.
Task<std::vector<double>> filtered_extent(std::shared_ptr<const varnu::NumericData> column,
                                          varnu::CriteriaList filtering, const varnu::GpuContext* ctx) {
  // With an empty selection only the background part of the result is of use, and it is the part
  // that follows the filtering.
  const varnu::CriteriaList no_selection;
  const auto extent = co_await varnu::compute::reduce_extent(*column, std::move(filtering), no_selection, ctx);
  co_return std::vector<double>{extent.background.min, extent.background.max};
}

// Works in two passes: the extent must be known before counting, because the bins divide it. The
// extent has its own memo entry so that a histogram with another number of bins can skip the first
// pass.
Task<BackgroundHistogram> load_background(HistogramSource src) {
  const auto column = co_await load_column(src);
  varnu::CriteriaList filtering =
      co_await resolve_zarr_emphasis_criteria(src.filtering, src.store, src.store_name, src.cache_enabled);
  // Neither the layer id nor the number of bins is in this key, since the extent depends on
  // neither; layers over the same array with the same filtering share the entry.
  varnu::cache::MemoKey extent_key{"histogram_input_extent", src.store_name, src.data_key, src.filtering_text};
  // filtering is copied into this call, not moved, because the counting below still needs it.
  const auto extent = co_await varnu::cache::use_memo<std::vector<double>>(
      std::move(extent_key), src.cache_enabled, filtered_extent(column, filtering, src.ctx),
      src.store->stamp());
  BackgroundHistogram out;
  out.min = (*extent)[0];
  out.max = (*extent)[1];
  // Kept with the result so that the labels can later be computed in the same precision as the
  // bins, without the column at hand.
  out.wide = varnu::compute::is_64_bit(*column);
  const varnu::CriteriaList no_selection;
  const auto counts = co_await varnu::compute::reduce_histogram_with_known_extent(
      *column, src.num_bins, out.min, out.max, std::move(filtering), no_selection, src.ctx);
  out.counts = to_f32(counts.background);
  co_return out;
}

// The counts of the elements that pass both the filtering and the selection criteria.
Task<std::vector<float>> load_foreground(HistogramSource src, double min, double max) {
  // The extent comes in from the caller and is not derived from the selected elements. Otherwise
  // the foreground would have bins of its own, and its bars would not line up with the background
  // bars and their labels.
  const auto column = co_await load_column(src);
  varnu::CriteriaList filtering =
      co_await resolve_zarr_emphasis_criteria(src.filtering, src.store, src.store_name, src.cache_enabled);
  varnu::CriteriaList selection =
      co_await resolve_zarr_emphasis_criteria(src.selection, src.store, src.store_name, src.cache_enabled);
  const auto counts = co_await varnu::compute::reduce_histogram_with_known_extent(
      *column, src.num_bins, min, max, std::move(filtering), std::move(selection), src.ctx);
  co_return to_f32(counts.foreground);
}

// One histogram load under the time limit: its value, or none when it did not arrive (a time-out
// is logged with the load's label; data that is not ready is not). Other retrieval failures fail
// the request.
template <class T>
Task<std::optional<std::shared_ptr<const T>>> checked_load(const char* label, Task<std::shared_ptr<const T>> load,
                                                           std::chrono::nanoseconds limit) {
  // Stays empty unless the load delivers, so the caller can tell a missing result from a histogram
  // that arrived.
  std::optional<std::shared_ptr<const T>> value;
  std::exception_ptr failure;
  bool timed_out = false;
  try {
    // The limit covers the whole task passed in, including the reading of arrays and the computing
    // behind a memo miss. Exceptions other than the two kinds caught here pass straight to the
    // caller.
    value = co_await varnu::runtime::with_timeout(std::move(load), limit);
  } catch (const varnu::runtime::TimedOut&) {
    timed_out = true;
  } catch (const ArrayReadError& e) {
    // An ArrayReadError that reports timed_out() sets neither flag, so the result is none and no
    // line is logged. Any other is kept and raised below with the label of the load.
    if (!e.timed_out()) failure = std::current_exception();
  }
  if (timed_out) {
    log_info("Other error during " + std::string(ZarrHistogramLayer::kLayerType) + " prepare (" +
             std::string(label) + "): " + std::string(kTimedOutError));
  }
  if (failure) throw_storage_failure(ZarrHistogramLayer::kLayerType, failure, label);
  co_return value;
}

struct Extent {
  double min;
  double max;
};

// What a histogram load of the layer reads, and its memo key: `kind`, then what its counts
// depend on.
struct HistogramLoad {
  HistogramSource src;
  varnu::cache::MemoKey key;
};

// Builds the source and the key from one filtering text, so what is computed and the name it is
// stored under cannot drift apart. A new input that changes the counts must be added to the key as
// well.
HistogramLoad histogram_load(const char* kind, const ViewParams& view, const ZarrHistogramLayerParams& p,
                             const LayerStore& store, const varnu::GpuContext* ctx) {
  const std::string filtering_text = to_compact_json(p.filtering_criteria);
  // `kind` comes first and separates background from foreground entries, which hold different
  // types. The bin count is part of the key, so going from 50 to 20 bins finds no old counts.
  return {histogram_source(store, p, view.cache_enabled, filtering_text, ctx),
          {kind, store.name, p.layer_id, p.data_key, std::to_string(p.num_bins), filtering_text}};
}

// The background histogram, memoised, under the request's load time limit.
Task<std::optional<std::shared_ptr<const BackgroundHistogram>>> load_background_histogram(
    const ViewParams& view, const ZarrHistogramLayerParams& p, const LayerStore& store,
    const varnu::GpuContext* ctx) {
  // The key and the source are moved out of `load` within one argument list, whose order of
  // evaluation is unspecified. They are separate members, and the stamp is read from `store`, not
  // from the moved source, so the order does not matter.
  HistogramLoad load = histogram_load("histogram_background", view, p, store, ctx);
  co_return co_await checked_load("background histogram",
                                  varnu::cache::use_memo<BackgroundHistogram>(
                                      std::move(load.key), view.cache_enabled, load_background(std::move(load.src)),
                                      store.handle->stamp()),
                                  view.load_timeout());
}

// The foreground counts over the background's extent, memoised, under the request's load time
// limit.
Task<std::optional<Floats>> load_foreground_histogram(const ViewParams& view, const ZarrHistogramLayerParams& p,
                                                      const LayerStore& store, const varnu::GpuContext* ctx,
                                                      Extent extent) {
  HistogramLoad load = histogram_load("histogram_foreground", view, p, store, ctx);
  // The selection affects only the foreground, so it is appended here and stays out of the
  // background key. The extent needs no place in the key: it follows from the data key and the
  // filtering text, which are already there.
  load.key.push_back(to_compact_json(p.selection_criteria));
  co_return co_await checked_load(
      "foreground histogram",
      varnu::cache::use_memo_vec_f32(std::move(load.key), view.cache_enabled,
                                     load_foreground(std::move(load.src), extent.min, extent.max),
                                     store.handle->stamp()),
      view.load_timeout());
}

// The side the value axis runs along: below vertical bars, left of horizontal ones.
varnu::composite_layers::AxisPosition value_axis_position(BarOrientation orientation) {
  return orientation == BarOrientation::Vertical ? varnu::composite_layers::AxisPosition::Bottom
                                                 : varnu::composite_layers::AxisPosition::Left;
}

// Used for both sets of bars, so that they share bounds, orientation and labels and differ only in
// suffix, counts and colour. The suffix keeps their layer ids distinct.
std::unique_ptr<BarPlotLayer> bar_plot(const ViewParams& view, const ZarrHistogramLayerParams& p,
                                       const std::string& suffix,
                                       std::shared_ptr<const std::vector<std::string>> labels, Floats counts,
                                       varnu::Rgb color) {
  varnu::composite_layers::BarPlotLayerParams bars;
  bars.layer_id = p.layer_id + suffix;
  bars.bounds = p.bounds;
  bars.data_unit_mode_for_identifier_dim = varnu::UnitsMode::Pixels;
  bars.data_unit_mode_for_quantity_dim = varnu::UnitsMode::Data;
  bars.orientation = p.orientation;
  bars.identifier = std::move(labels);
  bars.quantity = std::move(counts);
  bars.fill_color = varnu::ColorMode{color};
  // The bins are marked by the linear value axis added in build_sub_layers, so a category axis
  // with one name per bin would duplicate it.
  bars.render_categorical_axis = false;
  return std::make_unique<BarPlotLayer>(view.clone(), std::move(bars));
}

// Background bars, foreground bars (when they arrived) and the value axis.
varnu::LayerList build_sub_layers(const ViewParams& view, const ZarrHistogramLayerParams& p,
                                  const BackgroundHistogram& background, const std::optional<Floats>& foreground) {
  const double min = background.min;
  const double max = background.max;
  // Bins without labels (no finite value) keep their bands.
  const std::size_t n = background.counts.size();
  // The fallback is n empty strings, so there are as many labels as counts in either case. Both
  // bar plots share this one vector.
  auto labels = std::make_shared<const std::vector<std::string>>(
      varnu::composite_layers::bin_labels(min, max, n, background.wide).value_or(std::vector<std::string>(n)));
  // Copied because the counts sit inside the memoised BackgroundHistogram, which is const and
  // shared; the foreground counts are already a shared vector and are passed on as they are.
  auto background_counts = std::make_shared<const std::vector<float>>(background.counts);
  varnu::LayerList out;
  out.push_back(bar_plot(view, p, "_bar_plot_sublayer_background", labels, std::move(background_counts),
                         p.background_fill_color.value_or(varnu::Rgb{200, 200, 200})));
  // Comes after the background in the list so that the selected bars follow the bars they are part
  // of. Without a foreground the list has two entries instead of three.
  if (foreground) {
    out.push_back(bar_plot(view, p, "_bar_plot_sublayer_foreground", labels, *foreground,
                           p.fill_color.value_or(varnu::Rgb{76, 120, 168})));
  }
  varnu::composite_layers::AxisLinearLayerParams axis;
  axis.layer_id = p.layer_id + "_value_axis_sublayer";
  axis.position = value_axis_position(p.orientation);
  // The same min and max that bound the bins and set value_scale, so ticks, bars and brush results
  // agree.
  axis.domain = std::array<double, 2>{min, max};
  out.push_back(std::make_unique<varnu::composite_layers::AxisLinearLayer>(
      varnu::composite_layer::own_area_view(view, p.bounds), std::move(axis)));
  return out;
}

// Data values to pixels along the bins: over the side of the layer's own plot area that its value
// axis runs along (its `bounds`, else the view's margins), where its bars are drawn.
varnu::d3::ScaleLinear value_scale(const ViewParams& view, const ZarrHistogramLayerParams& p, double min,
                                   double max) {
  // Takes the same own-area view and the same axis side as the axis in build_sub_layers; changing
  // one without the other would make brushed intervals disagree with the ticks drawn.
  varnu::d3::ScaleLinear scale;
  scale.domain = {min, max};
  scale.range = varnu::composite_layers::axis_side_range(varnu::composite_layer::own_area_view(view, p.bounds),
                                                         value_axis_position(p.orientation));
  // Without clamping, a brush that runs past the plot area gives values beyond the data. With
  // domain 0 to 100 over pixels 50 to 550, pixel 600 inverts to 110 instead of 100.
  scale.clamp = false;
  return scale;
}

// The shortest positional text that reads back as the same double ("12.5", "40").
std::string format_f64(double value) {
  // Fixed notation writes out every leading or trailing zero, so very large or very small doubles
  // take over 300 characters; 512 holds the longest of them.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

const docread::Record<ZarrHistogramLayerParams>& ZarrHistogramLayerParams::docread_spec() {
  using P = ZarrHistogramLayerParams;
  static const docread::Record<P> record(
      "ZarrHistogramLayerParams",
      {docread::defaulted("layer_id", &P::layer_id).means("Identifier of the layer, reported with its brush results"),
       docread::defaulted("bounds", &P::bounds).means(varnu::meaning::chart_bounds),
       docread::defaulted("orientation", &P::orientation)
           .means("\"Vertical\": bins along x, counts along y; \"Horizontal\": bins along y, counts along x"),
       docread::defaulted("store_name", &P::store_name)
           .means(varnu::meaning::store_name),
       docread::defaulted("data_key", &P::data_key).means("Path of the array of values to bin"),
       docread::defaulted("num_bins", &P::num_bins).means("Number of bins"),
       docread::defaulted("cache_data", &P::cache_data).means("false: the values array is not kept in the memo cache"),
       docread::defaulted("fill_color", &P::fill_color)
           .means("Colour [r, g, b] of the selected bars; null: (76, 120, 168)"),
       docread::defaulted("selection_criteria", &P::selection_criteria)
           .means("Criteria (over arrays of the store) of the foreground bars; the background bars count all kept elements"),
       docread::defaulted("filtering_criteria", &P::filtering_criteria)
           .means("Elements failing any criterion are counted in neither histogram"),
       docread::defaulted("background_fill_color", &P::background_fill_color)
           .means("Colour [r, g, b] of the background bars; null: (200, 200, 200)")});
  return record;
}

// Members are initialised in the order they are declared, so view_ and params_ are ready when
// store_ is resolved from them. The name must be read from params_, because the argument has been
// moved from by then.
ZarrHistogramLayer::ZarrHistogramLayer(const ViewParams& view, ZarrHistogramLayerParams params)
    : view_(view.clone()), params_(std::move(params)), store_(LayerStore::resolve(params_.store_name, view_)) {}

std::unique_ptr<varnu::PreparedAndDraw> ZarrHistogramLayer::from_json(varnu::params::Json&& layer_params,
                                                                      const ViewParams& view) {
  return std::make_unique<ZarrHistogramLayer>(view, read_layer_params<ZarrHistogramLayerParams>(layer_params));
}

// Counts the values array alone, not the arrays that the criteria name.
Task<std::size_t> ZarrHistogramLayer::memory_need() { co_return co_await array_bytes(store_.handle, params_.data_key); }

Task<PrepareResult> ZarrHistogramLayer::prepare(const varnu::GpuContext* ctx) {
  const auto background = co_await load_background_histogram(view_, params_, store_, ctx);
  // Leaves value_scale_ and sub_layers_ as they were: empty on a first prepare, those of the
  // earlier one otherwise.
  if (!background) co_return PrepareResult::Incomplete;
  const Extent extent{(*background)->min, (*background)->max};
  // Set before the foreground is awaited, since it depends only on the extent; brushing works even
  // when the foreground does not arrive.
  value_scale_ = value_scale(view_, params_, extent.min, extent.max);
  const std::optional<Floats> foreground = co_await load_foreground_histogram(view_, params_, store_, ctx, extent);
  // The whole list is replaced, so the new sub-layers must be prepared below before they can be
  // drawn.
  sub_layers_ = build_sub_layers(view_, params_, **background, foreground);
  co_await varnu::composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
  // A missing foreground still leaves a drawable layer, but the result tells the caller that the
  // picture is not final.
  co_return foreground ? PrepareResult::Complete : PrepareResult::Incomplete;
}

Task<void> ZarrHistogramLayer::draw_svg(varnu::two::SvgContext& svg) {
  co_await varnu::composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

Task<void> ZarrHistogramLayer::draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await varnu::composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

// Works from the screen vertices through value_scale_ and ignores the data coordinates passed in.
// Only the coordinate along the bins counts: x for vertical bars, y for horizontal ones.
std::optional<varnu::brushing::LayerBrushingResult> ZarrHistogramLayer::brush(
    varnu::BrushParams params, std::optional<std::vector<varnu::DataCoord>> data_vertices) {
  (void)data_vertices;
  const bool vertical = params_.orientation == BarOrientation::Vertical;
  const auto wanted = vertical ? varnu::params::BrushMode::RangeX : varnu::params::BrushMode::RangeY;
  // value_scale_ is empty until a background has arrived, and without it pixels cannot be turned
  // into values.
  if (!value_scale_ || params.brush_mode != wanted) return std::nullopt;
  // Starting from the opposite infinities lets the first usable vertex set both ends.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (const varnu::ScreenCoord& vertex : params.screen_vertices) {
    const double v = vertical ? vertex.x : vertex.y;
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // With no vertices, or only NaN ones, both ends are still infinite and there is no interval to
  // report. An infinite coordinate ends here too.
  if (!std::isfinite(lo) || !std::isfinite(hi)) return std::nullopt;
  const double a = value_scale_->invert(lo);
  const double b = value_scale_->invert(hi);
  varnu::brushing::LayerBrushingResult result;
  result.layer_id = params_.layer_id;
  // The ends are ordered again after inverting, because a range that runs upwards on the screen
  // reverses them. With domain 0 to 100 over pixels 400 to 0, a brush from pixel 100 to 300 gives
  // a = 75 and b = 25, reported as min 25 and max 75.
  result.info["min"] = format_f64(std::min(a, b));
  result.info["max"] = format_f64(std::max(a, b));
  return result;
}

}  // namespace varnu_zarr::layers
