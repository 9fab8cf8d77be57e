#pragma once
// Colour modes drawn on the GPU (a WGSL getter module with its textures and uniform values) and
// on the CPU (the RGB bytes of one element, for SVG and other CPU output).
//
// Using a prepared mode in a layer shader:
//   - Insert `wgsl` into the shader (the layers hand the prepared mode to kit::Bindings::bind,
//     which binds its textures and adds its WGSL to the shader's bindings). The module
//     calls `flat_texel_coord`, which the final shader must define exactly once
//     (ShaderBuilder::define_function("flat_texel_coord")); the modules never define it themselves.
//   - The module reads the layer's uniform block bound as `u`, which must declare
//       fill_color: vec4<f32>,        written from `color`
//       fill_color_reverse: u32,      written from `reverse`
//       fill_color_domain: vec2<f32>, written from `domain`
//     (stroke_color, stroke_color_reverse, stroke_color_domain for the stroke form). Layers also
//     keep fill_color_mode / stroke_color_mode (u32) from `shader_mode`.
//   - Bind `textures[k].view` at binding first + k of group 0 as a 2-D single-sampled texture
//     with `textures[k].sample_type` (kit::Bindings::bind does, numbering from its next()).
//   - The getter is `fn get_fill_color(instance_index: u32) -> vec3<f32>` (or get_stroke_color);
//     it works in the vertex and the fragment stage. Helper names of the module carry the slot
//     prefix, so a fill and a stroke module can share one shader, even with the same colormap.
//
// Category codes follow one rule on both sides (category_code_at): integer columns give the i32
// of their low 32 bits (Uint32 4294967295 is -1), float columns the value truncated
// toward zero (saturating, NaN giving 0); the palette position is the code modulo the palette
// length, non-negative. The shader works on the texel's integer and never rounds it through f32.

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "colormaps.hpp"
#include "data_texture_format.hpp"
#include "prepared_texture.hpp"

namespace varnu::color_mode {

struct PreparedColorMode {
  std::vector<PreparedColorTexture> textures;          // in binding order from the first binding
  std::string wgsl;                                    // the finished module
  uint32_t shader_mode = 0;                            // ColorMode::mode_number(); 0 also for no mode
  std::array<float, 4> color{0.0f, 0.0f, 0.0f, 1.0f};  // a UniformRgb mode's colour, else black
  uint32_t reverse = 0;                                // 1 for a reversed Quantitative mode
  std::array<float, 2> domain{0.0f, 1.0f};             // a Quantitative mode's domain, else (0, 1)
};

// The fill form: defines get_fill_color; texture labels "fill_color r Texture", ...
PreparedColorMode prepare_color_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                     const std::optional<ColorMode>& mode, uint32_t first_binding);
// The stroke form: defines get_stroke_color; texture labels "stroke_color r Texture", ...
PreparedColorMode prepare_stroke_color(const wgpu::Device& device, const wgpu::Queue& queue,
                                       const std::optional<ColorMode>& mode, uint32_t first_binding);

// The module of the two categorical modes: the label texture (texel type from its format) at
// first_binding, the palette texture at first_binding + 1. The widths of both are built in: the
// getter runs per fragment, and a remainder by a constant is a multiplication where one by a
// texture's width is an integer division per pixel.
std::string categorical_wgsl(uint32_t first_binding, const DataTexture& labels, uint32_t palette_width);
std::string categorical_stroke_wgsl(uint32_t first_binding, const DataTexture& labels, uint32_t palette_width);

// A 1-row RGBA32Float texture with one texel per colour (label "fill_color palette Texture");
// an empty list gives one opaque black texel (palette_width is its width). Its view binds as
// unfilterable float.
uint32_t palette_width(std::span<const colormaps::Rgba> colors);
wgpu::TextureView create_palette_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                         std::span<const colormaps::Rgba> colors);

// The (lo, hi) that cpu_fill_color takes for a mode: a Quantitative mode's domain when given,
// else (0, 1).
std::array<float, 2> color_domain(const std::optional<ColorMode>& mode);

// RGB bytes of element i, for fill and stroke colours alike; lo and hi as color_domain gives them.
// No mode gives black. Throws std::out_of_range when i is past the end of a column.
Rgb cpu_fill_color(const std::optional<ColorMode>& mode, std::size_t i, float lo, float hi);

// The palette position of a category code (category_code_at) in a palette of n > 0 colours: the
// code modulo n, non-negative.
std::size_t palette_index(int64_t code, std::size_t n);

}  // namespace varnu::color_mode
