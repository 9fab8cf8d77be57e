// The bind-group list of a layer draw (kit::Bindings, declared in gpu.hpp): layout entries,
// bound resources and their WGSL declarations, kept in one order.
#include "layers/kit/gpu.hpp"

#include <string>
#include <string_view>

namespace varnu::layers::kit {

// The sample type in the layout has to agree with the texel type declared in WGSL, or pipeline
// creation fails. Both follow from the format when a data texture is added.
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
  // R32Float arrives here. WebGPU filters 32-bit float textures only with an optional feature, so
  // the layout promises no filtering, and such a texture cannot be paired with a filtering
  // sampler.
  return wgpu::TextureSampleType::UnfilterableFloat;
}

namespace {

// `rest` follows "var" directly, so it starts with an address space or with a blank: binding 2 and
// " s: sampler" give "@group(0) @binding(2) var s: sampler;".
std::string declaration(uint32_t binding, std::string_view rest) {
  return "@group(0) @binding(" + std::to_string(binding) + ") var" + std::string(rest) + ";\n";
}

}  // namespace

// Takes the number before pushing, because next() is the size of the layout list. Both lists must
// grow together: set_texture() uses the binding number as an index into the entries, so pushing to
// one list alone would shift the numbers that follow.
uint32_t Bindings::add_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility,
                              wgpu::BufferBindingType type) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  l.buffer.type = type;
  layout_.push_back(l);
  wgpu::BindGroupEntry e{};
  e.binding = binding;
  e.buffer = buffer;
  e.size = size;
  entries_.push_back(e);
  return binding;
}

// A block with an array element is bound as storage because WGSL allows runtime-sized arrays only
// there. The buffer type in the layout and the address space in the declaration come from the same
// flag, so they cannot disagree.
uint32_t Bindings::add_record(const UniformRecord& record, wgpu::ShaderStage visibility) {
  const UniformBlock& block = record.block();
  const bool storage = block.element() != nullptr;
  const uint32_t binding =
      add_buffer(record.buffer(), record.size(), visibility,
                 storage ? wgpu::BufferBindingType::ReadOnlyStorage : wgpu::BufferBindingType::Uniform);
  wgsl_ += block.wgsl() + "\n" +
           declaration(binding, (storage ? "<storage, read> u: " : "<uniform> u: ") + block.name());
  if (block.constants_size() > 0) records_.push_back(&record);
  return binding;
}

// Works on a copy and asks the records for their constants anew, so a later call reflects values
// written since the previous one.
std::string Bindings::wgsl() const {
  std::string out = wgsl_;
  for (const UniformRecord* record : records_) out += record->constants_wgsl();
  return out;
}

// Without a name nothing is declared, and the shader text must itself declare the buffer at the
// returned number.
uint32_t Bindings::add_storage_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility,
                                      std::string_view name, std::string_view wgsl_type) {
  const uint32_t binding = add_buffer(buffer, size, visibility, wgpu::BufferBindingType::ReadOnlyStorage);
  if (!name.empty()) wgsl_ += declaration(binding, "<storage, read> " + std::string(name) + ": " + std::string(wgsl_type));
  return binding;
}

// The queue copies the data during the call, so the caller may free it afterwards. WebGPU wants
// the written size to be a multiple of four. The bind-group entry holds a reference to the buffer,
// which keeps it alive after the local handle goes.
uint32_t Bindings::add_storage(const GpuContext& ctx, const void* data, size_t bytes, std::string_view name,
                               std::string_view wgsl_type) {
  const std::string label(name);
  wgpu::BufferDescriptor desc{};
  desc.label = label.c_str();
  desc.size = bytes;
  desc.usage = wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopyDst;
  const wgpu::Buffer buffer = ctx.device.CreateBuffer(&desc);
  ctx.queue.WriteBuffer(buffer, 0, data, bytes);
  return add_storage_buffer(buffer, bytes, wgpu::ShaderStage::Vertex, name, wgsl_type);
}

uint32_t Bindings::add_texture(const PreparedColorTexture& texture, wgpu::ShaderStage visibility, std::string_view name,
                               std::string_view texel) {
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
  if (!name.empty()) wgsl_ += declaration(binding, " " + std::string(name) + ": texture_2d<" + std::string(texel) + ">");
  return binding;
}

// Wraps the view with the sample type of its format and derives the texel type from that same
// format, so an R16Uint column is bound as Uint and its declaration follows suit.
uint32_t Bindings::add_texture(const DataTexture& texture, wgpu::ShaderStage visibility, std::string_view name) {
  return add_texture(PreparedColorTexture{texture.view, sample_type_of(texture.format)}, visibility, name,
                     shader_modules::dtype_text(shader_modules::shader_dtype(texture.format)));
}

void Bindings::add_textures(const std::vector<PreparedColorTexture>& textures, wgpu::ShaderStage visibility) {
  for (const auto& t : textures) add_texture(t, visibility);
}

// The layout asks for a filtering sampler, so WebGPU accepts it for textures bound with a
// filterable sample type, not for those of sample_type_of().
uint32_t Bindings::add_sampler(const wgpu::Sampler& sampler, wgpu::ShaderStage visibility, std::string_view name) {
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
  if (!name.empty()) wgsl_ += declaration(binding, " " + std::string(name) + ": sampler");
  return binding;
}

// The module's WGSL already contains the binding numbers chosen when it was prepared, so nothing
// may be added between preparing and binding it. A module prepared at next() == 3 with two
// textures expects them at 3 and 4.
color_mode::PreparedColorMode Bindings::bind(color_mode::PreparedColorMode mode, wgpu::ShaderStage visibility) {
  add_textures(mode.textures, visibility);
  wgsl_ += mode.wgsl + "\n";
  return mode;
}

// A mode without a texture takes no binding number, so the next entry follows directly; its WGSL
// is added either way.
scalar_mode::PreparedScalarMode Bindings::bind(scalar_mode::PreparedScalarMode mode, wgpu::ShaderStage visibility) {
  if (mode.texture) add_texture(*mode.texture, visibility);
  wgsl_ += mode.wgsl + "\n";
  return mode;
}

emphasis_mode::PreparedEmphasisCriteria Bindings::bind(emphasis_mode::PreparedEmphasisCriteria criteria,
                                                       wgpu::ShaderStage visibility) {
  add_textures(criteria.textures, visibility);
  wgsl_ += criteria.wgsl + "\n";
  return criteria;
}

// The layout must have been made from these same bindings, since WebGPU checks the entries against
// it. After set_texture() another call gives a group with the new view, while groups made earlier
// keep the old one.
wgpu::BindGroup Bindings::make_group(const GpuContext& ctx, const wgpu::BindGroupLayout& layout,
                                     const char* label) const {
  wgpu::BindGroupDescriptor desc{};
  desc.label = label;
  desc.layout = layout;
  desc.entryCount = entries_.size();
  desc.entries = entries_.data();
  return ctx.device.CreateBindGroup(&desc);
}

}  // namespace varnu::layers::kit
