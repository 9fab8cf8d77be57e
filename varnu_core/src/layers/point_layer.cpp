/*
 * Draws circles or squares at 2-D positions, as SVG shapes or instanced GPU quads, and finds the
 * mark nearest to a screen position. The constructor fixes the rules the rest relies on: one
 * radius unit for both axes and per-point columns that match position_x. radius_at and
 * drawn_radius are shared by SVG output and picking, so a mark left out of the drawing for its
 * radius is not picked either. The GPU path binds the columns and styles, writes the uniform
 * record and then builds the shader from both.
 */
#include "layers/point_layer.hpp"

#include <cmath>

#include "emphasis_mode.hpp"
#include "key_meanings.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/style_gpu.hpp"
#include "layers/kit/styles.hpp"
#include "layers/kit/svg.hpp"
#include "layers/kit/uniform_block.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

// Fill, stroke and radius can all take background values. The mask is used for the uniform fields,
// the shader switches, the parameter record and write_background, which have to agree.
constexpr unsigned kPointBackground = kit::Background::Fill | kit::Background::Stroke | kit::Background::PointRadius;

// The vertex stage of a million points runs on one thread: the modes and switches that pick its
// branches are built into the shader (`k`), so it does only the work the draw asks for.
const kit::UniformBlock& point_block() {
  // The names given to with_constants refer to fields declared in the groups above them. Layers
  // that differ in such a mode, say in shape, need different shader code, while a different radius
  // value only changes the uniform data.
  static const kit::UniformBlock block =
      kit::UniformBlock("PointLayerUniforms",
                        {kit::placement_fields(),
                         {{"point_radius", kit::WgslType::F32},
                          {"point_radius_unit_mode_x", kit::WgslType::U32},
                          {"point_radius_unit_mode_y", kit::WgslType::U32},
                          {"point_shape_mode", kit::WgslType::U32},
                          // The same for every vertex, so made once here: the data-to-plot
                          // matrix (aspect ratio and camera, from and to the unit square)
                          // times model_matrix.
                          {"plot_model_matrix", kit::WgslType::Mat4}},
                         kit::fill_uniform_fields(),
                         kit::stroke_uniform_fields(),
                         kit::background_uniform_fields(kPointBackground)})
          .with_constants({"data_unit_mode_x", "data_unit_mode_y", "point_radius_unit_mode_x",
                           "point_radius_unit_mode_y", "point_shape_mode", "stroke_width_unit_mode"})
          .with_constants(kit::background_switches(kPointBackground));
  return block;
}

// Absent opacity means fully opaque. A background opacity is not considered here; callers try that
// first and use this as the fallback.
float opacity_at(const std::optional<OpacityMode>& mode, size_t i) { return mode ? mode->get(i) : 1.0f; }

// The radius element i is drawn with, in the radius unit.
float radius_at(const PointLayerParams& p, size_t i, bool selected) {
  // The background radius comes first, then the column, then 1. With a background radius of 2 and
  // a column value of 5, the mark gets 2; without the background value it gets 5.
  return p.background.point_radius_for(selected).value_or(p.point_radius ? p.point_radius->get(i) : 1.0f);
}

// Whether a mark of this radius (in the radius unit) is drawn: a negative radius, like one that is
// not a finite number, leaves the mark out of raster, SVG and picks. A radius of 0 draws no pixel
// but keeps the mark (a dot plot's dot of fraction 0 still answers picks).
bool drawn_radius(float radius) { return kit::placeable({radius}) && radius >= 0.0f; }

// Whether element i has a radius that is drawn (its position is the caller's to check). The
// selection matters only when unselected points take a background radius.
bool has_drawn_radius(const PointLayerParams& p, size_t i) {
  const bool selected =
      !p.background.point_radius_for(false) || emphasis_mode::cpu_is_included(p.selection_criteria, i);
  // Serves as the test that pick hands to the nearest-point search, so it is run per candidate and
  // takes only an index besides the parameters.
  return drawn_radius(radius_at(p, i, selected));
}

}  // namespace

