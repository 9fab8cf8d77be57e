#include "layers/point_layer.hpp"

#include <cmath>

#include "color_mode_gpu.hpp"
#include "embedded.hpp"
#include "emphasis_mode.hpp"
#include "layers/layer_kit.hpp"
#include "picking_geometry.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

constexpr size_t kUniformSize = 384;
constexpr std::array<float, 16> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

std::array<float, 4> background_rgba(const std::optional<std::array<uint8_t, 3>>& c) {
  if (!c) return {200.0f / 255.0f, 200.0f / 255.0f, 200.0f / 255.0f, 1.0f};
  return {(*c)[0] / 255.0f, (*c)[1] / 255.0f, (*c)[2] / 255.0f, 1.0f};
}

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
  kit::check_matches_position_x("position_y", p.position_y.len(), n);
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
  const float wp = area.width, hp = area.height;
  const auto camera = positioning::camera_of(view_);
  const auto fill_domain = color_mode::color_domain(p.fill_color);
  const auto stroke_domain = color_mode::color_domain(p.stroke_color);
  const auto mean_extent = [&](UnitsMode unit, float size) -> float {
    switch (unit) {
      case UnitsMode::Data: {
        auto [ex, ey] = positioning::get_point_size(camera, UnitsMode::Data, UnitsMode::Data, view_.aspect_ratio_mode,
                                                    size, size, wp, hp, view_.aspect_ratio_alignment_mode,
                                                    p.model_matrix);
        return (std::fabs(ex) + std::fabs(ey)) / 2.0f;
      }
      case UnitsMode::Normalized: return hp * size;
      case UnitsMode::Pixels: break;
    }
    return size;
  };

  two::Group group = kit::layer_group(area, p.layer_id);
  const size_t n = p.position_x.len();
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    auto [px, py] = positioning::get_point_position(camera, p.data_unit_mode_x, p.data_unit_mode_y,
                                                    view_.aspect_ratio_mode, p.position_x.get_f32(i),
                                                    p.position_y.get_f32(i), wp, hp,
                                                    view_.aspect_ratio_alignment_mode, p.model_matrix);
    float radius = p.point_radius ? p.point_radius->get(i) : 1.0f;
    if (!selected && p.enable_background_point_radius && p.background_point_radius) radius = *p.background_point_radius;
    const float r = mean_extent(p.point_radius_unit_mode_x, radius);

    std::array<uint8_t, 3> fill;
    if (selected || !p.enable_background_fill_color) {
      fill = color_mode::cpu_fill_color(p.fill_color, i, fill_domain[0], fill_domain[1]);
    } else {
      fill = p.background_fill_color.value_or(std::array<uint8_t, 3>{200, 200, 200});
    }
    float fill_opacity = opacity_at(p.fill_opacity, i);
    if (!selected && p.enable_background_fill_opacity && p.background_fill_opacity) {
      fill_opacity = *p.background_fill_opacity;
    }

    std::optional<float> stroke_width;
    if (!selected && p.enable_background_stroke_width && p.background_stroke_width) {
      stroke_width = *p.background_stroke_width;
    } else if (p.stroke_width) {
      stroke_width = p.stroke_width->get(i);
    }
    float s = 0.0f;
    std::optional<two::TwoColor> stroke;
    float stroke_opacity = 1.0f;
    if (stroke_width) {
      s = mean_extent(p.stroke_width_unit_mode, *stroke_width);
      std::array<uint8_t, 3> sc;
      if (selected || !p.enable_background_stroke_color) {
        sc = color_mode::cpu_fill_color(p.stroke_color, i, stroke_domain[0], stroke_domain[1]);
      } else {
        sc = p.background_stroke_color.value_or(std::array<uint8_t, 3>{200, 200, 200});
      }
      stroke = kit::rgb(sc);
      stroke_opacity = opacity_at(p.stroke_opacity, i);
      if (!selected && p.enable_background_stroke_opacity && p.background_stroke_opacity) {
        stroke_opacity = *p.background_stroke_opacity;
      }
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
  std::vector<two::TwoElement> elements;
  elements.emplace_back(std::move(group));
  two::update_svg(svg, elements);
}

