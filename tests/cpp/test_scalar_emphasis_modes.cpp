// Scalar getter modules and criteria predicate modules: their text and bindings, and their values
// evaluated on the GPU per element against the CPU forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "emphasis_mode.hpp"
#include "gpu_test_util.hpp"
#include "read_test_util.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

using namespace varnu;
using emphasis_mode::cpu_is_included;
using emphasis_mode::prepare_emphasis_criteria;
using emphasis_mode::wgsl_f32_literal;

namespace {

using varnu::testing::kInf;
using varnu::testing::kNaN;
// Converts to f32 exactly, as -2^63.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// Has no exact f32: 2^63-1 rounds up to 2^63, one past the int64 range. Tests on float columns
// with this code therefore exercise the saturating end of the conversion to codes.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

using varnu::testing::gpu;

// Builds a criterion that an element meets when its code is in the included list. An empty list is
// allowed, and then no element can match.
EmphasisCriteria category_in(NumericData codes, std::vector<IncludedCode> included) {
  return EmphasisCriteria{CategoricalCriteriaParams{std::move(codes), std::move(included)}};
}

// Builds a range criterion. A bound left as nullopt does not limit that side, and an exclusive
// flag left unset counts as inclusive, so min 0, max 10 with only min_exclusive set means 0 <
// value <= 10.
EmphasisCriteria bounded(NumericData values, std::optional<float> min, std::optional<float> max,
                              std::optional<bool> min_exclusive = {}, std::optional<bool> max_exclusive = {}) {
  return EmphasisCriteria{QuantitativeCriteriaParams{std::move(values), min, max, min_exclusive, max_exclusive}};
}

// CopySrc is needed besides Storage because the shader's results are copied out of this buffer to
// be read on the CPU.
wgpu::Buffer storage_buffer(const GpuContext& ctx, uint64_t size) {
  wgpu::BufferDescriptor desc{};
  desc.size = size;
  desc.usage = wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopySrc;
  return ctx.device.CreateBuffer(&desc);
}

// Runs one compute invocation per element i < n executing `body` (WGSL statements of i that store
// f32 values into out, using the functions of `modules`) and returns the first out_len values.
// The modules' textures are bound from binding 2 on, in order; a layer-style uniform block `u`
// holding the four scalar fields is at binding 0.
std::vector<float> eval_per_element(const GpuContext& ctx, const std::string& modules,
                                    const std::vector<PreparedColorTexture>& textures, const std::string& body,
                                    uint32_t n, uint32_t out_len, const std::array<float, 4>& uniforms = {0, 0, 0, 0}) {
  // The field names of Uniforms must match the names the getter modules read, such as
  // u.point_radius, and their order must match ScalarSlot::field_index. The modules are pasted in
  // at global scope, so their function and variable names must not clash with u, out or main, nor
  // with one another.
  const std::string wgsl = shader_modules::ShaderBuilder(R"(
struct Uniforms { point_radius: f32, stroke_width: f32, fill_opacity: f32, stroke_opacity: f32 }
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
{{flat_texel_coord}}
{{modules}}
@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) gid: vec3<u32>) {
  let i = gid.x;
  {{body}}
}
)")
                               .define_function("flat_texel_coord")
                               .define("modules", modules)
                               .define("body", body)
                               .build();
  // The layout is written out instead of derived from the shader. A derived layout would leave out
  // bindings that the shader never uses, such as u when the body calls just predicates, and the
  // bind group below, which always supplies u, would then not fit it.
  std::vector<wgpu::BindGroupLayoutEntry> layout_entries(2);
  layout_entries[0].binding = 0;
  layout_entries[0].buffer.type = wgpu::BufferBindingType::Uniform;
  layout_entries[1].binding = 1;
  layout_entries[1].buffer.type = wgpu::BufferBindingType::Storage;
  for (std::size_t k = 0; k < textures.size(); ++k) {
    // The texture for list position k goes to binding 2 + k, so callers must have prepared their
    // modules with the same numbers. The sample type has to agree with both the texture's format
    // and the type declared in the WGSL, which is why it is taken from the prepared texture.
    wgpu::BindGroupLayoutEntry entry{};
    entry.binding = 2 + uint32_t(k);
    entry.texture.sampleType = textures[k].sample_type;
    entry.texture.viewDimension = wgpu::TextureViewDimension::e2D;
    layout_entries.push_back(entry);
  }
  // Done after the loop so that the two buffers and the textures all become visible to the compute
  // stage; an entry without visibility could not be used by the shader.
  for (auto& entry : layout_entries) entry.visibility = wgpu::ShaderStage::Compute;
  wgpu::BindGroupLayoutDescriptor bgl{};
  bgl.entryCount = layout_entries.size();
  bgl.entries = layout_entries.data();
  const wgpu::BindGroupLayout layout = ctx.device.CreateBindGroupLayout(&bgl);
  wgpu::PipelineLayoutDescriptor pld{};
  pld.bindGroupLayoutCount = 1;
  pld.bindGroupLayouts = &layout;
  wgpu::ComputePipelineDescriptor cpd{};
  cpd.layout = ctx.device.CreatePipelineLayout(&pld);
  cpd.compute.module = varnu::testing::shader(ctx, wgsl);
  cpd.compute.entryPoint = "main";
  const wgpu::ComputePipeline pipeline = ctx.device.CreateComputePipeline(&cpd);
  // WebGPU reports invalid shaders, layouts and pipelines through its error mechanism, not through
  // return values, so errors are collected here, before anything depends on the pipeline.
  ctx.check_errors();

  wgpu::BufferDescriptor ud{};
  // Four floats make 16 bytes, the same tightly packed layout that WGSL gives a struct of four f32
  // fields.
  ud.size = sizeof uniforms;
  ud.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  const wgpu::Buffer uniform_buffer = ctx.device.CreateBuffer(&ud);
  ctx.queue.WriteBuffer(uniform_buffer, 0, uniforms.data(), sizeof uniforms);
  // WebGPU does not accept an empty buffer binding, so at least one f32 is allocated even when
  // out_len is 0; the surplus value is cut off again by the resize at the end.
  const uint64_t size = uint64_t(std::max(out_len, 1u)) * 4;
  const wgpu::Buffer out = storage_buffer(ctx, size);
  std::vector<wgpu::BindGroupEntry> entries(2);
  entries[0].binding = 0;
  entries[0].buffer = uniform_buffer;
  entries[1].binding = 1;
  entries[1].buffer = out;
  // Must use the same order and numbering as the layout entries above.
  for (std::size_t k = 0; k < textures.size(); ++k) {
    entries.push_back(varnu::testing::texture_entry(2 + uint32_t(k), textures[k].view));
  }
  const wgpu::BindGroup group = varnu::testing::make_bind_group(ctx, layout, entries);

  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
  wgpu::ComputePassEncoder pass = encoder.BeginComputePass();
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, group);
  // With a workgroup size of 1, n workgroups give global ids 0 to n-1 in x, one invocation per
  // element. The default WebGPU limit of 65535 workgroups per dimension bounds n.
  pass.DispatchWorkgroups(n, 1, 1);
  pass.End();
  const wgpu::CommandBuffer commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
  ctx.check_errors();
  std::vector<float> values = varnu::testing::read_buffer<float>(ctx, out, std::max(out_len, 1u));
  values.resize(out_len);
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scalar modes

