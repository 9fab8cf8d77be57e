#pragma once
// "HistogramLayer": bins one numeric column into equal-width bins and draws the counts as a bar
// plot (one BarPlotLayer with the histogram's own layer_id) whose categories are the bin ranges
// ("0.00–0.50"); without a finite value (and without data_min and data_max) the bins have no
// labels, and the bar plot, its bars empty, draws no category axis. The range is [data_min,
// data_max] when both are given, else the extent of the column's finite values. Values that are
// all exact 32-bit floats are binned as a Float32 column (on the GPU when prepare gets a context,
// on the CPU otherwise); any other values as a Float64 column, in double precision on the CPU (see
// compute/reduce.hpp). Extent and counts are kept in the memo caches under the layer_id and the
// values (their number and values_fingerprint): with cache_enabled a later request with the same
// layer_id, values, bin count and range reuses them, and other values under the same layer_id are
// binned afresh. Each data set drawn adds entries of a few hundred bytes and 4 a bin (its bin
// labels are remembered as any text is), dropped with the rest when the caches' budget is reached.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composite_layers/bar_plot_layer.hpp"
#include "layer.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"

namespace varnu::composite_layers {

struct HistogramLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // handed to the bar plot
  BarOrientation orientation = BarOrientation::Vertical;
  std::shared_ptr<const std::vector<double>> data = std::make_shared<const std::vector<double>>();
  uint32_t num_bins = 0;
  std::optional<double> data_min;  // used only together with data_max
  std::optional<double> data_max;
  std::optional<std::array<uint8_t, 3>> fill_color;  // none: (76, 120, 168)

  static const docread::Record<HistogramLayerParams>& docread_spec();
};

// A 64-bit fingerprint of the values' bit patterns: SipHash-1-3 under a key drawn at random once
// per process. Equal lists give equal fingerprints; two different lists the same one with a chance
// of about 2^-64, also when they were built to collide by someone who does not know the key.
uint64_t values_fingerprint(const std::vector<double>& values);

// The values of `data` as one column: Float32 when each is an exact 32-bit float (or not a
// number), else Float64 (sharing the list).
NumericData histogram_values(const std::shared_ptr<const std::vector<double>>& data);

// The labels of n equal bins over [min, max] ("0.00–2.50", "2.50–5.00", ...): edges computed in
// f32 for a column of up to 32 bits, in double for a 64-bit one, and printed as readable_labels
// prints them (format_bin_edge) with the bin width as step. None when an edge is not a finite
// number, as for the range of a column without finite values: such bins have no labels.
std::optional<std::vector<std::string>> bin_labels(double min, double max, std::size_t n, bool edges_in_f64);

class HistogramLayer final : public PreparedAndDraw {
 public:
  HistogramLayer(ViewParams view, HistogramLayerParams params) : view_(std::move(view)), params_(std::move(params)) {}

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

  const LayerList& sub_layers() const { return sub_layers_; }

  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;

 private:
  ViewParams view_;
  HistogramLayerParams params_;
  LayerList sub_layers_;
};

}  // namespace varnu::composite_layers
