#pragma once
// GPU forms of a layer's scalar attributes: point radius, stroke width, fill and stroke opacity.
//
// Each slot becomes a small WGSL module defining its getter, inserted into the layer shader (the
// layers hand it to kit::Bindings::bind, which binds its texture and adds its WGSL):
//   slot            getter                                        uniform field     texture variable
//   point radius    fn get_point_radius(instance_index: u32) -> f32   u.point_radius    point_radius_values
//   stroke width    fn get_stroke_width(poly_index: u32) -> f32       u.stroke_width    stroke_width_values
//   fill opacity    fn get_fill_opacity(color_index: u32) -> f32      u.fill_opacity    fill_opacity_values
//   stroke opacity  fn get_stroke_opacity(poly_index: u32) -> f32     u.stroke_opacity  stroke_opacity_values
// A uniform mode (or none) reads the layer's uniform block, bound as `u`, and takes no binding; the
// layer writes `value` into that field. A per-element mode reads its column's data texture at the
// binding the layer passes (and the layer then passes binding + 1 on); the instanced module needs
// the flat_texel_coord snippet in the same shader.

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "numeric_data.hpp"
#include "prepared_texture.hpp"
#include "vocabulary.hpp"

namespace varnu::scalar_mode {

struct PreparedScalarMode {
  float value = 1.0f;  // the uniform value the layer writes into its uniform block
  std::string wgsl;    // the finished module
  std::optional<PreparedColorTexture> texture;  // the column's texture (per-element modes only)
};

// Describes an uploaded column for binding.
PreparedColorTexture prepared_texture(const DataTexture& texture);

// The general form: without a column, `uniform_wgsl` unchanged and `uniform_value`; with one, the
// column uploaded under `label` and `instanced_wgsl` with "{{<name>_bidx}}" = binding and
// "{{<name>_dtype}}" = the texel type.
PreparedScalarMode prepare_scalar_mode(const wgpu::Device& device, const wgpu::Queue& queue, std::string_view name,
                                       float uniform_value, std::string_view uniform_wgsl,
                                       std::string_view instanced_wgsl, const NumericData* column, uint32_t binding,
                                       std::string_view label);

// The four slots. No mode gives the uniform getter with value 1.0; a uniform mode the uniform
// getter with its value; a per-element mode the texture getter (labelled "<slot> values Texture",
// e.g. "point_radius values Texture") with value 1.0.
PreparedScalarMode prepare_size_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                     const std::optional<SizeMode>& mode, uint32_t binding);
PreparedScalarMode prepare_stroke_width_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                             const std::optional<SizeMode>& mode, uint32_t binding);
PreparedScalarMode prepare_fill_opacity_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                             const std::optional<OpacityMode>& mode, uint32_t binding);
PreparedScalarMode prepare_stroke_opacity_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                               const std::optional<OpacityMode>& mode, uint32_t binding);

}  // namespace varnu::scalar_mode