const docread::Record<PointLayerParams>& PointLayerParams::docread_spec() {
  using P = PointLayerParams;
  // Built once on first use. Only the fields particular to points are listed; mark_fields receives
  // them along with the background mask.
  static const docread::Record<P> record(
      "PointLayerParams",
      kit::mark_fields<P>(
          {docread::defaulted("point_radius_unit_mode_x", &P::point_radius_unit_mode_x)
               .means("Unit of the radius along x"),
           docread::defaulted("point_radius_unit_mode_y", &P::point_radius_unit_mode_y)
               .means("Unit of the radius along y; must equal the unit along x"),
           docread::defaulted("point_shape_mode", &P::point_shape_mode).means("Shape of the marks"),
           docread::defaulted("model_matrix", &P::model_matrix)
               .means(varnu::meaning::model_matrix),
           docread::defaulted("point_radius", &P::point_radius)
               .means("Radius of each mark (half the side of a square); null: 1; a negative radius leaves the mark "
                      "out"),
           docread::defaulted("fill_color", &P::fill_color).means("Fill colour; null: black"),
           docread::defaulted("fill_opacity", &P::fill_opacity).means(varnu::meaning::fill_opacity),
           docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode).means("Unit of the stroke width"),
           docread::defaulted("stroke_color", &P::stroke_color).means("Stroke colour; null: black"),
           docread::defaulted("stroke_opacity", &P::stroke_opacity).means(varnu::meaning::stroke_opacity),
           docread::defaulted("stroke_width", &P::stroke_width)
               .means("Stroke width, drawn inside the mark's outline; null: no stroke"),
           docread::defaulted("position_x", &P::position_x)
               .means("x of each point; its length is the number of points"),
           docread::defaulted("position_y", &P::position_y).means("y of each point")},
          kPointBackground));
  return record;
}

PointLayer::PointLayer(ViewParams view, PointLayerParams params) : LayerBase(std::move(view), std::move(params)) {
  const auto& p = params_;
  // Later code depends on this: add_svg converts the radius with the x unit alone and draws
  // circles and squares, so differing units would silently lose the y setting.
  if (p.point_radius_unit_mode_x != p.point_radius_unit_mode_y) {
    throw std::runtime_error(
        "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support");
  }
  // position_x defines the number of points. Every style column and criterion that is present must
  // fit it, because the loops index them all with the same i.
  const uint64_t n = p.position_x.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  if (p.fill_opacity) p.fill_opacity->validate_len(n);
  if (p.point_radius) p.point_radius->validate_len(n);
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
  // Without this check a shorter position_y would be read past its end in add_svg.
  kit::check_same_length("position_x", n, {{"position_y", &p.position_y}});
}

runtime::Task<void> PointLayer::draw_svg(two::SvgContext& svg) {
  // The work is synchronous and lives in a const method; the coroutine only gives it the Task
  // interface.
  add_svg(svg);
  co_return;
}

runtime::Task<void> PointLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  // As with SVG, recording happens in a plain const method and nothing is awaited.
  record_gpu_draw(ctx, pass);
  co_return;
}

