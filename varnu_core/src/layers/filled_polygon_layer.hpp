#pragma once
// The insides of a polygon layer's polygons: every ring triangulated once at construction and all
// drawn in one call through the triangle-list drawer; in SVG one closed path per polygon. Built
// and owned by the polygon layer, which asks it first for picks.

#include <optional>

#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/triangulated_layer.hpp"
#include "numeric_data.hpp"

namespace varnu::layers {

struct FilledPolygonLayerParams {
  PathPlacement placement;      // layer_id is "{}_filled" of the polygon layer
  NumericData polygons;         // x0, y0, x1, y1, ... of all polygons
  NumericData polygon_offsets;  // polygon k spans vertices offsets[k] .. offsets[k+1] - 1
  FillStyle fill;
};

class FilledPolygonLayer final : public kit::LayerBase<FilledPolygonLayer, FilledPolygonLayerParams> {
 public:
  // Triangulates every polygon; a ring reaching beyond the coordinates fails with the index
  // message. Styling columns are not checked here.
  FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params);

  const NumericData& vertices() const { return vertices_; }
  const NumericData& vertex_color_index() const { return vertex_color_index_; }

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The last polygon passing the filter that winds around the point (non-zero): {"index": k}.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  NumericData vertices_;
  NumericData vertex_color_index_;
};

}  // namespace varnu::layers