namespace {

// One row per scalar property, so that the same tests run over all the getters. The row ties a
// getter to the uniform field it falls back on and to the function that prepares its module.
struct ScalarSlot {
  const char* getter;  // WGSL getter
  const char* field;   // uniform field it reads
  // Position of the field in the Uniforms struct of eval_per_element, and so in its uniforms
  // array.
  std::size_t field_index;
  // Prepares the slot from no mode, a uniform value or a column.
  scalar_mode::PreparedScalarMode (*prepare)(const std::optional<float>& uniform, const NumericData* column,
                                             uint32_t binding);
};

// Turns the two optional inputs into a mode: the uniform wins when both are given, and nullopt,
// meaning no mode was set, results when neither is.
template <class Mode, class Params>
std::optional<Mode> make_mode(const std::optional<float>& uniform, const NumericData* column) {
  if (uniform) return Mode{*uniform};
  if (column) return Mode{Params{*column}};
  return std::nullopt;
}

// The lambdas capture nothing, which lets them convert to plain function pointers. They call gpu()
// when a test runs them, not while this table is initialised, so no device is needed at program
// start.
const ScalarSlot kSlots[] = {
    {"get_point_radius", "u.point_radius", 0,
     [](const std::optional<float>& v, const NumericData* c, uint32_t b) {
       return scalar_mode::prepare_size_mode(gpu().device, gpu().queue,
                                             make_mode<SizeMode, InstancedSizeParams>(v, c), b);
     }},
    {"get_stroke_width", "u.stroke_width", 1,
     [](const std::optional<float>& v, const NumericData* c, uint32_t b) {
       return scalar_mode::prepare_stroke_width_mode(gpu().device, gpu().queue,
                                                     make_mode<SizeMode, InstancedSizeParams>(v, c), b);
     }},
    {"get_fill_opacity", "u.fill_opacity", 2,
     [](const std::optional<float>& v, const NumericData* c, uint32_t b) {
       return scalar_mode::prepare_fill_opacity_mode(gpu().device, gpu().queue,
                                                     make_mode<OpacityMode, InstancedOpacityParams>(v, c), b);
     }},
    {"get_stroke_opacity", "u.stroke_opacity", 3,
     [](const std::optional<float>& v, const NumericData* c, uint32_t b) {
       return scalar_mode::prepare_stroke_opacity_mode(gpu().device, gpu().queue,
                                                       make_mode<OpacityMode, InstancedOpacityParams>(v, c), b);
     }},
};

// Evaluates the slot's getter for elements 0..n-1 with the prepared value in its uniform field.
std::vector<float> eval_getter(const ScalarSlot& slot, const scalar_mode::PreparedScalarMode& prepared, uint32_t n) {
  // The fields that the slot does not own hold -1, so a getter that reads the wrong field returns
  // -1 instead of the expected value.
  std::array<float, 4> uniforms{-1, -1, -1, -1};
  uniforms[slot.field_index] = prepared.value;
  std::vector<PreparedColorTexture> textures;
  // A uniform mode has no texture; the shader then runs with the two buffer bindings alone.
  if (prepared.texture) textures.push_back(*prepared.texture);
  return eval_per_element(gpu(), prepared.wgsl, textures, std::string("out[i] = ") + slot.getter + "(i);", n, n,
                          uniforms);
}

}  // namespace

