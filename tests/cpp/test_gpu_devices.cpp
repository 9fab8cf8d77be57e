// GPU devices kept between requests: a device given back whole is lent to the next request with
// the pipelines made on it, pipelines are found again only from the same recipe, a request's
// errors stay its own (a device that erred, was lost or whose request failed is replaced), and
// idle devices go after their rest and when the pool closes.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpu_devices.hpp"
#include "gpu_pipelines.hpp"
#include "gpu_test_util.hpp"

using namespace varnu;
using namespace std::chrono_literals;

namespace {

// A pool of its own, so that its rest and its counts are the test's.
struct Pool {
  explicit Pool(std::size_t most = 2, std::chrono::milliseconds rest = 1h, std::size_t holdings = SIZE_MAX)
      : pool(most, holdings, rest, rest_thread.get_executor()) {}
  ~Pool() {
    pool.close();
    rest_thread.stop();
    rest_thread.join();
  }
  asio::thread_pool rest_thread{1};
  GpuDevicePool pool;
};

GpuContext lend(GpuDevicePool& pool) {
  std::optional<GpuContext> ctx = pool.lend();
  if (!ctx) throw std::runtime_error("no GPU adapter: Dawn over llvmpipe must be available");
  return std::move(*ctx);
}

// Writes `values` into a new buffer on the context's device and reads them back.
std::vector<uint32_t> round_trip(const GpuContext& ctx, const std::vector<uint32_t>& values) {
  wgpu::BufferDescriptor bd{};
  bd.size = values.size() * sizeof(uint32_t);
  bd.usage = wgpu::BufferUsage::CopySrc | wgpu::BufferUsage::CopyDst;
  const wgpu::Buffer buffer = ctx.device.CreateBuffer(&bd);
  ctx.queue.WriteBuffer(buffer, 0, values.data(), bd.size);
  return varnu::testing::read_buffer<uint32_t>(ctx, buffer, values.size());
}

// A validation error on the device: a texture wider than it allows.
void provoke_error(const wgpu::Device& device, uint32_t limit) {
  wgpu::TextureDescriptor td{};
  td.size = {limit + 1, 1, 1};
  td.format = wgpu::TextureFormat::RGBA8Unorm;
  td.usage = wgpu::TextureUsage::TextureBinding;
  device.CreateTexture(&td);
}

constexpr const char* kShader = R"(
override scale: f32 = 1.0;
@group(0) @binding(0) var<uniform> u: vec4<f32>;
@vertex fn vs_main(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(f32(v) * scale, 0.0, 0.0, 1.0) + u * 0.0;
}
@vertex fn vs_other(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(0.0, f32(v), 0.0, 1.0) + u * 0.0;
}
@fragment fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)";

// Every part of a render pipeline's recipe that a test varies.
struct Recipe {
  std::string code = kShader;
  std::string module_label = "module";
  std::string group_label = "group";
  std::string layout_label = "layout";
  std::string label = "pipeline";
  wgpu::ShaderStage visibility = wgpu::ShaderStage::Vertex;
  uint64_t min_binding_size = 0;
  std::string vertex_entry = "vs_main";
  std::vector<double> scale;  // the override's value, when given
  wgpu::PrimitiveTopology topology = wgpu::PrimitiveTopology::TriangleList;
  wgpu::CullMode cull = wgpu::CullMode::None;
  bool blend = false;
  wgpu::ColorWriteMask write_mask = wgpu::ColorWriteMask::All;
  wgpu::TextureFormat format = wgpu::TextureFormat::RGBA8Unorm;
  uint64_t vertex_stride = 0;  // a vertex buffer of this stride, when not 0
  uint32_t sample_mask = 0xFFFFFFFF;

