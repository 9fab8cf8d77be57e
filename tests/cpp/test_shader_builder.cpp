// ShaderBuilder placeholder filling, the shared WGSL snippets and the WGSL colormap functions,
// the last two evaluated on the GPU and compared with their CPU counterparts.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "colormaps.hpp"
#include "gpu_test_util.hpp"
#include "shader_modules.hpp"

using namespace varnu;
using namespace varnu::shader_modules;
using varnu::colormaps::Rgba;

namespace {

// Renders a width x height grid in which texel (x, y) (row 0 first) is `cell(x, y)` of the given
// WGSL functions, and returns the texels row by row.
std::vector<Rgba> eval_cells(const GpuContext& ctx, const std::string& functions, uint32_t width, uint32_t height) {
  // One triangle with corners (-1, -1), (3, -1) and (-1, 3) covers the whole clip square, so the
  // fragment shader runs for each texel. Fragment positions lie at pixel centres, so u32(pos.x)
  // turns 2.5 into column 2. The bitcast sends the float bits through an integer target, which
  // keeps values outside 0..1 and their exact bits. The given functions must define cell(x: u32,
  // y: u32) -> vec4<f32>.
  const std::string wgsl = ShaderBuilder(R"(
{{functions}}
@vertex fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[v], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<u32> {
  return bitcast<vec4<u32>>(cell(u32(pos.x), u32(pos.y)));
}
)")
                               .define("functions", functions)
                               .build();
  const wgpu::RenderPipeline pipeline =
      varnu::testing::render_pipeline(ctx, varnu::testing::shader(ctx, wgsl), wgpu::TextureFormat::RGBA32Uint);
  // The target needs the same format as the pipeline above, since WebGPU rejects a pass whose
  // attachment format differs from the pipeline's.
  const wgpu::Texture out = varnu::testing::render_target(ctx, wgpu::TextureFormat::RGBA32Uint, width, height);
  varnu::testing::draw_into(ctx, out, [&](wgpu::RenderPassEncoder& pass) {
    pass.SetPipeline(pipeline);
    pass.Draw(3);
  });
  ctx.check_errors();
  // A texel is four 32-bit words, 16 bytes. The memcpy below takes its length from bytes, so these
  // must be width * height texels without row padding, and Rgba four packed floats; otherwise
  // texels would shift or the copy would run past cells.
  const auto bytes = varnu::testing::read_texture(ctx, out, width, height, 16);
  ctx.check_errors();
  std::vector<Rgba> cells(size_t(width) * height);
  std::memcpy(cells.data(), bytes.data(), bytes.size());
  return cells;
}

// A WGSL f32 literal that reads back exactly.
std::string literal(float v) {
  char buf[32];
  // Ten significant digits are printed, and nine are enough to identify a 32-bit float: 0.1f
  // becomes 1.000000015e-01. The exponent also keeps whole numbers from reading as integers, as
  // 1.0f becomes 1.000000000e+00.
  std::snprintf(buf, sizeof buf, "%.9e", double(v));
  return buf;
}

}  // namespace

TEST(ShaderBuilder, DefineReplacesEveryOccurrence) {
  EXPECT_EQ(ShaderBuilder("a {{x}} b {{x}}{{x}} c").define("x", "1").build(), "a 1 b 11 c");
  // Only the exact name between double braces.
  // (text() here: build() refuses leftover placeholders in debug builds.)
  EXPECT_EQ(ShaderBuilder("{{x}} {{xy}} {{x} {x}} { {x}}").define("x", "V").text(), "V {{xy}} {{x} {x}} { {x}}");
  // A run of three braces: the inner pair encloses the name.
  EXPECT_EQ(ShaderBuilder("{{{x}}}").define("x", "V").build(), "{V}");
  // Comments are text like any other.
  EXPECT_EQ(ShaderBuilder("// takes {{x}}\n{{x}}").define("x", "f32").build(), "// takes f32\nf32");
  EXPECT_EQ(ShaderBuilder("{{x}}").define("x", "").build(), "");
}