// Without a mode the value defaults to 1. In both cases the module must read the uniform field and
// declare no binding, even though binding 6 is offered.
TEST(ScalarMode, UniformOrAbsentModesReadTheUniformField) {
  for (const ScalarSlot& slot : kSlots) {
    SCOPED_TRACE(slot.getter);
    for (const std::optional<float> uniform : {std::optional<float>{}, std::optional<float>{2.5f}}) {
      const auto prepared = slot.prepare(uniform, nullptr, 6);
      EXPECT_EQ(prepared.value, uniform.value_or(1.0f));
      EXPECT_FALSE(prepared.texture.has_value());  // no binding consumed
      EXPECT_NE(prepared.wgsl.find(std::string("fn ") + slot.getter + "("), std::string::npos);
      EXPECT_NE(prepared.wgsl.find(slot.field), std::string::npos);
      EXPECT_EQ(prepared.wgsl.find("@binding"), std::string::npos);
      // Runs the module as well as checking its text: three elements must all see the one uniform
      // value.
      EXPECT_EQ(eval_getter(slot, prepared, 3), std::vector<float>(3, uniform.value_or(1.0f)));
    }
  }
}

// The comparison is exact and uses the column's own f32 conversion as reference. For example, 2^32
// + 5 becomes 4294967296 as f32, because neighbouring f32 values there are 512 apart, whereas its
// low 32 bits alone would give 5.
TEST(ScalarMode, PerElementModesReadTheColumnAtTheirBinding) {
  const std::vector<NumericData> columns{
      NumericData(std::vector<float>{0.5f, 2.0f, 7.25f, -1.0f}),
      NumericData(std::vector<uint8_t>{0, 255, 3, 9}),
      NumericData(std::vector<int16_t>{-5, 0, 300, -32768}),
      NumericData(std::vector<double>{0.1, 1e300, -2.5, 4.0}),
      // Beyond 32 bits: the shader sees the value as f32, as the CPU does, not the low 32 bits.
      NumericData(std::vector<uint64_t>{(uint64_t(1) << 32) + 5, 7, 1, uint64_t(1) << 40}),
      NumericData(std::vector<int64_t>{-(int64_t(1) << 40), 3, -1, (int64_t(1) << 33) + 1}),
  };
  for (const ScalarSlot& slot : kSlots) {
    for (const NumericData& column : columns) {
      SCOPED_TRACE(std::string(slot.getter) + " " + column.to_string());
      // Binding 2 is where the harness binds the first texture; another index fails the pipeline.
      const auto prepared = slot.prepare(std::nullopt, &column, 2);
      // The uniform value stays at its default of 1 when a column supplies the values.
      EXPECT_EQ(prepared.value, 1.0f);
      // Stops here on failure, since a shader that declares a texture could not be matched by a
      // layout built without one.
      ASSERT_TRUE(prepared.texture.has_value());
      EXPECT_NE(prepared.wgsl.find("@binding(2)"), std::string::npos);
      const auto values = eval_getter(slot, prepared, 4);
      for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(values[i], column.get_f32(i)) << "element " << i;
    }
  }
}

