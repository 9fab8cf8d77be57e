// Colour modes on the GPU and the CPU: every module compiles, and the colour a shader reads for an
// element equals the CPU colour of that element. The harness draws one point per element into an
// N x 2 RGBA32Float target: row 0 takes the colour read in the vertex stage, row 1 the colour read
// in the fragment stage.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color_mode_gpu.hpp"
#include "gpu_test_util.hpp"
#include "read_test_util.hpp"
#include "shader_modules.hpp"

using namespace varnu;
using color_mode::PreparedColorMode;
using varnu::testing::draw_into;
using varnu::testing::make_bind_group;
using varnu::testing::read_texture;
using varnu::testing::render_pipeline;
using varnu::testing::render_target;
using varnu::testing::require_gpu;
using varnu::testing::shader;
using varnu::testing::texture_entry;

namespace {

using varnu::testing::kInf;
using varnu::testing::kNaN;

// The layer-side uniform block the modules read, laid out as the WGSL struct below.
struct Uniforms {
  // Members follow the order and offsets of the WGSL struct. The two four-float colours come
  // first, at offsets 0 and 16, which meets the 16-byte alignment of vec4 without padding.
  float fill_color[4];
  float stroke_color[4];
  // Pairs of floats are aligned to 8 bytes in WGSL, so the domains sit at offsets 32 and 40.
  float fill_color_domain[2];
  float stroke_color_domain[2];
  // Flags travel as 32-bit integers because WGSL does not allow bool in a uniform buffer.
  uint32_t fill_color_reverse;
  uint32_t stroke_color_reverse;
  uint32_t fill_color_mode;
  uint32_t stroke_color_mode;
};
// 16 + 16 + 8 + 8 + 4 * 4 = 64 bytes. This guards the size only; swapping two members of equal
// size still compiles, so the order must be kept in step with the WGSL by hand.
static_assert(sizeof(Uniforms) == 64);

// Vertex v stands for element v % n in row v / n, placed at a pixel centre. With n = 3, vertex 4
// is element 1 of row 1, at x = 1.5 / 3 * 2 - 1 = 0 and y = -0.5. The fragment stage sees pixel
// centres, y = 0.5 for row 0 and 1.5 for row 1, so the test y < 1.0 separates the rows, and
// truncating x gives back the element index.
constexpr const char* kHarness = R"(
struct Uniforms {
  fill_color: vec4<f32>,
  stroke_color: vec4<f32>,
  fill_color_domain: vec2<f32>,
  stroke_color_domain: vec2<f32>,
  fill_color_reverse: u32,
  stroke_color_reverse: u32,
  fill_color_mode: u32,
  stroke_color_mode: u32,
};
@group(0) @binding(0) var<uniform> u: Uniforms;

{{flat_texel_coord}}
{{fill_color_module}}
{{stroke_color_module}}

struct VOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) color: vec4<f32>,
};

@vertex fn vs(@builtin(vertex_index) v: u32) -> VOut {
  let n = {{count}}u;
  let i = v % n;
  let row = v / n;
  var out: VOut;
  out.pos = vec4<f32>((f32(i) + 0.5) / f32(n) * 2.0 - 1.0, 1.0 - (f32(row) + 0.5), 0.0, 1.0);
  out.color = vec4<f32>({{color}}, 1.0);
  return out;
}

@fragment fn fs(in: VOut) -> @location(0) vec4<f32> {
  if (in.pos.y < 1.0) {
    return in.color;
  }
  let i = u32(in.pos.x);
  return vec4<f32>({{color}}, 1.0);
}
)";

// What a draw needs once the shader is built. The uniform buffer and texture views stay alive
// through the bind group that refers to them.
struct Harness {
  wgpu::RenderPipeline pipeline;
  wgpu::BindGroup bind_group;
};

// The fill module's textures bind from 1, the stroke module's right after them. `color` is a WGSL
// expression of the element index `i`.
Harness make_harness(const GpuContext& ctx, const PreparedColorMode& fill, const PreparedColorMode& stroke,
                     std::string_view color, uint32_t n) {
  // Fills the placeholders of kHarness. Both modules go in even if `color` calls only one of them,
  // so each test also shows that their global names do not clash.
  const std::string wgsl = shader_modules::ShaderBuilder(kHarness)
                               .define_function("flat_texel_coord")
                               .define("fill_color_module", fill.wgsl)
                               .define("stroke_color_module", stroke.wgsl)
                               .define("color", color)
                               .define_u32("count", n)
                               .build();
  const auto module = shader(ctx, wgsl);

  // Binding 0 is the uniform block. It is visible to both stages because the colour functions run
  // in both.
  std::vector<wgpu::BindGroupLayoutEntry> layout_entries(1);
  layout_entries[0].binding = 0;
  layout_entries[0].visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
  layout_entries[0].buffer.type = wgpu::BufferBindingType::Uniform;
  std::vector<wgpu::BindGroupEntry> entries(1);
  // Zero-initialised, then filled from the two prepared modes: the shader modules read their
  // constant colour, domain and flags from here and their per-element data from textures.
  Uniforms uniforms{};
  std::copy(fill.color.begin(), fill.color.end(), uniforms.fill_color);
  std::copy(stroke.color.begin(), stroke.color.end(), uniforms.stroke_color);
  std::copy(fill.domain.begin(), fill.domain.end(), uniforms.fill_color_domain);
  std::copy(stroke.domain.begin(), stroke.domain.end(), uniforms.stroke_color_domain);
  uniforms.fill_color_reverse = fill.reverse;
  uniforms.stroke_color_reverse = stroke.reverse;
  uniforms.fill_color_mode = fill.shader_mode;
  uniforms.stroke_color_mode = stroke.shader_mode;
  wgpu::BufferDescriptor bd{};
  bd.size = sizeof(Uniforms);
  bd.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer buffer = ctx.device.CreateBuffer(&bd);
  // The bytes are copied during the call, so the local struct may go away afterwards.
  ctx.queue.WriteBuffer(buffer, 0, &uniforms, sizeof(Uniforms));
  entries[0].binding = 0;
  entries[0].buffer = buffer;
  entries[0].size = sizeof(Uniforms);

  // Numbers the textures in the order fill, then stroke. The WGSL of each module already contains
  // its binding numbers, so the caller must have prepared the fill module from 1 and the stroke
  // module from 1 plus the fill texture count. With a two-texture fill, the fill takes 1 and 2 and
  // the stroke starts at 3.
  uint32_t binding = 1;
  for (const auto* prepared : {&fill, &stroke}) {
    for (const auto& texture : prepared->textures) {
      wgpu::BindGroupLayoutEntry le{};
      le.binding = binding;
      le.visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment;
      // Has to agree with the texel type the module declares: u32 needs Uint, i32 needs Sint, and
      // f32 needs a float type.
      le.texture.sampleType = texture.sample_type;
      le.texture.viewDimension = wgpu::TextureViewDimension::e2D;
      layout_entries.push_back(le);
      entries.push_back(texture_entry(binding, texture.view));
      ++binding;
    }
  }
  wgpu::BindGroupLayoutDescriptor bgld{};
  bgld.entryCount = layout_entries.size();
  bgld.entries = layout_entries.data();
  const auto bgl = ctx.device.CreateBindGroupLayout(&bgld);
  wgpu::PipelineLayoutDescriptor pld{};
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = &bgl;
  // An explicit layout keeps the bindings of a slot that `color` never calls. A layout derived
  // from the shader would hold just the resources its entry points use, and the bind group would
  // not match it.
  const auto pipeline_layout = ctx.device.CreatePipelineLayout(&pld);

  Harness harness;
  harness.pipeline = render_pipeline(ctx, module, wgpu::TextureFormat::RGBA32Float, wgpu::PrimitiveTopology::PointList,
                                     nullptr, pipeline_layout);

  harness.bind_group = make_bind_group(ctx, bgl, entries);
  return harness;
}

