/*
 * Strokes a single curve, so every style lookup in the layer uses element 0. The constructor turns
 * the path commands into subpaths and flattens each into a polyline once. The GPU draw and pick
 * work on those stored polylines, while SVG output goes back to the subpaths and projects them
 * itself. StrokeStyle resolves colour, opacity and width for the CPU side; stroke_uniform_block
 * and stroke_draw carry the same styling to the shader.
 */
#include "layers/stroked_curve_layer.hpp"

#include <cmath>
#include <memory>

#include "emphasis_mode.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/svg.hpp"
#include "layers/filled_curve_layer.hpp"
#include "positioning.hpp"

namespace varnu::layers {

namespace cpu = curve_and_polygon_utils;

// ---- stroke styling ---------------------------------------------------------------------------

void StrokeStyle::validate_len(uint64_t n) const {
  if (stroke_color) stroke_color->validate_len(n);
  if (stroke_width) stroke_width->validate_len(n);
  if (stroke_opacity) stroke_opacity->validate_len(n);
  // Qualified, because the member function of the same name hides the free one.
  varnu::validate_len(selection_criteria, n);
  varnu::validate_len(filtering_criteria, n);
}

Rgb StrokeStyle::cpu_color(size_t i, bool selected) const {
  // The resolver is built anew for each call, which is cheap enough for one lookup per curve or
  // ring but not meant for long element loops.
  return kit::ElementColors(stroke_color, background.enable_stroke_color, background.stroke_color)(i, selected);
}

float StrokeStyle::cpu_opacity(size_t i, bool selected) const {
  return background.stroke_opacity_for(selected).value_or(stroke_opacity ? stroke_opacity->get(i) : 1.0f);
}

float StrokeStyle::cpu_width_px(size_t i, bool selected, const kit::Placement& place) const {
  // Unlike a rectangle's border, a missing width means 1 here, not "no stroke".
  float w = stroke_width ? stroke_width->get(i) : 1.0f;
  // Replaced before the conversion, so the background width is read in the same unit as the
  // element's own.
  if (const auto bg = background.stroke_width_for(selected)) w = *bg;
  return place.stroke_width_px(stroke_width_unit_mode, w);
}

const kit::UniformBlock& stroke_uniform_block() {
  static const kit::UniformBlock block(
      "StrokeUniforms",
      {kit::placement_fields(), kit::stroke_uniform_fields(), kit::background_uniform_fields(kit::Background::Stroke)});
  return block;
}

// The caller must have built `u` on stroke_uniform_block() and added its own bindings already,
// because the shader is generated in here.
kit::LayerDraw stroke_draw(const GpuContext& ctx, kit::UniformRecord& u, kit::Bindings& bindings, const PlotArea& area,
                           const ViewParams& view, const PathPlacement& placement, const StrokeStyle& style,
                           const char* path, const char* name) {
  const kit::StrokeGpu stroke =
      kit::bind_stroke(ctx, bindings, style.stroke_color, style.stroke_width, style.stroke_opacity);
  kit::bind_emphasis(ctx, bindings, style.filtering_criteria, style.selection_criteria,
                     wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment);
  u.placement(area, view, placement.data_unit_mode_x, placement.data_unit_mode_y, placement.model_matrix);
  kit::write_stroke(u, stroke, style.stroke_width_unit_mode);
  kit::write_background(u, style.background, kit::Background::Stroke);
  // Sends the record after its last write; a later write would miss this upload.
  u.upload(ctx);
  // Generated only now, when the bindings of both the layer and the styling are known.
  const std::string code = kit::placement_shader(path, bindings)
                               .define_function("data_chain")
                               .define_function("project_px")
                               .define_function("stroke_width_px")
                               .define_function("stroke_rgba")
                               .build();
  return kit::build_draw(ctx, bindings, code, name);
}

// ---- the layer ----------------------------------------------------------------------------------

StrokedCurveLayer::StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  params_.stroke.validate_len(1);
  // A missing command list becomes an empty one, so the dereferences below hold and the layer
  // simply has no subpaths.
  if (!params_.commands) params_.commands = std::make_shared<const std::vector<cpu::PathCommand>>();
  subpaths_ = cpu::commands_to_subpaths(*params_.commands);
  // draw_svg derives its count from the same setting, which keeps both outputs equally fine.
  const uint32_t n = cpu::effective_subdivisions(params_.subdivisions);
  polylines_.reserve(subpaths_.size());
  // polylines_[i] belongs to subpaths_[i]; pick reports this index as the subpath.
  for (const cpu::Subpath& subpath : subpaths_) polylines_.push_back(cpu::flatten_subpath(subpath, n));
}

