#include "layers/point_layer.hpp"

#include <cmath>

#include "color_mode_gpu.hpp"
#include "emphasis_mode.hpp"
#include "layers/layer_kit.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"

namespace varnu::layers {
namespace {

constexpr size_t kUniformSize = 512;

float opacity_at(const std::optional<OpacityMode>& mode, size_t i) { return mode ? mode->get(i) : 1.0f; }

}  // namespace

const docread::Record<PointLayerParams>& PointLayerParams::docread_spec() {
  using P = PointLayerParams;
  static const docread::Record<P> record(
      "PointLayerParams",
      {docread::defaulted("layer_id", &P::layer_id),
       docread::defaulted("bounds", &P::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y),
       docread::defaulted("point_radius_unit_mode_x", &P::point_radius_unit_mode_x),
       docread::defaulted("point_radius_unit_mode_y", &P::point_radius_unit_mode_y),
       docread::defaulted("point_shape_mode", &P::point_shape_mode),
       docread::defaulted("model_matrix", &P::model_matrix),
       docread::defaulted("point_radius", &P::point_radius),
       docread::defaulted("fill_color", &P::fill_color),
       docread::defaulted("fill_opacity", &P::fill_opacity),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode),
       docread::defaulted("stroke_color", &P::stroke_color),
       docread::defaulted("stroke_opacity", &P::stroke_opacity),
       docread::defaulted("stroke_width", &P::stroke_width),
       docread::defaulted("position_x", &P::position_x),
       docread::defaulted("position_y", &P::position_y),
       docread::defaulted("selection_criteria", &P::selection_criteria),
       docread::defaulted("filtering_criteria", &P::filtering_criteria),
       docread::defaulted("background_fill_color", &P::background_fill_color),
       docread::defaulted("background_stroke_color", &P::background_stroke_color),
       docread::defaulted("background_fill_opacity", &P::background_fill_opacity),
       docread::defaulted("background_stroke_opacity", &P::background_stroke_opacity),
       docread::defaulted("background_point_radius", &P::background_point_radius),
       docread::defaulted("background_stroke_width", &P::background_stroke_width),
       docread::defaulted("enable_background_fill_color", &P::enable_background_fill_color),
       docread::defaulted("enable_background_stroke_color", &P::enable_background_stroke_color),
       docread::defaulted("enable_background_fill_opacity", &P::enable_background_fill_opacity),
       docread::defaulted("enable_background_stroke_opacity", &P::enable_background_stroke_opacity),
       docread::defaulted("enable_background_point_radius", &P::enable_background_point_radius),
       docread::defaulted("enable_background_stroke_width", &P::enable_background_stroke_width)});
  return record;
}

PointLayer::PointLayer(ViewParams view, PointLayerParams params) : view_(std::move(view)), params_(std::move(params)) {
  const auto& p = params_;
  if (p.point_radius_unit_mode_x != p.point_radius_unit_mode_y) {
    throw std::runtime_error(
        "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support");
  }
  const uint64_t n = p.position_x.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  if (p.fill_opacity) p.fill_opacity->validate_len(n);
  if (p.point_radius) p.point_radius->validate_len(n);
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  for (const auto& c : p.selection_criteria) c.validate_len(n);
  for (const auto& c : p.filtering_criteria) c.validate_len(n);
  kit::check_same_length("position_x", n, {{"position_y", &p.position_y}});
}

std::unique_ptr<PreparedAndDraw> PointLayer::from_json(params::Json layer_params, const ViewParams& view) {
  return std::make_unique<PointLayer>(view.clone(), kit::read_params<PointLayerParams>(layer_params));
}

runtime::Task<PrepareResult> PointLayer::prepare(const GpuContext*) { co_return PrepareResult::Complete; }

runtime::Task<void> PointLayer::draw_svg(two::SvgContext& svg) {
  add_svg(svg);
  co_return;
}

runtime::Task<void> PointLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  record_gpu_draw(ctx, pass);
  co_return;
}

