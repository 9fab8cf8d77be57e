/*
 * Turns path commands into subpaths and triangulates them once, at construction. Raster output
 * draws the stored triangles, while SVG output and picking go back to the subpaths and work with
 * the same subdivision setting. The whole layer counts as one object, so filter, selection, colour
 * and opacity are all read at index 0. The free functions ahead of the class methods supply the
 * drawing, time budget, coordinate mapping and pick placement.
 */
#include "layers/filled_curve_layer.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "emphasis_mode.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/svg.hpp"
#include "picking_geometry.hpp"
#include "runtime.hpp"

namespace varnu::layers {

namespace cpu = curve_and_polygon_utils;

runtime::Task<void> draw_fill_triangles(const ViewParams& view, const PathPlacement& placement,
                                        const NumericData& vertices, const NumericData& vertex_color_index,
                                        const FillStyle& fill, const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  if (vertices.empty()) co_return;
  // The drawer is a local of this coroutine and so survives in its frame until the awaited draw
  // ends; whatever the caller passes by reference must live as long.
  TriangulatedLayer drawer(view.clone(), TriangulatedLayerParams{placement, vertices, vertex_color_index, fill});
  co_await drawer.draw_raster_gpu(ctx, pass);
}

cpu::FillBudget fill_budget(const ViewParams& view, const char* kind, const std::string& layer_id) {
  std::string layer = std::string(kind) + " layer \"" + layer_id + "\"";
  // A load that completes at once completes even with a time-out of 0; likewise the fills of a
  // request are never stopped by its time-out within their first kFillsFirstSlice, so that a few
  // ordinary rings are filled whatever the time-out, and only long work is cut short.
  constexpr std::chrono::milliseconds kFillsFirstSlice{20};
  // Counts from the start of building when that is known, otherwise from now. A load time-out of 5
  // ms is raised to 20 ms, one of 500 ms stays.
  const auto deadline = view.building_started.value_or(std::chrono::steady_clock::now()) +
                        std::max<std::chrono::nanoseconds>(view.load_timeout(), kFillsFirstSlice);
  // Captured as a raw pointer, so the budget must not outlive the task locals it points to. Null
  // just switches off the cancellation check.
  runtime::TaskLocals* const locals = runtime::current_task_locals();
  auto interrupt = [layer, deadline, locals, timeout = view.timeout] {
    if (locals != nullptr && locals->cancelled.load(std::memory_order_relaxed)) throw runtime::Cancelled();
    // Without a time-out in the view the deadline is never enforced, though cancellation still is.
    if (timeout && std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(layer + ": filling its rings took longer than the request's time-out of " +
                               std::to_string(*timeout) + " ms");
    }
  };
  return cpu::FillBudget(std::move(layer), std::move(interrupt));
}

cpu::SvgPlacer svg_placer(const ViewParams& view, const PlotArea& area, const PathPlacement& placement) {
  // Held by shared pointer so that the returned function owns its placement and stays valid after
  // this call; copies of it share the one object.
  auto place = std::make_shared<kit::Placement>(view, area, placement.data_unit_mode_x, placement.data_unit_mode_y,
                                                placement.model_matrix);
  const float height = area.height;
  return [place, height](float x, float y) {
    const auto [px, py] = place->position(x, y);
    // Flips Y, since SVG measures downwards from the top: with a height of 100, a py of 30 becomes
    // 70.
    return std::array<double, 2>{px, height - py};
  };
}

// Only the styling of `stroke` is used; its path data is replaced by each piece.
void append_stroke_pieces(two::Group& group, std::vector<std::string> pieces, const two::Path& stroke) {
  if (pieces.empty()) return;
  if (pieces.size() == 1) {
    two::Path path = stroke;
    path.d = std::move(pieces.front());
    group.children.emplace_back(std::move(path));
    return;
  }
  two::Group outline;
  // The opacity goes on the group and the pieces are drawn opaque, so places where pieces overlap
  // don't look denser. At 0.5 each, two overlapping pieces would add up to 0.75.
  outline.opacity = stroke.stroke_opacity;
  outline.children.reserve(pieces.size());
  for (std::string& d : pieces) {
    two::Path path = stroke;
    path.d = std::move(d);
    path.stroke_opacity = 1.0;
    outline.children.emplace_back(std::move(path));
  }
  group.children.emplace_back(std::move(outline));
}

std::optional<kit::PickPlace> path_pick_place(const ViewParams& view, const PathPlacement& placement, float screen_x,
                                              float screen_y) {
  // Picking needs data units on both axes; with any other unit on either one, nothing is hit.
  if (placement.data_unit_mode_x != UnitsMode::Data || placement.data_unit_mode_y != UnitsMode::Data) {
    return std::nullopt;
  }
  return kit::PickPlace::locate(view, placement.bounds, placement.data_unit_mode_x, placement.data_unit_mode_y,
                                placement.model_matrix, screen_x, screen_y);
}

FilledCurveLayer::FilledCurveLayer(ViewParams view, FilledCurveLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  // Replaces a missing command list with an empty one, so the dereference below is valid.
  if (!params_.commands) params_.commands = std::make_shared<const std::vector<cpu::PathCommand>>();
  subpaths_ = cpu::commands_to_subpaths(*params_.commands);
  cpu::FillBudget budget = fill_budget(view_, "curve", params_.placement.layer_id);
  std::vector<float> triangles = cpu::triangulate_subpaths(subpaths_, params_.subdivisions, budget);
  // Two floats make one vertex, so 12 floats give 6 zeros, all pointing at object 0. The size has
  // to be read before the triangles are moved away on the next statement.
  vertex_color_index_ = NumericData(std::vector<uint32_t>(triangles.size() / 2, 0));
  vertices_ = NumericData(std::move(triangles));
}

runtime::Task<void> FilledCurveLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  co_await draw_fill_triangles(view_, params_.placement, vertices_, vertex_color_index_, params_.fill, ctx, pass);
}

