#pragma once
// "ZarrBarPlotLayer": a bar chart whose bar names are a string array and whose bar lengths are an
// "int64" array of a Zarr store. Once both have arrived, a BarPlotLayer
// ("{layer_id}_bar_plot_sublayer") draws and picks.

#include <memory>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "composite_layers/bar_plot_layer.hpp"
#include "layers/zarr_layer.hpp"

namespace varnu_zarr::layers {

struct ZarrBarPlotLayerParams {
  std::string layer_id;
  std::optional<varnu::MarginParams> bounds;
  varnu::composite_layers::BarOrientation orientation = varnu::composite_layers::BarOrientation::Vertical;
  std::optional<std::string> store_name;
  std::string identifier_key;  // string array of bar names
  std::string quantity_key;    // int64 array of bar lengths
  std::optional<varnu::ColorMode> fill_color;

  static const docread::Record<ZarrBarPlotLayerParams>& docread_spec();
};

class ZarrBarPlotLayer final : public InnerLayerFrame<ZarrBarPlotLayerParams, varnu::composite_layers::BarPlotLayer> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "ZarrBarPlotLayer";
  ZarrBarPlotLayer(const ViewParams& view, ZarrBarPlotLayerParams params);

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params, const ViewParams& view);

  // The bar plot of the last complete prepare, or null.
  const varnu::composite_layers::BarPlotLayer* bar_plot() const { return inner(); }

  Task<std::size_t> memory_need() override;
  Task<PrepareResult> prepare(const varnu::GpuContext* ctx) override;
};

}  // namespace varnu_zarr::layers