using Color = std::array<float, 3>;

// The colours of elements 0..n-1: first as read in the vertex stage, then in the fragment stage.
std::array<std::vector<Color>, 2> draw_colors(const GpuContext& ctx, const PreparedColorMode& fill,
                                              const PreparedColorMode& stroke, std::string_view color, uint32_t n) {
  // Prepared modes must suit make_harness's binding order, and `n` must not exceed the number of
  // elements in the mode being read.
  const Harness harness = make_harness(ctx, fill, stroke, color, n);
  const auto out = render_target(ctx, wgpu::TextureFormat::RGBA32Float, n, 2);
  // The float target can store negative values, so a pixel that no point covers reads back as -7
  // per channel. Scaled by 255 that is -1785, which no expected byte colour can match.
  const wgpu::Color no_case_colour = {-7, -7, -7, 0};
  draw_into(
      ctx, out,
      [&](wgpu::RenderPassEncoder& pass) {
        pass.SetPipeline(harness.pipeline);
        pass.SetBindGroup(0, harness.bind_group);
        // The first n vertices fill row 0 and the next n fill row 1.
        pass.Draw(2 * n);
      },
      no_case_colour);
  // 16 bytes per texel: four 32-bit floats.
  const auto bytes = read_texture(ctx, out, n, 2, 16);
  // Device errors are not raised by the calls that cause them. Checking here makes a failed draw
  // stop the test before its pixels are compared.
  ctx.check_errors();
  std::vector<float> texels(bytes.size() / 4);
  // Copying the bytes into a float vector avoids reading them through a pointer of another type.
  std::memcpy(texels.data(), bytes.data(), bytes.size());
  std::array<std::vector<Color>, 2> rows;
  for (uint32_t row = 0; row < 2; ++row) {
    for (uint32_t i = 0; i < n; ++i) {
      // Rows are tightly packed with four floats per texel: for n = 3, row 1 and element 2 start
      // at (1 * 3 + 2) * 4 = 20. The alpha value is dropped.
      const float* t = &texels[(row * n + i) * 4];
      rows[row].push_back({t[0], t[1], t[2]});
    }
  }
  return rows;
}

// The template argument selects the column's dtype, so callers name it outright: col<uint8_t>({1})
// and col<float>({1}) hold the same number but lead to different texture types.
template <class T>
NumericData col(std::initializer_list<T> values) {
  return NumericData(std::vector<T>(values));
}

ColorMode categorical(NumericData codes, CategoricalColormap map) { return ColorMode{CategoricalParams{codes, map}}; }

// An empty `colors` is allowed and stands for a palette without entries.
ColorMode custom(NumericData codes, std::vector<Rgb> colors) {
  return ColorMode{CategoricalCustomParams{codes, std::move(colors)}};
}

// A domain of nullopt makes color_domain return 0 to 1; `reverse` flips the position within the
// domain, not the domain itself.
ColorMode quantitative(NumericData values, QuantitativeColormap map, bool reverse,
                       std::optional<std::array<float, 2>> domain) {
  return ColorMode{QuantitativeParams{values, map, reverse, domain}};
}

// Seven distinct colours: index k has red 10 * k.
std::vector<Rgb> seven_colors() {
  // Seven does not divide 2^32, so the palette index shows how a code was interpreted: 4294967295
  // read as -1 wraps to 6, while its unsigned value would wrap to 3.
  std::vector<Rgb> colors;
  for (uint8_t k = 0; k < 7; ++k) colors.push_back({uint8_t(10 * k), 200, uint8_t(255 - k)});
  return colors;
}

// Rounds to the nearest byte, halves upward: 0.5 * 255 = 127.5 becomes 128. Channels must lie in 0
// to 1, since the cast to a byte does not clamp.
Rgb bytes(const colormaps::Rgba& c) {
  return {uint8_t(std::lround(c[0] * 255)), uint8_t(std::lround(c[1] * 255)), uint8_t(std::lround(c[2] * 255))};
}

