#include "layers/rect_layer.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "color_mode_gpu.hpp"
#include "emphasis_mode.hpp"
#include "layers/layer_kit.hpp"
#include "placement.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"

namespace varnu::layers {

const docread::Record<RectLayerParams>& RectLayerParams::docread_spec() {
  using P = RectLayerParams;
  static const docread::Record<P> record(
      "RectLayerParams",
      {docread::defaulted("layer_id", &P::layer_id),
       docread::defaulted("bounds", &P::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y),
       docread::defaulted("stroke_width", &P::stroke_width),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode),
       docread::defaulted("model_matrix", &P::model_matrix),
       docread::defaulted("fill_color", &P::fill_color),
       docread::defaulted("fill_opacity", &P::fill_opacity),
       docread::defaulted("stroke_color", &P::stroke_color),
       docread::defaulted("stroke_opacity", &P::stroke_opacity),
       docread::defaulted("position_x0", &P::position_x0),
       docread::defaulted("position_y0", &P::position_y0),
       docread::defaulted("position_x1", &P::position_x1),
       docread::defaulted("position_y1", &P::position_y1),
       docread::defaulted("selection_criteria", &P::selection_criteria),
       docread::defaulted("filtering_criteria", &P::filtering_criteria),
       docread::defaulted("background_fill_color", &P::background_fill_color),
       docread::defaulted("background_stroke_color", &P::background_stroke_color),
       docread::defaulted("background_fill_opacity", &P::background_fill_opacity),
       docread::defaulted("background_stroke_opacity", &P::background_stroke_opacity),
       docread::defaulted("background_stroke_width", &P::background_stroke_width),
       docread::defaulted("enable_background_fill_color", &P::enable_background_fill_color),
       docread::defaulted("enable_background_stroke_color", &P::enable_background_stroke_color),
       docread::defaulted("enable_background_fill_opacity", &P::enable_background_fill_opacity),
       docread::defaulted("enable_background_stroke_opacity", &P::enable_background_stroke_opacity),
       docread::defaulted("enable_background_stroke_width", &P::enable_background_stroke_width)});
  return record;
}

RectLayer::RectLayer(ViewParams view, RectLayerParams params) : view_(std::move(view)), params_(std::move(params)) {
  const RectLayerParams& p = params_;
  kit::check_size_unit("stroke_width_unit_mode", p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
  const uint64_t n = p.position_x0.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  if (p.fill_opacity) p.fill_opacity->validate_len(n);
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  validate_len(p.selection_criteria, n);
  validate_len(p.filtering_criteria, n);
  kit::check_same_length("position_x0", n,
                         {{"position_y0", &p.position_y0}, {"position_x1", &p.position_x1}, {"position_y1", &p.position_y1}});
}

std::unique_ptr<PreparedAndDraw> RectLayer::from_json(params::Json layer_params, const ViewParams& view) {
  auto params = kit::read_params<RectLayerParams>(layer_params);
  return std::make_unique<RectLayer>(view.clone(), std::move(params));
}

runtime::Task<PrepareResult> RectLayer::prepare(const GpuContext*) { co_return PrepareResult::Complete; }

// ---- SVG ------------------------------------------------------------------------------------------

runtime::Task<void> RectLayer::draw_svg(two::SvgContext& svg) {
  const RectLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const float H = area.height;
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::ElementColors fill_colors(p.fill_color, p.enable_background_fill_color, p.background_fill_color);
  const kit::ElementColors stroke_colors(p.stroke_color, p.enable_background_stroke_color, p.background_stroke_color);

  const size_t n = p.position_x0.len();
  two::Group group = kit::layer_group(area, p.layer_id);
  group.children.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, j)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, j);
    const auto [x0, y0] = place.position(p.position_x0.get_f32(j), p.position_y0.get_f32(j));
    const auto [x1, y1] = place.position(p.position_x1.get_f32(j), p.position_y1.get_f32(j));

    two::Rect rect;
    rect.fill = kit::rgb(fill_colors(j, selected));
    rect.fill_opacity = kit::background_value(selected, p.enable_background_fill_opacity, p.background_fill_opacity)
                            .value_or(p.fill_opacity ? p.fill_opacity->get(j) : 1.0f);

    std::optional<float> w = kit::background_value(selected, p.enable_background_stroke_width, p.background_stroke_width);
    if (!w && p.stroke_width) w = p.stroke_width->get(j);
    if (w) {
      rect.stroke = kit::rgb(stroke_colors(j, selected));
      rect.stroke_width = place.pixel_length(p.stroke_width_unit_mode, *w);
      rect.stroke_opacity =
          kit::background_value(selected, p.enable_background_stroke_opacity, p.background_stroke_opacity)
              .value_or(p.stroke_opacity ? p.stroke_opacity->get(j) : 1.0f);
    } else {
      rect.stroke_width = 0.0;
      rect.stroke_opacity = 1.0;
    }

    // Upward pixel positions become the top-left corner in the group's downward frame.
    const float width = std::fabs(x1 - x0);
    const float height = std::fabs(y1 - y0);
    rect.x = std::fmin(x0, x1);
    rect.width = width;
    rect.height = height;
    rect.y = H - std::fmin(y0, y1) - height;
    rect.opacity = 1.0;
    group.children.emplace_back(rect);
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

