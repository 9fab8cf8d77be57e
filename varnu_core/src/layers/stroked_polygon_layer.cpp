#include "layers/stroked_polygon_layer.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "curve_and_polygon_utils.hpp"
#include "emphasis_mode.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/svg.hpp"
#include "layers/filled_curve_layer.hpp"

namespace varnu::layers {

namespace cpu = curve_and_polygon_utils;

static_assert(sizeof(PolygonSegmentEntry) == 16);

namespace {

// Vertices of a ring that project closer together than this many pixels are merged.
constexpr float kMergePx = 0.5f;

// What one draw uploads: the kept vertices (x and y per vertex, in layer coordinates) and the
// edges of every ring that keeps two or more of them.
struct Outline {
  std::vector<float> points;
  std::vector<PolygonSegmentEntry> segments;
};

// Per ring, after projection: a vertex closer than kMergePx to the last vertex kept is dropped,
// and so are last vertices closer than that to the first, which closes the ring. The first vertex
// of a run of close ones stands for the run; every edge left is at least kMergePx long.
Outline merged_outline(const std::vector<cpu::Ring>& rings, const kit::Placement& place) {
  Outline out;
  for (size_t k = 0; k < rings.size(); ++k) {
    std::vector<std::array<float, 2>> kept_px;
    const auto start = static_cast<uint32_t>(out.points.size() / 2);
    const auto too_close = [](const std::array<float, 2>& a, const std::array<float, 2>& b) {
      return std::hypot(a[0] - b[0], a[1] - b[1]) < kMergePx;
    };
    for (const auto& vertex : rings[k]) {
      const auto [x, y] = place.position(vertex[0], vertex[1]);
      if (!kept_px.empty() && too_close(kept_px.back(), {x, y})) continue;
      kept_px.push_back({x, y});
      out.points.push_back(vertex[0]);
      out.points.push_back(vertex[1]);
    }
    while (kept_px.size() > 1 && too_close(kept_px.back(), kept_px.front())) {
      kept_px.pop_back();
      out.points.resize(out.points.size() - 2);
    }
    const auto size = static_cast<uint32_t>(kept_px.size());
    if (size < 2) {
      out.points.resize(2 * size_t(start));
      continue;
    }
    for (uint32_t j = 0; j < size; ++j) out.segments.push_back({start, start + size - 1, j, static_cast<uint32_t>(k)});
  }
  return out;
}

}  // namespace

StrokedPolygonLayer::StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  const NumericData& offsets = params_.polygon_offsets;
  params_.stroke.validate_len(offsets.len() < 2 ? 0 : offsets.len() - 1);
  cpu::check_polygon_extents(params_.polygons, offsets);
}

runtime::Task<void> StrokedPolygonLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  const StrokedPolygonLayerParams& p = params_;
  const PlotArea area = plot_area(p.placement.bounds, view_);
  const kit::Placement place(view_, area, p.placement.data_unit_mode_x, p.placement.data_unit_mode_y,
                             p.placement.model_matrix);
  Outline outline = merged_outline(cpu::polygon_rings_from_flat(p.polygons, p.polygon_offsets), place);
  if (outline.segments.empty()) co_return;
  const std::vector<PolygonSegmentEntry>& segments = outline.segments;
  const DataTexture points =
      NumericData(std::move(outline.points)).create_data_texture(ctx.device, ctx.queue, "StrokedPolygon Points Texture");

  kit::UniformRecord u(ctx, stroke_uniform_block(), "StrokedPolygon Uniform");
  kit::Bindings bindings(u);
  bindings.add_texture(points, wgpu::ShaderStage::Vertex, "points");
  bindings.add_storage(ctx, segments.data(), segments.size() * sizeof(PolygonSegmentEntry), "segments",
                       "array<SegmentEntry>");
  stroke_draw(ctx, u, bindings, area, view_, p.placement, p.stroke, "layers/shaders/stroked_polygon_layer.wgsl",
              "StrokedPolygon")
      .draw_quads(pass, area, view_, static_cast<uint32_t>(segments.size()));
  co_return;
}

runtime::Task<void> StrokedPolygonLayer::draw_svg(two::SvgContext& svg) {
  const StrokedPolygonLayerParams& p = params_;
  const PlotArea area = plot_area(p.placement.bounds, view_);
  two::Group group = kit::layer_group(area, p.placement.layer_id);
  const kit::Placement place(view_, area, p.placement.data_unit_mode_x, p.placement.data_unit_mode_y,
                             p.placement.model_matrix);
  const cpu::SvgPlacer placer = svg_placer(view_, area, p.placement);
  const StrokeStyle& s = p.stroke;
  const std::vector<cpu::Ring> rings = cpu::polygon_rings_from_flat(p.polygons, p.polygon_offsets);
  for (size_t k = 0; k < rings.size(); ++k) {
    if (rings[k].size() < 3 || !emphasis_mode::cpu_is_included(s.filtering_criteria, k)) continue;
    const bool selected = emphasis_mode::cpu_is_included(s.selection_criteria, k);
    two::Path stroke;
    stroke.stroke = kit::rgb(s.cpu_color(k, selected));
    stroke.stroke_width = s.cpu_width_px(k, selected, place);
    stroke.stroke_opacity = s.cpu_opacity(k, selected);
    // A ring too long for one path element is written as pieces with butt ends (SVG's default cap).
    append_stroke_pieces(group, cpu::stroke_path_data(cpu::ring_svg_points(rings[k], placer), true), stroke);
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

std::optional<picking::LayerPickingResult> StrokedPolygonLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                                     float screen_y) {
  const PathPlacement& pl = params_.placement;
  const auto place = path_pick_place(view_, pl, screen_x, screen_y);
  if (!place) return std::nullopt;
  const kit::ScreenDistance& distance = place->distance();
  const std::vector<cpu::Ring> rings = cpu::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets);
  kit::Nearest nearest;
  for (size_t k = 0; k < rings.size(); ++k) {
    const cpu::Ring& ring = rings[k];
    if (ring.size() < 2 || !emphasis_mode::cpu_is_included(params_.stroke.filtering_criteria, k)) continue;
    for (size_t j = 0; j < ring.size(); ++j) {
      const auto& a = ring[j];
      const auto& b = ring[(j + 1) % ring.size()];
      nearest.offer(k, distance.to_segment(a[0], a[1], b[0], b[1]));
    }
  }
  if (!nearest.index()) return std::nullopt;
  return kit::pick_result(pl.layer_id, *nearest.index());
}

}  // namespace varnu::layers