// Number of elements to draw for a mode. Without a mode, or with a uniform colour, there is no
// column to count, and any index gives the same colour; two elements are enough to see that.
std::size_t element_count(const std::optional<ColorMode>& mode) {
  if (!mode) return 2;
  // The branches need `if constexpr` because each parameter type lacks the members named in the
  // others. Interleaved data counts three values per element, so 9 values make 3 elements. The
  // last branch serves both custom categorical and quantitative parameters, which name their
  // column `values`.
  return std::visit(
      [](const auto& p) -> std::size_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Rgb>)
          return 2;
        else if constexpr (std::is_same_v<P, InstancedRgbParams>)
          return p.r_values.len();
        else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>)
          return p.rgb_values.len() / 3;
        else if constexpr (std::is_same_v<P, CategoricalParams>)
          return p.codes.len();
        else
          return p.values.len();
      },
      mode->value);
}

// The name goes into the failure trace. An empty `mode` is a case of its own: a layer without a
// colour mode.
struct AgreementCase {
  const char* name;
  std::optional<ColorMode> mode;
};

// Inputs at the edges of each conversion: negative codes, codes past the palette, infinities, NaN,
// and values that a float cannot hold. For instance 16777217 is 2^24 + 1, which a 32-bit float
// rounds to 16777216; with ten colours that would pick entry 6 instead of 7.
std::vector<AgreementCase> agreement_cases() {
  // As integer codes the two extremes keep just their low 32 bits: the maximum becomes -1 and the
  // minimum becomes 0.
  constexpr int64_t i64max = std::numeric_limits<int64_t>::max();
  constexpr int64_t i64min = std::numeric_limits<int64_t>::min();
  return {
      {"no mode", std::nullopt},
      {"uniform", ColorMode{Rgb{31, 119, 180}}},
      {"instanced uint8", ColorMode{InstancedRgbParams{col<uint8_t>({255, 0, 17}), col<uint8_t>({0, 128, 34}),
                                                       col<uint8_t>({0, 255, 51})}}},
      {"instanced mixed types", ColorMode{InstancedRgbParams{col<double>({12.4, 200.6, 0.5}), col<int16_t>({1, 2, 254}),
                                                             col<uint32_t>({90, 91, 92})}}},
      {"interleaved float32",
       ColorMode{InstancedRgbInterleavedParams{col<float>({0, 127.5f, 255, 64, 32, 16, 1, 2, 3})}}},
      {"interleaved int8", ColorMode{InstancedRgbInterleavedParams{col<int8_t>({0, 127, 100, 5, 6, 7})}}},
      {"categorical int32 wrap", categorical(col<int32_t>({-1, 23, 0, 9, 10, -11, INT32_MIN, INT32_MAX, 16777217}),
                                             CategoricalColormap::Tableau10)},
      {"categorical uint32 above 2^31",
       categorical(col<uint32_t>({3000000000u, 4294967295u, 2147483648u, 2147483647u, 5}),
                   CategoricalColormap::Category20)},
      {"categorical uint8", categorical(col<uint8_t>({0, 7, 8, 255}), CategoricalColormap::Accent)},
      {"categorical int16", categorical(col<int16_t>({-32768, -1, 32767}), CategoricalColormap::Pastel1)},
      {"categorical float32",
       categorical(col<float>({1.5f, -1.5f, -0.5f, 3e9f, -3e9f, 1e18f, 1e20f, -1e20f, kInf, -kInf, kNaN, 2.9f}),
                   CategoricalColormap::Set1)},
      {"categorical float64", categorical(col<double>({1e300, -2.5, 7.99, -1e10}), CategoricalColormap::Dark2)},
      {"categorical int64",
       categorical(col<int64_t>({(int64_t(1) << 40) + 3, -(int64_t(1) << 40) - 5, 7, -1, i64max, i64min}),
                   CategoricalColormap::Paired)},
      {"categorical uint64",
       categorical(col<uint64_t>({uint64_t(1) << 63, 18446744073709551615ull, 3}), CategoricalColormap::Set3)},
      {"custom empty list", custom(col<int32_t>({0, 5, -3}), {})},
      {"custom wrap",
       custom(col<float>({3e9f, -3e9f, 2147483648.0f, -2147483648.0f, kInf, -kInf, -1, 1.5f, -1.5f, kNaN}),
              seven_colors())},
      {"quantitative no domain",
       quantitative(col<float>({-0.5f, 0, 0.25f, 0.5f, 1, 1.5f}), QuantitativeColormap::Viridis, false, std::nullopt)},
      {"quantitative domain reverse", quantitative(col<double>({-10, 0, 25, 50, 100, 110}), QuantitativeColormap::Jet,
                                                   true, std::array<float, 2>{0, 100})},
      {"quantitative equal domain ends",
       quantitative(col<float>({4, 5, 5.5f, 6}), QuantitativeColormap::Greys, false, std::array<float, 2>{5, 5})},
      {"quantitative reversed domain",
       quantitative(col<int32_t>({0, 5, 10, 11}), QuantitativeColormap::Plasma, false, std::array<float, 2>{10, 0})},
      // 64-bit values by their full value: 2^32 + 5 is beyond the domain, not 5.
      {"quantitative int64 beyond 32 bits",
       quantitative(col<int64_t>({(int64_t(1) << 32) + 5, -(int64_t(1) << 32), 3, int64_t(1) << 40}),
                    QuantitativeColormap::Viridis, false, std::array<float, 2>{0, 10})},
      {"quantitative uint16", quantitative(col<uint16_t>({0, 250, 999, 1000, 65535}), QuantitativeColormap::Hot, false,
                                           std::array<float, 2>{0, 1000})},
  };
}

}  // namespace

