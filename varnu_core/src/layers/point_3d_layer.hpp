#pragma once
// "Point3dLayer": a cloud of points in 3-D data space, seen through the view's camera and a fixed
// 45-degree perspective. Every point is a screen-aligned square sprite of constant pixel size,
// drawn whole or as an anti-aliased disc. GPU output only: SVG output holds nothing for it.
// Points are composited in index order without a depth test.

#include <memory>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/point_layer.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"

namespace varnu::layers {

struct Point3dLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  float point_radius = 1.0f;  // half the sprite's side, in output pixels
  PointShapeMode point_shape_mode = PointShapeMode::Circle;
  std::optional<ColorMode> fill_color;
  NumericData position_x = NumericData(std::vector<float>{});
  NumericData position_y = NumericData(std::vector<float>{});
  NumericData position_z = NumericData(std::vector<float>{});

  static const docread::Record<Point3dLayerParams>& docread_spec();
};

class Point3dLayer final : public kit::LayerBase<Point3dLayer, Point3dLayerParams> {
 public:
  // Runs the construction checks; throws with the request's failure message.
  Point3dLayer(ViewParams view, Point3dLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The nearest point to a 3-D data coordinate, without a distance limit.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  void record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const;
};

}  // namespace varnu::layers