// The placeholder names are derived from the name argument: "my_values" fills my_values_bidx with
// the binding and my_values_dtype with the WGSL element type. Without a column the uniform
// template is used and the given value is passed through; with an int32 column the other template
// becomes "9 i32".
TEST(ScalarMode, GeneralFormFillsTheNamedPlaceholders) {
  const NumericData column(std::vector<int32_t>{4, -4});
  const auto uniform = scalar_mode::prepare_scalar_mode(gpu().device, gpu().queue, "my_values", 3.0f, "UNIFORM",
                                                        "{{my_values_bidx}} {{my_values_dtype}}", nullptr, 9, "x");
  EXPECT_EQ(uniform.wgsl, "UNIFORM");
  EXPECT_EQ(uniform.value, 3.0f);
  const auto instanced = scalar_mode::prepare_scalar_mode(gpu().device, gpu().queue, "my_values", 1.0f, "UNIFORM",
                                                          "{{my_values_bidx}} {{my_values_dtype}}", &column, 9, "x");
  EXPECT_EQ(instanced.wgsl, "9 i32");
  ASSERT_TRUE(instanced.texture.has_value());
  EXPECT_EQ(instanced.texture->sample_type, wgpu::TextureSampleType::Sint);
}

// ---------------------------------------------------------------------------------------------
// Emphasis criteria: module text