TEST(ShaderBuilder, AbsentPlaceholderKeepsTheTemplateWithoutCopy) {
  // Static storage keeps the characters alive for as long as the builder refers to them instead of
  // holding its own text.
  static constexpr std::string_view tpl = "fn f() -> u32 { return {{value}}; }";
  // None of these three calls finds its placeholder. define_bidx looks for {{value_bidx}} and
  // inject_dtype for {{value_dtype}}, so {{value}} stays although the name passed is the same.
  ShaderBuilder builder =
      ShaderBuilder(tpl).define("other", "1").define_bidx("value", 3).inject_dtype("value", ShaderDtype::U32);
  EXPECT_FALSE(builder.owns_text());
  // Comparing the pointers, not the characters, shows that the text is still the template itself;
  // an equal copy would fail here.
  EXPECT_EQ(builder.text().data(), tpl.data());
  builder = std::move(builder).define("value", "7");
  EXPECT_TRUE(builder.owns_text());
  EXPECT_EQ(std::move(builder).build(), "fn f() -> u32 { return 7; }");
}

// Filling a in two rounds gives <{{a}}{{b}}>, then <A{{b}}>, and filling b gives <AB>. If one call
// rescanned what it had just inserted, a value containing its own placeholder would expand without
// end.
TEST(ShaderBuilder, InsertedTextIsNotRescannedWithinOneCall) {
  // The value holds the very placeholder being filled: inserted verbatim, not expanded again.
  auto builder = ShaderBuilder("<{{a}}>").define("a", "{{a}}{{b}}");
  EXPECT_EQ(builder.text(), "<{{a}}{{b}}>");
  // Later calls scan the whole text, inserted parts included.
  EXPECT_EQ(std::move(builder).define("a", "A").define("b", "B").build(), "<AB>");
}

TEST(ShaderBuilder, NumbersBindingsAndTexelTypes) {
  // 4294967295 is the largest u32; a detour through a signed 32-bit integer would print it as -1.
  EXPECT_EQ(ShaderBuilder("{{n}} {{m}}").define_u32("n", 0).define_u32("m", 4294967295u).build(), "0 4294967295");
  // The caller passes the bare name and define_bidx adds the _bidx suffix; inject_dtype adds
  // _dtype in the same way.
  EXPECT_EQ(ShaderBuilder("@binding({{fill_color_r_bidx}})").define_bidx("fill_color_r", 7).build(), "@binding(7)");
  EXPECT_EQ(ShaderBuilder("texture_2d<{{x_coords_dtype}}>").inject_dtype("x_coords", ShaderDtype::I32).build(),
            "texture_2d<i32>");
  EXPECT_EQ(dtype_text(ShaderDtype::F32), "f32");
  EXPECT_EQ(dtype_text(ShaderDtype::U32), "u32");
  EXPECT_EQ(dtype_text(ShaderDtype::I32), "i32");

  struct Case {
    DataTextureFormat format;
    const char* dtype;
    wgpu::TextureSampleType sample;
  };
  // WGSL textures are sampled as f32, i32 or u32 only, so the 8-bit and 16-bit formats share the
  // shader type of the 32-bit ones. R32Float counts as unfilterable because WebGPU filters 32-bit
  // floats only with an optional feature.
  const Case cases[] = {
      {DataTextureFormat::R8Uint, "u32", wgpu::TextureSampleType::Uint},
      {DataTextureFormat::R16Uint, "u32", wgpu::TextureSampleType::Uint},
      {DataTextureFormat::R32Uint, "u32", wgpu::TextureSampleType::Uint},
      {DataTextureFormat::R8Sint, "i32", wgpu::TextureSampleType::Sint},
      {DataTextureFormat::R16Sint, "i32", wgpu::TextureSampleType::Sint},
      {DataTextureFormat::R32Sint, "i32", wgpu::TextureSampleType::Sint},
      {DataTextureFormat::R32Float, "f32", wgpu::TextureSampleType::UnfilterableFloat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dtype);
    EXPECT_EQ(ShaderBuilder("{{v_dtype}}").inject_dtype("v", c.format).build(), c.dtype);
    EXPECT_EQ(sample_type(c.format), c.sample);
  }
}

