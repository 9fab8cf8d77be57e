#include "composite_layers/histogram_layer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "cache.hpp"
#include "composite_layer.hpp"
#include "composite_layers/number_labels.hpp"
#include "compute/reduce.hpp"
#include "key_meanings.hpp"
#include "layers/kit/parameters.hpp"
#include "numeric_data.hpp"
#include "random_bytes.hpp"
#include "siphash.hpp"

namespace varnu::composite_layers {
namespace {

// Whether every value is an exact 32-bit float (or not a number).
bool all_exact_f32(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(),
                     [](double v) { return std::isnan(v) || static_cast<double>(narrow_to_f32(v)) == v; });
}

// The values as the column they are binned from, made once, and only when a remembered result
// misses: values served from memory are not copied.
class ColumnOnDemand {
 public:
  explicit ColumnOnDemand(std::shared_ptr<const std::vector<double>> values) : values_(std::move(values)) {}
  const NumericData& get() {
    if (!column_) column_ = histogram_values(values_);
    return *column_;
  }

 private:
  std::shared_ptr<const std::vector<double>> values_;
  std::optional<NumericData> column_;
};

// [min, max] of the finite values; (+inf, -inf) when there are none.
runtime::Task<std::vector<double>> compute_extent(std::shared_ptr<ColumnOnDemand> column, const GpuContext* ctx) {
  const CriteriaList filtering;
  const CriteriaList selection;
  const compute::ForegroundBackground<compute::MinMax> extent =
      co_await compute::reduce_extent(column->get(), filtering, selection, ctx);
  std::vector<double> result{extent.background.min, extent.background.max};
  co_return result;
}

// The count of each bin over [min, max]; values that are not numbers are not counted.
runtime::Task<std::vector<float>> compute_counts(std::shared_ptr<ColumnOnDemand> column, uint32_t num_bins,
                                                 double min, double max, const GpuContext* ctx) {
  const CriteriaList filtering;
  const CriteriaList selection;
  const compute::ForegroundBackground<std::vector<uint32_t>> counts =
      co_await compute::reduce_histogram_with_known_extent(column->get(), num_bins, min, max, filtering, selection,
                                                           ctx);
  std::vector<float> result(counts.background.begin(), counts.background.end());
  co_return result;
}

// The low and high edge of each of n equal bins over [min, max] in turn, computed in T, and the
// bin width.
template <class T>
std::pair<std::vector<double>, double> bin_edges(T min, T max, std::size_t n) {
  const T w = (max - min) / static_cast<T>(n);
  std::vector<double> edges;
  edges.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const T lo = min + w * static_cast<T>(k);
    const T hi = w + lo;
    edges.push_back(static_cast<double>(lo));
    edges.push_back(static_cast<double>(hi));
  }
  return {std::move(edges), static_cast<double>(w)};
}

// The key of every fingerprint: drawn once from the kernel's random source when first used, and
// never shown, so that no one can build data to collide with someone else's (the remembered
// counts of one would be served for the other).
siphash::Key fingerprint_key() {
  static const siphash::Key key = [] {
    siphash::Key made{};
    random_bytes(std::as_writable_bytes(std::span(&made, 1)));
    return made;
  }();
  return key;
}

// The values' part of the keys their extent and counts are remembered under: their number and
// fingerprint ("1000:9c3f...").
std::string values_key(const std::vector<double>& data) {
  char fingerprint[17];
  std::snprintf(fingerprint, sizeof fingerprint, "%016llx", static_cast<unsigned long long>(values_fingerprint(data)));
  return std::to_string(data.size()) + ":" + fingerprint;
}

}  // namespace

const docread::Record<HistogramLayerParams>& HistogramLayerParams::docread_spec() {
  using P = HistogramLayerParams;
  using layers::kit::read_shared_list;
  static const docread::Record<P> record(
      "HistogramLayerParams",
      {docread::required("layer_id", &P::layer_id).means("Identifier of the layer and of its bars"),
       docread::optional("bounds", &P::bounds).means(varnu::meaning::chart_bounds),
       docread::required("orientation", &P::orientation)
           .means("\"Vertical\": bins along x, counts along y; \"Horizontal\": bins along y, counts along x"),
       docread::required("data", &P::data, &read_shared_list<double>)
           .means("Values to bin; null reads as NaN, which no bin counts"),
       docread::required("num_bins", &P::num_bins).means("Number of bins"),
       docread::optional("data_min", &P::data_min)
           .means("Lower edge of the binned range; used only with `data_max`, else the data's extent"),
       docread::optional("data_max", &P::data_max)
           .means("Upper edge of the binned range; used only with `data_min`, else the data's extent"),
       docread::optional("fill_color", &P::fill_color).means("Colour [r, g, b] of the bars; null: (76, 120, 168)")});
  return record;
}