  PipelineWithLayout<wgpu::RenderPipeline> make(const GpuContext& ctx) const {
    wgpu::BindGroupLayoutEntry entry{};
    entry.binding = 0;
    entry.visibility = visibility;
    entry.buffer.type = wgpu::BufferBindingType::Uniform;
    entry.buffer.minBindingSize = min_binding_size;
    wgpu::ConstantEntry constant{};
    constant.key = "scale";
    if (!scale.empty()) constant.value = scale[0];
    wgpu::VertexAttribute attribute{nullptr, wgpu::VertexFormat::Float32, 0, 0};
    wgpu::VertexBufferLayout buffer{nullptr, wgpu::VertexStepMode::Vertex, vertex_stride, 1, &attribute};
    wgpu::BlendState blend_state{};
    blend_state.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
    blend_state.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
    wgpu::ColorTargetState target{};
    target.format = format;
    target.blend = blend ? &blend_state : nullptr;
    target.writeMask = write_mask;
    wgpu::FragmentState fragment{};
    fragment.entryPoint = "fs_main";
    fragment.targetCount = 1;
    fragment.targets = &target;
    wgpu::RenderPipelineDescriptor desc{};
    desc.label = label.c_str();
    desc.vertex.entryPoint = vertex_entry.c_str();
    desc.vertex.constantCount = scale.size();
    desc.vertex.constants = &constant;
    desc.vertex.bufferCount = vertex_stride != 0 ? 1 : 0;
    desc.vertex.buffers = &buffer;
    desc.fragment = &fragment;
    desc.primitive.topology = topology;
    desc.primitive.cullMode = cull;
    desc.multisample.mask = sample_mask;
    return render_pipeline(ctx, {code, module_label.c_str(), {&entry, 1}, group_label.c_str(), layout_label.c_str()},
                           desc);
  }
};

}  // namespace

TEST(GpuDevices, ADeviceGivenBackIsLentToTheNextRequestWithItsPipelines) {
  Pool pool;
  WGPUDevice first_device = nullptr;
  WGPURenderPipeline first_pipeline = nullptr;
  {
    const GpuContext ctx = lend(pool.pool);
    first_device = ctx.device.Get();
    first_pipeline = Recipe{}.make(ctx).pipeline.Get();
    EXPECT_NO_THROW(ctx.check_errors());
  }
  EXPECT_EQ(pool.pool.counts().idle, 1u);
  const GpuContext ctx = lend(pool.pool);
  EXPECT_EQ(ctx.device.Get(), first_device);
  EXPECT_EQ(Recipe{}.make(ctx).pipeline.Get(), first_pipeline);
  const std::vector<uint32_t> values{7, 11, 13};
  EXPECT_EQ(round_trip(ctx, values), values);
  const GpuDevicePool::Counts counts = pool.pool.counts();
  EXPECT_EQ(counts.made, 1u);
  EXPECT_EQ(counts.lent, 2u);
  EXPECT_EQ(counts.dropped, 0u);
}

TEST(GpuDevices, PipelinesAreFoundAgainOnlyFromTheSameRecipe) {
  const GpuContext ctx = varnu::testing::require_gpu();
  std::vector<std::pair<const char*, std::function<void(Recipe&)>>> variants = {
      {"as it is", [](Recipe&) {}},
      {"code", [](Recipe& r) { r.code += "// another text\n"; }},
      {"module label", [](Recipe& r) { r.module_label = "other"; }},
      {"group label", [](Recipe& r) { r.group_label = "other"; }},
      {"layout label", [](Recipe& r) { r.layout_label = "other"; }},
      {"pipeline label", [](Recipe& r) { r.label = "other"; }},
      {"binding visibility", [](Recipe& r) { r.visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment; }},
      {"binding size", [](Recipe& r) { r.min_binding_size = 16; }},
      {"entry point", [](Recipe& r) { r.vertex_entry = "vs_other"; }},
      {"constant given", [](Recipe& r) { r.scale = {1.0}; }},
      {"constant value", [](Recipe& r) { r.scale = {2.0}; }},
      {"topology", [](Recipe& r) { r.topology = wgpu::PrimitiveTopology::TriangleStrip; }},
      {"culling", [](Recipe& r) { r.cull = wgpu::CullMode::Back; }},
      {"blend", [](Recipe& r) { r.blend = true; }},
      {"write mask", [](Recipe& r) { r.write_mask = wgpu::ColorWriteMask::Red; }},
      {"target format", [](Recipe& r) { r.format = wgpu::TextureFormat::R8Unorm; }},
      {"vertex buffer", [](Recipe& r) { r.vertex_stride = 4; }},
      {"vertex stride", [](Recipe& r) { r.vertex_stride = 8; }},
      {"sample mask", [](Recipe& r) { r.sample_mask = 1; }},
  };
  std::vector<WGPURenderPipeline> made;
  for (const auto& [name, vary] : variants) {
    Recipe recipe;
    vary(recipe);
    made.push_back(recipe.make(ctx).pipeline.Get());
    EXPECT_EQ(ctx.pipelines->size(), made.size()) << name << " is a recipe of its own";
  }
  ASSERT_NO_THROW(ctx.check_errors());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    Recipe recipe;
    variants[i].second(recipe);
    EXPECT_EQ(recipe.make(ctx).pipeline.Get(), made[i]) << variants[i].first << " is found again";
  }
  EXPECT_EQ(ctx.pipelines->size(), variants.size());
  // Pipelines that differ in what they draw are different objects.
  EXPECT_EQ(std::set<WGPURenderPipeline>({made[0], made[8], made[10], made[13], made[15]}).size(), 5u);
}

