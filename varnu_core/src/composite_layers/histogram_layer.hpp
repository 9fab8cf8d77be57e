#pragma once
// "HistogramLayer": bins one numeric column into equal-width bins and draws the counts as a bar
// plot (one BarPlotLayer with the histogram's own layer_id) whose categories are the bin ranges
// ("0.00–0.50"). The range is [data_min, data_max] when both are given, else the column's extent.
// Extent and counts are computed on the GPU when prepare gets a context, on the CPU otherwise, and
// kept in the worker thread's memo caches under the layer_id (not the data): with cache_enabled a
// later request with the same layer_id, bin count and range reuses them.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "composite_layers/bar_plot_layer.hpp"
#include "layer.hpp"
#include "placement.hpp"

namespace varnu::composite_layers {

struct HistogramLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // handed to the bar plot
  BarOrientation orientation = BarOrientation::Vertical;
  std::shared_ptr<const std::vector<float>> data = std::make_shared<const std::vector<float>>();
  uint32_t num_bins = 0;
  std::optional<float> data_min;  // used only together with data_max
  std::optional<float> data_max;
  std::optional<std::array<uint8_t, 3>> fill_color;  // none: (76, 120, 168)

  static const docread::Record<HistogramLayerParams>& docread_spec();
};

// A bin edge as its label shows it: two decimals ("1.50"); "NaN", "inf", "-inf".
std::string format_bin_edge(float value);

// The labels of n equal bins over [min, max], computed in f32: "0.00–2.50", "2.50–5.00", ...
std::vector<std::string> bin_labels(float min, float max, std::size_t n);

class HistogramLayer final : public PreparedAndDraw {
 public:
  HistogramLayer(ViewParams view, HistogramLayerParams params) : view_(std::move(view)), params_(std::move(params)) {}

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json layer_params, const ViewParams& view);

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