// For every case, slot and shader stage, the colour the shader reads equals the CPU colour within
// one step of 1/255.
TEST(ColorModeGpu, ShaderColorsEqualCpuColors) {
  auto ctx = require_gpu();
  // The stroke slot is drawn after a categorical fill module with two textures, so its bindings
  // start at 3.
  const std::optional<ColorMode> other_fill = categorical(col<int32_t>({0}), CategoricalColormap::Category10);
  for (const auto& c : agreement_cases()) {
    // Runs each case through both slots, as their modules differ in names, uniforms and bindings.
    for (const bool stroke_slot : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stroke_slot ? " (stroke)" : " (fill)"));
      const auto n = static_cast<uint32_t>(element_count(c.mode));
      PreparedColorMode fill, stroke;
      if (stroke_slot) {
        fill = color_mode::prepare_color_mode(ctx.device, ctx.queue, other_fill, 1);
        // Numbering continues after the fill textures, matching the counter in make_harness; here
        // it starts at 1 + 2 = 3.
        stroke = color_mode::prepare_stroke_color(ctx.device, ctx.queue, c.mode, 1 + fill.textures.size());
      } else {
        fill = color_mode::prepare_color_mode(ctx.device, ctx.queue, c.mode, 1);
        // An absent stroke mode brings no textures, so its starting number can repeat that of the
        // fill without a clash.
        stroke = color_mode::prepare_stroke_color(ctx.device, ctx.queue, std::nullopt, 1);
      }
      const auto rows = draw_colors(ctx, fill, stroke, stroke_slot ? "get_stroke_color(i)" : "get_fill_color(i)", n);
      // The CPU function takes the domain as arguments, while the shader gets it from the
      // uniforms. Both must come from the same mode for the comparison to mean anything.
      const auto [lo, hi] = color_mode::color_domain(c.mode);
      for (uint32_t i = 0; i < n; ++i) {
        // The CPU clamps channel values to bytes and the shader does not, so per-element RGB cases
        // can agree only with values from 0 to 255. Values outside that range have their own test
        // below.
        const Rgb cpu = color_mode::cpu_fill_color(c.mode, i, lo, hi);
        for (int row = 0; row < 2; ++row) {
          for (int k = 0; k < 3; ++k) {
            // The shader result is an unrounded float and the CPU result a rounded byte, so a
            // small difference is expected. A NaN from the shader fails the comparison.
            EXPECT_NEAR(rows[row][i][k] * 255.0f, float(cpu[k]), 1.0f)
                << "element " << i << " channel " << k << (row == 0 ? " vertex" : " fragment");
          }
        }
      }
    }
  }
}

