#pragma once
// A categorical axis along one side of the plot rectangle: the domain line, one outward tick at
// the centre of each category's band and the category names as labels. The bands fill the side
// edge to edge. Registered as "AxisBandLayer"; bar plots and dot plots build it directly. It
// draws through a LineLayer ("{layer_id}_axis_band_layer_line_sublayer") and, when the domain is
// not empty, a TextLayer ("{layer_id}_axis_band_layer_text_sublayer"), laid out like the linear
// axis's; every prepare rebuilds them.

#include <docread/docread.hpp>

#include <memory>
#include <string>
#include <vector>

#include "composite_layers/axis_linear_layer.hpp"
#include "layer.hpp"

namespace varnu::composite_layers {

struct AxisBandLayerParams {
  std::string layer_id;
  AxisPosition position = AxisPosition::Bottom;
  // Category names in axis order, one band each: a repeated name gets a tick and a label in the
  // band of every occurrence.
  std::shared_ptr<const std::vector<std::string>> domain = std::make_shared<const std::vector<std::string>>();

  static const docread::Record<AxisBandLayerParams>& docread_spec();
};

class AxisBandLayer final : public PreparedAndDraw {
 public:
  AxisBandLayer(ViewParams view, AxisBandLayerParams params) : view_(std::move(view)), params_(std::move(params)) {}

  static std::unique_ptr<PreparedAndDraw> from_json(params::Json&& layer_params, const ViewParams& view);

  const LayerList& sub_layers() const { return sub_layers_; }

  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;

 private:
  ViewParams view_;
  AxisBandLayerParams params_;
  LayerList sub_layers_;
};

}  // namespace varnu::composite_layers