void PointLayer::add_svg(two::SvgContext& svg) const {
  const auto& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const float hp = area.height;
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::BackgroundStyle& bg = p.background;
  // Fill and stroke colours are resolved separately, each with its own background switch, so one
  // can change for unselected points while the other keeps its column colour.
  const kit::ElementColors fill_colors(p.fill_color, bg.enable_fill_color, bg.fill_color);
  const kit::ElementColors stroke_colors(p.stroke_color, bg.enable_stroke_color, bg.stroke_color);

  two::Group group = kit::layer_group(area, p.layer_id);
  const size_t n = p.position_x.len();
  for (size_t i = 0; i < n; ++i) {
    // A filtered point leaves no shape at all; the selection on the next line only affects how a
    // remaining point is styled.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    const auto [px, py] = place.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
    const float radius = radius_at(p, i, selected);
    // The radius is tested in its own unit before conversion, which rejects negative values. The
    // test after conversion covers the pixel radius and the placed position. A radius of 0 passes
    // the first test.
    if (!drawn_radius(radius)) continue;
    const float r = place.pixel_length(p.point_radius_unit_mode_x, radius);
    if (!kit::placeable({px, py, r})) continue;
    const Rgb fill = fill_colors(i, selected);
    const float fill_opacity = bg.fill_opacity_for(selected).value_or(opacity_at(p.fill_opacity, i));

    // The background width is tried first, then the column. There is no default width: if neither
    // gives a value, the stroke colour stays unset and s stays 0, so the geometry below is not
    // shrunk.
    std::optional<float> stroke_width = bg.stroke_width_for(selected);
    if (!stroke_width && p.stroke_width) stroke_width = p.stroke_width->get(i);
    float s = 0.0f;
    std::optional<two::TwoColor> stroke;
    float stroke_opacity = 1.0f;
    if (stroke_width) {
      // The stroke width has its own unit mode, independent of the radius unit, and must be in
      // pixels before it is combined with r.
      s = place.pixel_length(p.stroke_width_unit_mode, *stroke_width);
      stroke = kit::rgb(stroke_colors(i, selected));
      stroke_opacity = bg.stroke_opacity_for(selected).value_or(opacity_at(p.stroke_opacity, i));
    }

    // Turns the upward y of the placement into SVG's downward y: in an area 100 high, py = 30
    // becomes 70.
    const float cy = hp - py;
    if (p.point_shape_mode == PointShapeMode::Circle) {
      two::Circle c;
      c.cx = px;
      c.cy = cy;
      // SVG centres a stroke on the outline, so the radius shrinks by half the stroke to keep it
      // inside the mark. With r = 10 and s = 4 the circle gets 8 and its stroke covers 6 to 10.
      // With r = 1 and s = 4 the result would be -1, and a negative radius is invalid in SVG, so
      // it is held at 0.
      c.r = std::max(double(r) - double(s) / 2.0, 0.0);
      c.fill = kit::rgb(fill);
      c.fill_opacity = fill_opacity;
      c.stroke = stroke;
      c.stroke_width = s;
      c.stroke_opacity = stroke_opacity;
      // Fill and stroke carry their own opacities, so the opacity of the whole shape stays at 1 to
      // avoid applying a factor twice.
      c.opacity = 1.0;
      group.children.emplace_back(std::move(c));
    } else {
      two::Rect q;
      // The corner moves inwards by half the stroke, for the same reason as the circle's radius.
      // With px = 50, r = 10 and s = 4, x is 42 and the width 16, so the stroke's outer edges lie
      // at 40 and 60.
      q.x = double(px) - double(r) + double(s) / 2.0;
      q.y = double(cy) - double(r) + double(s) / 2.0;
      // The side loses half a stroke at each end, hence a full s, and is held at 0 when the stroke
      // is wider than the mark.
      q.width = q.height = std::max(2.0 * double(r) - double(s), 0.0);
      q.fill = kit::rgb(fill);
      q.fill_opacity = fill_opacity;
      q.stroke = stroke;
      q.stroke_width = s;
      q.stroke_opacity = stroke_opacity;
      q.opacity = 1.0;
      group.children.emplace_back(std::move(q));
    }
  }
  // The group is handed over once, after the loop, with the shapes in index order, so later points
  // paint over earlier ones.
  kit::append_group(svg, std::move(group));
}

