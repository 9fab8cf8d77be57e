#pragma once
// Pieces every mark layer shares: reading its parameter record, the plot area as viewport and
// scissor, bind-group assembly, the uniform record writer, the common pipeline state, the SVG
// group of a layer and the nearest-element rule of picks.

#include <docread/docread.hpp>
#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gpu_context.hpp"
#include "layer.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"
#include "prepared_texture.hpp"
#include "two/shapes.hpp"

namespace varnu::layers::kit {

// "called `Result::unwrap()` on an `Err` value: Error(\"{message}\", line: 0, column: 0)".
std::string unwrap_error_text(std::string_view message);

// Reads a layer's parameter record; a reading error fails the request with the reader's
// description of it, the way every registered layer type reports unreadable parameters.
template <typename Params>
Params read_params(const params::Json& json) {
  try {
    return docread::read<Params>(json);
  } catch (const docread::Error& e) {
    throw std::runtime_error(unwrap_error_text(e.what()));
  }
}

// ---- plot area on the GPU -----------------------------------------------------------------------

// Sets viewport and scissor to the plot area. The scissor is the area truncated to whole pixels
// and clipped to the target. Returns false, setting nothing, when no pixel of the target lies
// in the area: the caller records no draw then (WebGPU refuses such viewports and scissors).
bool set_plot_area(wgpu::RenderPassEncoder& pass, const PlotArea& area, uint32_t target_width,
                   uint32_t target_height);

// ---- bind groups ----------------------------------------------------------------------------------

// Collects the entries of bind group 0 in binding order: the layout entries and the resources
// bound at the same numbers.
class Bindings {
 public:
  // Binding 0: the layer's uniform buffer, seen by both stages.
  uint32_t add_uniform_buffer(const wgpu::Buffer& buffer, uint64_t size,
                              wgpu::ShaderStage visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment);
  // A read-only storage buffer.
  uint32_t add_storage_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility);
  uint32_t add_texture(const PreparedColorTexture& texture, wgpu::ShaderStage visibility);
  uint32_t add_texture(const DataTexture& texture, wgpu::ShaderStage visibility);
  void add_textures(const std::vector<PreparedColorTexture>& textures, wgpu::ShaderStage visibility);
  // A filtering sampler.
  uint32_t add_sampler(const wgpu::Sampler& sampler, wgpu::ShaderStage visibility);
  // The number the next entry will take.
  uint32_t next() const { return static_cast<uint32_t>(layout_.size()); }

  wgpu::BindGroupLayout make_layout(const GpuContext& ctx, const char* label) const;
  wgpu::BindGroup make_group(const GpuContext& ctx, const wgpu::BindGroupLayout& layout, const char* label) const;

 private:
  std::vector<wgpu::BindGroupLayoutEntry> layout_;
  std::vector<wgpu::BindGroupEntry> entries_;
};

// The sample type a data texture of `format` is bound with.
wgpu::TextureSampleType sample_type_of(DataTextureFormat format);

// ---- uniform records --------------------------------------------------------------------------------

// Writes fields of a WGSL uniform record at fixed byte offsets. Every write checks the offset's
// alignment for the field's type and that the field fits, so a mistyped layout fails loudly.
class UniformWriter {
 public:
  explicit UniformWriter(size_t size) : bytes_(size, 0) {}
  UniformWriter& f32(size_t offset, float v) { return put(offset, 4, &v, 4); }
  UniformWriter& u32(size_t offset, uint32_t v) { return put(offset, 4, &v, 4); }
  UniformWriter& vec2(size_t offset, float x, float y);
  UniformWriter& vec4(size_t offset, const std::array<float, 4>& v) { return put(offset, 16, v.data(), 16); }
  UniformWriter& mat4(size_t offset, const std::array<float, 16>& m) { return put(offset, 16, m.data(), 64); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // A new uniform buffer holding the record.
  wgpu::Buffer upload(const GpuContext& ctx, const char* label = "Uniform Buffer") const;

 private:
  UniformWriter& put(size_t offset, size_t align, const void* data, size_t size);
  std::vector<uint8_t> bytes_;
};

// ---- pipelines ----------------------------------------------------------------------------------------

wgpu::ShaderModule shader_module(const GpuContext& ctx, const std::string& code, const char* label);

// The pipeline every mark layer uses: one Rgba8Unorm target with the layers' blend state
// (colour: src-alpha / one-minus-src-alpha; alpha: one / one-minus-src-alpha), all channels
// written, no culling, no depth or stencil, one sample, no vertex buffers unless given.
wgpu::RenderPipeline layer_pipeline(const GpuContext& ctx, const wgpu::ShaderModule& module,
                                    const wgpu::BindGroupLayout& layout, wgpu::PrimitiveTopology topology,
                                    const char* pipeline_label = "Render Pipeline",
                                    const char* layout_label = "Render Pipeline Layout",
                                    const wgpu::VertexBufferLayout* vertex_buffer = nullptr);

// ---- SVG ----------------------------------------------------------------------------------------------

// The group of one layer: translated by the plot area's left and top margins and clipped to
// (0, 0, width, height) under the clip name `layer_id`.
two::Group layer_group(const PlotArea& area, const std::string& layer_id);

inline two::TwoColor rgb(const std::array<uint8_t, 3>& c) { return two::TwoColor(two::TwoColor::Rgb{c[0], c[1], c[2]}); }

// ---- picking -------------------------------------------------------------------------------------------

// The nearest-element rule: the best starts at the largest finite f32; an element replaces it
// only when strictly nearer, so the first of equal distances wins and a distance that is NaN or
// infinite never wins.
class Nearest {
 public:
  void offer(size_t index, float dist_sq) {
    if (dist_sq < best_) {  // false for NaN
      best_ = dist_sq;
      index_ = index;
    }
  }
  std::optional<size_t> index() const { return index_; }

 private:
  float best_ = std::numeric_limits<float>::max();
  std::optional<size_t> index_;
};

// ---- misc ----------------------------------------------------------------------------------------------

// "{} has length {} but position_x has length {}" for a column that must match position_x.
void check_matches_position_x(const char* key, uint64_t len, uint64_t n);

// Instances that a draw may address: n, but never more than a truncated column holds.
uint32_t drawable_instances(uint64_t n, std::initializer_list<const DataTexture*> columns);

}  // namespace varnu::layers::kit
