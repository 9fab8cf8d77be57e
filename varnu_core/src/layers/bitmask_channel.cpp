/*
 * Turns the settings of one mask channel into record values, textures and WGSL getters, then
 * builds the text that joins the channels. Within a channel, colours come first, then the scalars,
 * then the filtering and selection criteria, and each step appends its textures and moves the
 * shared binding counter by as many. Position in the texture list and binding number therefore
 * stay in step, which holds only while the steps keep their order and channels are prepared one
 * after another with the same counter. Colormap sources are collected apart from the getters, so
 * that channels sharing one do not define it twice.
 */
#include "layers/bitmask_channel.hpp"

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "embedded.hpp"
#include "emphasis_mode.hpp"
#include "layers/kit/styles.hpp"
#include "shader_modules.hpp"

namespace varnu::layers::bitmask_channel {
namespace {

using shader_modules::ShaderBuilder;

// Maps a short name to its embedded file: "color_uniform" becomes
// "layers/shaders/bitmask_channel/color_uniform.wgsl". An empty text counts as missing and throws
// a logic_error, because the names are literals in this code and not user input.
std::string_view channel_template(std::string_view name) {
  const std::string key = "layers/shaders/bitmask_channel/" + std::string(name) + ".wgsl";
  const std::string_view text = embedded::find(key);
  if (text.empty()) throw std::logic_error("missing embedded WGSL template " + key);
  return text;
}

// A template with its property and channel filled in.
ShaderBuilder channel_builder(std::string_view template_name, std::string_view property, uint32_t c) {
  // Placeholders for bindings, texel types and colormap names are still open in the returned
  // builder; the caller fills them before build().
  return ShaderBuilder(channel_template(template_name)).define("stroke_or_fill_property", property).define_u32("c_idx", c);
}

// For channel 2 this gives, say, "channel 2 fill_color palette Texture". The palette size error
// starts with the same text, so it also reaches failure messages.
std::string texture_label(uint32_t c, std::string_view property, std::string_view part) {
  return "channel " + std::to_string(c) + " " + std::string(property) + " " + std::string(part) + " Texture";
}

using kit::rgba;

// One per-object column uploaded as a channel texture: bound at the next binding, its binding and
// texel type filled into the builder under the part's placeholders.
struct ColumnUpload {
  const wgpu::Device& device;
  const wgpu::Queue& queue;
  uint32_t c;
  std::string_view property;
  // A reference, like the texture list: each bind moves the caller's own counter, so the next
  // property continues where this one stopped. The object must not outlive the variables it was
  // built from.
  uint32_t& next_binding;
  std::vector<PreparedColorTexture>& textures;

  ShaderBuilder add(ShaderBuilder builder, std::string_view part, const NumericData& column) {
    return bind(std::move(builder), part, column.create_data_texture(device, queue, texture_label(c, property, part)));
  }
  // The same for a column of category codes.
  ShaderBuilder add_codes(ShaderBuilder builder, std::string_view part, const NumericData& column) {
    return bind(std::move(builder), part, column.create_code_texture(device, queue, texture_label(c, property, part)));
  }

