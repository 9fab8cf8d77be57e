#pragma once
// One texture that a styling module (colour, scalar or criteria) reads, ready to bind: its view
// (which keeps the texture alive) and the sample type its bind-group layout entry declares.

#include <webgpu/webgpu_cpp.h>

namespace varnu {

struct PreparedColorTexture {
  wgpu::TextureView view;
  wgpu::TextureSampleType sample_type = wgpu::TextureSampleType::UnfilterableFloat;
};

}  // namespace varnu
