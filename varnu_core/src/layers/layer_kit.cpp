#include "layers/layer_kit.hpp"

#include <cstring>
#include <stdexcept>

#include "embedded.hpp"

namespace varnu::layers::kit {

UniformWriter& UniformWriter::vec2(size_t offset, float x, float y) {
  const float v[2] = {x, y};
  return put(offset, 8, v, 8);
}

UniformWriter& UniformWriter::put(size_t offset, size_t align, const void* data, size_t size) {
  if (offset % align != 0 || offset + size > bytes_.size()) {
    throw std::logic_error("uniform field at offset " + std::to_string(offset) + " does not fit the record layout");
  }
  std::memcpy(bytes_.data() + offset, data, size);
  return *this;
}

UniformWriter& UniformWriter::color_mode(size_t mode_offset, size_t color_offset,
                                         const color_mode::PreparedColorMode& mode) {
  return u32(mode_offset, mode.shader_mode)
      .vec4(color_offset, mode.color)
      .u32(color_offset + 16, mode.reverse)
      .vec2(color_offset + 24, mode.domain[0], mode.domain[1]);
}

wgpu::Buffer UniformWriter::upload(const GpuContext& ctx, const char* label) const {
  wgpu::BufferDescriptor desc{};
  desc.label = label;
  desc.size = bytes_.size();
  desc.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer buffer = ctx.device.CreateBuffer(&desc);
  ctx.queue.WriteBuffer(buffer, 0, bytes_.data(), bytes_.size());
  return buffer;
}

shader_modules::ShaderBuilder placement_shader(const char* path) {
  return shader_modules::ShaderBuilder(embedded::find(path))
      .define_function("scale")
      .define_function("translate")
      .define_function("get_aspect_ratio_mat");
}

wgpu::ShaderModule shader_module(const GpuContext& ctx, const std::string& code, const char* label) {
  wgpu::ShaderSourceWGSL source{};
  source.code = {code.data(), code.size()};
  wgpu::ShaderModuleDescriptor desc{};
  desc.nextInChain = &source;
  desc.label = label;
  return ctx.device.CreateShaderModule(&desc);
}

PreparedEmphasis prepare_emphasis(const GpuContext& ctx, const CriteriaList& filtering, const CriteriaList& selection,
                                  uint32_t first_binding) {
  PreparedEmphasis e;
  e.filtering = emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, filtering, "is_filtered_in",
                                                         "filter_data", first_binding);
  e.selection = emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, selection, "is_selected_in",
                                                         "select_data",
                                                         first_binding + static_cast<uint32_t>(e.filtering.textures.size()));
  return e;
}

}  // namespace varnu::layers::kit
