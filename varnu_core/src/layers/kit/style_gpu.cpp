#include "layers/kit/style_gpu.hpp"

#include <utility>

namespace varnu::layers::kit {

FillGpu bind_fill(const GpuContext& ctx, Bindings& bindings, const std::optional<ColorMode>& color,
                  const std::optional<OpacityMode>& opacity) {
  const auto fragment = wgpu::ShaderStage::Fragment;
  FillGpu f;
  f.color = bindings.bind(color_mode::prepare_color_mode(ctx.device, ctx.queue, color, bindings.next()), fragment);
  f.opacity =
      bindings.bind(scalar_mode::prepare_fill_opacity_mode(ctx.device, ctx.queue, opacity, bindings.next()), fragment);
  return f;
}

UniformFields fill_uniform_fields() {
  UniformFields fields = color_mode_fields("fill_color");
  fields.push_back({"fill_opacity", WgslType::F32});
  return fields;
}

void write_fill(RecordWriter& u, const FillGpu& fill) {
  u.color_mode("fill_color", fill.color).f32("fill_opacity", fill.opacity.value);
}

shader_modules::ShaderBuilder define_fill(shader_modules::ShaderBuilder builder, const FillGpu& fill) {
  return std::move(builder).define("fill_color_module", fill.color.wgsl).define("fill_opacity_module", fill.opacity.wgsl);
}

StrokeGpu bind_stroke(const GpuContext& ctx, Bindings& bindings, const std::optional<ColorMode>& color,
                      const std::optional<SizeMode>& width, const std::optional<OpacityMode>& opacity) {
  const auto fragment = wgpu::ShaderStage::Fragment;
  StrokeGpu s;
  s.color = bindings.bind(color_mode::prepare_stroke_color(ctx.device, ctx.queue, color, bindings.next()), fragment);
  s.width = bindings.bind(scalar_mode::prepare_stroke_width_mode(ctx.device, ctx.queue, width, bindings.next()),
                          wgpu::ShaderStage::Vertex);
  s.opacity =
      bindings.bind(scalar_mode::prepare_stroke_opacity_mode(ctx.device, ctx.queue, opacity, bindings.next()), fragment);
  return s;
}

UniformFields stroke_uniform_fields() {
  UniformFields fields = color_mode_fields("stroke_color");
  fields.push_back({"stroke_opacity", WgslType::F32});
  fields.push_back({"stroke_width", WgslType::F32});
  fields.push_back({"stroke_width_unit_mode", WgslType::U32});
  return fields;
}

void write_stroke(RecordWriter& u, const StrokeGpu& stroke, UnitsMode width_unit) {
  u.color_mode("stroke_color", stroke.color)
      .f32("stroke_opacity", stroke.opacity.value)
      .f32("stroke_width", stroke.width.value)
      .u32("stroke_width_unit_mode", width_unit);
}

shader_modules::ShaderBuilder define_stroke(shader_modules::ShaderBuilder builder, const StrokeGpu& stroke) {
  return std::move(builder)
      .define("stroke_color_module", stroke.color.wgsl)
      .define("stroke_width_module", stroke.width.wgsl)
      .define("stroke_opacity_module", stroke.opacity.wgsl);
}

shader_modules::ShaderBuilder define_emphasis(shader_modules::ShaderBuilder builder, const PreparedEmphasis& emphasis) {
  return std::move(builder)
      .define("filtering_module", emphasis.filtering.wgsl)
      .define("selection_module", emphasis.selection.wgsl);
}

}  // namespace varnu::layers::kit
