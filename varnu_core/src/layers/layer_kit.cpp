#include "layers/layer_kit.hpp"

#include <algorithm>
#include <cmath>

namespace varnu::layers::kit {

std::string unwrap_error_text(std::string_view message) {
  std::string escaped;
  for (char c : message) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      default: escaped += c;
    }
  }
  return "called `Result::unwrap()` on an `Err` value: Error(\"" + escaped + "\", line: 0, column: 0)";
}

bool set_plot_area(wgpu::RenderPassEncoder& pass, const PlotArea& area, uint32_t target_width,
                   uint32_t target_height) {
  const float x = area.margins.left, y = area.margins.top, w = area.width, h = area.height;
  if (!(w > 0) || !(h > 0) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    return false;
  }
  // Scissor: the area truncated to unsigned pixels (negative values become 0), clipped to the target.
  auto to_px = [](double v) { return v <= 0 ? 0.0 : std::floor(v); };
  const double sx0 = std::min<double>(to_px(x), target_width);
  const double sy0 = std::min<double>(to_px(y), target_height);
  const double sx1 = std::min<double>(sx0 + to_px(w), target_width);
  const double sy1 = std::min<double>(sy0 + to_px(h), target_height);
  if (sx1 <= sx0 || sy1 <= sy0) return false;
  pass.SetViewport(x, y, w, h, 0.0f, 1.0f);
  pass.SetScissorRect(static_cast<uint32_t>(sx0), static_cast<uint32_t>(sy0), static_cast<uint32_t>(sx1 - sx0),
                      static_cast<uint32_t>(sy1 - sy0));
  return true;
}

wgpu::TextureSampleType sample_type_of(DataTextureFormat format) {
  switch (format) {
    case DataTextureFormat::R8Uint:
    case DataTextureFormat::R16Uint:
    case DataTextureFormat::R32Uint: return wgpu::TextureSampleType::Uint;
    case DataTextureFormat::R8Sint:
    case DataTextureFormat::R16Sint:
    case DataTextureFormat::R32Sint: return wgpu::TextureSampleType::Sint;
    case DataTextureFormat::R32Float: break;
  }
  return wgpu::TextureSampleType::UnfilterableFloat;
}

uint32_t Bindings::add_uniform_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  l.buffer.type = wgpu::BufferBindingType::Uniform;
  layout_.push_back(l);
  wgpu::BindGroupEntry e{};
  e.binding = binding;
  e.buffer = buffer;
  e.size = size;
  entries_.push_back(e);
  return binding;
}

uint32_t Bindings::add_storage_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  l.buffer.type = wgpu::BufferBindingType::ReadOnlyStorage;
  layout_.push_back(l);
  wgpu::BindGroupEntry e{};
  e.binding = binding;
  e.buffer = buffer;
  e.size = size;
  entries_.push_back(e);
  return binding;
}

uint32_t Bindings::add_texture(const PreparedColorTexture& texture, wgpu::ShaderStage visibility) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  l.texture.sampleType = texture.sample_type;
  l.texture.viewDimension = wgpu::TextureViewDimension::e2D;
  l.texture.multisampled = false;
  layout_.push_back(l);
  wgpu::BindGroupEntry e{};
  e.binding = binding;
  e.textureView = texture.view;
  entries_.push_back(e);
  return binding;
}

uint32_t Bindings::add_texture(const DataTexture& texture, wgpu::ShaderStage visibility) {
  return add_texture(PreparedColorTexture{texture.view, sample_type_of(texture.format)}, visibility);
}

void Bindings::add_textures(const std::vector<PreparedColorTexture>& textures, wgpu::ShaderStage visibility) {
  for (const auto& t : textures) add_texture(t, visibility);
}

uint32_t Bindings::add_sampler(const wgpu::Sampler& sampler, wgpu::ShaderStage visibility) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  l.sampler.type = wgpu::SamplerBindingType::Filtering;
  layout_.push_back(l);
  wgpu::BindGroupEntry e{};
  e.binding = binding;
  e.sampler = sampler;
  entries_.push_back(e);
  return binding;
}

