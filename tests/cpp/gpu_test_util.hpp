#pragma once
// Small helpers for tests that draw or compute on the GPU and read the result back.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu_context.hpp"

namespace varnu::testing {

inline GpuContext require_gpu() {
  auto ctx = create_gpu_context();
  if (!ctx) throw std::runtime_error("no GPU adapter: Dawn over llvmpipe must be available");
  return std::move(*ctx);
}

inline wgpu::ShaderModule shader(const GpuContext& ctx, const std::string& wgsl) {
  wgpu::ShaderSourceWGSL source{};
  source.code = {wgsl.data(), wgsl.size()};
  wgpu::ShaderModuleDescriptor desc{};
  desc.nextInChain = &source;
  return ctx.device.CreateShaderModule(&desc);
}

// Copies a whole 2-D texture of `bytes_per_texel` into host memory, rows unpadded.
inline std::vector<uint8_t> read_texture(const GpuContext& ctx, const wgpu::Texture& texture,
                                         uint32_t width, uint32_t height, uint32_t bytes_per_texel) {
  const uint32_t unpadded = width * bytes_per_texel;
  const uint32_t padded = (unpadded + 255) / 256 * 256;
  wgpu::BufferDescriptor bd{};
  bd.size = uint64_t(padded) * height;
  bd.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer buffer = ctx.device.CreateBuffer(&bd);
  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
  wgpu::TexelCopyTextureInfo src{};
  src.texture = texture;
  wgpu::TexelCopyBufferInfo dst{};
  dst.buffer = buffer;
  dst.layout.bytesPerRow = padded;
  dst.layout.rowsPerImage = height;
  wgpu::Extent3D size{width, height, 1};
  encoder.CopyTextureToBuffer(&src, &dst, &size);
  wgpu::CommandBuffer commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
  return [&] {
    bool ok = false;
    ctx.wait(buffer.MapAsync(wgpu::MapMode::Read, 0, bd.size, wgpu::CallbackMode::WaitAnyOnly,
                             [&ok](wgpu::MapAsyncStatus status, wgpu::StringView) {
                               ok = status == wgpu::MapAsyncStatus::Success;
                             }));
    if (!ok) throw std::runtime_error("map failed");
    const auto* mapped = static_cast<const uint8_t*>(buffer.GetConstMappedRange(0, bd.size));
    std::vector<uint8_t> out(size_t(unpadded) * height);
    for (uint32_t r = 0; r < height; ++r) std::memcpy(&out[size_t(r) * unpadded], mapped + size_t(r) * padded, unpadded);
    buffer.Unmap();
    return out;
  }();
}

}  // namespace varnu::testing