// ---- pick -----------------------------------------------------------------------------------------

std::optional<picking::LayerPickingResult> RectLayer::pick(const std::optional<DataCoord>& data_coord, float,
                                                           float) {
  const RectLayerParams& p = params_;
  const size_t n = p.position_x0.len();
  if (n == 0 || p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto query = kit::data_query(data_coord, p.model_matrix);
  if (!query) return std::nullopt;
  const auto [x, y] = *query;

  std::optional<size_t> hit;
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const float x0 = p.position_x0.get_f32(i), y0 = p.position_y0.get_f32(i);
    const float x1 = p.position_x1.get_f32(i), y1 = p.position_y1.get_f32(i);
    // Edges are inside; a NaN query compares false and is contained nowhere.
    if (x >= std::fmin(x0, x1) && y >= std::fmin(y0, y1) && x <= std::fmax(x0, x1) && y <= std::fmax(y0, y1)) {
      hit = i;  // later rectangles lie on top
    }
  }
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, *hit);
  result.info["x0"] = p.position_x0.format_element(*hit);
  result.info["y0"] = p.position_y0.format_element(*hit);
  result.info["x1"] = p.position_x1.format_element(*hit);
  result.info["y1"] = p.position_y1.format_element(*hit);
  return result;
}

// ---- GPU ------------------------------------------------------------------------------------------