 private:
  // The push and the increment belong together: texture k of the channel sits at the channel's
  // first binding plus k. With a first binding of 2, the third texture pushed gets binding 4.
  // Doing one without the other would shift every later texture of the channel.
  ShaderBuilder bind(ShaderBuilder builder, std::string_view part, const DataTexture& texture) {
    // Sample type and shader texel type are both derived from the format of the created texture,
    // so the two cannot disagree.
    textures.push_back({texture.view, shader_modules::sample_type(texture.format)});
    return std::move(builder).define_bidx(part, next_binding++).inject_dtype(part, texture.format);
  }
};

// Defaults are what the record receives for whatever a colour mode leaves unset: opaque black, not
// reversed, domain 0 to 1. The reverse flag is a number because WGSL does not allow bool in a
// storage buffer.
struct PreparedColor {
  uint32_t mode = 0;
  std::array<float, 4> static_color{0.0f, 0.0f, 0.0f, 1.0f};
  uint32_t reverse = 0;
  std::array<float, 2> domain{0.0f, 1.0f};
  std::string wgsl;
};

// Visits the colour mode and picks the template that fits it. Textures and bindings are used only
// by modes that read columns; a fixed colour leaves the counter untouched.
PreparedColor prepare_color(const wgpu::Device& device, const wgpu::Queue& queue, const std::optional<ColorMode>& mode,
                            std::string_view property, uint32_t c, uint32_t& next_binding,
                            std::vector<PreparedColorTexture>& textures, std::map<std::string, std::string>& colormaps) {
  PreparedColor out;
  // An absent colour behaves as a fixed one: mode 0, opaque black, the uniform getter and no
  // texture.
  if (!mode) {
    out.wgsl = channel_builder("color_uniform", property, c).build();
    return out;
  }
  out.mode = mode->mode_number();
  ColumnUpload upload{device, queue, c, property, next_binding, textures};
  std::visit(
      [&](const auto& params) {
        using P = std::decay_t<decltype(params)>;
        if constexpr (std::is_same_v<P, Rgb>) {
          out.static_color = rgba(params);
          out.wgsl = channel_builder("color_uniform", property, c).build();
        } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          // The three calls run in the order r, g, b and each takes a binding: starting at 5 they
          // get 5, 6 and 7, and the counter ends at 8.
          ShaderBuilder b = channel_builder("color_instanced_rgb", property, c);
          b = upload.add(std::move(b), "r", params.r_values);
          b = upload.add(std::move(b), "g", params.g_values);
          out.wgsl = upload.add(std::move(b), "b", params.b_values).build();
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          out.wgsl =
              upload.add(channel_builder("color_instanced_rgb_interleaved", property, c), "rgb", params.rgb_values)
                  .build();
        } else if constexpr (std::is_same_v<P, CategoricalParams> || std::is_same_v<P, CategoricalCustomParams>) {
          // The two categorical kinds differ only in the name of the code column and the source of
          // the colours, so both are reduced to these two variables. The pointer borrows from the
          // settings and is used only inside this visit.
          const NumericData* codes;
          std::vector<std::array<float, 4>> colors;
          if constexpr (std::is_same_v<P, CategoricalParams>) {
            codes = &params.codes;
            for (const auto& color : colormaps::palette(params.colormap)) colors.push_back(color);
          } else {
            codes = &params.values;
            for (const Rgb& color : params.colormap) colors.push_back(rgba(color));
          }
          // The category helper functions carry property and channel in their names, for example
          // "channel_fill_color_0_", because WGSL rejects two functions of the same name in one
          // module.
          const std::string prefix = "channel_" + std::string(property) + "_" + std::to_string(c) + "_";
          // The code column must be bound before the palette: its binding is consumed here, and
          // the palette takes the one after it.
          ShaderBuilder b = upload.add_codes(channel_builder("color_categorical", property, c)
                                           .define("category_code", shader_modules::category_code_functions(prefix)),
                                       "labels", *codes);
          // The palette does not pass through ColumnUpload, so its push and the binding increment
          // below are paired by hand. With the codes at binding 2 the palette gets 3. The sample
          // type is unfilterable because WebGPU does not filter 32-bit float textures by default.
          textures.push_back({create_channel_palette_texture(device, queue, colors, texture_label(c, property, "palette")),
                              wgpu::TextureSampleType::UnfilterableFloat});
          out.wgsl = std::move(b).define_bidx("palette", next_binding++).build();
        } else {
          // A new colour mode without a branch of its own stops the build here instead of being
          // handled as quantitative.
          static_assert(std::is_same_v<P, QuantitativeParams>);
          out.reverse = params.reverse ? 1u : 0u;
          if (params.domain) out.domain = *params.domain;
          const auto [source, name] = shader_modules::wgsl_source_and_name(params.colormap);
          // The source goes into the map under its function name and not into the getter text.
          // When fill and stroke use the same colormap, the second emplace changes nothing.
          colormaps.emplace(std::string(name), std::string(source));
          out.wgsl = upload.add(channel_builder("color_quantitative", property, c), "values", params.values)
                         .define("colormap_fn_name", name)
                         .build();
        }
      },
      mode->value);
  return out;
}

// The getter of an opacity or width; returns the value for the channel record.
template <class Mode>
float prepare_scalar(const wgpu::Device& device, const wgpu::Queue& queue, const std::optional<Mode>& mode,
                     std::string_view property, uint32_t c, uint32_t& next_binding,
                     std::vector<PreparedColorTexture>& textures, std::string& wgsl) {
  // Alternative 1 holds a column of per-object values, alternative 0 a single number.
  if (mode && mode->value.index() == 1) {
    const NumericData& column = std::get<1>(mode->value).values;
    ColumnUpload upload{device, queue, c, property, next_binding, textures};
    wgsl = upload.add(channel_builder("scalar_instanced", property, c), "values", column).build();
    // The per-object values travel in the texture; the record gets 1, the same as for an absent
    // setting.
    return 1.0f;
  }
  wgsl = channel_builder("scalar_uniform", property, c).build();
  return mode ? std::get<0>(mode->value) : 1.0f;
}

}  // namespace