TEST(EmphasisMode, F32LiteralsInShortestExponentNotation) {
  // The exponent keeps each literal a float in WGSL, where a bare 1 would be an integer. WGSL has
  // no literal for infinity, so those values are written through their bit patterns. 123456.78f is
  // really stored as 123456.78125, but the shorter text already identifies it among its
  // neighbours.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1e0"},
      {0.25f, "2.5e-1"},
      {-300.0f, "-3e2"},
      {0.0f, "0e0"},
      {10.0f, "1e1"},
      {0.1f, "1e-1"},
      {123456.78f, "1.2345678e5"},
      {1e-40f, "1e-40"},
      {kInf, "bitcast<f32>(0x7f800000u)"},
      {-kInf, "bitcast<f32>(0xff800000u)"},
      // The shortest text of the largest f32 reads back above it.
      {std::numeric_limits<float>::max(), "bitcast<f32>(0x7f7fffffu)"},
      {std::numeric_limits<float>::lowest(), "bitcast<f32>(0xff7fffffu)"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(wgsl_f32_literal(value), text) << value;
}

TEST(EmphasisMode, ModuleTextNamesFunctionsAndBindings) {
  // An empty list filters nothing: the predicate is a constant true and takes no binding.
  const auto empty = prepare_emphasis_criteria(gpu().device, gpu().queue, {}, "is_filtered_in", "filter_data", 4);
  EXPECT_TRUE(empty.textures.empty());
  EXPECT_EQ(empty.wgsl, "fn is_filtered_in(instance_index: u32) -> bool {\n    return true;\n}\n");

  const NumericData values(std::vector<float>{0, 5, 10});
  const NumericData codes(std::vector<int32_t>{1, 2, 3});
  // A criterion without bounds produces no function, but is counted.
  const auto two = prepare_emphasis_criteria(gpu().device, gpu().queue,
                                             {bounded(values, {}, {}), category_in(codes, {1, 2})},
                                             "is_filtered_in", "filter_data", 7);
  // The criterion without bounds takes no texture. Asserted because the next line indexes the
  // first texture.
  ASSERT_EQ(two.textures.size(), 1u);
  EXPECT_EQ(two.textures[0].sample_type, wgpu::TextureSampleType::Sint);
  // The suffix is the criterion's position in the list, so skipping the first one leaves a gap:
  // there is a function 1 but no function 0. Bindings are counted separately, by textures in use,
  // which is why data variable 1 sits at the base binding 7.
  EXPECT_EQ(two.wgsl.find("is_filtered_in_0"), std::string::npos);
  EXPECT_NE(two.wgsl.find("fn is_filtered_in_1(instance_index: u32) -> bool"), std::string::npos);
  EXPECT_NE(two.wgsl.find("@binding(7) var filter_data_1: texture_2d<i32>"), std::string::npos);
  EXPECT_NE(two.wgsl.find("fn is_filtered_in(instance_index: u32) -> bool {\n    return is_filtered_in_1(instance_index);\n}\n"),
            std::string::npos);

  // The first criterion sets one exclusive flag and leaves the other unset, the second has just an
  // upper bound, and the third has an empty list. That last one still gets a function that joins
  // the conjunction, but no texture.
  const auto bounds = prepare_emphasis_criteria(
      gpu().device, gpu().queue,
      {bounded(values, 0.0f, 10.0f, true, std::nullopt), bounded(values, std::nullopt, 2.5f, {}, true),
       category_in(codes, {})},
      "is_selected_in", "select_data", 0);
  EXPECT_EQ(bounds.textures.size(), 2u);  // the empty categorical list reads nothing
  EXPECT_NE(bounds.wgsl.find("value > 0e0 && value <= 1e1"), std::string::npos);
  EXPECT_NE(bounds.wgsl.find("value < 2.5e0"), std::string::npos);
  EXPECT_NE(bounds.wgsl.find("@binding(1) var select_data_1"), std::string::npos);
  EXPECT_NE(bounds.wgsl.find("return is_selected_in_0(instance_index) && is_selected_in_1(instance_index) && "
                             "is_selected_in_2(instance_index);"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Emphasis criteria: the GPU predicate against cpu_is_included

namespace {

// Evaluates every list's predicate on the GPU for elements 0..n-1 (several lists per shader).
std::vector<std::vector<bool>> gpu_predicates(const std::vector<CriteriaList>& lists, uint32_t n) {
  constexpr std::size_t kMaxTextures = 12;  // below the 16 sampled textures per stage
  std::vector<std::vector<bool>> out;
  std::size_t k = 0;
  // Each pass builds one shader from as many lists as fit. The inner loop advances k, so a list
  // that does not fit becomes the first of the next batch, and results come out in the order of
  // the lists.
  while (k < lists.size()) {
    std::string modules, body;
    std::vector<PreparedColorTexture> textures;
    std::size_t batch = 0;
    for (; k < lists.size(); ++k, ++batch) {
      std::size_t needed = 0;
      // An upper estimate: a range criterion counts as one texture even if it has no bounds and
      // will use none. That can close a batch early but never lets it exceed the limit through
      // undercounting.
      for (const auto& c : lists[k]) needed += c.kind() == EmphasisCriteria::Quantitative || !std::get<0>(c.value).included_codes.empty();
      // The first list of a batch is always accepted; otherwise a list needing more than the
      // maximum would leave the outer loop without progress.
      if (batch > 0 && textures.size() + needed > kMaxTextures) break;
      const std::string name = "pred_" + std::to_string(batch);
      // The batch index in the names keeps the functions and textures of different lists apart in
      // the shared shader. The first binding follows those already taken: after three textures,
      // the next list starts at binding 5.
      const auto prepared = prepare_emphasis_criteria(gpu().device, gpu().queue, lists[k], name,
                                                      "data_" + std::to_string(batch), 2 + uint32_t(textures.size()));
      textures.insert(textures.end(), prepared.textures.begin(), prepared.textures.end());
      modules += prepared.wgsl + "\n";
      // List b writes element i to out[b * n + i]. For the second list and n = 20 the line reads
      // out[1u * 20u + i] = select(0.0, 1.0, pred_1(i)); select takes the false value first.
      body += "out[" + std::to_string(batch) + "u * " + std::to_string(n) + "u + i] = select(0.0, 1.0, " + name +
              "(i));\n";
    }
    const auto values = eval_per_element(gpu(), modules, textures, body, n, uint32_t(batch) * n);
    // Undoes the b * n + i layout, giving one vector of n flags per list.
    for (std::size_t b = 0; b < batch; ++b) {
      std::vector<bool> passes;
      for (uint32_t i = 0; i < n; ++i) passes.push_back(values[b * n + i] == 1.0f);
      out.push_back(passes);
    }
  }
  return out;
}

std::vector<bool> cpu_predicate(const CriteriaList& list, std::size_t n) {
  std::vector<bool> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(cpu_is_included(list, i));
  return out;
}

// Each column in the lists must have at least n elements. The message names the element through
// the list's first criterion, so a list must not be empty; it is evaluated only when a comparison
// fails.
void expect_gpu_matches_cpu(const std::vector<CriteriaList>& lists, uint32_t n) {
  const auto gpu_results = gpu_predicates(lists, n);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    const auto cpu = cpu_predicate(lists[k], n);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_EQ(gpu_results[k][i], cpu[i]) << "list " << k << " element " << i << ": "
                                          << lists[k].front().column().format_element(i);
    }
  }
}

}  // namespace

TEST(EmphasisMode, GpuPredicateMatchesCpuOnFloatValuesAndSpecialBounds) {
  // The values sit at the edges of the conversions: both zeros, fractions on either side of zero,
  // 2^24 where f32 stops holding every integer, magnitudes at and beyond the int64 range,
  // infinities and NaN. 9.223372e18f rounds to exactly 2^63.
  const std::vector<float> v{-kInf, -1e30f, -9.223372e18f, -2.5f, -1.0f, -0.5f, -0.0f, 0.0f, 0.5f, 1.0f, 2.0f,
                             2.5f, 10.0f, 16777216.0f, 16777218.0f, 3e9f, 9.223372e18f, 1e30f, kInf, kNaN};
  const NumericData col(v);
  const uint32_t n = uint32_t(v.size());
  const float big = std::numeric_limits<float>::max();
  // The checks after the GPU comparison pick lists by index, so new lists belong at the end, or
  // those indices must be adjusted.
  const std::vector<CriteriaList> lists{
      {bounded(col, 0.0f, 10.0f, true, false)},
      {bounded(col, -1.0f, {})},
      {bounded(col, {}, 2.5f, {}, true)},
      {bounded(col, {}, {})},
      {bounded(col, kNaN, {})},
      {bounded(col, {}, kNaN)},
      {bounded(col, kNaN, 10.0f)},
      {bounded(col, -kInf, {})},
      {bounded(col, -kInf, {}, true)},
      {bounded(col, {}, kInf)},
      {bounded(col, {}, kInf, {}, true)},
      {bounded(col, kInf, {})},
      {bounded(col, kInf, {}, true)},
      {bounded(col, {}, -kInf)},
      {bounded(col, -kInf, kInf, true, true)},
      {bounded(col, 10.0f, 0.0f)},
      {bounded(col, big, {})},
      {bounded(col, {}, -big, {}, true)},
      {category_in(col, {0})},
      {category_in(col, {-1, 2})},
      {category_in(col, {})},
      {category_in(col, {kI64Max})},
      {category_in(col, {kI64Min})},
      {category_in(col, {16777216, 16777217})},
      {category_in(col, {3000000000})},
      {category_in(col, {9223371487098961920})},  // the largest f32 below 2^63
      {category_in(col, {-2147483648, 2147483647, int64_t(1) << 62})},
      {category_in(col, {0, kI64Max, kI64Min})},
      // Lists: every criterion must hold; criteria without function or texture keep the order.
      {bounded(col, {}, {}), category_in(col, {0, 2}), bounded(col, kNaN, {}),
       bounded(col, -1.0f, 1.0f)},
      {category_in(col, {}), bounded(col, 0.0f, {})},
      {bounded(col, -3.0f, 3.0f), category_in(col, {0, 1, 2, -1}), bounded(col, {}, 0.0f, {}, true)},
  };
  // Has to hold for the expectations below to say anything about the GPU, since they evaluate the
  // CPU form alone.
  expect_gpu_matches_cpu(lists, n);

  // What the CPU test, and so the GPU, decides for a few of them.
  const auto passing = [&](const CriteriaList& list) {
    std::vector<float> out;
    for (uint32_t i = 0; i < n; ++i) {
      if (cpu_is_included(list, i)) out.push_back(v[i]);
    }
    return out;
  };
  // The exclusive minimum drops both -0 and 0, while the inclusive maximum keeps 10.
  EXPECT_EQ(passing(lists[0]), (std::vector<float>{0.5f, 1.0f, 2.0f, 2.5f, 10.0f}));
  // A NaN bound is not the same as a missing one: no element passes it.
  EXPECT_TRUE(passing(lists[4]).empty());
  // Compared by count because NaN is unequal to itself, so comparing the vectors would fail even
  // when they hold the same elements.
  EXPECT_EQ(passing(lists[3]).size(), v.size());  // NaN included
  EXPECT_EQ(passing(lists[11]), (std::vector<float>{kInf}));
  // Float values above the int64 range saturate to the largest code, so 2^63, 1e30 and infinity
  // all match it.
  EXPECT_EQ(passing(lists[21]), (std::vector<float>{9.223372e18f, 1e30f, kInf}));
  // The mirror case: -2^63 is the smallest code exactly, and lower values saturate to it.
  EXPECT_EQ(passing(lists[22]), (std::vector<float>{-kInf, -1e30f, -9.223372e18f}));
  // Floats become codes by truncation toward zero, which sends -0.5 and 0.5 to code 0, and NaN
  // maps to 0 as well.
  const auto zero = passing(lists[18]);
  ASSERT_EQ(zero.size(), 5u);  // -0.5, -0, 0, 0.5 and NaN
  EXPECT_TRUE(std::isnan(zero.back()));
  // Included codes are not rounded to f32: 16777217 has no f32 of its own and matches nothing
  // here, and 16777218 is not let in by its neighbour.
  EXPECT_EQ(passing(lists[23]), (std::vector<float>{16777216.0f}));
}

TEST(EmphasisMode, GpuPredicateMatchesCpuOnIntegerColumns) {
  const std::vector<NumericData> columns{
      NumericData(std::vector<int32_t>{-2147483647 - 1, -16777217, -1, 0, 1, 16777217, 2147483647}),
      NumericData(std::vector<uint32_t>{0, 1, 16777217, 3000000000u, 4294967295u}),
      NumericData(std::vector<uint64_t>{0, 5, (uint64_t(1) << 32) + 1, uint64_t(1) << 40, ~uint64_t(0)}),
      NumericData(std::vector<int64_t>{kI64Min, -(int64_t(1) << 40), -1, 0, (int64_t(1) << 53) + 1, kI64Max}),
      NumericData(std::vector<int8_t>{-128, -1, 0, 127}),
      NumericData(std::vector<uint16_t>{0, 1, 65535}),
      NumericData(std::vector<double>{1e300, -1e300, 0.1, std::nan(""), 9223372036854775808.0, -2.7}),
  };
  for (const NumericData& col : columns) {
    SCOPED_TRACE(col.to_string());
    const uint32_t n = uint32_t(col.len());
    std::vector<CriteriaList> lists;
    for (uint32_t j = 0; j < n; ++j) {
      // Used as a bound as well as a code, so each element is tested exactly at the edge of an
      // inclusive minimum, an exclusive minimum and an exclusive maximum.
      const float f = col.get_f32(j);
      // The element's own code, and its exact integer value (which differs once f32 rounds it).
      lists.push_back({category_in(col, {category_code(f)})});
      const double exact = col.get_f64(j);
      // Converting NaN or an out-of-range double to int64 is undefined in C++, so NaN is replaced
      // by 1 and large values such as 1e300 are clamped to 9.2e18, just inside the range. For
      // int32 16777217 this gives 16777217, while the f32 above is 16777216.
      lists.push_back({category_in(col, {std::isnan(exact) ? 1 : int64_t(std::clamp(exact, -9.2e18, 9.2e18))})});
      lists.push_back({bounded(col, f, {})});
      lists.push_back({bounded(col, f, {}, true)});
      lists.push_back({bounded(col, {}, f, {}, true)});
    }
    lists.push_back({category_in(col, {kI64Max, kI64Min})});
    // Included codes as stored in unsigned columns, and wider than the column's codes.
    lists.push_back({category_in(col, {4294967295, IncludedCode::of_unsigned(~uint64_t(0))})});
    // The low 32 bits of these two codes are 0 and 1, values that occur in several of the columns.
    lists.push_back({category_in(col, {IncludedCode::of_unsigned(uint64_t(1) << 63), (int64_t(1) << 32) + 1})});
    // The low 32 bits read as i32 are the minimum i32, 127 and -16.
    lists.push_back({category_in(col, {2147483648, -4294967296 + 127, IncludedCode::of_unsigned(~uint64_t(0) - 15)})});
    expect_gpu_matches_cpu(lists, n);
  }

  // The shader's own answers: integer codes compare exactly, never rounded through f32; unsigned
  // and 64-bit codes, and the included codes beside them, as the i32 of their low 32 bits.
  struct Exact {
    // The column under test, one flag in pass for each of its elements.
    NumericData codes;
    std::vector<IncludedCode> included;
    std::vector<bool> pass;
  };
  // For example, unsigned 4294967295 and included -1 share the bits 0xffffffff and match, and
  // int64 2^40 + 16777217 keeps 16777217 in its low half. Float columns do not wrap: with
  // 4294967296 included, 0.0 must fail, though the low 32 bits of that code are 0.
  const std::vector<Exact> exact{
      {NumericData(std::vector<int32_t>{16777217, 16777216, 2147483647}), {16777217, 2147483648}, {true, false, false}},
      {NumericData(std::vector<uint32_t>{4294967295u, 4294967294u, 2147483648u}),
       {-1, -2147483648},
       {true, false, true}},
      {NumericData(std::vector<uint32_t>{4294967295u, 2147483648u, 7u}), {4294967295, 2147483648}, {true, true, false}},
      {NumericData(std::vector<uint64_t>{~uint64_t(0), uint64_t(1) << 63, 7}),
       {IncludedCode::of_unsigned(~uint64_t(0)), IncludedCode::of_unsigned(uint64_t(1) << 63)},
       {true, true, false}},
      {NumericData(std::vector<int8_t>{-1, 127}), {4294967295}, {true, false}},
      {NumericData(std::vector<float>{4294967296.0f, 0.0f}), {4294967296}, {true, false}},
      {NumericData(std::vector<uint64_t>{~uint64_t(0), (uint64_t(1) << 32) + 1, 7}), {-1, 1}, {true, true, false}},
      {NumericData(std::vector<int64_t>{-1, (int64_t(1) << 40) + 16777217, kI64Min}), {-1, 16777217}, {true, true, false}},
  };
  for (const Exact& e : exact) {
    SCOPED_TRACE(e.codes.to_string());
    // Compares with written-out answers instead of the CPU form, so an error made alike by both
    // forms would still show. The single list makes a single result, hence index 0.
    EXPECT_EQ(gpu_predicates({{category_in(e.codes, e.included)}}, uint32_t(e.pass.size()))[0], e.pass);
  }
}
