// A frame's straight-alpha copy, made on the CPU from what the un-premultiplying pass answered once,
// is the pass's own output; and the frame a device keeps for the next render of its size.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "gpu_test_util.hpp"
#include "render.hpp"
#include "straight_alpha.hpp"

using namespace varnu;

namespace {

TEST(StraightAlpha, TheTableAnswersAsTheShaderDoesOnAnyFrame) {
  GpuContext& ctx = varnu::testing::gpu();
  // An odd width, so that the rows read back are padded; every alpha, colours above their alpha
  // and colours under a zero alpha among them.
  const uint32_t w = 67, h = 45;
  std::mt19937 random(11);
  std::vector<uint8_t> premultiplied(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < premultiplied.size(); i += 4) {
    const auto alpha = static_cast<uint8_t>((i / 4) % 256);
    premultiplied[i + 3] = alpha;
    for (int c = 0; c < 3; ++c) {
      const unsigned most = (i / 4) % 7 == 0 ? 255u : alpha;
      premultiplied[i + c] = static_cast<uint8_t>(random() % (most + 1));
    }
  }
  wgpu::Texture source =
      render::make_target(ctx, "Premultiplied", w, h, wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst);
  wgpu::TexelCopyTextureInfo into{};
  into.texture = source;
  wgpu::TexelCopyBufferLayout layout{};
  layout.bytesPerRow = w * 4;
  layout.rowsPerImage = h;
  const wgpu::Extent3D extent{w, h, 1};
  ctx.queue.WriteTexture(&into, premultiplied.data(), premultiplied.size(), &layout, &extent);
  wgpu::Texture target =
      render::make_target(ctx, "Straight", w, h, wgpu::TextureUsage::RenderAttachment | wgpu::TextureUsage::CopySrc);
  wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
  encode_unpremultiply(ctx, encoder, source, target);
  wgpu::CommandBuffer commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
  const std::vector<uint8_t> by_gpu = varnu::testing::read_texture(ctx, target, w, h, 4);
  ctx.check_errors();

  std::vector<uint8_t> by_table(premultiplied.size());
  StraightAlpha::of(ctx).convert(premultiplied.data(), by_table.data(), w * h);
  ASSERT_EQ(by_table, by_gpu);
  // Transparent black stays so; half-covered red becomes red.
  const uint8_t clear[4] = {0, 0, 0, 0}, half_red[4] = {128, 0, 0, 128};
  uint8_t out[4];
  StraightAlpha::of(ctx).convert(clear, out, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>({0, 0, 0, 0}));
  StraightAlpha::of(ctx).convert(half_red, out, 1);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>({255, 0, 0, 128}));
}

TEST(FrameShelf, KeepsOneFrameForItsOwnSizeWithinTheBudget) {
  GpuContext& ctx = varnu::testing::gpu();
  const auto frame = [&](uint32_t w, uint32_t h, std::size_t bytes) {
    FrameShelf::Frame made;
    made.width = w;
    made.height = h;
    wgpu::BufferDescriptor desc{};
    desc.size = 256;
    desc.usage = wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst;
    made.read_back = ctx.device.CreateBuffer(&desc);
    made.bytes = bytes;
    return made;
  };
  FrameShelf shelf;
  EXPECT_FALSE(shelf.take(4, 4));
  shelf.keep(frame(4, 4, 1024));
  EXPECT_FALSE(shelf.take(4, 5));
  std::optional<FrameShelf::Frame> taken = shelf.take(4, 4);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->width, 4u);
  EXPECT_TRUE(taken->read_back);
  EXPECT_FALSE(shelf.take(4, 4)) << "a frame is taken once";
  // The next frame kept replaces the last; one past the budget is let go.
  shelf.keep(frame(8, 8, 1024));
  shelf.keep(frame(16, 16, 1024));
  EXPECT_FALSE(shelf.take(8, 8));
  shelf.keep(frame(32, 32, std::size_t(1) << 62));
  EXPECT_FALSE(shelf.take(32, 32));
  EXPECT_FALSE(shelf.take(16, 16)) << "keeping a frame lets the one before it go";
}

}  // namespace
