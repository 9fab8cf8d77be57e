// Proves that the WebGPU headers agree with the shipped Dawn binary: every texture format the
// system uses uploads and reads back through WGSL in both shader stages, the layers' blend state
// gives the expected colours, workgroup atomics work, and contexts can be made concurrently.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "gpu_test_util.hpp"

using namespace varnu;
using varnu::testing::draw_into;
using varnu::testing::make_bind_group;
using varnu::testing::read_buffer;
using varnu::testing::read_texture;
using varnu::testing::render_pipeline;
using varnu::testing::render_target;
using varnu::testing::require_gpu;
using varnu::testing::shader;
using varnu::testing::texture_entry;

namespace {

// Drives the GPU end to end: most tests take a context from require_gpu, build a small WGSL
// pipeline, submit work and compare what is copied back to the CPU with values worked out by hand.
// WebGPU calls do not throw on invalid use here, so errors surface only when check_errors is
// called, and the tests place that call where a failure should be reported. The format test is
// table driven: format_cases pairs raw texel bytes with the bit patterns a shader must see, and
// upload moves the bytes into a texture. The thread tests check instead that contexts can be made,
// used and released in parallel without blocking for ever.
struct FormatCase {
  const char* name;
  wgpu::TextureFormat format;
  const char* wgsl_type;       // texture_2d<...>
  const char* to_bits;         // WGSL expression turning `t` (vec4 of the sample type) into vec4<u32>
  uint32_t bytes_per_texel;
  std::vector<uint8_t> texels;  // four texels
  std::vector<uint32_t> expected;  // four vec4<u32> (bit patterns)
};

// Copies the bytes in host order, so a case stays valid after the local array it was built from
// goes out of scope.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  return {b, b + n};
}