TEST(ShaderBuilder, SnippetsAreEmbedded) {
  for (const char* name : {"scale", "translate", "get_aspect_ratio_mat", "flat_texel_coord", "rotate_z"}) {
    SCOPED_TRACE(name);
    // The builder may refer to the template without copying it, so the temporary string must
    // outlive build(). It does, because the whole chain is one expression; keeping the builder in
    // a variable would leave it referring to a destroyed string.
    const std::string text = ShaderBuilder("{{" + std::string(name) + "}}").define_function(name).build();
    // The opening parenthesis belongs to the search, so a function whose name merely begins with
    // the one asked for does not count.
    EXPECT_NE(text.find("fn " + std::string(name) + "("), std::string::npos);
  }
  EXPECT_THROW(wgsl_function("no_such_function"), std::logic_error);
}

TEST(ShaderBuilder, ColormapFunctionNames) {
  for (auto map : colormaps::kAllQuantitativeColormaps) {
    // The GPU test below pastes source into a module and calls fn_name, so the two must agree, the
    // signature must take one f32, and no placeholder may remain.
    const auto [source, fn_name] = wgsl_source_and_name(map);
    EXPECT_EQ(fn_name, colormaps::function_name(map));
    EXPECT_TRUE(source.starts_with("fn " + std::string(fn_name) + "(x: f32) -> vec4<f32> {")) << source;
    EXPECT_FALSE(first_unfilled_placeholder(source));
  }
}

TEST(ShaderBuilder, UnfilledPlaceholderDetection) {
  // Nested blocks are no placeholders as long as a space separates their braces.
  EXPECT_FALSE(first_unfilled_placeholder("fn f() { if (a) { {b} } }"));
  EXPECT_EQ(first_unfilled_placeholder("a {{b_bidx}} {{c}}"), "{{b_bidx}}");
  // Opening braces that are never closed count as unfilled too, and the rest of the text is
  // reported.
  EXPECT_EQ(first_unfilled_placeholder("a {{open"), "{{open");
}

TEST(ShaderBuilderDeathTest, FinishedModuleWithPlaceholderLeft) {
#ifdef NDEBUG
  // Release builds pass the text on; the shader compiler then rejects it.
  EXPECT_EQ(ShaderBuilder("var x: {{x_dtype}};").build(), "var x: {{x_dtype}};");
#else
  // In this style GoogleTest starts the test program anew for the dying statement instead of
  // continuing in a bare fork, which matters once other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, in which bare braces would mean repetition, hence the
  // escapes.
  EXPECT_DEATH(ShaderBuilder("var x: {{x_dtype}};").build(), "unfilled placeholder \\{\\{x_dtype\\}\\}");
#endif
  EXPECT_EQ(ShaderBuilder("var x: {{x_dtype}};").inject_dtype("x", ShaderDtype::F32).build(), "var x: f32;");
}