TEST(GpuDevices, WhatIsMadeAfterAnErrorIsNotKept) {
  const GpuContext ctx = varnu::testing::require_gpu();
  provoke_error(ctx.device, ctx.max_texture_dimension_2d);
  Recipe{}.make(ctx);
  EXPECT_EQ(ctx.pipelines->size(), 0u);
  EXPECT_THROW(ctx.check_errors(), std::runtime_error);
  Recipe{}.make(ctx);
  EXPECT_EQ(ctx.pipelines->size(), 0u);
}

TEST(GpuDevices, ARequestsErrorDoesNotReachTheNextRequest) {
  // The error left for the request to find, or found by it: either way the device goes.
  for (const bool taken : {false, true}) {
    Pool pool;
    {
      const GpuContext ctx = lend(pool.pool);
      provoke_error(ctx.device, ctx.max_texture_dimension_2d);
      if (taken) {
        EXPECT_THROW(ctx.check_errors(), std::runtime_error);
      }
    }
    EXPECT_EQ(pool.pool.counts().dropped, 1u) << taken;
    // A new device (the dropped one's memory may hold it at the same address).
    const GpuContext next = lend(pool.pool);
    EXPECT_EQ(pool.pool.counts().made, 2u) << taken;
    EXPECT_NO_THROW(next.check_errors());
    EXPECT_EQ(round_trip(next, {1, 2, 3}), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_NO_THROW(next.check_errors());
  }
}

TEST(GpuDevices, ADeviceThatErredOrWasLostWhileIdleIsReplaced) {
  const std::vector<std::pair<const char*, std::function<void(const wgpu::Device&, uint32_t)>>> mishaps = {
      {"an error outside a request", provoke_error},
      {"lost", [](const wgpu::Device& device, uint32_t) { device.Destroy(); }},
  };
  for (const auto& [name, mishap] : mishaps) {
    Pool pool;
    wgpu::Device idle;
    uint32_t limit = 0;
    {
      const GpuContext ctx = lend(pool.pool);
      idle = ctx.device;
      limit = ctx.max_texture_dimension_2d;
    }
    ASSERT_EQ(pool.pool.counts().idle, 1u);
    mishap(idle, limit);
    release_thread_gpu_binding();
    const GpuContext next = lend(pool.pool);
    EXPECT_NE(next.device.Get(), idle.Get()) << name;
    EXPECT_EQ(pool.pool.counts().dropped, 1u) << name;
    EXPECT_EQ(pool.pool.counts().made, 2u) << name;
    EXPECT_EQ(round_trip(next, {4, 5}), (std::vector<uint32_t>{4, 5})) << name;
    EXPECT_NO_THROW(next.check_errors()) << name;
  }
}

TEST(GpuDevices, ARequestThatFailsKeepsItsDeviceUnlessItsWorkOnTheDeviceWasCutShort) {
  // A failure of the request's own (a bad document) says nothing of the device; work on the device
  // stopped half-way leaves it in doubt.
  for (const bool cut_short : {false, true}) {
    Pool pool;
    try {
      const GpuContext ctx = lend(pool.pool);
      EXPECT_EQ(round_trip(ctx, {9}), std::vector<uint32_t>{9});
      GpuWork work(ctx);
      if (!cut_short) work.done();
      throw std::runtime_error("the request failed after using its device");
    } catch (const std::runtime_error&) {
    }
    const GpuDevicePool::Counts counts = pool.pool.counts();
    EXPECT_EQ(counts.dropped, cut_short ? 1u : 0u) << cut_short;
    EXPECT_EQ(counts.idle, cut_short ? 0u : 1u) << cut_short;
    // The kept device, or a new one (the dropped one's memory may hold it at the same address).
    const GpuContext next = lend(pool.pool);
    EXPECT_EQ(pool.pool.counts().made, cut_short ? 2u : 1u) << cut_short;
    EXPECT_EQ(round_trip(next, {7}), std::vector<uint32_t>{7}) << cut_short;
  }
}

TEST(GpuDevices, IdleDevicesHoldAtMostTheBudgetOfThePool) {
  // What each device holds of its request's draws counts against the pool's budget: a device
  // that does not fit beside the idle ones is released, not kept.
  Pool pool(/*most=*/3, /*rest=*/1h, /*holdings=*/100);
  {
    std::vector<GpuContext> at_once;
    for (const std::size_t holds : {60, 30, 20, 101}) {
      at_once.push_back(lend(pool.pool));
      at_once.back().loan.holds(holds);
      EXPECT_EQ(at_once.back().loan.may_be_kept(), holds <= 100) << holds;
    }
  }  // 101 is beyond the budget alone; of 60, 30 and 20, two fit beside each other
  const GpuDevicePool::Counts counts = pool.pool.counts();
  EXPECT_EQ(counts.idle, 2u);
  EXPECT_EQ(counts.released, 2u);
  EXPECT_EQ(counts.dropped, 0u);
}

TEST(GpuDevices, RequestsAtOnceHaveDevicesOfTheirOwnAndThePoolKeepsAtMostItsShare) {
  Pool pool(/*most=*/2);
  {
    std::vector<GpuContext> at_once;
    for (int i = 0; i < 3; ++i) at_once.push_back(lend(pool.pool));
    std::set<WGPUDevice> devices;
    for (const GpuContext& ctx : at_once) devices.insert(ctx.device.Get());
    EXPECT_EQ(devices.size(), 3u);
  }
  GpuDevicePool::Counts counts = pool.pool.counts();
  EXPECT_EQ(counts.idle, 2u);
  EXPECT_EQ(counts.released, 1u);
  // Lent from threads side by side, each device is used by one of them at a time.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &failures, t] {
      for (uint32_t round = 0; round < 5; ++round) {
        const GpuContext ctx = lend(pool.pool);
        if (round_trip(ctx, {t, round}) != std::vector<uint32_t>{t, round}) ++failures;
        release_thread_gpu_binding();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  counts = pool.pool.counts();
  EXPECT_EQ(counts.lent, 23u);
  EXPECT_EQ(counts.dropped, 0u);
  EXPECT_LE(counts.idle, 2u);
}

TEST(GpuDevices, IdleDevicesAreReleasedAfterTheirRestAndWhenThePoolCloses) {
  Pool pool(/*most=*/2, /*rest=*/1000ms);
  { const GpuContext ctx = lend(pool.pool); }
  std::this_thread::sleep_for(600ms);
  // Lent again within its rest, the device stays; its rest starts anew when it comes back.
  { const GpuContext ctx = lend(pool.pool); }
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(pool.pool.counts().idle, 1u);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.pool.counts().idle > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  GpuDevicePool::Counts counts = pool.pool.counts();
  EXPECT_EQ(counts.idle, 0u);
  EXPECT_EQ(counts.released, 1u);
  EXPECT_EQ(counts.made, 1u);

  // Closed, the pool lets go of what it keeps, and keeps nothing given back after.
  GpuContext late = lend(pool.pool);
  { const GpuContext ctx = lend(pool.pool); }
  EXPECT_EQ(pool.pool.counts().idle, 1u);
  pool.pool.close();
  EXPECT_EQ(pool.pool.counts().idle, 0u);
  EXPECT_EQ(pool.pool.counts().released, 2u);
  { const GpuContext given_back = std::move(late); }
  counts = pool.pool.counts();
  EXPECT_EQ(counts.idle, 0u);
  EXPECT_EQ(counts.released, 3u);
  EXPECT_EQ(counts.dropped, 0u);
}