// Copies the representation rather than converting the value, so 1.0f gives 0x3f800000 and not 1.
// Floats can then be compared exactly, in the same u32 form as the integer formats.
uint32_t fbits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Every case holds four texels and sixteen expected words. The shader always sees a vec4, so for
// one-channel formats green and blue are expected as 0 and alpha as 1 in the sample type: the
// R8Uint texel 200 reads as {200, 0, 0, 1}.
std::vector<FormatCase> format_cases() {
  std::vector<FormatCase> cases;
  {
    uint8_t v[4] = {0, 1, 200, 255};
    cases.push_back({"R8Uint", wgpu::TextureFormat::R8Uint, "u32", "t", 1, bytes_of(v, 4),
                     {0, 0, 0, 1, 1, 0, 0, 1, 200, 0, 0, 1, 255, 0, 0, 1}});
  }
  {
    // 40000 lies above 32767, so reading the texel as a signed 16-bit value would change it.
    uint16_t v[4] = {0, 1, 40000, 65535};
    cases.push_back({"R16Uint", wgpu::TextureFormat::R16Uint, "u32", "t", 2, bytes_of(v, 8),
                     {0, 0, 0, 1, 1, 0, 0, 1, 40000, 0, 0, 1, 65535, 0, 0, 1}});
  }
  {
    // The last two values do not fit a signed 32-bit integer, nor does a float hold 4294967295
    // exactly, so a detour through either type would show.
    uint32_t v[4] = {0, 1, 3000000000u, 4294967295u};
    cases.push_back({"R32Uint", wgpu::TextureFormat::R32Uint, "u32", "t", 4, bytes_of(v, 16),
                     {0, 0, 0, 1, 1, 0, 0, 1, 3000000000u, 0, 0, 1, 4294967295u, 0, 0, 1}});
  }
  {
    // Negative texels must be sign extended to 32 bits: -128 is byte 0x80 and has to arrive as
    // 0xffffff80, where zero extension would give 128.
    int8_t v[4] = {-128, -1, 0, 127};
    cases.push_back({"R8Sint", wgpu::TextureFormat::R8Sint, "i32", "bitcast<vec4<u32>>(t)", 1, bytes_of(v, 4),
                     {uint32_t(-128), 0, 0, 1, uint32_t(-1), 0, 0, 1, 0, 0, 0, 1, 127, 0, 0, 1}});
  }
  {
    int16_t v[4] = {-32768, -1, 0, 32767};
    cases.push_back({"R16Sint", wgpu::TextureFormat::R16Sint, "i32", "bitcast<vec4<u32>>(t)", 2, bytes_of(v, 8),
                     {uint32_t(-32768), 0, 0, 1, uint32_t(-1), 0, 0, 1, 0, 0, 0, 1, 32767, 0, 0, 1}});
  }
  {
    int32_t v[4] = {INT32_MIN, -1, 0, INT32_MAX};
    cases.push_back({"R32Sint", wgpu::TextureFormat::R32Sint, "i32", "bitcast<vec4<u32>>(t)", 4, bytes_of(v, 16),
                     {uint32_t(INT32_MIN), 0, 0, 1, uint32_t(-1), 0, 0, 1, 0, 0, 0, 1, uint32_t(INT32_MAX), 0, 0, 1}});
  }
  {
    // Compared bit for bit, so neither rounding nor clamping to 0..1 is tolerated. 1e-20 is tiny
    // but still a normal float, so flushing of denormals does not affect it.
    float v[4] = {-1.5f, 0.0f, 3.25e7f, 1e-20f};
    cases.push_back({"R32Float", wgpu::TextureFormat::R32Float, "f32", "bitcast<vec4<u32>>(t)", 4, bytes_of(v, 16),
                     {fbits(-1.5f), 0, 0, fbits(1.0f), fbits(0.0f), 0, 0, fbits(1.0f), fbits(3.25e7f), 0, 0,
                      fbits(1.0f), fbits(1e-20f), 0, 0, fbits(1.0f)}});
  }
  {
    // Unorm values are compared as 0..255 after scaling back.
    uint8_t v[4] = {0, 1, 128, 255};
    // Byte 128 is sampled as 128/255, about 0.50196. Scaling back may land just under 128, so the
    // shader rounds; truncation could yield 127. The absent alpha reads as 1.0 and hence as 255.
    cases.push_back({"R8Unorm", wgpu::TextureFormat::R8Unorm, "f32", "vec4<u32>(round(t * 255.0))", 1, bytes_of(v, 4),
                     {0, 0, 0, 255, 1, 0, 0, 255, 128, 0, 0, 255, 255, 0, 0, 255}});
  }
  {
    // The channels within the last two texels all differ, so a swapped channel order cannot go
    // unnoticed.
    uint8_t v[16] = {255, 0, 0, 255, 0, 128, 0, 64, 1, 2, 3, 4, 250, 251, 252, 253};
    std::vector<uint32_t> e(v, v + 16);
    cases.push_back({"RGBA8Unorm", wgpu::TextureFormat::RGBA8Unorm, "f32", "vec4<u32>(round(t * 255.0))", 4,
                     bytes_of(v, 16), e});
  }
  {
    float v[16] = {1, 2, 3, 4, -0.5f, 1e10f, 0, -7, 0.25f, 0.5f, 0.75f, 1, 100, 200, 300, 400};
    std::vector<uint32_t> e;
    for (float f : v) e.push_back(fbits(f));
    cases.push_back({"RGBA32Float", wgpu::TextureFormat::RGBA32Float, "f32", "bitcast<vec4<u32>>(t)", 16,
                     bytes_of(v, 64), e});
  }
  return cases;
}

// The write is queued before anything the caller submits later, so a following draw sees the
// texels without further synchronisation. `data` must hold width * height * bytes_per_texel bytes,
// row after row without padding.
wgpu::Texture upload(const GpuContext& ctx, wgpu::TextureFormat format, uint32_t width, uint32_t height,
                     const std::vector<uint8_t>& data, uint32_t bytes_per_texel) {
  wgpu::TextureDescriptor td{};
  td.size = {width, height, 1};
  td.format = format;
  td.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
  wgpu::Texture texture = ctx.device.CreateTexture(&td);
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = texture;
  wgpu::TexelCopyBufferLayout layout{};
  // Queue writes are exempt from the 256-byte row alignment that buffer-to-texture copies need, so
  // a 2-texel R8 row can be just 2 bytes.
  layout.bytesPerRow = width * bytes_per_texel;
  layout.rowsPerImage = height;
  wgpu::Extent3D size{width, height, 1};
  ctx.queue.WriteTexture(&dst, data.data(), data.size(), &layout, &size);
  return texture;
}

}  // namespace

