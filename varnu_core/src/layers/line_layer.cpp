/*
 * Draws straight segments as SVG lines or as instanced GPU quads, and finds the segment nearest to
 * a screen position. The constructor checks units and column lengths first, which lets the later
 * loops index every column with one count, the length of source_position_x. SVG output and picking
 * both skip filtered segments and resolve widths through width_at, so they agree on background
 * widths. The GPU path binds the same columns and styles, fills a uniform record laid out by
 * line_block, and leaves the per-segment work to the shader.
 */
#include "layers/line_layer.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "emphasis_mode.hpp"
#include "key_meanings.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/style_gpu.hpp"
#include "layers/kit/svg.hpp"
#include "layers/kit/uniform_block.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

// The same mask goes into the uniform layout, the parameter record and write_background. Change it
// here rather than at one of those uses, or the fields declared and the fields written would no
// longer match.
constexpr unsigned kLineBackground = kit::Background::Stroke;

const kit::UniformBlock& line_block() {
  // Built on the first call and shared by all line layers after that. Initialisation of a
  // function-local static is thread-safe, and the returned reference stays valid until program
  // exit.
  static const kit::UniformBlock block(
      "LineLayerUniforms",
      {kit::placement_fields(), kit::stroke_uniform_fields(), kit::background_uniform_fields(kLineBackground)});
  return block;
}

// The stroke width segment i is drawn with, in the width unit.
float width_at(const LineLayerParams& p, size_t i, bool selected) {
  // A background width wins over the column, and the column over the default of 1. If
  // stroke_width_for gives 0.5, the result is 0.5 whatever the column holds; if it gives nothing
  // and the column holds 2 at i, the result is 2.
  return p.background.stroke_width_for(selected).value_or(p.stroke_width ? p.stroke_width->get(i) : 1.0f);
}

}  // namespace

const docread::Record<LineLayerParams>& LineLayerParams::docread_spec() {
  using P = LineLayerParams;
  // The list holds the fields particular to segments. layer_id, bounds, the data unit modes and
  // the criteria are not in it; mark_fields takes the list together with the background mask.
  static const docread::Record<P> record(
      "LineLayerParams",
      kit::mark_fields<P>(
          {docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode)
               .means("Unit of `stroke_width` and `background_stroke_width`"),
           docread::defaulted("model_matrix", &P::model_matrix)
               .means(varnu::meaning::model_matrix),
           docread::defaulted("stroke_color", &P::stroke_color).means("Colour of the segments; null: black"),
           docread::defaulted("stroke_width", &P::stroke_width).means("Width of the segments; null: 1"),
           docread::defaulted("stroke_opacity", &P::stroke_opacity).means("Opacity of the segments, 0 to 1; null: 1"),
           docread::defaulted("source_position_x", &P::source_position_x)
               .means("x of each segment's start; its length is the number of segments"),
           docread::defaulted("source_position_y", &P::source_position_y).means("y of each segment's start"),
           docread::defaulted("target_position_x", &P::target_position_x).means("x of each segment's end"),
           docread::defaulted("target_position_y", &P::target_position_y).means("y of each segment's end")},
          kLineBackground));
  return record;
}

LineLayer::LineLayer(ViewParams view, LineLayerParams params) : LayerBase(std::move(view), std::move(params)) {
  // The argument has been moved into the base class, so the checks have to read params_ and not
  // `params`.
  const LineLayerParams& p = params_;
  kit::check_size_unit("stroke_width_unit_mode", p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
  const uint64_t n = p.source_position_x.len();
  // An absent style column has no length to check: its default applies to every segment.
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  validate_len(p.selection_criteria, n);
  validate_len(p.filtering_criteria, n);
  // The loops read all four coordinate columns with the same i. With three starts and only two
  // values in target_position_y, i = 2 would lie beyond the shorter column, so such input is
  // refused here.
  kit::check_same_length("source_position_x", n,
                         {{"source_position_y", &p.source_position_y},
                          {"target_position_x", &p.target_position_x},
                          {"target_position_y", &p.target_position_y}});
}

// ---- SVG ------------------------------------------------------------------------------------------

runtime::Task<void> LineLayer::draw_svg(two::SvgContext& svg) {
  const LineLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const float H = area.height;
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::BackgroundStyle& bg = p.background;
  // Combines the colour column with the background colour and its switch; the loop then asks it
  // for a colour by index and selection state.
  const kit::ElementColors colors(p.stroke_color, bg.enable_stroke_color, bg.stroke_color);

  const size_t n = p.source_position_x.len();
  two::Group group = kit::layer_group(area, p.layer_id);
  // n is an upper bound, since filtered and unplaceable segments add no child.
  group.children.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Filtering removes a segment altogether, while a segment outside the selection is still
    // drawn, with background values where they are set.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    const auto [x1, y1] = place.position(p.source_position_x.get_f32(i), p.source_position_y.get_f32(i));
    const auto [x2, y2] = place.position(p.target_position_x.get_f32(i), p.target_position_y.get_f32(i));

    const float w = width_at(p, i, selected);
    // Resolved in the same order as the width: background value, then column, then 1.
    const float opacity = bg.stroke_opacity_for(selected).value_or(p.stroke_opacity ? p.stroke_opacity->get(i) : 1.0f);
    const float width_px = place.stroke_width_px(p.stroke_width_unit_mode, w);
    // Tests the converted values, so a number that stops being finite during placement is caught
    // as well as a bad input. The segment is left out and the others are still drawn.
    if (!kit::placeable({x1, y1, x2, y2, width_px})) continue;

    two::Line line;
    line.x1 = x1;
    // Placement measures y upwards from the bottom of the area and SVG measures it downwards from
    // the top. In an area 200 high, y1 = 50 becomes 150.
    line.y1 = H - y1;
    line.x2 = x2;
    line.y2 = H - y2;
    line.stroke = kit::rgb(colors(i, selected));
    line.stroke_width = width_px;
    line.opacity = opacity;
    group.children.emplace_back(line);
  }
  kit::append_group(svg, std::move(group));
  // Nothing is awaited; the co_return is what makes this function a coroutine, as its Task return
  // type needs.
  co_return;
}