// The CPU colours that the agreement test takes as reference, checked against hand-computed
// palette positions and colormap samples.
TEST(ColorModeGpu, CpuColorsOfWrappingCodesAndClampedValues) {
  // With ten colours, -1 wraps to 9, 23 to 3, and -11 to 9, since -11 + 20 = 9. A plain C++
  // remainder would give -1 for the first and last.
  const auto tableau = colormaps::palette(CategoricalColormap::Tableau10);
  const std::optional<ColorMode> wrap = categorical(col<int32_t>({-1, 23, -11}), CategoricalColormap::Tableau10);
  EXPECT_EQ(color_mode::cpu_fill_color(wrap, 0, 0, 1), bytes(tableau[9]));
  EXPECT_EQ(color_mode::cpu_fill_color(wrap, 1, 0, 1), bytes(tableau[3]));
  EXPECT_EQ(color_mode::cpu_fill_color(wrap, 2, 0, 1), bytes(tableau[9]));
  // Pins one palette entry to literal bytes, as the three checks above take both sides from the
  // same palette data.
  EXPECT_EQ(bytes(tableau[0]), (Rgb{0x4c, 0x78, 0xa8}));

  // Float codes are truncated toward zero and saturated to the i64 range; integer codes are the
  // i32 of their low 32 bits (Uint32 4294967295 is -1); then the code is wrapped.
  struct Wrap {
    NumericData codes;
    // Indices into seven_colors(), one for each code.
    std::vector<std::size_t> expected;
  };
  // The same number can wrap differently by column type. 3e9 as a float stays 3000000000, and
  // 3000000000 mod 7 = 4; as a uint32 it becomes 3000000000 - 2^32 = -1294967296, which is a
  // multiple of 7 and gives 0. Infinity saturates to 2^63 - 1, which gives 0; minus infinity gives
  // -2^63 and index 6; NaN counts as code 0. For int64, 2^40 + 3 keeps only its low 32 bits, hence
  // 3.
  const std::vector<Wrap> wraps = {
      {col<float>({3e9f, -3e9f, 2147483648.0f, -2147483648.0f, kInf, -kInf, -1, 1.5f, -1.5f, kNaN}),
       {4, 3, 2, 5, 0, 6, 6, 1, 6, 0}},
      {col<uint32_t>({4294967295u, 2147483648u, 3000000000u, 16777217u}), {6, 5, 0, 2}},
      {col<int32_t>({16777217, 16777216, INT32_MIN, INT32_MAX}), {2, 1, 5, 1}},
      {col<int64_t>({(int64_t(1) << 40) + 3, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}),
       {3, 6, 0}},
      {col<uint64_t>({(uint64_t(1) << 32) + 9, ~uint64_t(0)}), {2, 6}},
  };
  const auto colors = seven_colors();
  for (const auto& w : wraps) {
    SCOPED_TRACE(w.codes.to_string());
    const std::optional<ColorMode> mode = custom(w.codes, colors);
    for (std::size_t i = 0; i < w.expected.size(); ++i) {
      // The colours are distinct, so equality identifies the index; a wrong red value divided by
      // ten tells which entry was picked.
      EXPECT_EQ(color_mode::cpu_fill_color(mode, i, 0, 1), colors[w.expected[i]]) << "element " << i;
    }
  }

  // Black stands in both for a missing mode and for an empty custom list, where wrapping by a
  // length of zero would be undefined.
  EXPECT_EQ(color_mode::cpu_fill_color(std::nullopt, 0, 0, 1), (Rgb{0, 0, 0}));
  EXPECT_EQ(color_mode::cpu_fill_color(custom(col<int32_t>({4}), {}), 0, 0, 1), (Rgb{0, 0, 0}));
  // A uniform colour has no column to index, so element 5 is as valid as element 0.
  EXPECT_EQ(color_mode::cpu_fill_color(ColorMode{Rgb{1, 2, 3}}, 5, 0, 1), (Rgb{1, 2, 3}));
  // One channel for each conversion: 300 clamps to 255, -4 clamps to 0, and 127.5 rounds up to
  // 128.
  const std::optional<ColorMode> rgb =
      ColorMode{InstancedRgbParams{col<float>({300}), col<float>({-4}), col<float>({127.5f})}};
  EXPECT_EQ(color_mode::cpu_fill_color(rgb, 0, 0, 1), (Rgb{255, 0, 128}));

  using colormaps::sample;
  const auto q = [](std::initializer_list<float> v, bool reverse, std::optional<std::array<float, 2>> domain) {
    return std::optional<ColorMode>(quantitative(col<float>(v), QuantitativeColormap::Jet, reverse, domain));
  };
  // Expected colour at position t of the colormap, rounded to bytes in the same way as the palette
  // colours.
  const auto jet = [](float t) { return bytes(sample(QuantitativeColormap::Jet, t)); };
  // Values beyond the domain take the colour of the nearer end: -10 lands at position 0 and 110 at
  // position 1.
  const auto outside = q({-10, 110, 25}, false, std::array<float, 2>{0, 100});
  EXPECT_EQ(color_mode::cpu_fill_color(outside, 0, 0, 100), jet(0));
  EXPECT_EQ(color_mode::cpu_fill_color(outside, 1, 0, 100), jet(1));
  // 25 of 100 is position 0.25, and reversing gives 1 - 0.25 = 0.75.
  const auto reversed = q({25}, true, std::array<float, 2>{0, 100});
  EXPECT_EQ(color_mode::cpu_fill_color(reversed, 0, 0, 100), jet(0.75f));
  // A domain of zero width cannot be divided by. It acts as a step instead: values at or below 5
  // take the first colour and values above it the last.
  const auto equal_ends = q({5, 5.001f, 4}, false, std::array<float, 2>{5, 5});
  EXPECT_EQ(color_mode::cpu_fill_color(equal_ends, 0, 5, 5), jet(0));
  EXPECT_EQ(color_mode::cpu_fill_color(equal_ends, 1, 5, 5), jet(1));
  EXPECT_EQ(color_mode::cpu_fill_color(equal_ends, 2, 5, 5), jet(0));
  // Equal ends are handed back unchanged and not widened; the default of 0 to 1 applies only if no
  // domain was given.
  EXPECT_EQ(color_mode::color_domain(equal_ends), (std::array<float, 2>{5, 5}));
  EXPECT_EQ(color_mode::color_domain(q({1}, false, std::nullopt)), (std::array<float, 2>{0, 1}));

  // The mode holds three codes, so index 3 is the first one past the end.
  EXPECT_THROW(color_mode::cpu_fill_color(wrap, 3, 0, 1), std::out_of_range);
  // The index is checked against the codes before the empty list falls back to black: element 0 of
  // such a mode is black, while element 1 does not exist.
  EXPECT_THROW(color_mode::cpu_fill_color(custom(col<int32_t>({1}), {}), 1, 0, 1), std::out_of_range);
}

// Per-element channel values are not clamped on the GPU (the render target clamps them later);
// the CPU clamps them to bytes.
TEST(ColorModeGpu, InstancedRgbIsUnclampedOnTheGpu) {
  auto ctx = require_gpu();
  const std::optional<ColorMode> mode =
      ColorMode{InstancedRgbParams{col<float>({300, 0}), col<float>({-4, 255}), col<int16_t>({0, -255})}};
  const auto fill = color_mode::prepare_color_mode(ctx.device, ctx.queue, mode, 1);
  const auto stroke = color_mode::prepare_stroke_color(ctx.device, ctx.queue, std::nullopt, 1);
  const auto rows = draw_colors(ctx, fill, stroke, "get_fill_color(i)", 2);
  for (int row = 0; row < 2; ++row) {
    // The tolerance is far tighter than in the agreement test, because the float target keeps 300
    // / 255, about 1.176, as it is. A clamp anywhere in the shader would show up as 1 or 0.
    EXPECT_NEAR(rows[row][0][0], 300.0f / 255.0f, 1e-5f);
    EXPECT_NEAR(rows[row][0][1], -4.0f / 255.0f, 1e-5f);
    // Element 1 has -255 in its blue Int16 column, giving exactly -1.
    EXPECT_NEAR(rows[row][1][2], -1.0f, 1e-5f);
  }
  // For the same elements the CPU gives bytes: 300 becomes 255, and the negative channels become
  // 0.
  EXPECT_EQ(color_mode::cpu_fill_color(mode, 0, 0, 1), (Rgb{255, 0, 0}));
  EXPECT_EQ(color_mode::cpu_fill_color(mode, 1, 0, 1), (Rgb{0, 255, 0}));
}