// Example with a first binding of 2: a quantitative fill takes 2, a fixed stroke colour none, a
// per-object stroke width 3, one filtering column 4, and the next channel starts at 5.
PreparedChannel prepare_channel(const wgpu::Device& device, const wgpu::Queue& queue,
                                const BitmaskChannelSettings& s, uint32_t c, uint32_t& next_binding) {
  PreparedChannel out;
  ChannelRecord& r = out.record;
  // Fill must be prepared before stroke, since both append to the same texture list and advance
  // the same counter.
  const PreparedColor fill =
      prepare_color(device, queue, s.fill_color, "fill_color", c, next_binding, out.textures, out.colormaps);
  const PreparedColor stroke =
      prepare_color(device, queue, s.stroke_color, "stroke_color", c, next_binding, out.textures, out.colormaps);
  r.fill_color_mode = fill.mode;
  r.fill_color_static = fill.static_color;
  r.fill_color_reverse = fill.reverse;
  r.fill_color_domain = fill.domain;
  r.stroke_color_mode = stroke.mode;
  r.stroke_color_static = stroke.static_color;
  r.stroke_color_reverse = stroke.reverse;
  r.stroke_color_domain = stroke.domain;

  std::string fill_opacity_wgsl, stroke_opacity_wgsl, stroke_width_wgsl;
  r.fill_opacity =
      prepare_scalar(device, queue, s.fill_opacity, "fill_opacity", c, next_binding, out.textures, fill_opacity_wgsl);
  r.stroke_opacity = prepare_scalar(device, queue, s.stroke_opacity, "stroke_opacity", c, next_binding, out.textures,
                                    stroke_opacity_wgsl);
  r.stroke_width =
      prepare_scalar(device, queue, s.stroke_width, "stroke_width", c, next_binding, out.textures, stroke_width_wgsl);

  const std::string n = std::to_string(c);
  auto filtering = emphasis_mode::prepare_emphasis_criteria(device, queue, s.filtering_criteria,
                                                            "get_channel_is_filtered_in_" + n,
                                                            "filter_data_channel_" + n, next_binding);
  // The criteria call leaves the counter to its caller. It has to move before the selection is
  // prepared, or both criteria would claim the same bindings.
  next_binding += uint32_t(filtering.textures.size());
  auto selection = emphasis_mode::prepare_emphasis_criteria(device, queue, s.selection_criteria,
                                                            "get_channel_is_selected_in_" + n,
                                                            "select_data_channel_" + n, next_binding);
  next_binding += uint32_t(selection.textures.size());
  // Appended in the order in which the bindings were given out, filtering before selection;
  // swapping the two lines would attach the columns to the wrong getters.
  out.textures.insert(out.textures.end(), filtering.textures.begin(), filtering.textures.end());
  out.textures.insert(out.textures.end(), selection.textures.begin(), selection.textures.end());

  r.filled = s.filled ? 1 : 0;
  r.stroked = s.stroked ? 1 : 0;
  r.background_fill_color = rgba(s.background_fill_color.value_or(kit::kDefaultBackground));
  r.background_stroke_color = rgba(s.background_stroke_color.value_or(kit::kDefaultBackground));
  r.background_fill_opacity = s.background_fill_opacity.value_or(0.0f);
  r.background_stroke_opacity = s.background_stroke_opacity.value_or(0.0f);
  r.background_stroke_width = s.background_stroke_width.value_or(0.0f);
  r.enable_background_fill_color = s.enable_background_fill_color ? 1 : 0;
  r.enable_background_stroke_color = s.enable_background_stroke_color ? 1 : 0;
  // Opacities and width need both the switch and a value, while the two colours above need only
  // the switch because they have a default. The test is for presence: an explicit opacity of 0
  // still gives 1 here, a missing one gives 0.
  r.enable_background_fill_opacity = s.enable_background_fill_opacity && s.background_fill_opacity ? 1 : 0;
  r.enable_background_stroke_opacity = s.enable_background_stroke_opacity && s.background_stroke_opacity ? 1 : 0;
  r.enable_background_stroke_width = s.enable_background_stroke_width && s.background_stroke_width ? 1 : 0;

  // The seven getters of the channel, joined by line breaks; the dispatchers call them by name.
  out.wgsl = fill.wgsl + "\n" + stroke.wgsl + "\n" + fill_opacity_wgsl + "\n" + stroke_opacity_wgsl + "\n" +
             stroke_width_wgsl + "\n" + filtering.wgsl + "\n" + selection.wgsl;
  return out;
}