runtime::Task<void> RectLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  const RectLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);

  const DataTexture x0 = p.position_x0.create_data_texture(ctx.device, ctx.queue, "x0 Coordinates Texture");
  const DataTexture y0 = p.position_y0.create_data_texture(ctx.device, ctx.queue, "y0 Coordinates Texture");
  const DataTexture x1 = p.position_x1.create_data_texture(ctx.device, ctx.queue, "x1 Coordinates Texture");
  const DataTexture y1 = p.position_y1.create_data_texture(ctx.device, ctx.queue, "y1 Coordinates Texture");

  // Without a stroke width there is no border: a uniform width of 0.
  const std::optional<SizeMode> stroke_width = p.stroke_width ? p.stroke_width : SizeMode{0.0f};
  uint32_t next = 5;
  const auto fill_color = color_mode::prepare_color_mode(ctx.device, ctx.queue, p.fill_color, next);
  next += static_cast<uint32_t>(fill_color.textures.size());
  const auto stroke_color = color_mode::prepare_stroke_color(ctx.device, ctx.queue, p.stroke_color, next);
  next += static_cast<uint32_t>(stroke_color.textures.size());
  const auto width = scalar_mode::prepare_stroke_width_mode(ctx.device, ctx.queue, stroke_width, next);
  next += width.texture ? 1 : 0;
  const auto fill_opacity = scalar_mode::prepare_fill_opacity_mode(ctx.device, ctx.queue, p.fill_opacity, next);
  next += fill_opacity.texture ? 1 : 0;
  const auto stroke_opacity = scalar_mode::prepare_stroke_opacity_mode(ctx.device, ctx.queue, p.stroke_opacity, next);
  next += stroke_opacity.texture ? 1 : 0;
  const auto emphasis = kit::prepare_emphasis(ctx, p.filtering_criteria, p.selection_criteria, next);

  kit::UniformWriter u(352);
  u.vec2(0, area.width, area.height)
      .mat4(16, positioning::camera_of(view_))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, width.value)
      .u32(92, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .u32(96, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(100, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(112, p.model_matrix.value_or(positioning::identity()))
      .color_mode(176, 192, fill_color)
      .f32(224, fill_opacity.value)
      .color_mode(228, 240, stroke_color)
      .f32(272, stroke_opacity.value)
      .vec4(288, kit::background_rgba(p.background_fill_color))
      .vec4(304, kit::background_rgba(p.background_stroke_color))
      .f32(320, p.background_fill_opacity.value_or(0.0f))
      .f32(324, p.background_stroke_opacity.value_or(0.0f))
      .f32(328, p.background_stroke_width.value_or(0.0f))
      .u32(332, p.enable_background_fill_color ? 1 : 0)
      .u32(336, p.enable_background_stroke_color ? 1 : 0)
      .u32(340, kit::background_flag(p.enable_background_fill_opacity, p.background_fill_opacity))
      .u32(344, kit::background_flag(p.enable_background_stroke_opacity, p.background_stroke_opacity))
      .u32(348, kit::background_flag(p.enable_background_stroke_width, p.background_stroke_width));
  const wgpu::Buffer uniforms = u.upload(ctx);

  const auto fragment = wgpu::ShaderStage::Fragment;
  const auto vertex = wgpu::ShaderStage::Vertex;
  kit::Bindings bindings;
  bindings.add_uniform_buffer(uniforms, u.bytes().size());
  for (const DataTexture* t : {&x0, &y0, &x1, &y1}) bindings.add_texture(*t, vertex);
  bindings.add_textures(fill_color.textures, fragment);
  bindings.add_textures(stroke_color.textures, fragment);
  if (width.texture) bindings.add_texture(*width.texture, vertex);
  if (fill_opacity.texture) bindings.add_texture(*fill_opacity.texture, fragment);
  if (stroke_opacity.texture) bindings.add_texture(*stroke_opacity.texture, fragment);
  bindings.add_textures(emphasis.filtering.textures, fragment);
  bindings.add_textures(emphasis.selection.textures, vertex | fragment);
  const wgpu::BindGroupLayout layout = bindings.make_layout(ctx, "RectLayer BGL");
  const wgpu::BindGroup group = bindings.make_group(ctx, layout, "RectLayer BG");

  const std::string code = kit::placement_shader("layers/shaders/rect_layer.wgsl")
                               .inject_dtype("position_x0_coords", x0.format)
                               .inject_dtype("position_y0_coords", y0.format)
                               .inject_dtype("position_x1_coords", x1.format)
                               .inject_dtype("position_y1_coords", y1.format)
                               .define_function("flat_texel_coord")
                               .define("fill_color_module", fill_color.wgsl)
                               .define("stroke_color_module", stroke_color.wgsl)
                               .define("stroke_width_module", width.wgsl)
                               .define("fill_opacity_module", fill_opacity.wgsl)
                               .define("stroke_opacity_module", stroke_opacity.wgsl)
                               .define("filtering_module", emphasis.filtering.wgsl)
                               .define("selection_module", emphasis.selection.wgsl)
                               .build();
  const wgpu::ShaderModule module = kit::shader_module(ctx, code, "rect_layer.wgsl");
  const wgpu::RenderPipeline pipeline = kit::layer_pipeline(ctx, module, layout, wgpu::PrimitiveTopology::TriangleStrip,
                                                            "RectLayer RPD", "RectLayer PLD");

  kit::draw_quads(pass, area, view_, pipeline, group, kit::drawable_instances(p.position_x0.len(), {&x0, &y0, &x1, &y1}));
  co_return;
}

}  // namespace varnu::layers