std::optional<picking::LayerPickingResult> PointLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                           float screen_y) {
  const auto& p = params_;
  const size_t n = p.position_x.len();
  if (n == 0) return std::nullopt;
  // Locates the screen position within this layer's area, using the same bounds, units and model
  // matrix as the drawing. Unlike LineLayer::pick, axes in other units than Data are not turned
  // away here.
  const auto place = kit::PickPlace::locate(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix,
                                            screen_x, screen_y);
  if (!place) return std::nullopt;
  // The search receives the filter and the radius test, so hidden points cannot win over a visible
  // one farther away. The lambda refers to p and is used only during this call.
  const auto hit = kit::nearest_point(p.position_x, p.position_y, n, p.filtering_criteria, place->distance(),
                                      [&p](size_t i) { return has_drawn_radius(p, i); });
  if (!hit) return std::nullopt;
  const size_t i = *hit;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, i);
  // The stored elements are formatted for the result, with no detour through the floats used for
  // placement.
  result.info["x"] = p.position_x.format_element(i);
  result.info["y"] = p.position_y.format_element(i);
  return result;
}

void PointLayer::record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const {
  const auto& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const auto vertex = wgpu::ShaderStage::Vertex;

  // The order matters from here on: bind first, then write the values that binding returned, then
  // upload, then generate the shader from the bindings.
  kit::UniformRecord u(ctx, point_block());
  kit::Bindings bindings(u);
  // Positions are passed as instance columns, not as textures as in LineLayer. This one object
  // later supplies the shader declarations, the input to build_draw and the instance count, and so
  // has to live until the draw is recorded.
  const kit::InstanceColumns coords(ctx, {{&p.position_x, "x", "X Coordinates"}, {&p.position_y, "y", "Y Coordinates"}});
  // An absent radius becomes 1, the same fallback as in radius_at, so raster and SVG marks have
  // equal size. Only the vertex stage needs it.
  const auto size = bindings.bind(
      scalar_mode::prepare_size_mode(ctx.device, ctx.queue, p.point_radius ? p.point_radius : SizeMode{1.0f},
                                     bindings.next()),
      vertex);
  const kit::FillGpu fill = kit::bind_fill(ctx, bindings, p.fill_color, p.fill_opacity);
  // An absent stroke width becomes 0, the GPU counterpart of leaving the stroke unset in SVG.
  // Passing the empty optional on would leave that choice to bind_stroke.
  const kit::StrokeGpu stroke =
      kit::bind_stroke(ctx, bindings, p.stroke_color, p.stroke_width ? p.stroke_width : SizeMode{0.0f}, p.stroke_opacity);
  kit::bind_emphasis(ctx, bindings, p.filtering_criteria, p.selection_criteria, vertex | wgpu::ShaderStage::Fragment);

  u.placement(area, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix)
      .f32("point_radius", size.value)
      .u32("point_radius_unit_mode_x", p.point_radius_unit_mode_x)
      .u32("point_radius_unit_mode_y", p.point_radius_unit_mode_y)
      .u32("point_shape_mode", p.point_shape_mode);
  // Uses the size of the layer's own area, since the aspect ratio handling depends on it.
  const positioning::Mat4 plot = positioning::data_to_plot_matrix(
      positioning::camera_of(view_), view_.aspect_ratio_mode, view_.aspect_ratio_alignment_mode, area.width, area.height);
  // The model matrix is the right-hand factor and so acts on a position first, before the
  // data-to-plot step; swapping the factors would change the result. Without a model matrix the
  // identity leaves the plot matrix as it is.
  u.mat4("plot_model_matrix", positioning::multiply(plot, p.model_matrix.value_or(positioning::identity())));
  kit::write_fill(u, fill);
  kit::write_stroke(u, stroke, p.stroke_width_unit_mode);
  kit::write_background(u, p.background, kPointBackground);
  // Comes after the last write, so that the GPU copy includes fill, stroke and background.
  u.upload(ctx);
  // The column declarations are added separately because coords is not part of the bindings.
  const std::string code = kit::placement_shader("layers/shaders/point_layer.wgsl", bindings)
                               .define("instance_columns", coords.wgsl())
                               .build();
  // coords is needed twice: build_draw takes it to set up the draw, and instances() says how many
  // quads to record.
  kit::build_draw(ctx, bindings, code, "PointLayer", coords)
      .draw_quads(pass, area, view_, coords.instances());
}

}  // namespace varnu::layers
