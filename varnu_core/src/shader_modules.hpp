#pragma once
// Assembling WGSL programs from templates.
//
// A template marks the places to fill with named placeholders, a name between double braces
// ("{{scale}}", "{{fill_color_module}}", "{{x_coords_dtype}}"). ShaderBuilder fills them with
// snippets, modules, binding indices and texel types. Conventions:
//   - the binding index of a texture variable `v` goes into "{{v_bidx}}", its texel type into
//     "{{v_dtype}}";
//   - a module is finished (every placeholder filled) before it is inserted into a layer template,
//     since a later define() scans the whole text again, inserted text included.
//
//   std::string wgsl = ShaderBuilder(embedded::find("layers/shaders/point.wgsl"))
//                          .define_function("flat_texel_coord")
//                          .define("fill_color_module", color.wgsl)
//                          .define_bidx("x_coords", 1)
//                          .inject_dtype("x_coords", x_format)
//                          .build();

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "colormaps.hpp"
#include "data_texture_format.hpp"

namespace varnu::shader_modules {

// The texel type written into a texture declaration.
enum class ShaderDtype : uint8_t { F32, U32, I32 };

// "f32", "u32", "i32".
std::string_view dtype_text(ShaderDtype dtype);

// Texel type and bind-group sample type of a data texture of the given format: unsigned formats
// read as u32 (Uint), signed ones as i32 (Sint), R32Float as f32 (UnfilterableFloat).
ShaderDtype shader_dtype(DataTextureFormat format);
wgpu::TextureSampleType sample_type(DataTextureFormat format);

class ShaderBuilder {
 public:
  // Borrows the template: the text must outlive the builder until its first effective
  // substitution (templates are constant text of the library).
  explicit ShaderBuilder(std::string_view template_text) : text_(std::in_place_type<std::string_view>, template_text) {}
  explicit ShaderBuilder(const char* template_text) : ShaderBuilder(std::string_view(template_text)) {}
  // Takes ownership of a text assembled at run time.
  explicit ShaderBuilder(std::string&& text) : text_(std::in_place_type<std::string>, std::move(text)) {}

  // Every call consumes the builder and returns the new one, so calls chain. A call whose
  // placeholder does not occur returns the builder unchanged (no copy, no allocation).

  // Replaces every "{{name}}" with value, left to right, without overlap; the inserted text is not
  // searched again within this call.
  ShaderBuilder define(std::string_view name, std::string_view value) &&;
  // define() with the decimal text of value.
  ShaderBuilder define_u32(std::string_view name, uint32_t value) &&;
  // define_u32() of "{{name_bidx}}".
  ShaderBuilder define_bidx(std::string_view name, uint32_t binding) &&;
  // define() of "{{name_dtype}}" with "f32", "u32" or "i32".
  ShaderBuilder inject_dtype(std::string_view name, ShaderDtype dtype) &&;
  ShaderBuilder inject_dtype(std::string_view name, DataTextureFormat format) &&;
  // define() of "{{name}}" with the shared snippet of that name (see wgsl_function).
  ShaderBuilder define_function(std::string_view name) &&;

  // The finished text. Builds without NDEBUG abort when a placeholder is left in it.
  std::string build() &&;

  // The text as it stands, for inspection.
  std::string_view text() const;
  // True once a substitution has changed the text (the template is then no longer referenced).
  bool owns_text() const { return std::holds_alternative<std::string>(text_); }

 private:
  std::variant<std::string_view, std::string> text_;
};

// The shared snippet "scale", "translate", "get_aspect_ratio_mat", "flat_texel_coord" or
// "rotate_z" (varnu_core/src/wgsl_functions/<name>.wgsl). get_aspect_ratio_mat needs scale and
// translate in the same module. Throws std::logic_error for an unknown name.
std::string_view wgsl_function(std::string_view name);

// The category-code functions of wgsl_functions/category_code.wgsl, every name prefixed with
// `prefix`: <prefix>code_from_u32, <prefix>code_from_i32 and <prefix>code_from_f32 turn a texel
// into its code (a 64-bit integer as vec2<u32>(low, high)), <prefix>code_mod takes a code modulo
// a palette width. A module calls the getter of its texture's type by pasting the texel type
// after "code_from_".
std::string category_code_functions(std::string_view prefix);

// The WGSL function of a continuous colormap, `fn <name>(x: f32) -> vec4<f32>`, evaluating the same
// stops and formula as colormaps::sample, and its name ("plasma", "viridis", ...). The source is
// generated once and shared.
std::pair<std::string_view, std::string_view> wgsl_source_and_name(colormaps::QuantitativeColormap map);

// The first "{{...}}" left in a text (up to its closing braces, or the rest of the text when it has
// none), if any.
std::optional<std::string_view> first_unfilled_placeholder(std::string_view text);

// A shader module of the WGSL `code`, labelled `label`.
wgpu::ShaderModule create_module(const wgpu::Device& device, std::string_view code, const char* label);

}  // namespace varnu::shader_modules