wgpu::BindGroupLayout Bindings::make_layout(const GpuContext& ctx, const char* label) const {
  wgpu::BindGroupLayoutDescriptor desc{};
  desc.label = label;
  desc.entryCount = layout_.size();
  desc.entries = layout_.data();
  return ctx.device.CreateBindGroupLayout(&desc);
}

wgpu::BindGroup Bindings::make_group(const GpuContext& ctx, const wgpu::BindGroupLayout& layout,
                                     const char* label) const {
  wgpu::BindGroupDescriptor desc{};
  desc.label = label;
  desc.layout = layout;
  desc.entryCount = entries_.size();
  desc.entries = entries_.data();
  return ctx.device.CreateBindGroup(&desc);
}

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

wgpu::Buffer UniformWriter::upload(const GpuContext& ctx, const char* label) const {
  wgpu::BufferDescriptor desc{};
  desc.label = label;
  desc.size = bytes_.size();
  desc.usage = wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst;
  wgpu::Buffer buffer = ctx.device.CreateBuffer(&desc);
  ctx.queue.WriteBuffer(buffer, 0, bytes_.data(), bytes_.size());
  return buffer;
}

wgpu::ShaderModule shader_module(const GpuContext& ctx, const std::string& code, const char* label) {
  wgpu::ShaderSourceWGSL source{};
  source.code = {code.data(), code.size()};
  wgpu::ShaderModuleDescriptor desc{};
  desc.nextInChain = &source;
  desc.label = label;
  return ctx.device.CreateShaderModule(&desc);
}

wgpu::RenderPipeline layer_pipeline(const GpuContext& ctx, const wgpu::ShaderModule& module,
                                    const wgpu::BindGroupLayout& layout, wgpu::PrimitiveTopology topology,
                                    const char* pipeline_label, const char* layout_label,
                                    const wgpu::VertexBufferLayout* vertex_buffer) {
  wgpu::PipelineLayoutDescriptor pl{};
  pl.label = layout_label;
  pl.bindGroupLayoutCount = 1;
  pl.bindGroupLayouts = &layout;
  wgpu::BlendState blend{};
  blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
  blend.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
  wgpu::ColorTargetState target{};
  target.format = wgpu::TextureFormat::RGBA8Unorm;
  target.blend = &blend;
  target.writeMask = wgpu::ColorWriteMask::All;
  wgpu::FragmentState fragment{};
  fragment.module = module;
  fragment.entryPoint = "fs_main";
  fragment.targetCount = 1;
  fragment.targets = &target;
  wgpu::RenderPipelineDescriptor desc{};
  desc.label = pipeline_label;
  desc.layout = ctx.device.CreatePipelineLayout(&pl);
  desc.vertex.module = module;
  desc.vertex.entryPoint = "vs_main";
  if (vertex_buffer != nullptr) {
    desc.vertex.bufferCount = 1;
    desc.vertex.buffers = vertex_buffer;
  }
  desc.fragment = &fragment;
  desc.primitive.topology = topology;
  desc.primitive.frontFace = wgpu::FrontFace::CCW;
  desc.primitive.cullMode = wgpu::CullMode::None;
  desc.multisample.count = 1;
  desc.multisample.mask = 0xFFFFFFFF;
  return ctx.device.CreateRenderPipeline(&desc);
}

two::Group layer_group(const PlotArea& area, const std::string& layer_id) {
  two::Group group;
  group.translation = std::make_pair(double(area.margins.left), double(area.margins.top));
  group.clip_rect = two::ClipRect{0.0, 0.0, double(area.width), double(area.height)};
  group.clip_name = layer_id;
  return group;
}

void check_matches_position_x(const char* key, uint64_t len, uint64_t n) {
  check_len(len, n, std::string(key) + " has length " + std::to_string(len) + " but position_x has length " +
                        std::to_string(n));
}

uint32_t drawable_instances(uint64_t n, std::initializer_list<const DataTexture*> columns) {
  uint64_t count = n;
  for (const DataTexture* c : columns) {
    if (c != nullptr) count = std::min(count, c->stored_len);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace varnu::layers::kit
