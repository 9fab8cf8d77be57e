#pragma once
// The inside of one curve shape (element 0): its subpaths triangulated once at construction and
// drawn through the triangle-list drawer; in SVG one path per subpath. Built and owned by the
// curve layer, which also asks it for fill picks.

#include <optional>
#include <string>
#include <vector>

#include "curve_and_polygon_utils.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/pick.hpp"
#include "layers/triangulated_layer.hpp"
#include "two/shapes.hpp"

namespace varnu::layers {

struct FilledCurveLayerParams {
  PathPlacement placement;  // layer_id is "{}_filled" of the curve layer
  curve_and_polygon_utils::PathCommands commands;
  uint32_t subdivisions = 32;
  FillStyle fill;
};

class FilledCurveLayer final : public kit::LayerBase<FilledCurveLayer, FilledCurveLayerParams> {
 public:
  // Computes the subpaths and their fill triangles.
  FilledCurveLayer(ViewParams view, FilledCurveLayerParams params);

  const std::vector<curve_and_polygon_utils::Subpath>& subpaths() const { return subpaths_; }
  const NumericData& vertices() const { return vertices_; }

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;

  // The last subpath whose flattened outline winds around the point (non-zero), as
  // {"subpath_index": i}; none unless both axes are in data units and the curve passes its filter.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  std::vector<curve_and_polygon_utils::Subpath> subpaths_;
  NumericData vertices_;
  NumericData vertex_color_index_;
};

// Draws the fill triangles of a path layer through a TriangulatedLayer made for this draw.
runtime::Task<void> draw_fill_triangles(const ViewParams& view, const PathPlacement& placement,
                                        const NumericData& vertices, const NumericData& vertex_color_index,
                                        const FillStyle& fill, const GpuContext& ctx, wgpu::RenderPassEncoder& pass);

// The SVG placer of a path layer: layer points to group coordinates (y flipped within the area).
curve_and_polygon_utils::SvgPlacer svg_placer(const ViewParams& view, const PlotArea& area,
                                              const PathPlacement& placement);

// Adds the pieces of one stroked outline (curve_and_polygon_utils::stroke_path_data) to `group`,
// each drawn as `stroke` draws: one piece as a path, several as paths at full stroke opacity in a
// group of the stroke's opacity, so that where pieces overlap they are drawn once, as one path is.
void append_stroke_pieces(two::Group& group, std::vector<std::string> pieces, const two::Path& stroke);

// The fill budget of a path layer in this request (see curve_and_polygon_utils::FillBudget), naming
// it "{kind} layer \"{layer_id}\"". Its interruption stops the fill when the request has been
// cancelled (runtime::Cancelled) or when the request's time-out has passed, counted from when the
// request began building its layers (the view's `building_started`; from now without one), so
// that all the fills of a request share one deadline, and never within their first 20 ms (a few
// rings are filled even with a time-out of 0): "{layer}: filling its rings took longer than the
// request's time-out of {timeout} ms".
curve_and_polygon_utils::FillBudget fill_budget(const ViewParams& view, const char* kind, const std::string& layer_id);

// Where a path layer's placement puts a pick's screen point. Path layers answer picks in data units
// only: none when either unit mode is not Data.
std::optional<kit::PickPlace> path_pick_place(const ViewParams& view, const PathPlacement& placement, float screen_x,
                                              float screen_y);

}  // namespace varnu::layers