runtime::Task<void> StrokedCurveLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  // Points of every polyline of two or more points, and one entry (first point, last point,
  // segment number) per segment.
  std::vector<float> points;
  std::vector<uint32_t> segments;
  for (const cpu::Polyline& line : polylines_) {
    // A single point has no segment, so it is left out of the buffers.
    if (line.size() < 2) continue;
    // Counted in points, not floats. Polylines of 3 and 2 points give the entries (0, 2, 0), (0,
    // 2, 1) and (3, 4, 0).
    const uint32_t start = static_cast<uint32_t>(points.size() / 2);
    const uint32_t end = start + static_cast<uint32_t>(line.size()) - 1;
    for (const auto& p : line) {
      points.push_back(p[0]);
      points.push_back(p[1]);
    }
    for (uint32_t b = 0; b + 1 < line.size(); ++b) segments.insert(segments.end(), {start, end, b});
  }
  // Leaves before creating buffers, as WebGPU does not accept a binding of size zero.
  if (segments.empty()) co_return;

  const StrokedCurveLayerParams& p = params_;
  const PlotArea area = plot_area(p.placement.bounds, view_);
  kit::UniformRecord u(ctx, stroke_uniform_block(), "StrokedCurve Uniform");
  kit::Bindings bindings(u);
  // Positions go up unprojected, as tightly packed pairs; camera and model matrix are applied
  // through the uniforms.
  bindings.add_storage(ctx, points.data(), points.size() * sizeof(float), "points", "array<vec2<f32>>");
  // Three uint32 values per entry, 12 bytes; the shader's SegmentEntry has to keep that layout.
  bindings.add_storage(ctx, segments.data(), segments.size() * sizeof(uint32_t), "segments", "array<SegmentEntry>");
  const kit::LayerDraw draw = stroke_draw(ctx, u, bindings, area, view_, p.placement, p.stroke,
                                          "layers/shaders/stroked_curve_layer.wgsl", "StrokedCurve");
  // Three numbers make one instance, so 9 entries in the vector draw 3 segments of 38 vertices
  // each.
  if (draw.begin(pass, area, view_)) pass.Draw(38, static_cast<uint32_t>(segments.size() / 3));
  co_return;
}

runtime::Task<void> StrokedCurveLayer::draw_svg(two::SvgContext& svg) {
  const StrokedCurveLayerParams& p = params_;
  const PlotArea area = plot_area(p.placement.bounds, view_);
  two::Group group = kit::layer_group(area, p.placement.layer_id);
  const StrokeStyle& s = p.stroke;
  // The one curve passes or fails as a whole; if it fails, the group is still appended, without
  // paths.
  if (emphasis_mode::cpu_is_included(s.filtering_criteria, 0)) {
    const bool selected = emphasis_mode::cpu_is_included(s.selection_criteria, 0);
    const kit::Placement place(view_, area, p.placement.data_unit_mode_x, p.placement.data_unit_mode_y,
                               p.placement.model_matrix);
    const Rgb color = s.cpu_color(0, selected);
    const float width = s.cpu_width_px(0, selected, place);
    const float opacity = s.cpu_opacity(0, selected);
    const cpu::SvgPlacer placer = svg_placer(view_, area, p.placement);
    const uint32_t n = cpu::effective_subdivisions(p.subdivisions);
    // Serves as the style template for all subpaths; only the path data differs between them.
    two::Path stroke;
    stroke.stroke = kit::rgb(color);
    stroke.stroke_width = width;
    stroke.stroke_opacity = opacity;
    stroke.stroke_linejoin = "round";
    stroke.stroke_linecap = "round";
    for (const cpu::Subpath& subpath : subpaths_) {
      // A subpath too long for one path element is written as pieces; with round joins, their
      // round caps where they are cut add nothing to the stroke.
      append_stroke_pieces(group, cpu::stroke_path_data(cpu::subpath_svg_points(subpath, n, placer), false), stroke);
    }
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

std::optional<picking::LayerPickingResult> StrokedCurveLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                                   float screen_y) {
  const PathPlacement& pl = params_.placement;
  if (!emphasis_mode::cpu_is_included(params_.stroke.filtering_criteria, 0)) return std::nullopt;
  const auto place = path_pick_place(view_, pl, screen_x, screen_y);
  if (!place) return std::nullopt;
  const kit::ScreenDistance& distance = place->distance();
  // There is no distance limit and the stroke width plays no part: the nearest segment is returned
  // however far away the point is.
  float best = std::numeric_limits<float>::max();
  std::optional<std::pair<size_t, size_t>> hit;
  for (size_t i = 0; i < polylines_.size(); ++i) {
    const cpu::Polyline& line = polylines_[i];
    for (size_t j = 0; j + 1 < line.size(); ++j) {
      // The points are passed as stored; the distance object accounts for the projection.
      const float d = distance.to_segment(line[j][0], line[j][1], line[j + 1][0], line[j + 1][1]);
      // Strictly smaller, so of equally near segments the first wins, and a NaN distance is passed
      // over.
      if (d < best) {
        best = d;
        hit = {i, j};
      }
    }
  }
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result;
  result.layer_id = pl.layer_id;
  // Counts all subpaths, including single-point ones that the GPU draw leaves out.
  result.info["subpath_index"] = std::to_string(hit->first);
  // Counted from 0 within its subpath, as is the segment number sent to the GPU.
  result.info["segment_index"] = std::to_string(hit->second);
  return result;
}

}  // namespace varnu::layers