// The uniform values and textures a layer receives for each mode.
TEST(ColorModeGpu, PreparedUniformsAndTextures) {
  auto ctx = require_gpu();
  using ST = wgpu::TextureSampleType;
  // With no mode the first binding number goes unused. The result shares shader mode 0 with a
  // uniform colour and supplies opaque black, so a layer needs no separate path for it.
  const auto none = color_mode::prepare_color_mode(ctx.device, ctx.queue, std::nullopt, 4);
  EXPECT_EQ(none.shader_mode, 0u);
  EXPECT_EQ(none.color, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_TRUE(none.textures.empty());
  EXPECT_NE(none.wgsl.find("return u.fill_color.rgb;"), std::string::npos);

  // Channels are divided by 255, so 51 becomes 0.2, and alpha is set to 1.
  const auto uniform = color_mode::prepare_stroke_color(ctx.device, ctx.queue, ColorMode{Rgb{255, 0, 51}}, 4);
  EXPECT_EQ(uniform.shader_mode, 0u);
  EXPECT_EQ(uniform.color, (std::array<float, 4>{1, 0, 0.2f, 1}));
  EXPECT_NE(uniform.wgsl.find("fn get_stroke_color(instance_index: u32) -> vec3<f32>"), std::string::npos);
  EXPECT_NE(uniform.wgsl.find("u.stroke_color.rgb"), std::string::npos);

  // Three dtypes in one mode show that each channel chooses its own texel type. Starting at
  // binding 4, red, green and blue take 4, 5 and 6.
  const auto rgb = color_mode::prepare_color_mode(
      ctx.device, ctx.queue, ColorMode{InstancedRgbParams{col<uint8_t>({1}), col<int16_t>({2}), col<float>({3})}}, 4);
  EXPECT_EQ(rgb.shader_mode, 1u);
  ASSERT_EQ(rgb.textures.size(), 3u);
  EXPECT_EQ(rgb.textures[0].sample_type, ST::Uint);
  EXPECT_EQ(rgb.textures[1].sample_type, ST::Sint);
  // 32-bit float texels are declared unfilterable, which is enough for textureLoad and does not
  // depend on float filtering support in the device.
  EXPECT_EQ(rgb.textures[2].sample_type, ST::UnfilterableFloat);
  for (const char* decl :
       {"@binding(4) var fill_color_r: texture_2d<u32>", "@binding(5) var fill_color_g: texture_2d<i32>",
        "@binding(6) var fill_color_b: texture_2d<f32>"}) {
    EXPECT_NE(rgb.wgsl.find(decl), std::string::npos) << decl;
  }

  // A categorical mode needs two textures in a fixed order: the codes at the first binding and the
  // palette at the next, here 2 and 3.
  const auto cat = color_mode::prepare_stroke_color(ctx.device, ctx.queue,
                                                    categorical(col<int8_t>({1}), CategoricalColormap::Set2), 2);
  EXPECT_EQ(cat.shader_mode, 3u);
  ASSERT_EQ(cat.textures.size(), 2u);
  EXPECT_EQ(cat.textures[0].sample_type, ST::Sint);
  EXPECT_EQ(cat.textures[1].sample_type, ST::UnfilterableFloat);
  EXPECT_NE(cat.wgsl.find("@binding(2) var stroke_color_labels: texture_2d<i32>"), std::string::npos);
  EXPECT_NE(cat.wgsl.find("@binding(3) var stroke_color_palette: texture_2d<f32>"), std::string::npos);
  // Both modules end up in one shader, so a name left over from the fill slot could define the
  // same global twice.
  EXPECT_EQ(cat.wgsl.find("fill_color"), std::string::npos);

  // Per-element modes leave the uniform colour at opaque black and carry their settings in
  // `reverse` and `domain`.
  const auto q = color_mode::prepare_color_mode(
      ctx.device, ctx.queue,
      quantitative(col<float>({1}), QuantitativeColormap::Cool, true, std::array<float, 2>{2, 9}), 0);
  EXPECT_EQ(q.shader_mode, 5u);
  EXPECT_EQ(q.reverse, 1u);
  EXPECT_EQ(q.domain, (std::array<float, 2>{2, 9}));
  EXPECT_EQ(q.color, (std::array<float, 4>{0, 0, 0, 1}));
  const auto q_default = color_mode::prepare_color_mode(
      ctx.device, ctx.queue, quantitative(col<float>({1}), QuantitativeColormap::Cool, false, std::nullopt), 0);
  EXPECT_EQ(q_default.reverse, 0u);
  EXPECT_EQ(q_default.domain, (std::array<float, 2>{0, 1}));

  // Codes upload at their own width, whatever their values: the shader reads them as integers.
  const auto wide = color_mode::prepare_color_mode(
      ctx.device, ctx.queue, categorical(col<uint32_t>({3000000000u}), CategoricalColormap::Set2), 0);
  // 3000000000 does not fit a signed 32-bit integer, yet the column stays unsigned and is not
  // turned into floats, which would lose low digits.
  EXPECT_EQ(wide.textures[0].sample_type, ST::Uint);
  const auto wide_signed = color_mode::prepare_color_mode(
      ctx.device, ctx.queue, categorical(col<int64_t>({int64_t(1) << 40}), CategoricalColormap::Set2), 0);
  // Signed 64-bit codes arrive in a signed integer texture too, in keeping with the rule that an
  // integer code counts by its low 32 bits.
  EXPECT_EQ(wide_signed.textures[0].sample_type, ST::Sint);
  ASSERT_NO_THROW(ctx.check_errors());
}

// Binding a texture where the layout wants a 3-D one makes the device report an error naming the
// texture's label.
std::string binding_error(const GpuContext& ctx, const wgpu::TextureView& view) {
  wgpu::BindGroupLayoutEntry le{};
  le.binding = 0;
  le.visibility = wgpu::ShaderStage::Fragment;
  le.texture.sampleType = wgpu::TextureSampleType::Uint;
  // The mismatch is deliberate: the colour mode textures are viewed as 2-D, so this layout rejects
  // them whatever their texel type.
  le.texture.viewDimension = wgpu::TextureViewDimension::e3D;
  wgpu::BindGroupLayoutDescriptor bgld{};
  bgld.entryCount = 1;
  bgld.entries = &le;
  const auto bgl = ctx.device.CreateBindGroupLayout(&bgld);
  // The returned bind group is of no use. Creating it records the error, which check_errors then
  // throws with the device's message.
  make_bind_group(ctx, bgl, {texture_entry(0, view)});
  try {
    ctx.check_errors();
  } catch (const std::runtime_error& err) {
    return err.what();
  }
  // An empty string means that no error was reported, and the label check of the caller then
  // fails.
  return "";
}

TEST(ColorModeGpu, TextureLabels) {
  auto ctx = require_gpu();
  // Binds each texture by itself, so the message at index k speaks of texture k alone.
  const auto labels_of = [&](const PreparedColorMode& prepared) {
    std::vector<std::string> errors;
    for (const auto& t : prepared.textures) errors.push_back(binding_error(ctx, t.view));
    return errors;
  };
  // The surrounding quotes make it match a whole label, not a piece of a longer one.
  const auto contains = [](const std::string& text, const std::string& part) {
    return text.find("\"" + part + "\"") != std::string::npos;
  };
  const std::optional<ColorMode> rgb =
      ColorMode{InstancedRgbParams{col<uint8_t>({1}), col<uint8_t>({2}), col<uint8_t>({3})}};
  const auto stroke_rgb = labels_of(color_mode::prepare_stroke_color(ctx.device, ctx.queue, rgb, 0));
  ASSERT_EQ(stroke_rgb.size(), 3u);
  EXPECT_TRUE(contains(stroke_rgb[0], "stroke_color r Texture")) << stroke_rgb[0];
  EXPECT_TRUE(contains(stroke_rgb[1], "stroke_color g Texture")) << stroke_rgb[1];
  EXPECT_TRUE(contains(stroke_rgb[2], "stroke_color b Texture")) << stroke_rgb[2];

  const auto fill_rgb = labels_of(color_mode::prepare_color_mode(
      ctx.device, ctx.queue, ColorMode{InstancedRgbInterleavedParams{col<uint8_t>({1, 2, 3})}}, 0));
  // at() throws when no texture was prepared, so the test fails cleanly instead of reading past
  // the end.
  EXPECT_TRUE(contains(fill_rgb.at(0), "fill_color rgb Texture")) << fill_rgb.at(0);

  // Both slots label their palette "fill_color palette Texture".
  const auto stroke_cat = labels_of(color_mode::prepare_stroke_color(
      ctx.device, ctx.queue, categorical(col<uint8_t>({1}), CategoricalColormap::Accent), 0));
  ASSERT_EQ(stroke_cat.size(), 2u);
  EXPECT_TRUE(contains(stroke_cat[0], "stroke_color labels Texture")) << stroke_cat[0];
  EXPECT_TRUE(contains(stroke_cat[1], "fill_color palette Texture")) << stroke_cat[1];

  const auto stroke_q = labels_of(color_mode::prepare_stroke_color(
      ctx.device, ctx.queue, quantitative(col<float>({1}), QuantitativeColormap::Reds, false, std::nullopt), 0));
  EXPECT_TRUE(contains(stroke_q.at(0), "stroke_color values Texture")) << stroke_q.at(0);
}

// A palette texture holds its colours in one row; an empty list holds one opaque black texel.
TEST(ColorModeGpu, PaletteTextureTexels) {
  auto ctx = require_gpu();
  const colormaps::Rgba colors[] = {{0.5f, 0.25f, 1, 1}, {0, 1, 0, 1}, {0.1f, 0.2f, 0.3f, 1}};
  // The second span is empty. A texture cannot have zero width, which is why the empty list still
  // needs one texel.
  for (const auto list : {std::span<const colormaps::Rgba>(colors), std::span<const colormaps::Rgba>()}) {
    const auto view = color_mode::create_palette_texture(ctx.device, ctx.queue, list);
    // Read the texels back through a shader (the palette texture is not a copy source).
    color_mode::PreparedColorMode fake;
    // A hand-made fill mode that stands in for a prepared one: it supplies just the texture and
    // the WGSL that make_harness reads, and leaves the other members at their defaults.
    fake.textures = {{view, wgpu::TextureSampleType::UnfilterableFloat}};
    // The function also reports the texture's width: an index at or past the end returns (-1,
    // width, 0), which no palette colour equals. Binding 1 is where make_harness puts the first
    // fill texture.
    fake.wgsl = R"(
@group(0) @binding(1) var palette: texture_2d<f32>;
fn get_fill_color(instance_index: u32) -> vec3<f32> {
  let w = textureDimensions(palette).x;
  if (instance_index >= w) { return vec3<f32>(-1.0, f32(w), 0.0); }
  return textureLoad(palette, vec2<u32>(instance_index, 0u), 0).rgb;
}
)";
    const auto stroke = color_mode::prepare_stroke_color(ctx.device, ctx.queue, std::nullopt, 2);
    // Four elements are one more than the longest list, so at least one lookup falls past the end
    // and reveals the width.
    const auto rows = draw_colors(ctx, fake, stroke, "get_fill_color(i)", 4);
    if (list.empty()) {
      // Element 0 is the black texel, and element 1 reports a width of 1.
      EXPECT_EQ(rows[1][0], (Color{0, 0, 0}));
      EXPECT_EQ(rows[1][1], (Color{-1, 1, 0}));
    } else {
      // Exact equality holds because the values are 32-bit floats from upload to read-back, with
      // no filtering or rounding in between.
      for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[1][i], (Color{colors[i][0], colors[i][1], colors[i][2]}));
      EXPECT_EQ(rows[1][3], (Color{-1, 3, 0}));
    }
  }
}

