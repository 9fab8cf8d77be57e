#include "layers/triangulated_layer.hpp"

#include <algorithm>

#include "color_mode_gpu.hpp"
#include "embedded.hpp"
#include "layers/layer_kit.hpp"
#include "positioning.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {

Rgb FillStyle::cpu_color(size_t i, bool selected) const {
  return kit::ElementColors(fill_color, enable_background_fill_color, background_fill_color)(i, selected);
}

float FillStyle::cpu_opacity(size_t i, bool selected) const {
  if (const auto bg = kit::background_value(selected, enable_background_fill_opacity, background_fill_opacity)) {
    return *bg;
  }
  return fill_opacity ? fill_opacity->get(i) : 1.0f;
}

runtime::Task<void> TriangulatedLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  const TriangulatedLayerParams& p = params_;
  if (p.vertices.empty()) co_return;
  const PlotArea area = plot_area(p.placement.bounds, view_);

  const DataTexture vertices = p.vertices.create_data_texture(ctx.device, ctx.queue, "Triangulated Vertices Texture");
  const DataTexture color_index =
      p.vertex_color_index.create_data_texture(ctx.device, ctx.queue, "Triangulated Vertex Color Index Texture");

  const FillStyle& f = p.fill;
  const auto color = color_mode::prepare_color_mode(ctx.device, ctx.queue, f.fill_color, 3);
  uint32_t next = 3 + static_cast<uint32_t>(color.textures.size());
  const auto opacity = scalar_mode::prepare_fill_opacity_mode(ctx.device, ctx.queue, f.fill_opacity, next);
  next += opacity.texture ? 1 : 0;
  const kit::PreparedEmphasis emphasis = kit::prepare_emphasis(ctx, f.filtering_criteria, f.selection_criteria, next);

  kit::UniformWriter u(256);
  u.vec2(0, area.width, area.height)
      .mat4(16, positioning::camera_of(view_))
      .u32(80, static_cast<uint32_t>(p.placement.data_unit_mode_x))
      .u32(84, static_cast<uint32_t>(p.placement.data_unit_mode_y))
      .u32(88, static_cast<uint32_t>(view_.aspect_ratio_mode))
      .u32(92, static_cast<uint32_t>(view_.aspect_ratio_alignment_mode))
      .mat4(96, p.placement.model_matrix.value_or(positioning::identity()))
      .u32(160, color.shader_mode)
      .vec4(176, color.color)
      .u32(192, color.reverse)
      .vec2(200, color.domain[0], color.domain[1])
      .f32(208, opacity.value)
      .vec4(224, kit::background_rgba(f.background_fill_color))
      .f32(240, f.background_fill_opacity.value_or(0.0f))
      .u32(244, f.enable_background_fill_color ? 1 : 0)
      .u32(248, kit::background_flag(f.enable_background_fill_opacity, f.background_fill_opacity));
  const wgpu::Buffer uniforms = u.upload(ctx, "Triangulated Uniform");

  const auto fragment = wgpu::ShaderStage::Fragment;
  const auto vertex = wgpu::ShaderStage::Vertex;
  kit::Bindings bindings;
  bindings.add_uniform_buffer(uniforms, u.bytes().size());
  bindings.add_texture(vertices, vertex);
  bindings.add_texture(color_index, vertex);
  bindings.add_textures(color.textures, fragment);
  if (opacity.texture) bindings.add_texture(*opacity.texture, fragment);
  bindings.add_textures(emphasis.filtering.textures, fragment);
  bindings.add_textures(emphasis.selection.textures, fragment);
  const wgpu::BindGroupLayout layout = bindings.make_layout(ctx, "Triangulated BGL");
  const wgpu::BindGroup group = bindings.make_group(ctx, layout, "Triangulated BG");

  const std::string code = shader_modules::ShaderBuilder(embedded::find("layers/shaders/triangulated_layer.wgsl"))
                               .define_function("scale")
                               .define_function("translate")
                               .define_function("get_aspect_ratio_mat")
                               .inject_dtype("vertices", vertices.format)
                               .inject_dtype("vertex_color_index", color_index.format)
                               .define_function("flat_texel_coord")
                               .define("fill_color_module", color.wgsl)
                               .define("fill_opacity_module", opacity.wgsl)
                               .define("filtering_module", emphasis.filtering.wgsl)
                               .define("selection_module", emphasis.selection.wgsl)
                               .build();
  const wgpu::ShaderModule module = kit::shader_module(ctx, code, "triangulated_layer.wgsl");
  const wgpu::RenderPipeline pipeline = kit::layer_pipeline(ctx, module, layout, wgpu::PrimitiveTopology::TriangleList,
                                                            "Triangulated RPD", "Triangulated PLD");

  if (!kit::set_plot_area(pass, area, view_.width, view_.height)) co_return;
  // Only vertices both textures hold can be drawn (a column beyond the largest texture is truncated),
  // and only whole triangles.
  const uint64_t vertex_count =
      std::min<uint64_t>({vertices.stored_len / 2, p.vertices.len() / 2, color_index.stored_len});
  const uint32_t drawable = static_cast<uint32_t>(std::min<uint64_t>(vertex_count / 3 * 3, UINT32_MAX));
  if (drawable == 0) co_return;
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, group);
  pass.Draw(drawable);
  co_return;
}

}  // namespace varnu::layers