// Each texel is loaded once in the vertex stage (passed on as a flat varying) and once in the
// fragment stage; row 0 of the RGBA32Uint target receives the first, row 1 the second.
TEST(GpuPlatform, EveryDataTextureFormatReadsBackInBothStages) {
  auto ctx = require_gpu();
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    const uint32_t n = 4;
    // Two by two rather than four by one, so that the row stride is tested too: index 3 is loaded
    // from (1, 1).
    auto texture = upload(ctx, c.format, 2, 2, c.texels, c.bytes_per_texel);
    std::string wgsl = std::string(R"(
@group(0) @binding(0) var src: texture_2d<)") + c.wgsl_type + R"(>;
fn bits(i: u32) -> vec4<u32> {
  let t = textureLoad(src, vec2<i32>(i32(i % 2u), i32(i / 2u)), 0);
  return )" + c.to_bits + R"(;
}
struct VOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) @interpolate(flat, either) value: vec4<u32>,
  @location(1) @interpolate(flat, either) index: u32,
  @location(2) @interpolate(flat, either) row: u32,
};
@vertex fn vs(@builtin(vertex_index) v: u32) -> VOut {
  let i = v % 4u;
  let row = v / 4u;
  var out: VOut;
  out.pos = vec4<f32>((f32(i) + 0.5) / 2.0 - 1.0, 1.0 - (f32(row) + 0.5), 0.0, 1.0);
  out.value = bits(i);
  out.index = i;
  out.row = row;
  return out;
}
@fragment fn fs(in: VOut) -> @location(0) vec4<u32> {
  if (in.row == 0u) { return in.value; }
  return bits(in.index);
}
)";
    // A point covers one pixel, so each vertex writes one result. The positions are pixel centres
    // of the 4 by 2 target: for v = 5, i is 1 and row is 1, giving x = 1.5 / 2 - 1 = -0.25 and y =
    // -0.5, the middle of pixel (1, 1).
    wgpu::RenderPipeline pipeline = render_pipeline(ctx, shader(ctx, wgsl), wgpu::TextureFormat::RGBA32Uint,
                                                    wgpu::PrimitiveTopology::PointList);

    // The layout is derived from the shader, so a format whose sample type does not match
    // c.wgsl_type is reported as a validation error.
    wgpu::BindGroup bind_group =
        make_bind_group(ctx, pipeline.GetBindGroupLayout(0), {texture_entry(0, texture.CreateView())});

    wgpu::Texture out = render_target(ctx, wgpu::TextureFormat::RGBA32Uint, n, 2);
    draw_into(ctx, out, [&](wgpu::RenderPassEncoder& pass) {
      pass.SetPipeline(pipeline);
      pass.SetBindGroup(0, bind_group);
      // Vertices 0 to 3 fill row 0 and 4 to 7 fill row 1.
      pass.Draw(2 * n);
    });
    // Checked before the read-back, so an invalid pipeline or binding is reported as such and not
    // as wrong texel values.
    ASSERT_NO_THROW(ctx.check_errors());

    auto bytes = read_texture(ctx, out, n, 2, 16);
    ASSERT_NO_THROW(ctx.check_errors());
    std::vector<uint32_t> got(bytes.size() / 4);
    std::memcpy(got.data(), bytes.data(), bytes.size());
    for (uint32_t row = 0; row < 2; ++row) {
      SCOPED_TRACE(row == 0 ? "vertex stage" : "fragment stage");
      // A row is 4 pixels of 4 channels, 16 words, so row 1 starts at word 16.
      std::vector<uint32_t> row_values(got.begin() + row * 16, got.begin() + row * 16 + 16);
      EXPECT_EQ(row_values, c.expected);
    }
  }
}