// Every mode of both slots compiles into one pipeline with the other slot in the same mode (so
// the two modules share a shader, the same colormap included), for every texel type of the
// columns, every palette and every colormap.
TEST(ColorModeGpu, EveryModeOfEverySlotBuildsAPipeline) {
  auto ctx = require_gpu();
  std::vector<std::pair<std::string, std::optional<ColorMode>>> modes = {
      {"none", std::nullopt},
      {"uniform", ColorMode{Rgb{1, 2, 3}}},
  };
  // Covers the integer and float column types of up to 32 bits. The last column repeats uint32
  // with a value above the signed range, so its cases carry the same names as those of the third
  // column.
  const std::vector<NumericData> columns = {
      col<uint8_t>({1, 2, 3}), col<uint16_t>({1, 2, 3}), col<uint32_t>({1, 2, 3}), col<int8_t>({1, 2, 3}),
      col<int16_t>({1, 2, 3}), col<int32_t>({1, 2, 3}),  col<float>({1, 2, 3}),    col<uint32_t>({1, 2, 4000000000u})};
  for (const auto& c : columns) {
    const std::string type(c.dtype_name());
    modes.push_back({"instanced " + type, ColorMode{InstancedRgbParams{c, c, c}}});
    modes.push_back({"interleaved " + type, ColorMode{InstancedRgbInterleavedParams{c}}});
    modes.push_back({"categorical " + type, categorical(c, CategoricalColormap::Accent)});
    // With a single colour every code wraps to entry 0, the smallest palette that is not empty.
    modes.push_back({"custom " + type, custom(c, {{1, 2, 3}})});
    modes.push_back({"quantitative " + type, quantitative(c, QuantitativeColormap::Plasma, false, std::nullopt)});
  }
  for (const auto map : colormaps::kAllCategoricalColormaps) {
    modes.push_back({"palette " + std::string(colormaps::name(map)), categorical(col<int32_t>({0, 1, 2}), map)});
  }
  modes.push_back({"custom empty", custom(col<int32_t>({0, 1, 2}), {})});
  for (const auto map : colormaps::kAllQuantitativeColormaps) {
    // Reverse and an explicit domain are set here, while the per-type cases above leave both at
    // their defaults.
    modes.push_back({"colormap " + std::string(colormaps::name(map)),
                     quantitative(col<float>({0, 0.5f, 1}), map, true, std::array<float, 2>{0, 1})});
  }
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    const auto fill = color_mode::prepare_color_mode(ctx.device, ctx.queue, mode, 1);
    const auto stroke = color_mode::prepare_stroke_color(ctx.device, ctx.queue, mode, 1 + fill.textures.size());
    // The expression calls both slots, so the functions of both modules are used by the entry
    // points and not merely parsed.
    const Harness h = make_harness(ctx, fill, stroke, "get_fill_color(i) + get_stroke_color(i)", 3);
    EXPECT_TRUE(h.pipeline != nullptr);
    // This is the decisive check: WebGPU returns a pipeline object even when validation fails, so
    // a non-null pipeline alone proves little.
    EXPECT_NO_THROW(ctx.check_errors());
  }
}