// Every colormap function on the GPU against colormaps::sample on the CPU, at the stops, between
// them and outside 0..1.
TEST(ShaderBuilderGpu, ColormapFunctionsAgreeWithCpuSample) {
  auto ctx = varnu::testing::require_gpu();
  const std::vector<float> ts = {-0.1f, 0.0f, 0.05f,  0.125f, 0.13f,  0.2f,  0.25f, 0.3f,  0.376f, 0.45f, 0.5f, 0.55f,
                                 0.6f,  0.7f, 0.753f, 0.8f,   0.804f, 0.88f, 0.9f,  0.95f, 0.99f,  1.0f,  1.1f};
  std::string functions;
  for (auto map : colormaps::kAllQuantitativeColormaps) functions += wgsl_source_and_name(map).first;
  // The sample points become a module-level array, so column x of the grid evaluates ts[x] and row
  // y the colormap whose enum value is y.
  functions += "var<private> ts = array<f32, " + std::to_string(ts.size()) + ">(";
  for (size_t i = 0; i < ts.size(); ++i) functions += (i ? ", " : "") + literal(ts[i]);
  functions += ");\nfn cell(x: u32, y: u32) -> vec4<f32> {\n  let t = ts[x];\n  switch y {\n";
  for (auto map : colormaps::kAllQuantitativeColormaps) {
    // The enum value serves as the case label here and as the row index when the cells are
    // compared. The values must therefore run from 0 to one less than the number of colormaps, or
    // a row would lie outside the grid.
    functions += "    case " + std::to_string(size_t(map)) + "u: { return " +
                 std::string(wgsl_source_and_name(map).second) + "(t); }\n";
  }
  // WGSL requires a default clause. Its -1 is far from any colour component in 0..1, so a row
  // without a colormap cannot pass for a match.
  functions += "    default: { return vec4<f32>(-1.0); }\n  }\n}\n";

  const uint32_t width = uint32_t(ts.size());
  const uint32_t height = uint32_t(colormaps::kAllQuantitativeColormaps.size());
  const auto cells = eval_cells(ctx, functions, width, height);
  for (auto map : colormaps::kAllQuantitativeColormaps) {
    for (uint32_t x = 0; x < width; ++x) {
      SCOPED_TRACE(std::string(colormaps::name(map)) + " at " + std::to_string(ts[x]));
      const Rgba cpu = colormaps::sample(map, ts[x]);
      const Rgba& gpu = cells[size_t(map) * width + x];
      // The tolerance is one step of an 8-bit colour channel.
      for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(gpu[i], cpu[i], 1.0f / 255.0f) << "component " << i;
    }
  }
}