TEST(GpuPlatform, BindingWithTheWrongSampleTypeIsRefused) {
  auto ctx = require_gpu();
  uint8_t v[4] = {1, 2, 3, 4};
  auto texture = upload(ctx, wgpu::TextureFormat::R8Uint, 2, 2, bytes_of(v, 4), 1);
  auto module = shader(ctx, R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@compute @workgroup_size(1) fn main() { _ = textureLoad(src, vec2<i32>(0, 0), 0); }
)");
  wgpu::ComputePipelineDescriptor cd{};
  cd.compute.module = module;
  cd.compute.entryPoint = "main";
  auto pipeline = ctx.device.CreateComputePipeline(&cd);
  // The bind group is dropped at once: only the error its creation records matters. The derived
  // layout wants a float texture and the view is of an unsigned integer one.
  make_bind_group(ctx, pipeline.GetBindGroupLayout(0), {texture_entry(0, texture.CreateView())});
  EXPECT_THROW(ctx.check_errors(), std::runtime_error);
}

// The layers' blend state: colour src-alpha / one-minus-src-alpha, alpha one / one-minus-src-alpha.
TEST(GpuPlatform, LayerBlendStateComposesAsExpected) {
  auto ctx = require_gpu();
  auto module = shader(ctx, R"(
@vertex fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[v], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 0.5); }
)");
  // Alpha uses One where colour uses SrcAlpha. With SrcAlpha for both, a single draw of alpha 0.5
  // over nothing would leave 0.25 instead of 0.5.
  wgpu::BlendState blend{};
  blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
  blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
  auto pipeline = render_pipeline(ctx, module, wgpu::TextureFormat::RGBA8Unorm,
                                  wgpu::PrimitiveTopology::TriangleList, &blend);

  for (int draws : {1, 2}) {
    // A fresh target for each round keeps the draws of the first from adding to the second.
    auto out = render_target(ctx, wgpu::TextureFormat::RGBA8Unorm, 4, 4);
    draw_into(ctx, out, [&](wgpu::RenderPassEncoder& pass) {
      pass.SetPipeline(pipeline);
      for (int i = 0; i < draws; ++i) pass.Draw(3);
    });
    auto px = read_texture(ctx, out, 4, 4, 4);
    ASSERT_NO_THROW(ctx.check_errors());
    // One draw over transparent: 0.5 red, alpha 0.5. Two: 0.75 and 0.75.
    const int expected = draws == 1 ? 128 : 191;
    // 0.5 * 255 is 127.5 and may be stored as 127 or 128, hence the tolerance of one. The triangle
    // covers the whole target, so the first pixel stands for the rest.
    EXPECT_NEAR(px[0], expected, 1);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
    EXPECT_NEAR(px[3], expected, 1);
  }
}

TEST(GpuPlatform, ComputeWithWorkgroupAtomics) {
  auto ctx = require_gpu();
  // Each workgroup counts its 64 invocations in its own local_count. The barrier makes all those
  // additions complete before invocation 0 adds the count to total[0]; without it a partial count
  // could be added. total[1] keeps the highest global index.
  auto module = shader(ctx, R"(
var<workgroup> local_count: atomic<u32>;
@group(0) @binding(0) var<storage, read_write> total: array<atomic<u32>, 2>;
@compute @workgroup_size(64) fn main(@builtin(local_invocation_index) li: u32,
                                     @builtin(global_invocation_id) gid: vec3<u32>) {
  atomicAdd(&local_count, 1u);
  atomicMax(&total[1], gid.x);
  workgroupBarrier();
  if (li == 0u) { atomicAdd(&total[0], atomicLoad(&local_count)); }
}
)");
  wgpu::ComputePipelineDescriptor cd{};
  cd.compute.module = module;
  cd.compute.entryPoint = "main";
  auto pipeline = ctx.device.CreateComputePipeline(&cd);
  wgpu::BufferDescriptor bd{};
  bd.size = 8;
  // CopyDst is needed for the zeroing write below and CopySrc for reading the result back.
  bd.usage = wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopySrc | wgpu::BufferUsage::CopyDst;
  auto storage = ctx.device.CreateBuffer(&bd);
  uint32_t zero[2] = {0, 0};
  ctx.queue.WriteBuffer(storage, 0, zero, 8);
  wgpu::BindGroupEntry entry{};
  entry.binding = 0;
  entry.buffer = storage;
  entry.size = 8;
  auto bind_group = make_bind_group(ctx, pipeline.GetBindGroupLayout(0), {entry});
  auto encoder = ctx.device.CreateCommandEncoder();
  auto pass = encoder.BeginComputePass();
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, bind_group);
  pass.DispatchWorkgroups(37);
  pass.End();
  auto commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
  const std::vector<uint32_t> result = read_buffer<uint32_t>(ctx, storage, 2);
  // 37 workgroups of 64 give 2368 invocations, whose indices run from 0 to 2367.
  EXPECT_EQ(result[0], 37u * 64u);
  EXPECT_EQ(result[1], 37u * 64u - 1u);
  ASSERT_NO_THROW(ctx.check_errors());
}

