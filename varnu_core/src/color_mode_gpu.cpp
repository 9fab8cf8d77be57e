/*
 * Turns an optional colour mode into what a draw needs: WGSL text, the textures it reads and a few
 * uniform values. Fill and stroke both go through prepare_slot, which uploads the mode's columns,
 * picks the template for its variant and fills in binding numbers and number types. The textures
 * come out in binding order, so the one at position i belongs to binding first_binding + i.
 * cpu_fill_color works out the colour of a single element from the same columns without any GPU
 * object.
 */
#include "color_mode_gpu.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

#include "embedded.hpp"
#include "emphasis_criteria.hpp"
#include "numeric_data.hpp"
#include "shader_modules.hpp"

namespace varnu::color_mode {

namespace {

using shader_modules::ShaderBuilder;

// The templates are written for the fill slot; the stroke slot's are the same text with every
// "fill_color" (variables, placeholders, uniform fields, helper and getter names) renamed.
enum class Slot { Fill, Stroke };

// Copies the text between matches and puts the new word in place of each match, so "fill_color_r"
// becomes "stroke_color_r". Each match adds two characters, which the extra eighth of reserved
// space is there to absorb.
std::string rename_for_stroke(std::string_view text) {
  constexpr std::string_view from = "fill_color";
  constexpr std::string_view to = "stroke_color";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    // With no further match, hit is npos and substr stops at the end of the text, so this same
    // line copies the tail before the loop ends.
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(to);
    pos = hit + from.size();
  }
  return out;
}

// An empty text counts as missing. The names are fixed in this file, so a failure is a build
// mistake and not bad input, hence logic_error.
std::string_view embedded_template(std::string_view name) {
  const std::string_view text = embedded::find(name);
  if (text.empty()) throw std::logic_error("missing embedded WGSL template " + std::string(name));
  return text;
}

// Views only: the text behind them must live as long as they are used. For fill that is the
// embedded text, for stroke the strings kept in stroke_templates.
struct Templates {
  std::string_view uniform, instanced_rgb, interleaved, categorical, quantitative;
};

const Templates& fill_templates() {
  static const Templates templates{
      embedded_template("color_mode/uniform.wgsl"),
      embedded_template("color_mode/instanced_rgb.wgsl"),
      embedded_template("color_mode/instanced_rgb_interleaved.wgsl"),
      embedded_template("color_mode/categorical.wgsl"),
      embedded_template("color_mode/quantitative.wgsl"),
  };
  return templates;
}

const Templates& stroke_templates() {
  struct Owned {
    std::string uniform, instanced_rgb, interleaved, categorical, quantitative;
  };
  // The renaming runs once per process. The strings must be static because the views returned
  // below point into them.
  static const Owned owned = [] {
    const Templates& fill = fill_templates();
    return Owned{rename_for_stroke(fill.uniform), rename_for_stroke(fill.instanced_rgb),
                 rename_for_stroke(fill.interleaved), rename_for_stroke(fill.categorical),
                 rename_for_stroke(fill.quantitative)};
  }();
  // Taken from the strings in their final place. A short std::string keeps its characters inside
  // the object, so views made before a move could be left dangling.
  static const Templates views{owned.uniform, owned.instanced_rgb, owned.interleaved, owned.categorical,
                               owned.quantitative};
  return views;
}

const Templates& templates(Slot slot) { return slot == Slot::Fill ? fill_templates() : stroke_templates(); }

std::string_view prefix(Slot slot) { return slot == Slot::Fill ? "fill_color" : "stroke_color"; }

// "fill_color" + "_r" and the like: texture variable names and their placeholders.
std::string var(Slot slot, std::string_view suffix) { return std::string(prefix(slot)) + std::string(suffix); }

// "fill_color r Texture" and the like.
std::string label(Slot slot, std::string_view what) {
  return std::string(prefix(slot)) + " " + std::string(what) + " Texture";
}

PreparedColorTexture prepared(const DataTexture& texture) {
  return {texture.view, shader_modules::sample_type(texture.format)};
}

// Uses the bindings from `first` upwards: none for a uniform colour or no mode, one for
// interleaved and quantitative, two for categorical (codes, then palette), three for separate
// channels. The caller must keep that many free.
PreparedColorMode prepare_slot(const wgpu::Device& device, const wgpu::Queue& queue,
                               const std::optional<ColorMode>& mode, uint32_t first, Slot slot) {
  const Templates& t = templates(slot);
  PreparedColorMode out;
  // Without a mode the uniform template is still needed so that the shader compiles; the mode
  // number and colour stay at their initial values.
  if (!mode) {
    out.wgsl = std::string(t.uniform);
    return out;
  }
  out.shader_mode = mode->mode_number();
  std::visit(
      [&](const auto& params) {
        using P = std::decay_t<decltype(params)>;
        if constexpr (std::is_same_v<P, Rgb>) {
          // Bytes become 0..1 components with full opacity: [31, 119, 180] gives about (0.12,
          // 0.47, 0.71, 1).
          out.color = {params[0] / 255.0f, params[1] / 255.0f, params[2] / 255.0f, 1.0f};
          out.wgsl = std::string(t.uniform);
        } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          const DataTexture r = params.r_values.create_data_texture(device, queue, label(slot, "r"));
          const DataTexture g = params.g_values.create_data_texture(device, queue, label(slot, "g"));
          const DataTexture b = params.b_values.create_data_texture(device, queue, label(slot, "b"));
          // This order must match the offsets below. With first = 4, red, green and blue are bound
          // at 4, 5 and 6. Each column has its own type placeholder because the three may be
          // stored in different number types.
          out.textures = {prepared(r), prepared(g), prepared(b)};
          out.wgsl = ShaderBuilder(t.instanced_rgb)
                         .define_bidx(var(slot, "_r"), first)
                         .define_bidx(var(slot, "_g"), first + 1)
                         .define_bidx(var(slot, "_b"), first + 2)
                         .inject_dtype(var(slot, "_r"), r.format)
                         .inject_dtype(var(slot, "_g"), g.format)
                         .inject_dtype(var(slot, "_b"), b.format)
                         .build();
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          const DataTexture rgb = params.rgb_values.create_data_texture(device, queue, label(slot, "rgb"));
          out.textures = {prepared(rgb)};
          out.wgsl = ShaderBuilder(t.interleaved)
                         .define_bidx(var(slot, "_rgb"), first)
                         .inject_dtype(var(slot, "_rgb"), rgb.format)
                         .build();
        } else if constexpr (std::is_same_v<P, CategoricalParams> || std::is_same_v<P, CategoricalCustomParams>) {
          const NumericData* codes;
          // Declared outside the branch that fills it because `colors` may point into it, and it
          // has to last until the palette has been uploaded.
          std::vector<colormaps::Rgba> custom;
          std::span<const colormaps::Rgba> colors;
          if constexpr (std::is_same_v<P, CategoricalParams>) {
            codes = &params.codes;
            colors = colormaps::palette(params.colormap);
          } else {
            codes = &params.values;
            for (const Rgb& c : params.colormap) custom.push_back({c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f});
            // Set only after the last push_back, since a growing vector moves its elements and
            // would leave the span dangling.
            colors = custom;
          }
          const DataTexture labels = codes->create_code_texture(device, queue, label(slot, "labels"));
          // The palette holds 32-bit floats, which WebGPU does not let a shader filter unless an
          // optional feature is enabled, so it is declared unfilterable.
          out.textures = {prepared(labels),
                          {create_palette_texture(device, queue, colors), wgpu::TextureSampleType::UnfilterableFloat}};
          // The width comes from the same palette_width that sizes the texture, so an empty custom
          // list gives 1 in both places.
          out.wgsl = slot == Slot::Fill ? categorical_wgsl(first, labels, palette_width(colors))
                                        : categorical_stroke_wgsl(first, labels, palette_width(colors));
        } else {
          // A new alternative in the variant without a branch of its own ends up here and stops
          // the build.
          static_assert(std::is_same_v<P, QuantitativeParams>);
          const DataTexture values = params.values.create_data_texture(device, queue, label(slot, "values"));
          out.textures = {prepared(values)};
          // Passed as a number because a WGSL uniform buffer cannot hold a bool.
          out.reverse = params.reverse ? 1u : 0u;
          if (params.domain) out.domain = *params.domain;
          // The colormap function is renamed with the slot prefix so that a fill and a stroke
          // module with the same colormap can share one shader.
          const auto [source, name] = shader_modules::wgsl_source_and_name(params.colormap);
          // The opening parenthesis keeps a name from matching a longer function name that begins
          // with it.
          const std::string declared = "fn " + std::string(name) + "(";
          const std::string renamed_name = var(slot, "_") + std::string(name);
          std::string renamed_source(source);
          const std::size_t at = renamed_source.find(declared);
          // Stops here with the colormap's name, where otherwise the shader would call a function
          // that nothing declares.
          if (at == std::string::npos) throw std::logic_error("colormap source does not declare " + std::string(name));
          renamed_source.replace(at, declared.size(), "fn " + renamed_name + "(");
          out.wgsl = ShaderBuilder(t.quantitative)
                         .define_bidx(var(slot, "_values"), first)
                         .inject_dtype(var(slot, "_values"), values.format)
                         .define("colormap_fn_source", renamed_source)
                         .define("colormap_fn_name", renamed_name)
                         .build();
        }
      },
      mode->value);
  return out;
}

