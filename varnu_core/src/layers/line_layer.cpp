#include "layers/line_layer.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "color_mode_gpu.hpp"
#include "emphasis_mode.hpp"
#include "layers/layer_kit.hpp"
#include "picking_geometry.hpp"
#include "placement.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"

namespace varnu::layers {

const docread::Record<LineLayerParams>& LineLayerParams::docread_spec() {
  using P = LineLayerParams;
  static const docread::Record<P> record(
      "LineLayerParams",
      {docread::defaulted("layer_id", &P::layer_id),
       docread::defaulted("bounds", &P::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode),
       docread::defaulted("model_matrix", &P::model_matrix),
       docread::defaulted("stroke_color", &P::stroke_color),
       docread::defaulted("stroke_width", &P::stroke_width),
       docread::defaulted("stroke_opacity", &P::stroke_opacity),
       docread::defaulted("source_position_x", &P::source_position_x),
       docread::defaulted("source_position_y", &P::source_position_y),
       docread::defaulted("target_position_x", &P::target_position_x),
       docread::defaulted("target_position_y", &P::target_position_y),
       docread::defaulted("selection_criteria", &P::selection_criteria),
       docread::defaulted("filtering_criteria", &P::filtering_criteria),
       docread::defaulted("background_stroke_color", &P::background_stroke_color),
       docread::defaulted("background_stroke_opacity", &P::background_stroke_opacity),
       docread::defaulted("background_stroke_width", &P::background_stroke_width),
       docread::defaulted("enable_background_stroke_color", &P::enable_background_stroke_color),
       docread::defaulted("enable_background_stroke_opacity", &P::enable_background_stroke_opacity),
       docread::defaulted("enable_background_stroke_width", &P::enable_background_stroke_width)});
  return record;
}

LineLayer::LineLayer(ViewParams view, LineLayerParams params) : view_(std::move(view)), params_(std::move(params)) {
  const LineLayerParams& p = params_;
  kit::check_size_unit("stroke_width_unit_mode", p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
  const uint64_t n = p.source_position_x.len();
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  validate_len(p.selection_criteria, n);
  validate_len(p.filtering_criteria, n);
  kit::check_same_length("source_position_x", n,
                         {{"source_position_y", &p.source_position_y},
                          {"target_position_x", &p.target_position_x},
                          {"target_position_y", &p.target_position_y}});
}

std::unique_ptr<PreparedAndDraw> LineLayer::from_json(params::Json layer_params, const ViewParams& view) {
  auto params = kit::read_params<LineLayerParams>(layer_params);
  return std::make_unique<LineLayer>(view.clone(), std::move(params));
}

runtime::Task<PrepareResult> LineLayer::prepare(const GpuContext*) { co_return PrepareResult::Complete; }

// ---- SVG ------------------------------------------------------------------------------------------

runtime::Task<void> LineLayer::draw_svg(two::SvgContext& svg) {
  const LineLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const float H = area.height;
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::ElementColors colors(p.stroke_color, p.enable_background_stroke_color, p.background_stroke_color);

  const size_t n = p.source_position_x.len();
  two::Group group = kit::layer_group(area, p.layer_id);
  group.children.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    const auto [x1, y1] = place.position(p.source_position_x.get_f32(i), p.source_position_y.get_f32(i));
    const auto [x2, y2] = place.position(p.target_position_x.get_f32(i), p.target_position_y.get_f32(i));

    const float w = kit::background_value(selected, p.enable_background_stroke_width, p.background_stroke_width)
                        .value_or(p.stroke_width ? p.stroke_width->get(i) : 1.0f);
    const float opacity =
        kit::background_value(selected, p.enable_background_stroke_opacity, p.background_stroke_opacity)
            .value_or(p.stroke_opacity ? p.stroke_opacity->get(i) : 1.0f);
    // A data-unit width is the band's vertical extent.
    const float width_px = p.stroke_width_unit_mode == UnitsMode::Data
                               ? std::fabs(place.data_extents(w).second)
                               : place.pixel_length(p.stroke_width_unit_mode, w);

    two::Line line;
    line.x1 = x1;
    line.y1 = H - y1;
    line.x2 = x2;
    line.y2 = H - y2;
    line.stroke = kit::rgb(colors(i, selected));
    line.stroke_width = width_px;
    line.opacity = opacity;
    group.children.emplace_back(line);
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

// ---- pick -----------------------------------------------------------------------------------------

std::optional<picking::LayerPickingResult> LineLayer::pick(const std::optional<DataCoord>& data_coord, float,
                                                           float) {
  const LineLayerParams& p = params_;
  const size_t n = p.source_position_x.len();
  if (n == 0 || p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto query = kit::data_query(data_coord, p.model_matrix);
  if (!query) return std::nullopt;

  kit::Nearest nearest;
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    nearest.offer(i, picking_geometry::dist_sq_to_segment(query->first, query->second, p.source_position_x.get_f32(i),
                                                          p.source_position_y.get_f32(i), p.target_position_x.get_f32(i),
                                                          p.target_position_y.get_f32(i)));
  }
  const auto hit = nearest.index();
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, *hit);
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

  const DataTexture source_x = p.source_position_x.create_data_texture(ctx.device, ctx.queue, "Source X Coordinates Texture");
  const DataTexture source_y = p.source_position_y.create_data_texture(ctx.device, ctx.queue, "Source Y Coordinates Texture");
  const DataTexture target_x = p.target_position_x.create_data_texture(ctx.device, ctx.queue, "Target X Coordinates Texture");
  const DataTexture target_y = p.target_position_y.create_data_texture(ctx.device, ctx.queue, "Target Y Coordinates Texture");

  const auto color = color_mode::prepare_stroke_color(ctx.device, ctx.queue, p.stroke_color, 5);
  uint32_t next = 5 + static_cast<uint32_t>(color.textures.size());
  const auto width = scalar_mode::prepare_stroke_width_mode(ctx.device, ctx.queue, p.stroke_width, next);
  next += width.texture ? 1 : 0;
  const auto opacity = scalar_mode::prepare_stroke_opacity_mode(ctx.device, ctx.queue, p.stroke_opacity, next);
  next += opacity.texture ? 1 : 0;
  const auto emphasis = kit::prepare_emphasis(ctx, p.filtering_criteria, p.selection_criteria, next);

  kit::UniformWriter u(272);
  u.vec2(0, area.width, area.height)
      .mat4(16, positioning::camera_of(view_))
      .u32(80, static_cast<uint32_t>(p.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.data_unit_mode_y))
      .f32(88, width.value)
      .u32(92, static_cast<uint32_t>(p.stroke_width_unit_mode))
      .f32(96, opacity.value)
      .u32(100, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(104, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(112, p.model_matrix.value_or(positioning::identity()))
      .color_mode(176, 192, color)
      .vec4(224, kit::background_rgba(p.background_stroke_color))
      .f32(240, p.background_stroke_opacity.value_or(0.0f))
      .f32(244, p.background_stroke_width.value_or(0.0f))
      .u32(248, p.enable_background_stroke_color ? 1 : 0)
      .u32(252, kit::background_flag(p.enable_background_stroke_opacity, p.background_stroke_opacity))
      .u32(256, kit::background_flag(p.enable_background_stroke_width, p.background_stroke_width));
  const wgpu::Buffer uniforms = u.upload(ctx);

  const auto fragment = wgpu::ShaderStage::Fragment;
  const auto vertex = wgpu::ShaderStage::Vertex;
  kit::Bindings bindings;
  bindings.add_uniform_buffer(uniforms, u.bytes().size());
  for (const DataTexture* t : {&source_x, &source_y, &target_x, &target_y}) bindings.add_texture(*t, vertex);
  bindings.add_textures(color.textures, fragment);
  if (width.texture) bindings.add_texture(*width.texture, vertex);
  if (opacity.texture) bindings.add_texture(*opacity.texture, fragment);
  bindings.add_textures(emphasis.filtering.textures, fragment);
  bindings.add_textures(emphasis.selection.textures, vertex | fragment);
  const wgpu::BindGroupLayout layout = bindings.make_layout(ctx, "LineLayer BGL");
  const wgpu::BindGroup group = bindings.make_group(ctx, layout, "LineLayer BG");

  const std::string code = kit::placement_shader("layers/shaders/line_layer.wgsl")
                               .inject_dtype("source_x_coords", source_x.format)
                               .inject_dtype("source_y_coords", source_y.format)
                               .inject_dtype("target_x_coords", target_x.format)
                               .inject_dtype("target_y_coords", target_y.format)
                               .define_function("flat_texel_coord")
                               .define("stroke_color_module", color.wgsl)
                               .define("stroke_width_module", width.wgsl)
                               .define("stroke_opacity_module", opacity.wgsl)
                               .define("filtering_module", emphasis.filtering.wgsl)
                               .define("selection_module", emphasis.selection.wgsl)
                               .define_function("data_chain")
                               .define_function("stroke_rgba")
                               .build();
  const wgpu::ShaderModule module = kit::shader_module(ctx, code, "line_layer.wgsl");
  const wgpu::RenderPipeline pipeline = kit::layer_pipeline(ctx, module, layout, wgpu::PrimitiveTopology::TriangleStrip,
                                                            "LineLayer RPD", "LineLayer PLD");

  kit::draw_quads(pass, area, view_, pipeline, group,
                  kit::drawable_instances(p.source_position_x.len(), {&source_x, &source_y, &target_x, &target_y}));
  co_return;
}

}  // namespace varnu::layers