// The categorical module text alone, for every label texture format, with the widths of the
// label rows and of the palette built in.
TEST(ColorModeGpu, CategoricalModuleForEveryLabelFormat) {
  // Pairs each storage format with the texel type a shader must declare for it: the width in bits
  // does not matter, only whether it is unsigned, signed or float.
  const std::pair<DataTextureFormat, const char*> formats[] = {
      {DataTextureFormat::R8Uint, "u32"},  {DataTextureFormat::R16Uint, "u32"}, {DataTextureFormat::R32Uint, "u32"},
      {DataTextureFormat::R8Sint, "i32"},  {DataTextureFormat::R16Sint, "i32"}, {DataTextureFormat::R32Sint, "i32"},
      {DataTextureFormat::R32Float, "f32"}};
  for (const auto& [format, type] : formats) {
    // Carries a format and a width but no texels, as the module text depends on nothing else in
    // the labels.
    DataTexture labels;
    labels.format = format;
    labels.width = 4096;
    // The arguments are the first binding, the label texture and the palette length. Width and
    // length become literals in the text, so a module fits only labels and palettes of these
    // sizes.
    const std::string fill = color_mode::categorical_wgsl(7, labels, 10);
    EXPECT_NE(fill.find("flat_texel_coord(instance_index, 4096u)"), std::string::npos);
    EXPECT_NE(fill.find("fill_color_code_mod(code, 10u)"), std::string::npos);
    EXPECT_NE(fill.find(std::string("@binding(7) var fill_color_labels: texture_2d<") + type + ">"), std::string::npos);
    EXPECT_NE(fill.find("@binding(8) var fill_color_palette: texture_2d<f32>"), std::string::npos);
    EXPECT_NE(fill.find("fn get_fill_color(instance_index: u32) -> vec3<f32>"), std::string::npos);
    const std::string stroke = color_mode::categorical_stroke_wgsl(7, labels, 10);
    EXPECT_NE(stroke.find(std::string("@binding(7) var stroke_color_labels: texture_2d<") + type + ">"),
              std::string::npos);
    EXPECT_NE(stroke.find("fn get_stroke_color(instance_index: u32) -> vec3<f32>"), std::string::npos);
    EXPECT_EQ(stroke.find("fill_color"), std::string::npos);
    // A leftover "{{" would mean that a placeholder of the template was never filled in.
    EXPECT_EQ(stroke.find("{{"), std::string::npos);
  }
}

// A custom colour list wider than the largest texture cannot become a palette texture: the
// request fails with a message instead of drawing with an invalid texture.
TEST(ColorModeGpu, OversizedCustomPaletteFailsClearly) {
  auto ctx = require_gpu();
  // The palette is a single row, so its length is limited by the device's largest 2-D texture
  // width; one colour more is the smallest list that must fail.
  const std::vector<Rgb> colors(ctx.max_texture_dimension_2d + 1, Rgb{1, 2, 3});
  try {
    color_mode::prepare_color_mode(ctx.device, ctx.queue, custom(col<int32_t>({0}), colors), 0);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // The message has to contain the number of colours asked for, which tells the user what to
    // reduce.
    EXPECT_NE(std::string(e.what()).find(std::to_string(colors.size())), std::string::npos) << e.what();
  }
  // No device error may remain: the request is refused by the exception alone, without an invalid
  // texture reaching the device.
  EXPECT_NO_THROW(ctx.check_errors());
}