std::optional<picking::LayerPickingResult> PointLayer::pick(const std::optional<DataCoord>& data_coord,
                                                           float screen_x, float screen_y) {
  const auto& p = params_;
  const size_t n = p.position_x.len();
  if (n == 0) return std::nullopt;
  kit::Nearest nearest;
  if (p.data_unit_mode_x == UnitsMode::Data && p.data_unit_mode_y == UnitsMode::Data) {
    if (!data_coord) return std::nullopt;
    const auto* q2 = std::get_if<DataCoord::TwoD>(&data_coord->value);
    if (q2 == nullptr) return std::nullopt;
    auto q = picking_geometry::unapply_model_matrix(p.model_matrix, q2->x, q2->y);
    if (!q) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
      const float dx = p.position_x.get_f32(i) - q->first;
      const float dy = p.position_y.get_f32(i) - q->second;
      nearest.offer(i, dy * dy + dx * dx);
    }
  } else {
    const Margins m = margins_in_effect(p.bounds, view_.margins);
    const float height = float(view_.height) - m.top - m.bottom;
    const float width = float(view_.width) - m.left - m.right;
    const float y = screen_y - m.bottom;
    const float x = screen_x - m.left;
    if (y > height || y < 0 || x < 0 || x > width) return std::nullopt;
    const PlotArea area = plot_area(p.bounds, view_);
    const auto camera = positioning::camera_of(view_);
    for (size_t i = 0; i < n; ++i) {
      if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
      auto [px, py] = positioning::get_point_position(camera, p.data_unit_mode_x, p.data_unit_mode_y,
                                                      view_.aspect_ratio_mode, p.position_x.get_f32(i),
                                                      p.position_y.get_f32(i), area.width, area.height,
                                                      view_.aspect_ratio_alignment_mode, p.model_matrix);
      const float dy = py - y, dx = px - x;
      nearest.offer(i, dy * dy + dx * dx);
    }
  }
  if (!nearest.index()) return std::nullopt;
  const size_t i = *nearest.index();
  picking::LayerPickingResult result;
  result.layer_id = p.layer_id;
  result.info["index"] = std::to_string(i);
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
  auto filtering =
      emphasis_mode::prepare_emphasis_criteria(device, queue, p.filtering_criteria, "is_filtered_in", "filter_data", next);
  next += uint32_t(filtering.textures.size());
  auto selection = emphasis_mode::prepare_emphasis_criteria(device, queue, p.selection_criteria, "is_selected_in",
                                                            "select_data", next);

  kit::UniformWriter u(kUniformSize);
  u.vec2(0, area.width, area.height)
      .mat4(16, view_.camera_view.value_or(kIdentity))
      .u32(80, uint32_t(p.data_unit_mode_x))
      .u32(84, uint32_t(p.data_unit_mode_y))
      .f32(88, size.value)
      .u32(92, uint32_t(p.point_radius_unit_mode_x))
      .u32(96, uint32_t(p.point_radius_unit_mode_y))
      .u32(100, uint32_t(p.point_shape_mode))
      .f32(104, fill_opacity.value)
      .u32(108, uint32_t(view_.aspect_ratio_mode))
      .u32(112, uint32_t(view_.aspect_ratio_alignment_mode))
      .mat4(128, p.model_matrix.value_or(kIdentity))
      .u32(192, fill.shader_mode)
      .vec4(208, fill.color)
      .u32(224, fill.reverse)
      .vec2(232, fill.domain[0], fill.domain[1])
      .f32(240, stroke_width.value)
      .u32(244, uint32_t(p.stroke_width_unit_mode))
      .u32(248, stroke.shader_mode)
      .vec4(256, stroke.color)
      .u32(272, stroke.reverse)
      .vec2(280, stroke.domain[0], stroke.domain[1])
      .f32(288, stroke_opacity.value)
      .vec4(304, background_rgba(p.background_fill_color))
      .vec4(320, background_rgba(p.background_stroke_color))
      .f32(336, p.background_fill_opacity.value_or(0.0f))
      .f32(340, p.background_stroke_opacity.value_or(0.0f))
      .f32(344, p.background_point_radius.value_or(0.0f))
      .f32(348, p.background_stroke_width.value_or(0.0f))
      .u32(352, p.enable_background_fill_color ? 1 : 0)
      .u32(356, p.enable_background_stroke_color ? 1 : 0)
      .u32(360, p.enable_background_fill_opacity && p.background_fill_opacity ? 1 : 0)
      .u32(364, p.enable_background_stroke_opacity && p.background_stroke_opacity ? 1 : 0)
      .u32(368, p.enable_background_point_radius && p.background_point_radius ? 1 : 0)
      .u32(372, p.enable_background_stroke_width && p.background_stroke_width ? 1 : 0);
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
  bindings.add_textures(filtering.textures, fragment);
  bindings.add_textures(selection.textures, vertex | fragment);
  wgpu::BindGroupLayout layout = bindings.make_layout(ctx, "PointLayer BGL");
  wgpu::BindGroup group = bindings.make_group(ctx, layout, "PointLayer BG");

  std::string code = shader_modules::ShaderBuilder(embedded::find("layers/shaders/point_layer.wgsl"))
                         .define_function("scale")
                         .define_function("translate")
                         .define_function("get_aspect_ratio_mat")
                         .inject_dtype("x_coords", x_tex.format)
                         .inject_dtype("y_coords", y_tex.format)
                         .define_function("flat_texel_coord")
                         .define("fill_color_module", fill.wgsl)
                         .define("stroke_color_module", stroke.wgsl)
                         .define("size_module", size.wgsl)
                         .define("stroke_width_module", stroke_width.wgsl)
                         .define("fill_opacity_module", fill_opacity.wgsl)
                         .define("stroke_opacity_module", stroke_opacity.wgsl)
                         .define("filtering_module", filtering.wgsl)
                         .define("selection_module", selection.wgsl)
                         .build();
  wgpu::ShaderModule module = kit::shader_module(ctx, code, "point_layer.wgsl");
  wgpu::RenderPipeline pipeline = kit::layer_pipeline(ctx, module, layout, wgpu::PrimitiveTopology::TriangleStrip);

  if (!kit::set_plot_area(pass, area, view_.width, view_.height)) return;
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, group);
  const uint32_t instances = kit::drawable_instances(p.position_x.len(), {&x_tex, &y_tex});
  pass.Draw(4, instances);
}

}  // namespace varnu::layers