// ---- pick -----------------------------------------------------------------------------------------

std::optional<picking::LayerPickingResult> LineLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                           float screen_y) {
  const LineLayerParams& p = params_;
  const size_t n = p.source_position_x.len();
  // Picking works from the screen position and ignores the data coordinate argument. A layer with
  // either axis in another unit than Data gives no result.
  if (n == 0 || p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto place = kit::PickPlace::locate(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix,
                                            screen_x, screen_y);
  if (!place) return std::nullopt;
  const kit::ScreenDistance& distance = place->distance();

  kit::Nearest nearest;
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const float x1 = p.source_position_x.get_f32(i), y1 = p.source_position_y.get_f32(i);
    const float x2 = p.target_position_x.get_f32(i), y2 = p.target_position_y.get_f32(i);
    // The selection matters only when unselected segments take a background width.
    const bool selected =
        !p.background.stroke_width_for(false) || emphasis_mode::cpu_is_included(p.selection_criteria, i);
    // The width decides only whether the segment takes part. The distance below is measured to the
    // line between the two ends, so a thick segment is no easier to hit than a thin one.
    if (!kit::placeable({x1, y1, x2, y2, width_at(p, i, selected)})) continue;
    nearest.offer(i, distance.to_segment(x1, y1, x2, y2));
  }
  const auto hit = nearest.index();
  // Empty when no segment was offered, for example because all were filtered out.
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, *hit);
  // The values are formatted from the stored columns, not from the floats used in the search.
  result.info["source_x"] = p.source_position_x.format_element(*hit);
  result.info["source_y"] = p.source_position_y.format_element(*hit);
  result.info["target_x"] = p.target_position_x.format_element(*hit);
  result.info["target_y"] = p.target_position_y.format_element(*hit);
  return result;
}

// ---- GPU ------------------------------------------------------------------------------------------

runtime::Task<void> LineLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  const LineLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const auto vertex = wgpu::ShaderStage::Vertex;

  // The steps depend on each other: the bindings start from the uniform record, the columns and
  // styles are bound next, the record is filled and uploaded, and the shader text is generated
  // last from the finished bindings.
  kit::UniformRecord u(ctx, line_block());
  kit::Bindings bindings(u);
  // Kept in a variable because drawable_instances needs the textures again when the draw is
  // recorded.
  const std::vector<DataTexture> coords =
      kit::bind_columns(ctx, bindings, {{&p.source_position_x, "source_x_coords", "Source X Coordinates Texture"},
                                        {&p.source_position_y, "source_y_coords", "Source Y Coordinates Texture"},
                                        {&p.target_position_x, "target_x_coords", "Target X Coordinates Texture"},
                                        {&p.target_position_y, "target_y_coords", "Target Y Coordinates Texture"}});
  const kit::StrokeGpu stroke = kit::bind_stroke(ctx, bindings, p.stroke_color, p.stroke_width, p.stroke_opacity);
  // Both stages are given access to the criteria.
  kit::bind_emphasis(ctx, bindings, p.filtering_criteria, p.selection_criteria, vertex | wgpu::ShaderStage::Fragment);

  u.placement(area, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  kit::write_stroke(u, stroke, p.stroke_width_unit_mode);
  kit::write_background(u, p.background, kLineBackground);
  // Has to follow the placement, stroke and background writes, so that the uploaded record holds
  // them.
  u.upload(ctx);
  const std::string code = kit::placement_shader("layers/shaders/line_layer.wgsl", bindings)
                               .define_function("data_chain")
                               .define_function("stroke_rgba")
                               .build();
  // Each instance is one quad for one segment; the instance count is derived from the segment
  // count and the coordinate textures.
  kit::build_draw(ctx, bindings, code, "LineLayer")
      .draw_quads(pass, area, view_,
                  kit::drawable_instances(p.source_position_x.len(), coords));
  co_return;
}

}  // namespace varnu::layers