void PointLayer::add_svg(two::SvgContext& svg) const {
  const auto& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const float hp = area.height;
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::ElementColors fill_colors(p.fill_color, p.enable_background_fill_color, p.background_fill_color);
  const kit::ElementColors stroke_colors(p.stroke_color, p.enable_background_stroke_color, p.background_stroke_color);

  two::Group group = kit::layer_group(area, p.layer_id);
  const size_t n = p.position_x.len();
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    const auto [px, py] = place.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
    const float radius =
        kit::background_value(selected, p.enable_background_point_radius, p.background_point_radius)
            .value_or(p.point_radius ? p.point_radius->get(i) : 1.0f);
    const float r = place.pixel_length(p.point_radius_unit_mode_x, radius);
    const Rgb fill = fill_colors(i, selected);
    const float fill_opacity = kit::background_value(selected, p.enable_background_fill_opacity, p.background_fill_opacity)
                                   .value_or(opacity_at(p.fill_opacity, i));

    std::optional<float> stroke_width =
        kit::background_value(selected, p.enable_background_stroke_width, p.background_stroke_width);
    if (!stroke_width && p.stroke_width) stroke_width = p.stroke_width->get(i);
    float s = 0.0f;
    std::optional<two::TwoColor> stroke;
    float stroke_opacity = 1.0f;
    if (stroke_width) {
      s = place.pixel_length(p.stroke_width_unit_mode, *stroke_width);
      stroke = kit::rgb(stroke_colors(i, selected));
      stroke_opacity = kit::background_value(selected, p.enable_background_stroke_opacity, p.background_stroke_opacity)
                           .value_or(opacity_at(p.stroke_opacity, i));
    }

    const float cy = hp - py;
    if (p.point_shape_mode == PointShapeMode::Circle) {
      two::Circle c;
      c.cx = px;
      c.cy = cy;
      c.r = std::max(double(r) - double(s) / 2.0, 0.0);
      c.fill = kit::rgb(fill);
      c.fill_opacity = fill_opacity;
      c.stroke = stroke;
      c.stroke_width = s;
      c.stroke_opacity = stroke_opacity;
      c.opacity = 1.0;
      group.children.emplace_back(std::move(c));
    } else {
      two::Rect q;
      q.x = double(px) - double(r) + double(s) / 2.0;
      q.y = double(cy) - double(r) + double(s) / 2.0;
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
  kit::append_group(svg, std::move(group));
}

std::optional<picking::LayerPickingResult> PointLayer::pick(const std::optional<DataCoord>& data_coord,
                                                           float screen_x, float screen_y) {
  const auto& p = params_;
  const size_t n = p.position_x.len();
  if (n == 0) return std::nullopt;
  std::optional<size_t> hit;
  if (p.data_unit_mode_x == UnitsMode::Data && p.data_unit_mode_y == UnitsMode::Data) {
    const auto q = kit::data_query(data_coord, p.model_matrix);
    if (!q) return std::nullopt;
    hit = kit::nearest_point(p.position_x, p.position_y, n, p.filtering_criteria, q->first, q->second);
  } else {
    const Margins m = margins_in_effect(p.bounds, view_.margins);
    const float height = float(view_.height) - m.top - m.bottom;
    const float width = float(view_.width) - m.left - m.right;
    const float y = screen_y - m.bottom;
    const float x = screen_x - m.left;
    if (y > height || y < 0 || x < 0 || x > width) return std::nullopt;
    const kit::Placement place(view_, plot_area(p.bounds, view_), p.data_unit_mode_x, p.data_unit_mode_y,
                               p.model_matrix);
    kit::Nearest nearest;
    for (size_t i = 0; i < n; ++i) {
      if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
      const auto [px, py] = place.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
      const float dy = py - y, dx = px - x;
      nearest.offer(i, dy * dy + dx * dx);
    }
    hit = nearest.index();
  }
  if (!hit) return std::nullopt;
  const size_t i = *hit;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, i);
  result.info["x"] = p.position_x.format_element(i);
  result.info["y"] = p.position_y.format_element(i);
  return result;
}

