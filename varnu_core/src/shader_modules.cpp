/*
 * Builds WGSL source by replacing named placeholders, generates colormap functions from their
 * stops, and turns finished text into a shader module. A ShaderBuilder starts out borrowing its
 * template and switches to an owned string at the first replacement that finds its placeholder;
 * the specialised calls all reduce to define(), and build() ends the chain. Texel types and sample
 * types are both derived from the data texture format, which keeps declarations and bind groups in
 * step. Generated colormap sources sit in one static array that callers see through views.
 */
#include "shader_modules.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "embedded.hpp"

namespace varnu::shader_modules {
namespace {

// Position of the next "{{name}}" at or after `from`, or npos.
size_t find_placeholder(std::string_view text, std::string_view name, size_t from) {
  // Advancing by one character rather than two finds a placeholder behind an extra brace: in
  // "{{{scale}}" the match at 0 fails and the one at 1 succeeds. The closing braces are checked
  // too, so "scale" does not match "{{scale_x}}".
  for (size_t p = text.find("{{", from); p != std::string_view::npos; p = text.find("{{", p + 1)) {
    const std::string_view rest = text.substr(p + 2);
    if (rest.starts_with(name) && rest.substr(name.size()).starts_with("}}")) return p;
  }
  return std::string_view::npos;
}

// A WGSL f32 literal with the shortest digits that read back to the same value ("0.13", "1.0").
std::string float_literal(float value) {
  std::array<char, 32> buf{};
  const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  std::string text(buf.data(), result.ptr);
  // Whole numbers print without a point, so 1 becomes "1.0"; a text with an exponent, such as
  // "1e-05", is already a float literal in WGSL.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A stop of (10, 20, 30) gives "vec4<f32>(10.0, 20.0, 30.0, 255.0) / 255.0", so the division also
// brings alpha to 1.
std::string color_literal(const colormaps::ColorStop& stop) {
  std::string text = "vec4<f32>(";
  for (uint8_t c : stop.rgb) text += std::to_string(c) + ".0, ";
  return text + "255.0) / 255.0";
}

// One term of the stop formula: the smoothstep blend of stops a and b, zero outside [a, b].
std::string segment_expression(const colormaps::ColorStop& a, const colormaps::ColorStop& b) {
  const std::string e0 = float_literal(a.position);
  const std::string e1 = float_literal(b.position);
  return "mix(" + color_literal(a) + ", " + color_literal(b) + ", smoothstep(" + e0 + ", " + e1 + ", x)) * step(" + e0 +
         ", x) * step(x, " + e1 + ")";
}

std::string generate_colormap_source(colormaps::QuantitativeColormap map) {
  const auto stops = colormaps::stops(map);
  std::string source = "fn " + std::string(colormaps::function_name(map)) + "(x: f32) -> vec4<f32> {\n";
  if (stops.size() == 2) {
    source += "  return " + segment_expression(stops[0], stops[1]) + ";\n";
  } else {
    source += "  var c = " + segment_expression(stops[0], stops[1]) + ";\n";
    // At an inner stop both neighbouring terms are non-zero and equal that stop's colour, so max
    // keeps the colour where a sum would double it. With stops at 0, 0.5 and 1, x = 0.25 leaves
    // only the first term, blended halfway.
    for (size_t k = 1; k + 1 < stops.size(); ++k) {
      source += "  c = max(c, " + segment_expression(stops[k], stops[k + 1]) + ");\n";
    }
    source += "  return c;\n";
  }
  return source + "}\n";
}

}  // namespace

std::string_view dtype_text(ShaderDtype dtype) {
  switch (dtype) {
    case ShaderDtype::F32:
      return "f32";
    case ShaderDtype::U32:
      return "u32";
    case ShaderDtype::I32:
      return "i32";
  }
  return "f32";
}

ShaderDtype shader_dtype(DataTextureFormat format) {
  switch (format) {
    case DataTextureFormat::R8Uint:
    case DataTextureFormat::R16Uint:
    case DataTextureFormat::R32Uint:
      return ShaderDtype::U32;
    case DataTextureFormat::R8Sint:
    case DataTextureFormat::R16Sint:
    case DataTextureFormat::R32Sint:
      return ShaderDtype::I32;
    case DataTextureFormat::R32Float:
      return ShaderDtype::F32;
  }
  return ShaderDtype::F32;
}

wgpu::TextureSampleType sample_type(DataTextureFormat format) {
  switch (shader_dtype(format)) {
    case ShaderDtype::U32:
      return wgpu::TextureSampleType::Uint;
    case ShaderDtype::I32:
      return wgpu::TextureSampleType::Sint;
    case ShaderDtype::F32:
      return wgpu::TextureSampleType::UnfilterableFloat;
  }
  return wgpu::TextureSampleType::UnfilterableFloat;
}

// The view of an owned text points into this builder, so it must not be used after the builder is
// consumed or destroyed.
std::string_view ShaderBuilder::text() const {
  if (const auto* owned = std::get_if<std::string>(&text_)) return *owned;
  return std::get<std::string_view>(text_);
}

ShaderBuilder ShaderBuilder::define(std::string_view name, std::string_view value) && {
  const std::string_view text = this->text();
  size_t pos = find_placeholder(text, name, 0);
  if (pos == std::string_view::npos) return std::move(*this);
  // Two braces on each side add four characters. Defining "scale" as "2" in "a{{scale}}b{{scale}}"
  // finds positions 1 and 11, resumes at 10 and 20, and yields "a2b2".
  const size_t placeholder_size = name.size() + 4;
  std::string out;
  out.reserve(text.size() + value.size());
  size_t from = 0;
  while (pos != std::string_view::npos) {
    out.append(text.substr(from, pos - from));
    out.append(value);
    from = pos + placeholder_size;
    pos = find_placeholder(text, name, from);
  }
  out.append(text.substr(from));
  return ShaderBuilder(std::move(out));
}

ShaderBuilder ShaderBuilder::define_u32(std::string_view name, uint32_t value) && {
  // The temporary digits live until the whole expression ends, and define() copies them into the
  // new text.
  return std::move(*this).define(name, std::to_string(value));
}

ShaderBuilder ShaderBuilder::define_bidx(std::string_view name, uint32_t binding) && {
  return std::move(*this).define_u32(std::string(name) + "_bidx", binding);
}

ShaderBuilder ShaderBuilder::inject_dtype(std::string_view name, ShaderDtype dtype) && {
  return std::move(*this).define(std::string(name) + "_dtype", dtype_text(dtype));
}

ShaderBuilder ShaderBuilder::inject_dtype(std::string_view name, DataTextureFormat format) && {
  return std::move(*this).inject_dtype(name, shader_dtype(format));
}

ShaderBuilder ShaderBuilder::define_function(std::string_view name) && {
  return std::move(*this).define(name, wgsl_function(name));
}

std::string ShaderBuilder::build() && {
  // An owned text is moved out, while a template that was never changed must be copied because the
  // builder only borrows it.
  std::string out = owns_text() ? std::move(std::get<std::string>(text_)) : std::string(text());
#ifndef NDEBUG
  if (const auto left = first_unfilled_placeholder(out)) {
    std::fprintf(stderr, "ShaderBuilder: unfilled placeholder %.*s in a finished module\n", int(left->size()),
                 left->data());
    std::abort();
  }
#endif
  return out;
}

std::string_view wgsl_function(std::string_view name) {
  const std::string path = "wgsl_functions/" + std::string(name) + ".wgsl";
  const std::string_view source = embedded::find(path);
  // An empty result counts as a missing snippet, so a misspelt name stops here instead of silently
  // removing a placeholder.
  if (source.empty()) throw std::logic_error("no embedded WGSL function " + path);
  return source;
}

std::string category_code_functions(std::string_view prefix) {
  return ShaderBuilder(wgsl_function("category_code")).define("code_prefix", prefix).build();
}

std::pair<std::string_view, std::string_view> wgsl_source_and_name(colormaps::QuantitativeColormap map) {
  static const auto sources = [] {
    std::array<std::string, colormaps::kAllQuantitativeColormaps.size()> out;
    // Indexing by the enum value requires the colormap values to run from 0 without gaps. The
    // array is static, so the returned source views stay valid after the call.
    for (auto m : colormaps::kAllQuantitativeColormaps) out[size_t(m)] = generate_colormap_source(m);
    return out;
  }();
  return {sources[size_t(map)], colormaps::function_name(map)};
}

std::optional<std::string_view> first_unfilled_placeholder(std::string_view text) {
  const size_t open = text.find("{{");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = text.find("}}", open + 2);
  if (close == std::string_view::npos) return text.substr(open);
  return text.substr(open, close + 2 - open);
}

wgpu::ShaderModule create_module(const wgpu::Device& device, std::string_view code, const char* label) {
  wgpu::ShaderSourceWGSL source{};
  // The length is passed explicitly, so `code` need not end in a NUL, whereas `label` must.
  source.code = {code.data(), code.size()};
  wgpu::ShaderModuleDescriptor desc{};
  desc.nextInChain = &source;
  desc.label = label;
  return device.CreateShaderModule(&desc);
}

}  // namespace varnu::shader_modules