TEST(ShaderBuilderGpu, SharedSnippets) {
  auto ctx = varnu::testing::require_gpu();
  using Mat = std::array<Rgba, 4>;  // columns
  // Columns come first, as in WGSL: the scale factors sit on the diagonal and the translation in
  // the fourth column.
  auto affine = [](float sx, float sy, float tx, float ty) {
    return Mat{Rgba{sx, 0, 0, 0}, Rgba{0, sy, 0, 0}, Rgba{0, 0, 1, 0}, Rgba{tx, ty, 0, 1}};
  };
  // The angle is 30 degrees in radians. Its sine is 0.5, which the expected matrix writes out
  // directly.
  const float c30 = std::cos(0.52359877f);
  struct Case {
    const char* expr;
    Mat expected;
  };
  // The aspect cases follow one pattern. With a factor s on the changed axis, Start shifts by s -
  // 1, which keeps the edge at -1 in place, and End by 1 - s, which keeps the edge at 1. Contain
  // at aspect 4 has s = 0.25, so End shifts by 0.75; Cover has s = 4, so Start shifts by 3.
  const Case cases[] = {
      {"scale(2.0, 3.0, 4.0)", {Rgba{2, 0, 0, 0}, Rgba{0, 3, 0, 0}, Rgba{0, 0, 4, 0}, Rgba{0, 0, 0, 1}}},
      {"translate(5.0, 6.0, 7.0)", {Rgba{1, 0, 0, 0}, Rgba{0, 1, 0, 0}, Rgba{0, 0, 1, 0}, Rgba{5, 6, 7, 1}}},
      // Contain, Start, wide layer: x halved and moved to the left edge.
      {"get_aspect_ratio_mat(2.0, 1u, 1u)", affine(0.5f, 1, -0.5f, 0)},
      // Cover, End, tall layer: x doubled, shifted by -1.
      {"get_aspect_ratio_mat(0.5, 2u, 2u)", affine(2, 1, -1, 0)},
      // Ignore leaves everything as it is.
      {"get_aspect_ratio_mat(3.0, 0u, 2u)", affine(1, 1, 0, 0)},
      // Contain, Center, tall layer.
      {"get_aspect_ratio_mat(0.5, 1u, 0u)", affine(1, 0.5f, 0, 0)},
      // Cover, Start, wide layer.
      {"get_aspect_ratio_mat(4.0, 2u, 1u)", affine(1, 4, 0, 3)},
      // Contain, End, wide layer.
      {"get_aspect_ratio_mat(4.0, 1u, 2u)", affine(0.25f, 1, 0.75f, 0)},
      // Square layer: no change in any mode.
      {"get_aspect_ratio_mat(1.0, 2u, 1u)", affine(1, 1, 0, 0)},
      // Rotation by minus the angle: +90 degrees turns x towards -y.
      {"rotate_z(90.0)", {Rgba{0, -1, 0, 0}, Rgba{1, 0, 0, 0}, Rgba{0, 0, 1, 0}, Rgba{0, 0, 0, 1}}},
      {"rotate_z(30.0)", {Rgba{c30, -0.5f, 0, 0}, Rgba{0.5f, c30, 0, 0}, Rgba{0, 0, 1, 0}, Rgba{0, 0, 0, 1}}},
      // flat_texel_coord(idx, width) of (10, 4), (3, 4), (4, 4), (7, 1), as (x, y, 0, 0).
      {"flat_texel_matrix()", {Rgba{2, 2, 0, 0}, Rgba{3, 0, 0, 0}, Rgba{0, 1, 0, 0}, Rgba{0, 7, 0, 0}}},
  };
  // flat_texel_coord returns a coordinate, not a matrix, so four of its results are packed as
  // columns to pass through the same comparison. Index 10 at width 4 gives x = 10 % 4 = 2 and y =
  // 10 / 4 = 2.
  std::string cell = R"(
fn texel(idx: u32, width: u32) -> vec4<f32> {
  let c = flat_texel_coord(idx, width);
  return vec4<f32>(f32(c.x), f32(c.y), 0.0, 0.0);
}
fn flat_texel_matrix() -> mat4x4<f32> {
  return mat4x4<f32>(texel(10u, 4u), texel(3u, 4u), texel(4u, 4u), texel(7u, 1u));
}
fn case_matrix(y: u32) -> mat4x4<f32> {
  switch y {
)";
  for (size_t i = 0; i < std::size(cases); ++i) {
    cell += "    case " + std::to_string(i) + "u: { return " + cases[i].expr + "; }\n";
  }
  // Row y of the grid is case y and column x its matrix column, so four texels carry one matrix.
  cell +=
      "    default: { return mat4x4<f32>(); }\n  }\n}\n"
      "fn cell(x: u32, y: u32) -> vec4<f32> { return case_matrix(y)[x]; }\n";
  // Each snippet is named once, because WGSL rejects two functions of the same name in a module.
  // Their order is free, since module-level declarations may be used before they appear.
  const std::string functions = ShaderBuilder(
                                    "{{scale}}\n{{translate}}\n{{get_aspect_ratio_mat}}\n"
                                    "{{flat_texel_coord}}\n{{rotate_z}}\n{{cell}}")
                                    .define_function("scale")
                                    .define_function("translate")
                                    .define_function("get_aspect_ratio_mat")
                                    .define_function("flat_texel_coord")
                                    .define_function("rotate_z")
                                    .define("cell", cell)
                                    .build();
  const auto cells = eval_cells(ctx, functions, 4, uint32_t(std::size(cases)));
  for (size_t y = 0; y < std::size(cases); ++y) {
    for (size_t x = 0; x < 4; ++x) {
      SCOPED_TRACE(std::string(cases[y].expr) + " column " + std::to_string(x));
      for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(cells[y * 4 + x][i], cases[y].expected[x][i], 1e-5f);
    }
  }
}
