#pragma once
// The straight-alpha copy of a frame: the premultiplied colours the layers blend into, divided by
// their alpha, as the result gives them.
//
// The division ran as a second pass over the whole target on the GPU. With llvmpipe that is a
// second full-screen scene for the rasteriser, which serves every context of the process one
// scene at a time: a 10^4-point render at 1024 x 768 took 31-33 ms of CPU with the pass and 24-27
// with the table below, and with many requests at once the rasteriser's scenes bound how many
// renders a second the process gets (32 clients: 131 renders/s with the pass, 145-154 with the
// table). Each channel of a straight texel is a function of that channel and the texel's alpha
// alone, so the pass is run once, on a texture holding every pair of the two, and each frame is
// converted on the CPU as it is copied into the result, by looking its texels up in what the pass
// wrote: the bytes are the GPU's by construction.

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnu {

struct GpuContext;

// Encodes the un-premultiplying pass: `straight` (a render target of the size of `premultiplied`,
// an RGBA8 texture bound for sampling) receives every texel of `premultiplied` divided by its alpha.
void encode_unpremultiply(const GpuContext& ctx, wgpu::CommandEncoder& encoder, const wgpu::Texture& premultiplied,
                          const wgpu::Texture& straight);

class StraightAlpha {
 public:
  // The pass's answers, read from `ctx`'s device by the first call of the process (on the thread
  // drawing with `ctx`; every device runs the same driver and shader); later calls return them.
  // Throws std::runtime_error when the device fails to give them.
  static const StraightAlpha& of(const GpuContext& ctx);

  // Writes `pixels` RGBA8 texels of `premultiplied` as the pass would write them to `straight`.
  void convert(const uint8_t* premultiplied, uint8_t* straight, std::size_t pixels) const noexcept;

 private:
  StraightAlpha() = default;
  static StraightAlpha read(const GpuContext& ctx);

  // channel_[c][alpha][value]: what the pass writes for channel c (red, green, blue) of a texel
  // holding `value` in it and `alpha` in its alpha; alpha_[alpha] what it writes for the alpha.
  std::array<std::array<std::array<uint8_t, 256>, 256>, 3> channel_{};
  std::array<uint8_t, 256> alpha_{};
  // Whether the pass leaves texels of that alpha as they are (transparent and opaque ones do).
  std::array<bool, 256> unchanged_{};
};

}  // namespace varnu