uint64_t values_fingerprint(const std::vector<double>& values) {
  // The values' bit patterns as SipHash-1-3's words, the count of their bytes its length.
  siphash::SipHash<1, 3> h(fingerprint_key());
  for (const double v : values) h.word(std::bit_cast<uint64_t>(v));
  return h.finish(0, values.size() * sizeof(double));
}

NumericData histogram_values(const std::shared_ptr<const std::vector<double>>& data) {
  if (!all_exact_f32(*data)) return NumericData(data);
  return NumericData(std::vector<float>(data->begin(), data->end()));
}

std::optional<std::vector<std::string>> bin_labels(double min, double max, std::size_t n, bool edges_in_f64) {
  const auto [edges, width] =
      edges_in_f64 ? bin_edges(min, max, n) : bin_edges(narrow_to_f32(min), narrow_to_f32(max), n);
  if (!std::all_of(edges.begin(), edges.end(), [](double edge) { return std::isfinite(edge); })) return std::nullopt;
  const std::vector<std::string> printed = readable_labels(edges, format_bin_edge, width);
  std::vector<std::string> labels;
  labels.reserve(n);
  for (std::size_t k = 0; k < n; ++k) labels.push_back(printed[2 * k] + "\u2013" + printed[2 * k + 1]);
  return labels;
}

std::unique_ptr<PreparedAndDraw> HistogramLayer::from_json(params::Json&& layer_params, const ViewParams& view) {
  return std::make_unique<HistogramLayer>(view.clone(), layers::kit::read_params<HistogramLayerParams>(layer_params));
}

runtime::Task<PrepareResult> HistogramLayer::prepare(const GpuContext* ctx) {
  const std::string& id = params_.layer_id;
  const auto column = std::make_shared<ColumnOnDemand>(params_.data);
  // Without the cache nothing is looked up: the values need no fingerprint.
  const std::string values = view_.cache_enabled ? values_key(*params_.data) : std::string();
  const bool wide = !all_exact_f32(*params_.data);  // binned as a Float64 column
  double min = 0.0;
  double max = 0.0;
  if (params_.data_min && params_.data_max) {
    // A Float32 column is binned over single-precision bounds.
    min = wide ? *params_.data_min : narrow_to_f32(*params_.data_min);
    max = wide ? *params_.data_max : narrow_to_f32(*params_.data_max);
  } else {
    cache::MemoKey key{"extent", id, values};
    const auto extent = co_await cache::use_memo<std::vector<double>>(std::move(key), view_.cache_enabled,
                                                                      compute_extent(column, ctx), std::nullopt);
    min = (*extent)[0];
    max = (*extent)[1];
  }
  const auto bound_text = [wide](double v) {
    return wide ? docread::format_float(v) : format_f32(static_cast<float>(v));
  };
  cache::MemoKey key{"histogram", id, values, std::to_string(params_.num_bins), bound_text(min), bound_text(max)};
  std::shared_ptr<const std::vector<float>> counts = co_await cache::use_memo_vec_f32(
      std::move(key), view_.cache_enabled, compute_counts(column, params_.num_bins, min, max, ctx), std::nullopt);

  std::optional<std::vector<std::string>> labels = bin_labels(min, max, counts->size(), wide);

  BarPlotLayerParams bar_plot;
  bar_plot.layer_id = id;
  bar_plot.bounds = params_.bounds;
  bar_plot.data_unit_mode_for_identifier_dim = UnitsMode::Pixels;
  bar_plot.data_unit_mode_for_quantity_dim = UnitsMode::Data;
  bar_plot.orientation = params_.orientation;
  // Bins without labels keep their bands, and draw no category axis.
  if (!labels) bar_plot.render_categorical_axis = false;
  bar_plot.identifier = std::make_shared<const std::vector<std::string>>(
      std::move(labels).value_or(std::vector<std::string>(counts->size())));
  bar_plot.quantity = std::move(counts);
  bar_plot.fill_color = ColorMode{params_.fill_color.value_or(Rgb{76, 120, 168})};
  sub_layers_.clear();
  sub_layers_.push_back(std::make_unique<BarPlotLayer>(view_.clone(), std::move(bar_plot)));
  co_await composite_layer::base_prepare_composite_layer(sub_layers_, ctx);
  co_return PrepareResult::Complete;
}

runtime::Task<void> HistogramLayer::draw_svg(two::SvgContext& svg) {
  co_await composite_layer::base_draw_composite_layer_svg(sub_layers_, svg);
}

runtime::Task<void> HistogramLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await composite_layer::base_draw_composite_layer(sub_layers_, ctx, pass);
}

}  // namespace varnu::composite_layers
