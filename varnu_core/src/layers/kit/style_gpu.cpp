/*
 * Prepares the fill and stroke modules of a layer on the GPU, and lists and writes the uniform
 * values that go with them. Binding comes first, because the write functions take their values
 * from the prepared modules it returns. The field lists need no device, but they must name the
 * same entries as the writers, so a property added to one has to be added to the other.
 */
#include "layers/kit/style_gpu.hpp"

#include <tuple>

namespace varnu::layers::kit {

// Braced initialisers run in order, so each module takes the binding numbers after the last.

FillGpu bind_fill(const GpuContext& ctx, Bindings& bindings, const std::optional<ColorMode>& color,
                  const std::optional<OpacityMode>& opacity) {
  const wgpu::Device& device = ctx.device;
  const wgpu::Queue& queue = ctx.queue;
  // The member order of FillGpu sets the binding order: bindings.next() is read anew for each
  // member, after the previous module has been bound, so colour comes before opacity.
  return FillGpu{
      bindings.bind(color_mode::prepare_color_mode(device, queue, color, bindings.next()), wgpu::ShaderStage::Fragment),
      bindings.bind(scalar_mode::prepare_fill_opacity_mode(device, queue, opacity, bindings.next()),
                    wgpu::ShaderStage::Fragment)};
}

UniformFields fill_uniform_fields() {
  UniformFields fields = color_mode_fields("fill_color");
  fields.push_back({"fill_opacity", WgslType::F32});
  return fields;
}

void write_fill(RecordWriter& u, const FillGpu& fill) {
  // The prefix must equal the one given to color_mode_fields, since the colour entries are named
  // from it.
  u.color_mode("fill_color", fill.color).f32("fill_opacity", fill.opacity.value);
}

StrokeGpu bind_stroke(const GpuContext& ctx, Bindings& bindings, const std::optional<ColorMode>& color,
                      const std::optional<SizeMode>& width, const std::optional<OpacityMode>& opacity) {
  const wgpu::Device& device = ctx.device;
  const wgpu::Queue& queue = ctx.queue;
  // Width is bound between colour and opacity, following StrokeGpu, although the uniform fields
  // list opacity before width; the two orders are separate, and swapping struct members would
  // renumber the bindings.
  return StrokeGpu{
      bindings.bind(color_mode::prepare_stroke_color(device, queue, color, bindings.next()), wgpu::ShaderStage::Fragment),
      bindings.bind(scalar_mode::prepare_stroke_width_mode(device, queue, width, bindings.next()),
                    wgpu::ShaderStage::Vertex),
      bindings.bind(scalar_mode::prepare_stroke_opacity_mode(device, queue, opacity, bindings.next()),
                    wgpu::ShaderStage::Fragment)};
}

UniformFields stroke_uniform_fields() {
  UniformFields fields = color_mode_fields("stroke_color");
  fields.push_back({"stroke_opacity", WgslType::F32});
  fields.push_back({"stroke_width", WgslType::F32});
  fields.push_back({"stroke_width_unit_mode", WgslType::U32});
  return fields;
}

void write_stroke(RecordWriter& u, const StrokeGpu& stroke, UnitsMode width_unit) {
  // The width is written in its own unit with the unit beside it; no conversion to pixels happens
  // here.
  u.color_mode("stroke_color", stroke.color)
      .f32("stroke_opacity", stroke.opacity.value)
      .f32("stroke_width", stroke.width.value)
      .u32("stroke_width_unit_mode", width_unit);
}

}  // namespace varnu::layers::kit