// Built on the first call and shared afterwards. A field added here also needs a member in
// ChannelRecord and a write under the same name in write_channel_record.
const kit::UniformBlock& channel_block() {
  static const kit::UniformBlock block("Channel", {kit::color_mode_fields("fill_color", "fill_color_static"),
                                                   kit::color_mode_fields("stroke_color", "stroke_color_static"),
                                                   {{"fill_opacity", kit::WgslType::F32},
                                                    {"stroke_opacity", kit::WgslType::F32},
                                                    {"stroke_width", kit::WgslType::F32},
                                                    {"filled", kit::WgslType::U32},
                                                    {"stroked", kit::WgslType::U32}},
                                                   kit::background_uniform_fields(kit::Background::Fill |
                                                                                  kit::Background::Stroke)});
  return block;
}

// Fields are addressed by the names declared in channel_block and written in the same order, so a
// renamed field has to change in both places.
void write_channel_record(kit::RecordWriter& w, const ChannelRecord& r) {
  w.u32("fill_color_mode", r.fill_color_mode)
      .vec4("fill_color_static", r.fill_color_static)
      .u32("fill_color_reverse", r.fill_color_reverse)
      .vec2("fill_color_domain", r.fill_color_domain)
      .u32("stroke_color_mode", r.stroke_color_mode)
      .vec4("stroke_color_static", r.stroke_color_static)
      .u32("stroke_color_reverse", r.stroke_color_reverse)
      .vec2("stroke_color_domain", r.stroke_color_domain)
      .f32("fill_opacity", r.fill_opacity)
      .f32("stroke_opacity", r.stroke_opacity)
      .f32("stroke_width", r.stroke_width)
      .u32("filled", r.filled)
      .u32("stroked", r.stroked)
      .vec4("background_fill_color", r.background_fill_color)
      .vec4("background_stroke_color", r.background_stroke_color)
      .f32("background_fill_opacity", r.background_fill_opacity)
      .f32("background_stroke_opacity", r.background_stroke_opacity)
      .f32("background_stroke_width", r.background_stroke_width)
      .u32("enable_background_fill_color", r.enable_background_fill_color)
      .u32("enable_background_stroke_color", r.enable_background_stroke_color)
      .u32("enable_background_fill_opacity", r.enable_background_fill_opacity)
      .u32("enable_background_stroke_opacity", r.enable_background_stroke_opacity)
      .u32("enable_background_stroke_width", r.enable_background_stroke_width);
}

