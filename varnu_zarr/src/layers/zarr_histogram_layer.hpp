#pragma once
// "ZarrHistogramLayer": the histogram of one numeric array of a Zarr store, drawn as two bar plots
// over the same bins and a value axis. The background bars count the elements that pass the
// filtering criteria, the foreground bars those that also pass the selection criteria; the bins
// divide the extent of the filtered elements. The background and the foreground are loaded one
// after the other, each under the request's load time limit: without the background the layer
// draws nothing, without the foreground it draws the background bars and the axis (both leave
// the frame incomplete). It answers range brushes across its bins with the data interval.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "composite_layers/bar_plot_layer.hpp"
#include "d3/scale.hpp"
#include "layers/zarr_layer.hpp"
#include "zarr_emphasis_criteria.hpp"

namespace varnu_zarr::layers {

struct ZarrHistogramLayerParams {
  std::string layer_id;
  std::optional<varnu::MarginParams> bounds;
  varnu::composite_layers::BarOrientation orientation = varnu::composite_layers::BarOrientation::Vertical;
  std::optional<std::string> store_name;
  std::string data_key;
  uint32_t num_bins = 50;
  bool cache_data = true;  // whether the data column itself may be memoised
  std::optional<std::array<uint8_t, 3>> fill_color;             // foreground; none: (76, 120, 168)
  ZarrCriteriaList selection_criteria;
  ZarrCriteriaList filtering_criteria;
  std::optional<std::array<uint8_t, 3>> background_fill_color;  // none: (200, 200, 200)

  static const docread::Record<ZarrHistogramLayerParams>& docread_spec();
};

class ZarrHistogramLayer final : public varnu::PreparedAndDraw {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "ZarrHistogramLayer";
  ZarrHistogramLayer(const ViewParams& view, ZarrHistogramLayerParams params);

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params, const ViewParams& view);

  // Background bars, foreground bars (when they arrived) and the value axis; empty until the
  // background has arrived.
  const varnu::LayerList& sub_layers() const { return sub_layers_; }

  Task<std::size_t> memory_need() override;
  Task<PrepareResult> prepare(const varnu::GpuContext* ctx) override;
  Task<void> draw_svg(varnu::two::SvgContext& svg) override;
  Task<void> draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // A "RangeX" brush over vertical bars or a "RangeY" brush over horizontal ones: the data
  // interval its screen vertices span, as info "min" and "max". Nothing for other brushes.
  std::optional<varnu::brushing::LayerBrushingResult> brush(
      varnu::BrushParams params, std::optional<std::vector<varnu::DataCoord>> data_vertices) override;

 private:
  ViewParams view_;
  ZarrHistogramLayerParams params_;
  LayerStore store_;
  std::optional<varnu::d3::ScaleLinear> value_scale_;  // data value -> pixel along the bins
  varnu::LayerList sub_layers_;
};

}  // namespace varnu_zarr::layers