void PointLayer::record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const {
  const auto& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const wgpu::Device& device = ctx.device;
  const wgpu::Queue& queue = ctx.queue;

  DataTexture x_tex = p.position_x.create_data_texture(device, queue, "X Coordinates Texture");
  DataTexture y_tex = p.position_y.create_data_texture(device, queue, "Y Coordinates Texture");
  auto fill = color_mode::prepare_color_mode(device, queue, p.fill_color, 3);
  auto stroke = color_mode::prepare_stroke_color(device, queue, p.stroke_color, 3 + uint32_t(fill.textures.size()));
  uint32_t next = 3 + uint32_t(fill.textures.size() + stroke.textures.size());
  auto size = scalar_mode::prepare_size_mode(device, queue, p.point_radius ? p.point_radius : SizeMode{1.0f}, next);
  if (size.texture) ++next;
  auto stroke_width =
      scalar_mode::prepare_stroke_width_mode(device, queue, p.stroke_width ? p.stroke_width : SizeMode{0.0f}, next);
  if (stroke_width.texture) ++next;
  auto fill_opacity = scalar_mode::prepare_fill_opacity_mode(device, queue, p.fill_opacity, next);
  if (fill_opacity.texture) ++next;
  auto stroke_opacity = scalar_mode::prepare_stroke_opacity_mode(device, queue, p.stroke_opacity, next);
  if (stroke_opacity.texture) ++next;
  const auto emphasis = kit::prepare_emphasis(ctx, p.filtering_criteria, p.selection_criteria, next);

  const positioning::Mat4 plot = positioning::data_to_plot_matrix(
      positioning::camera_of(view_), view_.aspect_ratio_mode, view_.aspect_ratio_alignment_mode, area.width, area.height);
  const positioning::Mat4 model = p.model_matrix.value_or(positioning::identity());
  kit::UniformWriter u(kUniformSize);
  u.vec2(0, area.width, area.height)
      .mat4(16, positioning::camera_of(view_))
      .u32(80, uint32_t(p.data_unit_mode_x))
      .u32(84, uint32_t(p.data_unit_mode_y))
      .f32(88, size.value)
      .u32(92, uint32_t(p.point_radius_unit_mode_x))
      .u32(96, uint32_t(p.point_radius_unit_mode_y))
      .u32(100, uint32_t(p.point_shape_mode))
      .f32(104, fill_opacity.value)
      .u32(108, uint32_t(view_.aspect_ratio_mode))
      .u32(112, uint32_t(view_.aspect_ratio_alignment_mode))
      .mat4(128, model)
      .color_mode(192, 208, fill)
      .f32(240, stroke_width.value)
      .u32(244, uint32_t(p.stroke_width_unit_mode))
      .color_mode(248, 256, stroke)
      .f32(288, stroke_opacity.value)
      .vec4(304, kit::background_rgba(p.background_fill_color))
      .vec4(320, kit::background_rgba(p.background_stroke_color))
      .f32(336, p.background_fill_opacity.value_or(0.0f))
      .f32(340, p.background_stroke_opacity.value_or(0.0f))
      .f32(344, p.background_point_radius.value_or(0.0f))
      .f32(348, p.background_stroke_width.value_or(0.0f))
      .u32(352, p.enable_background_fill_color ? 1 : 0)
      .u32(356, p.enable_background_stroke_color ? 1 : 0)
      .u32(360, kit::background_flag(p.enable_background_fill_opacity, p.background_fill_opacity))
      .u32(364, kit::background_flag(p.enable_background_stroke_opacity, p.background_stroke_opacity))
      .u32(368, kit::background_flag(p.enable_background_point_radius, p.background_point_radius))
      .u32(372, kit::background_flag(p.enable_background_stroke_width, p.background_stroke_width))
      .mat4(384, plot)
      .mat4(448, positioning::multiply(plot, model));
  wgpu::Buffer uniforms = u.upload(ctx);

  const auto vertex = wgpu::ShaderStage::Vertex;
  const auto fragment = wgpu::ShaderStage::Fragment;
  kit::Bindings bindings;
  bindings.add_uniform_buffer(uniforms, kUniformSize);
  bindings.add_texture(x_tex, vertex);
  bindings.add_texture(y_tex, vertex);
  bindings.add_textures(fill.textures, fragment);
  bindings.add_textures(stroke.textures, fragment);
  if (size.texture) bindings.add_texture(*size.texture, vertex);
  if (stroke_width.texture) bindings.add_texture(*stroke_width.texture, vertex);
  if (fill_opacity.texture) bindings.add_texture(*fill_opacity.texture, fragment);
  if (stroke_opacity.texture) bindings.add_texture(*stroke_opacity.texture, fragment);
  bindings.add_textures(emphasis.filtering.textures, fragment);
  bindings.add_textures(emphasis.selection.textures, vertex | fragment);
  wgpu::BindGroupLayout layout = bindings.make_layout(ctx, "PointLayer BGL");
  wgpu::BindGroup group = bindings.make_group(ctx, layout, "PointLayer BG");

  std::string code = kit::placement_shader("layers/shaders/point_layer.wgsl")
                         .inject_dtype("x_coords", x_tex.format)
                         .inject_dtype("y_coords", y_tex.format)
                         .define_u32("x_coords_width", x_tex.width)
                         .define_u32("y_coords_width", y_tex.width)
                         .define_function("flat_texel_coord")
                         .define("fill_color_module", fill.wgsl)
                         .define("stroke_color_module", stroke.wgsl)
                         .define("size_module", size.wgsl)
                         .define("stroke_width_module", stroke_width.wgsl)
                         .define("fill_opacity_module", fill_opacity.wgsl)
                         .define("stroke_opacity_module", stroke_opacity.wgsl)
                         .define("filtering_module", emphasis.filtering.wgsl)
                         .define("selection_module", emphasis.selection.wgsl)
                         .build();
  wgpu::ShaderModule module = kit::shader_module(ctx, code, "point_layer.wgsl");
  wgpu::RenderPipeline pipeline = kit::layer_pipeline(ctx, module, layout, wgpu::PrimitiveTopology::TriangleStrip);
  kit::draw_quads(pass, area, view_, pipeline, group, kit::drawable_instances(p.position_x.len(), {&x_tex, &y_tex}));
}

}  // namespace varnu::layers
