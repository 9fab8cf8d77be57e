#pragma once
// GPU resources of a layer draw: the plot area as viewport and scissor, the one list of bindings
// that makes both the bind-group layout and the bind group (and declares the layer's own
// resources in WGSL), the common pipeline and the quad draw.

#include <webgpu/webgpu_cpp.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "color_mode_gpu.hpp"
#include "emphasis_criteria.hpp"
#include "emphasis_mode.hpp"
#include "gpu_context.hpp"
#include "gpu_pipelines.hpp"
#include "layer.hpp"
#include "layers/kit/uniform_block.hpp"
#include "numeric_data.hpp"
#include "prepared_texture.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace varnu::layers::kit {

// Sets viewport and scissor to the plot area. The scissor is the area truncated to whole pixels
// and clipped to the target. Returns false, setting nothing, when no pixel of the target lies
// in the area: the caller records no draw then (WebGPU refuses such viewports and scissors).
bool set_plot_area(wgpu::RenderPassEncoder& pass, const PlotArea& area, uint32_t target_width,
                   uint32_t target_height);

// The entries of bind group 0 in binding order: each add takes the next number and records both
// the layout entry and the resource bound there. Entries given a WGSL name are also declared by
// wgsl() (`@group(0) @binding(n) var ...`); styling modules declare their own textures, numbered
// from next() at the time they are prepared, and bind() adds their WGSL to wgsl() as well.
class Bindings {
 public:
  Bindings() = default;
  // Starts with the layer's record (add_record).
  explicit Bindings(const UniformRecord& record) { add_record(record); }

  // The layer's record `u`: a uniform buffer, or a read-only storage buffer for a record ending
  // in an array; declared with its struct. Its constants `k` are declared by wgsl(), with the
  // values written by then: the record must outlive the bindings.
  uint32_t add_record(const UniformRecord& record,
                      wgpu::ShaderStage visibility = wgpu::ShaderStage::Vertex | wgpu::ShaderStage::Fragment);
  // A new read-only storage buffer holding `bytes` bytes of `data`, for the vertex stage, declared
  // as `var<storage, read> <name>: <wgsl_type>`.
  uint32_t add_storage(const GpuContext& ctx, const void* data, size_t bytes, std::string_view name,
                       std::string_view wgsl_type);
  // A read-only storage buffer, declared as `var<storage, read> <name>: <wgsl_type>` when named.
  uint32_t add_storage_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility,
                              std::string_view name = {}, std::string_view wgsl_type = {});
  // A texture, declared as `var <name>: texture_2d<texel>` when named.
  uint32_t add_texture(const PreparedColorTexture& texture, wgpu::ShaderStage visibility, std::string_view name = {},
                       std::string_view texel = "f32");
  // Binds another view at a texture's binding, for the next make_group().
  void set_texture(uint32_t binding, const wgpu::TextureView& view) { entries_.at(binding).textureView = view; }
  // A data texture, declared as `var <name>: texture_2d<texel type>` when named.
  uint32_t add_texture(const DataTexture& texture, wgpu::ShaderStage visibility, std::string_view name = {});
  void add_textures(const std::vector<PreparedColorTexture>& textures, wgpu::ShaderStage visibility);
  // A filtering sampler, declared as `var <name>: sampler` when named.
  uint32_t add_sampler(const wgpu::Sampler& sampler, wgpu::ShaderStage visibility, std::string_view name = {});
  // The number the next entry will take.
  uint32_t next() const { return static_cast<uint32_t>(layout_.size()); }

  // A prepared styling module with its textures added, in its order, and its WGSL.
  color_mode::PreparedColorMode bind(color_mode::PreparedColorMode mode, wgpu::ShaderStage visibility);
  scalar_mode::PreparedScalarMode bind(scalar_mode::PreparedScalarMode mode, wgpu::ShaderStage visibility);
  emphasis_mode::PreparedEmphasisCriteria bind(emphasis_mode::PreparedEmphasisCriteria criteria,
                                               wgpu::ShaderStage visibility);

  // The declarations of the named entries and the modules bound, and the record's constants.
  std::string wgsl() const;
  // The layout entries, in binding order.
  std::span<const wgpu::BindGroupLayoutEntry> layout() const { return layout_; }
  wgpu::BindGroup make_group(const GpuContext& ctx, const wgpu::BindGroupLayout& layout, const char* label) const;

 private:
  uint32_t add_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility,
                      wgpu::BufferBindingType type);
  std::vector<wgpu::BindGroupLayoutEntry> layout_;
  std::vector<wgpu::BindGroupEntry> entries_;
  std::string wgsl_;
  std::vector<const UniformRecord*> records_;  // those with constants
};

// The sample type a data texture of `format` is bound with.
wgpu::TextureSampleType sample_type_of(DataTextureFormat format);

