#pragma once
// The outlines of a polygon layer's polygons: every ring closed, every edge one instanced quad on
// the GPU whose corners are mitred in pixel space from the four neighbouring vertices, so
// adjacent edges share their corners. Before a draw, consecutive vertices that project closer
// than half a pixel apart are merged, so that every edge is long enough to have a direction and
// the quads tile the outline without gaps or overlaps. Width, colour and opacity per polygon. In
// SVG one closed path per polygon. Built and owned by the polygon layer, which asks it for picks
// after the fill.

#include <cstdint>
#include <optional>
#include <vector>

#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/stroked_curve_layer.hpp"
#include "numeric_data.hpp"

namespace varnu::layers {

struct StrokedPolygonLayerParams {
  PathPlacement placement;      // layer_id is "{}_stroked" of the polygon layer
  NumericData polygons;         // x0, y0, x1, y1, ... of all polygons
  NumericData polygon_offsets;  // polygon k spans vertices offsets[k] .. offsets[k+1] - 1
  StrokeStyle stroke;
};

// One ring edge, laid out as the shader's storage buffer reads it. Vertex indices count in the
// points that a draw uploads: the vertices kept after merging.
struct PolygonSegmentEntry {
  uint32_t ring_start;  // index of the ring's first vertex
  uint32_t ring_end;    // index of its last vertex
  uint32_t local_idx;   // the edge runs from this vertex of the ring to the next (the last back to the first)
  uint32_t poly_index;  // the polygon, for every styling lookup
};

class StrokedPolygonLayer final : public kit::LayerBase<StrokedPolygonLayer, StrokedPolygonLayerParams> {
 public:
  // Checks the styling columns against the polygon count and every ring against the coordinates.
  StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The polygon (passing the filter) with the edge nearest to the point: {"index": k}.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;
};

}  // namespace varnu::layers