// The codes are bound at `first` and the palette at first + 1, the order in which prepare_slot
// lists the textures. Both widths are written into the text, so the text fits only textures of
// those widths and must be built again when either changes.
std::string categorical_slot_wgsl(uint32_t first, const DataTexture& labels, uint32_t palette_width, Slot slot) {
  return ShaderBuilder(templates(slot).categorical)
      .define_bidx(var(slot, "_labels"), first)
      .define_bidx(var(slot, "_palette"), first + 1)
      .define_u32(var(slot, "_labels_width"), labels.width)
      .define_u32(var(slot, "_palette_width"), palette_width)
      .inject_dtype(var(slot, "_labels"), labels.format)
      .define(var(slot, "_category_code"), shader_modules::category_code_functions(var(slot, "_")))
      .build();
}

// A colour component in 0..1 as a byte: times 255, rounded half away from zero, clamped; NaN
// gives 0.
uint8_t unit_to_byte(float unit) {
  const float scaled = std::round(unit * 255.0f);
  // Written as a negation so that NaN, which fails every comparison, returns here too. Converting
  // NaN to an integer would be undefined.
  if (!(scaled > 0.0f)) return 0;
  // The upper bound is tested before the conversion, because a float beyond the byte range cannot
  // be converted either. A unit of 0.5 gives 127.5 and rounds to 128.
  return scaled >= 255.0f ? 255 : static_cast<uint8_t>(scaled);
}