// Filtering and selection on the GPU: binds the modules of both criteria lists (is_filtered_in,
// is_selected_in), one after the other, the filter for the fragment stage and the selection for
// `selection_visibility`.
void bind_emphasis(const GpuContext& ctx, Bindings& bindings, const CriteriaList& filtering,
                               const CriteriaList& selection, wgpu::ShaderStage selection_visibility);

// The embedded shader template at `path` with the placement functions filled in (scale,
// translate, get_aspect_ratio_mat, flat_texel_coord) and "{{bindings}}" replaced by the
// declarations and modules of `bindings`.
shader_modules::ShaderBuilder placement_shader(const char* path, const Bindings& bindings);

// The pipeline every layer uses: one Rgba8Unorm target, all channels written, no culling, no
// depth or stencil, one sample, no vertex buffers unless given; with `blend`, the layers' blend
// state (colour: src-alpha / one-minus-src-alpha; alpha: one / one-minus-src-alpha). Its module
// and bind group 0 are `source`'s; the pipeline layout and pipeline are labelled after `name`.
// Kept with the device for later requests (gpu_pipelines.hpp).
PipelineWithLayout<wgpu::RenderPipeline> layer_pipeline(const GpuContext& ctx, PipelineSource source,
                                                        wgpu::PrimitiveTopology topology, const std::string& name,
                                                        std::span<const wgpu::VertexBufferLayout> vertex_buffers = {},
                                                        bool blend = true);

// Columns the vertex stage takes once per instance, as f32 vertex attributes: each column in an
// instance-stepped vertex buffer of its own, at locations 0, 1, ... in order. The draw module of
// a software device fetches these per instance, where a texture would be read per vertex.
class InstanceColumns {
 public:
  struct Column {
    const NumericData* data;
    const char* name;  // the vertex stage's parameter
    const char* label;
  };
  // Uploads the columns, each element as NumericData::get_f32 gives it (a Float32 column as it is).
  InstanceColumns(const GpuContext& ctx, std::initializer_list<Column> columns);
  InstanceColumns(const InstanceColumns&) = delete;
  InstanceColumns& operator=(const InstanceColumns&) = delete;

  // The parameters of the vertex entry point: "@location(0) x: f32, @location(1) y: f32".
  const std::string& wgsl() const { return wgsl_; }
  std::span<const wgpu::VertexBufferLayout> layouts() const { return layouts_; }
  const std::vector<wgpu::Buffer>& buffers() const { return buffers_; }
  // Instances that a draw may address: the shortest column, at most as many as a buffer and a
  // draw may hold.
  uint32_t instances() const { return static_cast<uint32_t>(std::min<uint64_t>(count_, UINT32_MAX)); }

 private:
  std::vector<wgpu::Buffer> buffers_;
  std::vector<wgpu::VertexAttribute> attributes_;
  std::vector<wgpu::VertexBufferLayout> layouts_;
  std::string wgsl_;
  uint64_t count_ = 0;
};

// The bind group and pipeline of one draw.
struct LayerDraw {
  wgpu::BindGroupLayout layout;
  wgpu::BindGroup group;
  wgpu::RenderPipeline pipeline;
  std::vector<wgpu::Buffer> vertex_buffers;  // set at slots 0, 1, ... by begin()

  // Sets viewport and scissor to the plot area, the pipeline, bind group 0 and the vertex
  // buffers. Returns false, recording nothing, when no pixel of the target lies in the area.
  bool begin(wgpu::RenderPassEncoder& pass, const PlotArea& area, const ViewParams& view) const;
  // begin(), then `instances` four-vertex strips.
  void draw_quads(wgpu::RenderPassEncoder& pass, const PlotArea& area, const ViewParams& view,
                  uint32_t instances) const;
};

// The draw of `bindings` with the finished shader `code`; objects labelled after `name`.
LayerDraw build_draw(const GpuContext& ctx, const Bindings& bindings, const std::string& code, const std::string& name,
                     wgpu::PrimitiveTopology topology = wgpu::PrimitiveTopology::TriangleStrip,
                     const wgpu::VertexBufferLayout* vertex_buffer = nullptr);
// The same, triangle strips with `columns` in their vertex buffers.
LayerDraw build_draw(const GpuContext& ctx, const Bindings& bindings, const std::string& code, const std::string& name,
                     const InstanceColumns& columns);

// A column the vertex stage reads as a data texture named `name`.
struct Column {
  const NumericData* data;
  const char* name;
  const char* label;
};
// Uploads the columns and binds them in order.
std::vector<DataTexture> bind_columns(const GpuContext& ctx, Bindings& bindings, std::initializer_list<Column> columns);

// Instances that a draw may address: n, but never more than a truncated column holds.
uint32_t drawable_instances(uint64_t n, const std::vector<DataTexture>& columns);

}  // namespace varnu::layers::kit
