// The floor of the scatter benchmark: the least work a WebGPU renderer can do to draw N points of
// radius 2 px into 1024x1024 on this device. Positions go up as two R32Float data textures (rows
// as wide as the device allows), each point is one instanced 4-vertex strip with the point layer's
// circle coverage and blending, and the RGBA8 pixels are read back. No document, no
// un-premultiply, pipeline built once. Timed per repetition: texture upload, draw, read-back.
//
// Usage: bench_scatter_floor POSITIONS REPS N...
// POSITIONS holds float32 x values then float32 y values, max(N) of each (native byte order).
// Prints one line per N: "floor N=<n> median_ms=<t> mean_alpha=<a>".

#include <webgpu/webgpu_cpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "gpu_context.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSize = 1024;
constexpr float kRadius = 2.0f;

constexpr const char* kShader = R"(
@group(0) @binding(0) var xs: texture_2d<f32>;
@group(0) @binding(1) var ys: texture_2d<f32>;

struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) corner: vec2<f32>,
};

const QUAD = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
const RADIUS: f32 = 2.0;
const SIZE: f32 = 1024.0;

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VSOut {
  let w = textureDimensions(xs).x;
  let texel = vec2<u32>(i % w, i / w);
  let p = vec2<f32>(textureLoad(xs, texel, 0).x, textureLoad(ys, texel, 0).x) * 2.0 - 1.0;
  let corner = QUAD[v & 3u];
  var out: VSOut;
  out.position = vec4<f32>(p + corner * (RADIUS * 2.0 / SIZE), 0.0, 1.0);
  out.corner = corner;
  return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  let coverage = clamp(RADIUS - length(in.corner) * RADIUS + 0.475, 0.0, 1.0);
  if (coverage < 0.001) {
    discard;
  }
  return vec4<f32>(31.0 / 255.0, 119.0 / 255.0, 180.0 / 255.0, coverage);
}
)";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

wgpu::Texture upload(const varnu::GpuContext& ctx, const float* values, uint32_t n) {
  const uint32_t width = std::max<uint32_t>(std::min(n, ctx.max_texture_dimension_2d), 1);
  const uint32_t rows = (n + width - 1) / width;
  wgpu::TextureDescriptor desc{};
  desc.size = {width, std::max<uint32_t>(rows, 1), 1};
  desc.format = wgpu::TextureFormat::R32Float;
  desc.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst;
  wgpu::Texture texture = ctx.device.CreateTexture(&desc);
  // Full rows, then the partial last row (the source holds no padding past n).
  const uint32_t full = n / width, rest = n % width;
  wgpu::TexelCopyBufferLayout layout{};
  layout.bytesPerRow = width * 4;
  layout.rowsPerImage = full;
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = texture;
  if (full > 0) {
    wgpu::Extent3D extent{width, full, 1};
    ctx.queue.WriteTexture(&dst, values, size_t(width) * full * 4, &layout, &extent);
  }
  if (rest > 0) {
    dst.origin = {0, full, 0};
    layout.rowsPerImage = 1;
    wgpu::Extent3D extent{rest, 1, 1};
    ctx.queue.WriteTexture(&dst, values + size_t(width) * full, size_t(rest) * 4, &layout, &extent);
  }
  return texture;
}

struct Floor {
  const varnu::GpuContext& ctx;
  wgpu::BindGroupLayout layout;
  wgpu::RenderPipeline pipeline;

  explicit Floor(const varnu::GpuContext& c) : ctx(c) {
    wgpu::ShaderSourceWGSL source{};
    source.code = kShader;
    wgpu::ShaderModuleDescriptor module_desc{};
    module_desc.nextInChain = &source;
    wgpu::ShaderModule module = ctx.device.CreateShaderModule(&module_desc);

    wgpu::BindGroupLayoutEntry entries[2]{};
    for (uint32_t b = 0; b < 2; ++b) {
      entries[b].binding = b;
      entries[b].visibility = wgpu::ShaderStage::Vertex;
      entries[b].texture.sampleType = wgpu::TextureSampleType::UnfilterableFloat;
      entries[b].texture.viewDimension = wgpu::TextureViewDimension::e2D;
    }
    wgpu::BindGroupLayoutDescriptor bgl{};
    bgl.entryCount = 2;
    bgl.entries = entries;
    layout = ctx.device.CreateBindGroupLayout(&bgl);
    wgpu::PipelineLayoutDescriptor pl{};
    pl.bindGroupLayoutCount = 1;
    pl.bindGroupLayouts = &layout;

    wgpu::BlendState blend{};
    blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
    blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
    wgpu::ColorTargetState target{};
    target.format = wgpu::TextureFormat::RGBA8Unorm;
    target.blend = &blend;
    target.writeMask = wgpu::ColorWriteMask::All;
    wgpu::FragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = "fs_main";
    fragment.targetCount = 1;
    fragment.targets = &target;
    wgpu::RenderPipelineDescriptor desc{};
    desc.layout = ctx.device.CreatePipelineLayout(&pl);
    desc.vertex.module = module;
    desc.vertex.entryPoint = "vs_main";
    desc.fragment = &fragment;
    desc.primitive.topology = wgpu::PrimitiveTopology::TriangleStrip;
    pipeline = ctx.device.CreateRenderPipeline(&desc);
    ctx.check_errors();
  }