Rgb rgba_to_bytes(const colormaps::Rgba& c) { return {unit_to_byte(c[0]), unit_to_byte(c[1]), unit_to_byte(c[2])}; }

}  // namespace

// The number of textures returned tells where the next free binding is: a categorical fill at 3
// takes 3 and 4, so a stroke in the same shader can start at 5.
PreparedColorMode prepare_color_mode(const wgpu::Device& device, const wgpu::Queue& queue,
                                     const std::optional<ColorMode>& mode, uint32_t first_binding) {
  return prepare_slot(device, queue, mode, first_binding, Slot::Fill);
}

PreparedColorMode prepare_stroke_color(const wgpu::Device& device, const wgpu::Queue& queue,
                                       const std::optional<ColorMode>& mode, uint32_t first_binding) {
  return prepare_slot(device, queue, mode, first_binding, Slot::Stroke);
}

// Serves callers that have a code texture already. palette_width must be the width of the palette
// texture they bind at first_binding + 1.
std::string categorical_wgsl(uint32_t first_binding, const DataTexture& labels, uint32_t palette_width) {
  return categorical_slot_wgsl(first_binding, labels, palette_width, Slot::Fill);
}

std::string categorical_stroke_wgsl(uint32_t first_binding, const DataTexture& labels, uint32_t palette_width) {
  return categorical_slot_wgsl(first_binding, labels, palette_width, Slot::Stroke);
}

// Never 0, since a texture needs at least one texel: 10 colours give 10, none gives 1.
uint32_t palette_width(std::span<const colormaps::Rgba> colors) {
  return static_cast<uint32_t>(std::max<size_t>(colors.size(), 1));
}