runtime::Task<void> FilledCurveLayer::draw_svg(two::SvgContext& svg) {
  const PlotArea area = plot_area(params_.placement.bounds, view_);
  two::Group group = kit::layer_group(area, params_.placement.layer_id);
  const FillStyle& f = params_.fill;
  // A filtered-out curve adds no paths, but its group is still appended below.
  if (emphasis_mode::cpu_is_included(f.filtering_criteria, 0)) {
    const bool selected = emphasis_mode::cpu_is_included(f.selection_criteria, 0);
    const Rgb color = f.cpu_color(0, selected);
    const float opacity = f.cpu_opacity(0, selected);
    const cpu::SvgPlacer place = svg_placer(view_, area, params_.placement);
    const uint32_t n = cpu::effective_subdivisions(params_.subdivisions);
    for (const cpu::Subpath& subpath : subpaths_) {
      if (subpath.empty()) continue;
      // Each subpath gets a path element of its own, so one lying inside another is painted over
      // it instead of cutting a hole.
      two::Path path;
      path.d = cpu::subpath_path_data(subpath, n, place);
      path.fill = kit::rgb(color);
      path.fill_opacity = opacity;
      group.children.emplace_back(std::move(path));
    }
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

std::optional<picking::LayerPickingResult> FilledCurveLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                                  float screen_y) {
  const PathPlacement& pl = params_.placement;
  if (!emphasis_mode::cpu_is_included(params_.fill.filtering_criteria, 0)) return std::nullopt;
  const auto place = path_pick_place(view_, pl, screen_x, screen_y);
  const auto query = place ? place->layer_point() : std::nullopt;
  if (!query) return std::nullopt;
  const uint32_t n = cpu::effective_subdivisions(params_.subdivisions);
  std::optional<size_t> hit;
  for (size_t i = 0; i < subpaths_.size(); ++i) {
    const cpu::Polyline outline = cpu::flatten_subpath(subpaths_[i], n);
    // Later hits overwrite earlier ones, so the subpath painted last in the SVG wins: if 0 and 2
    // both contain the point, 2 is reported. The index counts empty subpaths too.
    if (picking_geometry::point_in_polygon(outline, query->first, query->second)) hit = i;
  }
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result;
  result.layer_id = pl.layer_id;
  result.info["subpath_index"] = std::to_string(*hit);
  return result;
}

}  // namespace varnu::layers