TEST(GpuPlatform, ContextsFromEightThreadsAtOnce) {
  std::atomic<int> made = 0, missing = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        {
          auto ctx = get_or_init_gpu_context();
          if (ctx && ctx->device) ++made;
          else ++missing;
        }
        // The context has gone out of scope by now, so the thread gives up its binding while
        // holding no context of its own, and the next round starts unbound.
        release_thread_gpu_binding();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made, 40);
  EXPECT_EQ(missing, 0);
}

// Devices are spread over EGL displays whose contexts take turns; a thread that goes from one
// device to another without releasing the first must not hold one display's turn while waiting
// for another's. Eight devices made in a row take the displays in order, so two threads using
// devices of the same two displays in opposite orders would wait for each other.
TEST(GpuPlatform, ThreadsGoingBetweenDevicesInOppositeOrdersFinish) {
  std::vector<GpuContext> devices;
  for (int i = 0; i < 8; ++i) devices.push_back(require_gpu());
  // This thread is about to block in join, so it must first give up any display turn it took while
  // making the devices; the two workers could otherwise wait for it.
  release_thread_gpu_binding();
  // WriteBuffer takes its copy of the data before returning, so pointing at the by-value parameter
  // is enough.
  auto write = [](const GpuContext& ctx, uint32_t value) {
    wgpu::BufferDescriptor desc{};
    desc.size = 4;
    desc.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::CopySrc;
    wgpu::Buffer buffer = ctx.device.CreateBuffer(&desc);
    ctx.queue.WriteBuffer(buffer, 0, &value, 4);
  };
  std::atomic<int> done = 0;
  auto go_between = [&](const GpuContext& first, const GpuContext& second) {
    for (int i = 0; i < 200; ++i) {
      write(first, i);
      write(second, i);
    }
    // A finished thread must not keep its last turn, or the other could never complete its rounds.
    release_thread_gpu_binding();
    ++done;
  };
  std::thread one(go_between, std::cref(devices[0]), std::cref(devices[1]));
  // In a rotation of two or four displays, devices 0 and 4 share one and 1 and 5 another, so this
  // thread takes the pair in the reverse order of the first.
  std::thread other(go_between, std::cref(devices[5]), std::cref(devices[4]));
  // A deadlock shows as a join that does not return, not as a failed expectation.
  one.join();
  other.join();
  EXPECT_EQ(done, 2);
  for (const auto& ctx : devices) EXPECT_NO_THROW(ctx.check_errors());
}

TEST(GpuPlatform, DeviceLimitsAndValidationErrorsReachTheCaller) {
  auto ctx = require_gpu();
  EXPECT_EQ(ctx.max_texture_dimension_2d, 8192u);
  wgpu::TextureDescriptor td{};
  // One texel beyond the limit checked above, the smallest width that must be refused.
  td.size = {8193, 1, 1};
  td.format = wgpu::TextureFormat::RGBA8Unorm;
  td.usage = wgpu::TextureUsage::RenderAttachment;
  // Returns normally even though the size is invalid; the error waits for check_errors.
  ctx.device.CreateTexture(&td);
  try {
    ctx.check_errors();
    FAIL() << "an oversized texture must report an error";
  } catch (const std::runtime_error& e) {
    // The message must name the refused size, which shows that the device's own text reaches the
    // caller.
    EXPECT_NE(std::string(e.what()).find("8193"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(ctx.check_errors());  // taken once
}