wgpu::TextureView create_palette_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                         std::span<const colormaps::Rgba> colors) {
  static constexpr colormaps::Rgba kBlack{0.0f, 0.0f, 0.0f, 1.0f};
  wgpu::Limits limits{};
  // Compared at full size, before palette_width narrows the count to 32 bits. WebGPU reports a
  // texture that is too wide through its error callbacks, so throwing here gives the caller an
  // error it can catch. If the limits cannot be read, the check is skipped.
  if (device.GetLimits(&limits) == wgpu::Status::Success && colors.size() > limits.maxTextureDimension2D) {
    throw std::runtime_error("a colour palette of " + std::to_string(colors.size()) +
                             " colours exceeds the largest texture width " +
                             std::to_string(limits.maxTextureDimension2D));
  }
  const uint32_t width = palette_width(colors);
  // The width is already 1 at this point, so the single black texel fills the texture. kBlack is
  // static, so the span stays valid for the upload.
  if (colors.empty()) colors = std::span<const colormaps::Rgba>(&kBlack, 1);
  wgpu::TextureDescriptor desc{};
  desc.label = "fill_color palette Texture";
  desc.size = {width, 1, 1};
  desc.format = wgpu::TextureFormat::RGBA32Float;
  desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
  desc.dimension = wgpu::TextureDimension::e2D;
  desc.mipLevelCount = 1;
  desc.sampleCount = 1;
  wgpu::Texture texture = device.CreateTexture(&desc);
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = texture;
  wgpu::TexelCopyBufferLayout layout{};
  // Four floats of 4 bytes make 16 bytes a texel, so 10 colours take 160 bytes a row. Queue writes
  // do not need the 256-byte row alignment that buffer copies do.
  layout.bytesPerRow = 16 * width;
  layout.rowsPerImage = 1;
  wgpu::Extent3D size{width, 1, 1};
  // The data is copied during the call, so the caller's colours may go away afterwards.
  queue.WriteTexture(&dst, colors.data(), colors.size_bytes(), &layout, &size);
  // The view keeps the texture alive after the local handle is gone.
  return texture.CreateView();
}

// Any other mode, no mode, or a quantitative mode without a domain gives (0, 1). A domain is
// returned as written, even when it runs high to low.
std::array<float, 2> color_domain(const std::optional<ColorMode>& mode) {
  if (mode) {
    if (const auto* q = std::get_if<QuantitativeParams>(&mode->value); q && q->domain) return *q->domain;
  }
  return {0.0f, 1.0f};
}

// Wraps a code into 0..n-1. The C++ remainder takes the sign of the code, hence the added m: for n
// = 10, code 12 gives 2, and code -1 gives -1, then 9. n must not be 0, as that would divide by
// zero.
std::size_t palette_index(int64_t code, std::size_t n) {
  const auto m = static_cast<int64_t>(n);
  return static_cast<std::size_t>(((code % m) + m) % m);
}

// lo and hi matter to the quantitative mode alone. The mode's own domain is not read here, so the
// caller passes what color_domain returns to have it applied.
Rgb cpu_fill_color(const std::optional<ColorMode>& mode, std::size_t i, float lo, float hi) {
  if (!mode) return {0, 0, 0};
  return std::visit(
      [&](const auto& params) -> Rgb {
        using P = std::decay_t<decltype(params)>;
        if constexpr (std::is_same_v<P, Rgb>) {
          return params;
        } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          // The columns are on a 0..255 scale, so they are divided first and unit_to_byte then
          // rounds and clamps: 300 gives 255, and a negative number or NaN gives 0.
          return {unit_to_byte(params.r_values.get_f32(i) / 255.0f), unit_to_byte(params.g_values.get_f32(i) / 255.0f),
                  unit_to_byte(params.b_values.get_f32(i) / 255.0f)};
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          const NumericData& rgb = params.rgb_values;
          // Element 2 reads entries 6, 7 and 8.
          return {unit_to_byte(rgb.get_f32(3 * i) / 255.0f), unit_to_byte(rgb.get_f32(3 * i + 1) / 255.0f),
                  unit_to_byte(rgb.get_f32(3 * i + 2) / 255.0f)};
        } else if constexpr (std::is_same_v<P, CategoricalParams>) {
          const auto colors = colormaps::palette(params.colormap);
          return rgba_to_bytes(colors[palette_index(category_code_at(params.codes, i), colors.size())]);
        } else if constexpr (std::is_same_v<P, CategoricalCustomParams>) {
          const int64_t code = category_code_at(params.values, i);  // read first: a bad index fails even for an empty list
          if (params.colormap.empty()) return {0, 0, 0};
          return params.colormap[palette_index(code, params.colormap.size())];
        } else {
          const float v = params.values.get_f32(i);
          // With lo = 0 and hi = 100, the value 25 gives 0.25. The floor of 1e-20 prevents a
          // division by zero when lo equals hi; values up to lo then give 0 and larger ones in
          // practice 1.
          float t = std::clamp((v - lo) / std::max(hi - lo, 1e-20f), 0.0f, 1.0f);
          // Flipped after the clamp, so 0.25 becomes 0.75 and a value below lo takes the
          // colormap's last colour.
          if (params.reverse) t = 1.0f - t;
          return rgba_to_bytes(colormaps::sample(params.colormap, t));
        }
      },
      mode->value);
}

}  // namespace varnu::color_mode