  // Uploads, draws and reads back the RGBA8 pixels (top row first).
  std::vector<uint8_t> render(const float* xs, const float* ys, uint32_t n) const {
    wgpu::Texture x_tex = upload(ctx, xs, n);
    wgpu::Texture y_tex = upload(ctx, ys, n);
    wgpu::BindGroupEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].textureView = x_tex.CreateView();
    entries[1].binding = 1;
    entries[1].textureView = y_tex.CreateView();
    wgpu::BindGroupDescriptor bg{};
    bg.layout = layout;
    bg.entryCount = 2;
    bg.entries = entries;
    wgpu::BindGroup group = ctx.device.CreateBindGroup(&bg);

    wgpu::TextureDescriptor target_desc{};
    target_desc.size = {kSize, kSize, 1};
    target_desc.format = wgpu::TextureFormat::RGBA8Unorm;
    target_desc.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
    wgpu::Texture target = ctx.device.CreateTexture(&target_desc);
    wgpu::BufferDescriptor buffer_desc{};
    buffer_desc.size = uint64_t(kSize) * kSize * 4;
    buffer_desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
    wgpu::Buffer output = ctx.device.CreateBuffer(&buffer_desc);

    wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
    wgpu::RenderPassColorAttachment attachment{};
    attachment.view = target.CreateView();
    attachment.loadOp = wgpu::LoadOp::Clear;
    attachment.storeOp = wgpu::StoreOp::Store;
    attachment.clearValue = {0, 0, 0, 0};
    wgpu::RenderPassDescriptor pass_desc{};
    pass_desc.colorAttachmentCount = 1;
    pass_desc.colorAttachments = &attachment;
    wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&pass_desc);
    pass.SetPipeline(pipeline);
    pass.SetBindGroup(0, group);
    pass.Draw(4, n);
    pass.End();
    wgpu::TexelCopyTextureInfo src{};
    src.texture = target;
    wgpu::TexelCopyBufferInfo dst{};
    dst.buffer = output;
    dst.layout.bytesPerRow = kSize * 4;
    dst.layout.rowsPerImage = kSize;
    wgpu::Extent3D extent{kSize, kSize, 1};
    encoder.CopyTextureToBuffer(&src, &dst, &extent);
    wgpu::CommandBuffer commands = encoder.Finish();
    ctx.queue.Submit(1, &commands);

    bool mapped = false;
    ctx.wait(output.MapAsync(wgpu::MapMode::Read, 0, buffer_desc.size, wgpu::CallbackMode::WaitAnyOnly,
                             [&mapped](wgpu::MapAsyncStatus status, wgpu::StringView) {
                               mapped = status == wgpu::MapAsyncStatus::Success;
                             }));
    ctx.check_errors();
    if (!mapped) throw std::runtime_error("read-back failed");
    const auto* data = static_cast<const uint8_t*>(output.GetConstMappedRange(0, buffer_desc.size));
    std::vector<uint8_t> pixels(data, data + buffer_desc.size);
    output.Unmap();
    return pixels;
  }
};

double mean_alpha(const std::vector<uint8_t>& pixels) {
  uint64_t alpha = 0;
  for (size_t i = 3; i < pixels.size(); i += 4) alpha += pixels[i];
  return double(alpha) / (255.0 * double(pixels.size() / 4));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s POSITIONS REPS N...\n", argv[0]);
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[2]));
  std::vector<uint32_t> counts;
  for (int a = 3; a < argc; ++a) counts.push_back(uint32_t(std::strtoul(argv[a], nullptr, 10)));
  const uint32_t max_n = *std::max_element(counts.begin(), counts.end());

  std::ifstream in(argv[1], std::ios::binary);
  std::vector<float> positions(size_t(max_n) * 2);
  in.read(reinterpret_cast<char*>(positions.data()), std::streamsize(positions.size() * sizeof(float)));
  if (!in) {
    std::fprintf(stderr, "%s: expected %u x and %u y float32 values\n", argv[1], max_n, max_n);
    return 2;
  }
  const float* xs = positions.data();
  const float* ys = positions.data() + max_n;

  auto ctx = varnu::get_or_init_gpu_context();
  if (!ctx) {
    std::fprintf(stderr, "no GPU adapter\n");
    return 1;
  }
  Floor floor(*ctx);
  floor.render(xs, ys, 16);  // warm-up: first use of the pipeline
  for (uint32_t n : counts) {
    std::vector<double> times;
    std::vector<uint8_t> pixels;
    for (int r = 0; r < reps; ++r) {
      const auto t0 = Clock::now();
      pixels = floor.render(xs, ys, n);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("floor N=%u median_ms=%.3f mean_alpha=%.5f\n", n, median(times), mean_alpha(pixels));
    std::fflush(stdout);
  }
  return 0;
}
