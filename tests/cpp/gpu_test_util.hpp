#pragma once
// Small helpers for tests that draw or compute on the GPU and read the result back (also used by
// the test layers of the Python tests, so no test framework here).

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu_context.hpp"

namespace varnu::testing {

inline GpuContext require_gpu() {
  auto ctx = get_or_init_gpu_context();
  if (!ctx) throw std::runtime_error("no GPU adapter: Dawn over llvmpipe must be available");
  return std::move(*ctx);
}

// One device for the tests of a process that compute on the GPU from their own thread.
inline GpuContext& gpu() {
  static GpuContext ctx = require_gpu();
  return ctx;
}

// Another context on the device of `ctx`, reporting to the same sink (without its loan: it must
// not outlive `ctx`), whose limits a test may lower.
inline GpuContext share(const GpuContext& ctx) {
  GpuContext shared;
  static_cast<GpuDevice&>(shared) = ctx;
  shared.errors = ctx.errors;
  return shared;
}

inline wgpu::ShaderModule shader(const GpuContext& ctx, const std::string& wgsl) {
  wgpu::ShaderSourceWGSL source{};
  source.code = {wgsl.data(), wgsl.size()};
  wgpu::ShaderModuleDescriptor desc{};
  desc.nextInChain = &source;
  return ctx.device.CreateShaderModule(&desc);
}

// A bind group of `entries` under `layout`.
inline wgpu::BindGroup make_bind_group(const GpuContext& ctx, const wgpu::BindGroupLayout& layout,
                                       const std::vector<wgpu::BindGroupEntry>& entries) {
  wgpu::BindGroupDescriptor bgd{};
  bgd.layout = layout;
  bgd.entryCount = entries.size();
  bgd.entries = entries.data();
  return ctx.device.CreateBindGroup(&bgd);
}

inline wgpu::BindGroupEntry texture_entry(uint32_t binding, const wgpu::TextureView& view) {
  wgpu::BindGroupEntry entry{};
  entry.binding = binding;
  entry.textureView = view;
  return entry;
}

// A render pipeline of `module`'s "vs" and "fs" entry points into one colour target of `format`.
// Without a `layout`, the layout is the one the shader implies.
inline wgpu::RenderPipeline render_pipeline(const GpuContext& ctx, const wgpu::ShaderModule& module,
                                            wgpu::TextureFormat format,
                                            wgpu::PrimitiveTopology topology = wgpu::PrimitiveTopology::TriangleList,
                                            const wgpu::BlendState* blend = nullptr,
                                            const wgpu::PipelineLayout& layout = nullptr) {
  wgpu::ColorTargetState target{};
  target.format = format;
  target.blend = blend;
  wgpu::FragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = "fs";
  fragment.targetCount = 1;
  fragment.targets = &target;
  wgpu::RenderPipelineDescriptor pd{};
  pd.layout = layout;
  pd.vertex.module = module;
  pd.vertex.entryPoint = "vs";
  pd.fragment = &fragment;
  pd.primitive.topology = topology;
  return ctx.device.CreateRenderPipeline(&pd);
}

// A texture of `format` that a render pass can draw into and read_texture can read.
inline wgpu::Texture render_target(const GpuContext& ctx, wgpu::TextureFormat format, uint32_t width,
                                   uint32_t height) {
  wgpu::TextureDescriptor td{};
  td.size = {width, height, 1};
  td.format = format;
  td.usage = wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc;
  return ctx.device.CreateTexture(&td);
}

// One render pass into `target`, cleared to `clear` first, in which `record(pass)` draws; submitted.
template <class Record>
void draw_into(const GpuContext& ctx, const wgpu::Texture& target, Record record, wgpu::Color clear = {0, 0, 0, 0}) {
  wgpu::RenderPassColorAttachment attachment{};
  attachment.view = target.CreateView();
  attachment.loadOp = wgpu::LoadOp::Clear;
  attachment.storeOp = wgpu::StoreOp::Store;
  attachment.clearValue = clear;
  wgpu::RenderPassDescriptor rp{};
  rp.colorAttachmentCount = 1;
  rp.colorAttachments = &attachment;
  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
  wgpu::RenderPassEncoder pass = encoder.BeginRenderPass(&rp);
  record(pass);
  pass.End();
  wgpu::CommandBuffer commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
}

// Fills a new host-readable buffer of `size` bytes with `copy(encoder, buffer)`, then maps it and
// returns `read(mapped bytes)`.
template <class Copy, class Read>
auto read_back(const GpuContext& ctx, uint64_t size, Copy copy, Read read) {
  wgpu::BufferDescriptor bd{};
  bd.size = size;
  bd.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer buffer = ctx.device.CreateBuffer(&bd);
  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
  copy(encoder, buffer);
  wgpu::CommandBuffer commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
  bool ok = false;
  ctx.wait(buffer.MapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly,
                           [&ok](wgpu::MapAsyncStatus status, wgpu::StringView) {
                             ok = status == wgpu::MapAsyncStatus::Success;
                           }));
  if (!ok) throw std::runtime_error("map failed");
  auto out = read(static_cast<const uint8_t*>(buffer.GetConstMappedRange(0, size)));
  buffer.Unmap();
  return out;
}

// Copies a whole 2-D texture of `bytes_per_texel` into host memory, rows unpadded.
inline std::vector<uint8_t> read_texture(const GpuContext& ctx, const wgpu::Texture& texture,
                                         uint32_t width, uint32_t height, uint32_t bytes_per_texel) {
  const uint32_t unpadded = width * bytes_per_texel;
  const uint32_t padded = (unpadded + 255) / 256 * 256;
  const auto copy = [&](wgpu::CommandEncoder& encoder, const wgpu::Buffer& buffer) {
    wgpu::TexelCopyTextureInfo src{};
    src.texture = texture;
    wgpu::TexelCopyBufferInfo dst{};
    dst.buffer = buffer;
    dst.layout.bytesPerRow = padded;
    dst.layout.rowsPerImage = height;
    wgpu::Extent3D size{width, height, 1};
    encoder.CopyTextureToBuffer(&src, &dst, &size);
  };
  return read_back(ctx, uint64_t(padded) * height, copy, [&](const uint8_t* mapped) {
    std::vector<uint8_t> out(size_t(unpadded) * height);
    for (uint32_t r = 0; r < height; ++r) std::memcpy(&out[size_t(r) * unpadded], mapped + size_t(r) * padded, unpadded);
    return out;
  });
}

// The first `count` elements of `buffer` (made with CopySrc usage).
template <class T>
std::vector<T> read_buffer(const GpuContext& ctx, const wgpu::Buffer& buffer, size_t count) {
  const uint64_t size = uint64_t(count) * sizeof(T);
  const auto copy = [&](wgpu::CommandEncoder& encoder, const wgpu::Buffer& into) {
    encoder.CopyBufferToBuffer(buffer, 0, into, 0, size);
  };
  return read_back(ctx, size, copy, [&](const uint8_t* mapped) {
    std::vector<T> out(count);
    std::memcpy(out.data(), mapped, size);
    return out;
  });
}

}  // namespace varnu::testing
