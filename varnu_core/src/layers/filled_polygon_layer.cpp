/*
 * Fills the rings of a flat coordinate column, on the GPU from triangles made once in the
 * constructor and in SVG from the rings themselves. The constructor leaves vertices and a colour
 * index that draw_raster_gpu hands to the shared fill drawer, while draw_svg and pick split the
 * coordinates into rings again when called. The position of a ring is its key: it selects the
 * filter and selection entries, the SVG colour and the index a pick reports.
 */
#include "layers/filled_polygon_layer.hpp"

#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "layers/filled_curve_layer.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/svg.hpp"
#include "picking_geometry.hpp"

namespace varnu::layers {

namespace cpu = curve_and_polygon_utils;

FilledPolygonLayer::FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  // Uses the members, since the parameters have been moved into the base. The budget must exist
  // before the triangulation, which is the work it limits.
  cpu::FillBudget budget = fill_budget(view_, "polygon", params_.placement.layer_id);
  auto [vertices, indices] = cpu::triangulate_polygon_rings(params_.polygons, params_.polygon_offsets, budget);
  vertices_ = std::move(vertices);
  vertex_color_index_ = std::move(indices);
}

runtime::Task<void> FilledPolygonLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await draw_fill_triangles(view_, params_.placement, vertices_, vertex_color_index_, params_.fill, ctx, pass);
}

runtime::Task<void> FilledPolygonLayer::draw_svg(two::SvgContext& svg) {
  const PlotArea area = plot_area(params_.placement.bounds, view_);
  two::Group group = kit::layer_group(area, params_.placement.layer_id);
  const cpu::SvgPlacer place = svg_placer(view_, area, params_.placement);
  const FillStyle& f = params_.fill;
  const std::array<double, 2> origin{area.margins.left, area.margins.top};
  const std::vector<cpu::Ring> rings = cpu::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets);
  for (size_t i = 0; i < rings.size(); ++i) {
    // Skipped rings still count: if ring 1 has two points, ring 2 keeps colour 2 and selection
    // entry 2.
    if (rings[i].size() < 3 || !emphasis_mode::cpu_is_included(f.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(f.selection_criteria, i);
    // A ring too long for one path element is written as pieces that tile its fill.
    for (std::string& d : cpu::ring_fill_path_data(rings[i], place, origin)) {
      two::Path path;
      path.d = std::move(d);
      path.fill = kit::rgb(f.cpu_color(i, selected));
      path.fill_opacity = f.cpu_opacity(i, selected);
      group.children.emplace_back(std::move(path));
    }
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

std::optional<picking::LayerPickingResult> FilledPolygonLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                                    float screen_y) {
  const PathPlacement& pl = params_.placement;
  const auto place = path_pick_place(view_, pl, screen_x, screen_y);
  const auto query = place ? place->layer_point() : std::nullopt;
  if (!query) return std::nullopt;
  const std::vector<cpu::Ring> rings = cpu::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets);
  std::optional<size_t> hit;
  for (size_t i = 0; i < rings.size(); ++i) {
    if (!emphasis_mode::cpu_is_included(params_.fill.filtering_criteria, i)) continue;
    // No early exit: later rings are painted over earlier ones, so the last match is the topmost.
    // If rings 0 and 2 both contain the point, the hit ends as 2.
    if (picking_geometry::point_in_polygon(rings[i], query->first, query->second)) hit = i;
  }
  if (!hit) return std::nullopt;
  return kit::pick_result(pl.layer_id, *hit);
}

}  // namespace varnu::layers
