/*
 * Turns one scalar setting of a layer into a finished WGSL getter plus what the layer needs to
 * bind it. The four public slot functions fix a slot name and pass the mode to prepare_mode, which
 * separates three cases: no mode, one constant, or a column of values. prepare_slot derives the
 * template paths, texture variable and label from the slot name, and prepare_scalar_mode either
 * copies the uniform template or uploads the column and fills the instanced one. The binding index
 * has an effect only when there is a column.
 */
#include "scalar_mode.hpp"

#include <string>

#include "embedded.hpp"
#include "shader_modules.hpp"

namespace varnu::scalar_mode {

namespace {

using shader_modules::ShaderBuilder;

// One scalar slot: its name ("point_radius") names the templates, the texture variable and label.
PreparedScalarMode prepare_slot(const wgpu::Device& device, const wgpu::Queue& queue, std::string_view slot,
                                float uniform_value, const NumericData* column, uint32_t binding) {
  // The slot "fill_opacity" gives "scalar_mode/fill_opacity_uniform.wgsl" and its "_instanced"
  // twin, and the variable "fill_opacity_values", so a slot's spelling must match its embedded
  // files.
  const std::string base = "scalar_mode/" + std::string(slot);
  const std::string variable = std::string(slot) + "_values";
  const std::string label = std::string(slot) + " values Texture";
  return prepare_scalar_mode(device, queue, variable, uniform_value, embedded::find(base + "_uniform.wgsl"),
                             embedded::find(base + "_instanced.wgsl"), column, binding, label);
}

template <class Mode>
PreparedScalarMode prepare_mode(const wgpu::Device& device, const wgpu::Queue& queue, std::string_view slot,
                                const std::optional<Mode>& mode, uint32_t binding) {
  if (!mode) return prepare_slot(device, queue, slot, 1.0f, nullptr, binding);
  if (const float* value = std::get_if<float>(&mode->value)) {
    return prepare_slot(device, queue, slot, *value, nullptr, binding);
  }
  // Both instanced parameter records hold their column in `values`.
  const NumericData& column = std::get<1>(mode->value).values;
  // The pointer refers into the caller's mode, so the column is not copied on the way.
  return prepare_slot(device, queue, slot, 1.0f, &column, binding);
}

}  // namespace

PreparedColorTexture prepared_texture(const DataTexture& texture) {
  return PreparedColorTexture{texture.view, shader_modules::sample_type(texture.format)};
}

PreparedScalarMode prepare_scalar_mode(const wgpu::Device& device, const wgpu::Queue& queue, std::string_view name,
                                       float uniform_value, std::string_view uniform_wgsl,
                                       std::string_view instanced_wgsl, const NumericData* column, uint32_t binding,
                                       std::string_view label) {
  PreparedScalarMode out;
  out.value = uniform_value;
  if (column == nullptr) {
    out.wgsl = std::string(uniform_wgsl);
    return out;
  }
  const DataTexture texture = column->create_data_texture(device, queue, label);
  // The texel type declared in the shader and the sample type set on the next line both come from
  // texture.format. They have to agree, or WebGPU rejects the pipeline's binding.
  out.wgsl = ShaderBuilder(instanced_wgsl).define_bidx(name, binding).inject_dtype(name, texture.format).build();
  out.texture = prepared_texture(texture);
  return out;
}

PreparedScalarMode prepare_size_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                     const std::optional<SizeMode>& mode, uint32_t binding) {
  return prepare_mode(device, queue, "point_radius", mode, binding);
}

PreparedScalarMode prepare_stroke_width_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                             const std::optional<SizeMode>& mode, uint32_t binding) {
  return prepare_mode(device, queue, "stroke_width", mode, binding);
}

PreparedScalarMode prepare_fill_opacity_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                             const std::optional<OpacityMode>& mode, uint32_t binding) {
  return prepare_mode(device, queue, "fill_opacity", mode, binding);
}

PreparedScalarMode prepare_stroke_opacity_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                               const std::optional<OpacityMode>& mode, uint32_t binding) {
  return prepare_mode(device, queue, "stroke_opacity", mode, binding);
}

}  // namespace varnu::scalar_mode
