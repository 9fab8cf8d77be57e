#pragma once
// Transitional: the pieces of the former shared kit that layers not yet on uniform blocks use.
// New code includes the headers under layers/kit/ instead.

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "color_mode_gpu.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/styles.hpp"
#include "layers/kit/svg.hpp"
#include "shader_modules.hpp"

namespace varnu::layers::kit {

inline std::array<float, 4> background_rgba(const std::optional<Rgb>& c) { return rgba(c.value_or(kDefaultBackground)); }
inline uint32_t background_flag(bool enabled, const std::optional<float>& value) { return enabled && value ? 1 : 0; }

class UniformWriter {
 public:
  explicit UniformWriter(size_t size) : bytes_(size, 0) {}
  UniformWriter& f32(size_t offset, float v) { return put(offset, 4, &v, 4); }
  UniformWriter& u32(size_t offset, uint32_t v) { return put(offset, 4, &v, 4); }
  UniformWriter& vec2(size_t offset, float x, float y);
  UniformWriter& vec4(size_t offset, const std::array<float, 4>& v) { return put(offset, 16, v.data(), 16); }
  UniformWriter& mat4(size_t offset, const std::array<float, 16>& m) { return put(offset, 16, m.data(), 64); }
  UniformWriter& color_mode(size_t mode_offset, size_t color_offset, const color_mode::PreparedColorMode& mode);
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  wgpu::Buffer upload(const GpuContext& ctx, const char* label = "Uniform Buffer") const;

 private:
  UniformWriter& put(size_t offset, size_t align, const void* data, size_t size);
  std::vector<uint8_t> bytes_;
};

shader_modules::ShaderBuilder placement_shader(const char* path);
wgpu::ShaderModule shader_module(const GpuContext& ctx, const std::string& code, const char* label);
PreparedEmphasis prepare_emphasis(const GpuContext& ctx, const CriteriaList& filtering, const CriteriaList& selection,
                                  uint32_t first_binding);

}  // namespace varnu::layers::kit
