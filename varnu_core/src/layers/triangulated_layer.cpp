/*
 * Draws pre-computed triangles by putting coordinates, element indices, fill and emphasis into GPU
 * bindings and one uniform block, then issuing a single non-indexed draw. Resources are bound
 * first, because the shader text and the pipeline are both built from the collected bindings. The
 * two CPU functions give the colour and opacity of a single element without touching the GPU.
 */
#include "layers/triangulated_layer.hpp"

#include <algorithm>

#include "layers/kit/gpu.hpp"
#include "layers/kit/style_gpu.hpp"
#include "layers/kit/uniform_block.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

// Built on the first call and shared by later draws. It reserves only the fill part of the
// background, which is the part write_background is told to write.
const kit::UniformBlock& triangles_block() {
  static const kit::UniformBlock block(
      "TriangulatedUniforms",
      {kit::placement_fields(), kit::fill_uniform_fields(), kit::background_uniform_fields(kit::Background::Fill)});
  return block;
}

}  // namespace

Rgb FillStyle::cpu_color(size_t i, bool selected) const {
  return kit::ElementColors(fill_color, background.enable_fill_color, background.fill_color)(i, selected);
}

float FillStyle::cpu_opacity(size_t i, bool selected) const {
  // A background opacity, when there is one, wins over the element's own value.
  return background.fill_opacity_for(selected).value_or(fill_opacity ? fill_opacity->get(i) : 1.0f);
}

runtime::Task<void> TriangulatedLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  const TriangulatedLayerParams& p = params_;
  if (p.vertices.empty()) co_return;
  const PlotArea area = plot_area(p.placement.bounds, view_);

  const FillStyle& f = p.fill;
  kit::UniformRecord u(ctx, triangles_block(), "Triangulated Uniform");
  kit::Bindings bindings(u);
  const std::vector<DataTexture> columns = kit::bind_columns(
      ctx, bindings, {{&p.vertices, "vertices", "Triangulated Vertices Texture"},
                      {&p.vertex_color_index, "vertex_color_index", "Triangulated Vertex Color Index Texture"}});
  const DataTexture& vertices = columns[0];
  const DataTexture& color_index = columns[1];
  const kit::FillGpu fill = kit::bind_fill(ctx, bindings, f.fill_color, f.fill_opacity);
  kit::bind_emphasis(ctx, bindings, f.filtering_criteria, f.selection_criteria, wgpu::ShaderStage::Fragment);

  u.placement(area, view_, p.placement.data_unit_mode_x, p.placement.data_unit_mode_y, p.placement.model_matrix);
  kit::write_fill(u, fill);
  kit::write_background(u, f.background, kit::Background::Fill);
  u.upload(ctx);
  const std::string code = kit::placement_shader("layers/shaders/triangulated_layer.wgsl", bindings).build();
  const kit::LayerDraw draw =
      kit::build_draw(ctx, bindings, code, "Triangulated", wgpu::PrimitiveTopology::TriangleList);
  // Only vertices both textures hold can be drawn (a column beyond the largest texture is truncated),
  // and only whole triangles.
  const uint64_t vertex_count =
      std::min<uint64_t>({vertices.stored_len / 2, p.vertices.len() / 2, color_index.stored_len});
  // Integer division drops an incomplete triangle: 8 vertices give 8 / 3 * 3 = 6. The cap keeps
  // the cast from wrapping and is itself a multiple of 3, so it splits no triangle.
  const uint32_t drawable = static_cast<uint32_t>(std::min<uint64_t>(vertex_count / 3 * 3, UINT32_MAX));
  if (drawable > 0 && draw.begin(pass, area, view_)) pass.Draw(drawable);
  co_return;
}

}  // namespace varnu::layers