// For "stroke_width" and two channels the cases call get_channel_stroke_width_0 and
// get_channel_stroke_width_1. No default case is generated, and WGSL demands one in every switch,
// so the template has to supply it. Zero channels give an empty list of cases.
std::string channel_dispatch(std::string_view dispatch_template, std::string_view property, uint32_t num_channels) {
  std::string cases;
  for (uint32_t i = 0; i < num_channels; ++i) {
    if (i > 0) cases += "\n        ";
    const std::string n = std::to_string(i);
    cases += "case " + n + "u: { return get_channel_" + std::string(property) + "_" + n + "(label_index); }";
  }
  return ShaderBuilder(dispatch_template).define("stroke_or_fill_property", property).define("switch_cases", cases).build();
}

// The property strings must match those used in prepare_channel, including the two criteria names,
// because each case calls a getter by its composed name.
std::string channel_dispatchers(uint32_t num_channels) {
  const std::string_view color = channel_template("dispatch_color");
  const std::string_view scalar = channel_template("dispatch_scalar");
  const std::string_view boolean = channel_template("dispatch_bool");
  return channel_dispatch(color, "fill_color", num_channels) + "\n" +
         channel_dispatch(color, "stroke_color", num_channels) + "\n" +
         channel_dispatch(scalar, "fill_opacity", num_channels) + "\n" +
         channel_dispatch(scalar, "stroke_opacity", num_channels) + "\n" +
         channel_dispatch(scalar, "stroke_width", num_channels) + "\n" +
         channel_dispatch(boolean, "is_filtered_in", num_channels) + "\n" +
         channel_dispatch(boolean, "is_selected_in", num_channels);
}

// Merging into one map keeps a single copy of a colormap that several channels use; a second
// definition would make the WGSL module invalid. Without quantitative colours the result is empty.
std::string colormap_functions(const std::vector<PreparedChannel>& channels) {
  std::map<std::string, std::string> all;
  for (const auto& channel : channels) all.insert(channel.colormaps.begin(), channel.colormaps.end());
  std::string out;
  for (const auto& [name, source] : all) {
    if (!out.empty()) out += "\n";
    out += source;
  }
  return out;
}

wgpu::TextureView create_channel_palette_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                                 const std::vector<std::array<float, 4>>& colors,
                                                 const std::string& label) {
  std::vector<std::array<float, 4>> texels = colors;
  // WebGPU does not accept a texture of width 0, so an empty palette becomes one opaque black
  // texel. This is why the colours are copied first.
  if (texels.empty()) texels.push_back({0.0f, 0.0f, 0.0f, 1.0f});
  wgpu::Limits limits{};
  // Checked before creation so that the failure names the channel and property. With a limit of
  // 8192, a palette of 10000 colours throws. If the limits cannot be read, the check is skipped.
  if (device.GetLimits(&limits) == wgpu::Status::Success && texels.size() > limits.maxTextureDimension2D) {
    throw std::runtime_error(label + ": a palette of " + std::to_string(texels.size()) +
                             " colours exceeds the largest texture width " +
                             std::to_string(limits.maxTextureDimension2D));
  }
  const auto width = static_cast<uint32_t>(texels.size());
  wgpu::TextureDescriptor desc{};
  desc.label = label.c_str();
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
  // Four floats of 4 bytes make 16 bytes per texel, so three colours give a row of 48. The
  // 256-byte row alignment of buffer copies does not apply to WriteTexture.
  layout.bytesPerRow = 16 * width;
  layout.rowsPerImage = 1;
  wgpu::Extent3D size{width, 1, 1};
  // WriteTexture takes its copy of the data during the call, so the local vector may go away when
  // the function returns.
  queue.WriteTexture(&dst, texels.data(), texels.size() * sizeof(texels[0]), &layout, &size);
  return texture.CreateView();
}

}  // namespace varnu::layers::bitmask_channel
