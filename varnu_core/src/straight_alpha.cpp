/*
 * Turns premultiplied RGBA8 texels into straight-alpha ones on the CPU, using answers the GPU
 * gives once. The first call of `of` has `read` draw the un-premultiplying pass over a 256 x 256
 * texture holding every (value, alpha) pair, then copy the result back into lookup tables. Later
 * calls return the same object under a mutex. `convert` touches no GPU object and only reads those
 * tables, so several threads may run it at once on separate outputs.
 */
#include "straight_alpha.hpp"

#include <cstring>
#include <mutex>

#include "embedded.hpp"
#include "gpu_context.hpp"
#include "layers/kit/gpu.hpp"
#include "render.hpp"

namespace varnu {

void encode_unpremultiply(const GpuContext& ctx, wgpu::CommandEncoder& encoder, const wgpu::Texture& premultiplied,
                          const wgpu::Texture& straight) {
  // A full-screen triangle reading the premultiplied target, unblended.
  const char* const name = "layers/shaders/unpremultiply.wgsl";
  layers::kit::Bindings bindings;
  bindings.add_texture(PreparedColorTexture{premultiplied.CreateView(), wgpu::TextureSampleType::Float},
                       wgpu::ShaderStage::Fragment);
  const auto [layout, pipeline] = layers::kit::layer_pipeline(
      ctx, {embedded::find(name), name, bindings.layout(), "Un-premultiply Bind Group Layout"},
      wgpu::PrimitiveTopology::TriangleList, "Un-premultiply", {}, /*blend=*/false);
  wgpu::RenderPassEncoder pass = render::begin_pass(encoder, straight, "Un-premultiply Pass");
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, bindings.make_group(ctx, layout, "Un-premultiply Bind Group"));
  pass.Draw(3, 1);
  pass.End();
}

const StraightAlpha& StraightAlpha::of(const GpuContext& ctx) {
  // Never freed: a lane may still convert a frame while the process's statics are destroyed.
  static std::mutex mutex;
  static const StraightAlpha* table = nullptr;
  std::lock_guard lock(mutex);
  // The pointer is set only after `read` returns, so a throw leaves it null and the next call
  // tries again. The mutex is held throughout, so callers arriving meanwhile wait for the finished
  // table.
  if (table == nullptr) table = new StraightAlpha(read(ctx));
  return *table;
}

StraightAlpha StraightAlpha::read(const GpuContext& ctx) {
  // Texel (value, alpha) of a 256 x 256 texture holds `value` in each colour channel.
  constexpr uint32_t kSide = 256;
  constexpr uint32_t kRowBytes = kSide * 4;  // a multiple of the 256 bytes a copied row is padded to
  std::vector<uint8_t> pairs(std::size_t(kRowBytes) * kSide);
  for (uint32_t alpha = 0; alpha < kSide; ++alpha) {
    for (uint32_t value = 0; value < kSide; ++value) {
      // Alpha picks the row and value the column: alpha 128 with value 64 starts at byte 128 *
      // 1024 + 64 * 4 = 131328. The loop that reads the answers uses the same formula, so the two
      // must change together.
      uint8_t* texel = &pairs[alpha * kRowBytes + value * 4];
      texel[0] = texel[1] = texel[2] = static_cast<uint8_t>(value);
      texel[3] = static_cast<uint8_t>(alpha);
    }
  }
  wgpu::Texture premultiplied = render::make_target(ctx, "Premultiplied Pairs", kSide, kSide,
                                                    wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst);
  wgpu::Texture straight = render::make_target(ctx, "Straight Pairs", kSide, kSide,
                                               wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc);
  wgpu::TexelCopyTextureInfo into{};
  into.texture = premultiplied;
  wgpu::TexelCopyBufferLayout layout{};
  layout.bytesPerRow = kRowBytes;
  layout.rowsPerImage = kSide;
  const wgpu::Extent3D extent{kSide, kSide, 1};
  ctx.queue.WriteTexture(&into, pairs.data(), pairs.size(), &layout, &extent);

  wgpu::BufferDescriptor buffer_desc{};
  buffer_desc.label = "Straight Pairs Buffer";
  buffer_desc.size = pairs.size();
  buffer_desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer read_back = ctx.device.CreateBuffer(&buffer_desc);
  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
  encode_unpremultiply(ctx, encoder, premultiplied, straight);
  wgpu::TexelCopyTextureInfo from{};
  from.texture = straight;
  wgpu::TexelCopyBufferInfo to{};
  to.buffer = read_back;
  // The rows come back with the same 1024-byte stride as they were uploaded with, so the buffer
  // needs exactly `pairs.size()` bytes.
  to.layout = layout;
  encoder.CopyTextureToBuffer(&from, &to, &extent);
  wgpu::CommandBuffer commands = encoder.Finish();
  ctx.check_errors();
  ctx.queue.Submit(1, &commands);
  // The pointer leads into the mapped buffer, so everything needed is copied into the table before
  // `Unmap`.
  const uint8_t* answers = render::map_for_reading(ctx, read_back, buffer_desc.size);

  StraightAlpha table;
  for (uint32_t alpha = 0; alpha < kSide; ++alpha) {
    // One differing byte among the 256 values clears the flag for this alpha, since `convert`
    // copies such texels without looking at their colours.
    bool unchanged = true;
    for (uint32_t value = 0; value < kSide; ++value) {
      const uint8_t* texel = answers + alpha * kRowBytes + value * 4;
      for (int c = 0; c < 3; ++c) {
        table.channel_[c][alpha][value] = texel[c];
        unchanged = unchanged && texel[c] == value;
      }
      // The alpha is the same whatever the colour; taken from the first texel of the row.
      if (value == 0) table.alpha_[alpha] = texel[3];
      unchanged = unchanged && texel[3] == alpha;
    }
    table.unchanged_[alpha] = unchanged;
  }
  read_back.Unmap();
  return table;
}

void StraightAlpha::convert(const uint8_t* premultiplied, uint8_t* straight, std::size_t pixels) const noexcept {
  const auto unchanged = [&](std::size_t i) { return unchanged_[premultiplied[i * 4 + 3]]; };
  std::size_t i = 0;
  // Each round moves on by at least one texel: either the run to copy is not empty, or the texel
  // at `i` is a changed one and the inner loop converts it. A copied run may be empty, as when the
  // first texel is half transparent. The two buffers must not overlap, as `memcpy` requires.
  while (i < pixels) {
    // A run of texels the pass leaves as they are (most of a frame: its transparent background and
    // its opaque marks), copied at once.
    std::size_t end = i;
    while (end < pixels && unchanged(end)) ++end;
    std::memcpy(straight + i * 4, premultiplied + i * 4, (end - i) * 4);
    for (i = end; i < pixels && !unchanged(i); ++i) {
      const uint8_t* in = premultiplied + i * 4;
      uint8_t* out = straight + i * 4;
      const uint8_t alpha = in[3];
      out[0] = channel_[0][alpha][in[0]];
      out[1] = channel_[1][alpha][in[1]];
      out[2] = channel_[2][alpha][in[2]];
      out[3] = alpha_[alpha];
    }
  }
}

}  // namespace varnu
