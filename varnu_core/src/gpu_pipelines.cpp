/*
 * Hands out WebGPU render and compute pipelines, reusing one made earlier from an equal recipe. A
 * request's source and descriptor are flattened into a byte-string key, which is looked up in the
 * context's cache; on a miss the layouts, the shader module and the pipeline are made in that
 * order and the result is offered to the cache. The key must be taken before the descriptor is
 * completed with the objects made here. One mutex guards the cache's map and its recency list,
 * which must hold the same keys; it is not held while GPU objects are made.
 */
#include "gpu_pipelines.hpp"

#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "shader_modules.hpp"

namespace varnu {
namespace {

// Every field of the descriptors below goes into a recipe's key. Should a newer header add a
// field, these sizes change and the key must learn it before this compiles again.
static_assert(sizeof(wgpu::BindGroupLayoutEntry) == 120 && sizeof(wgpu::BufferBindingLayout) == 24 &&
              sizeof(wgpu::SamplerBindingLayout) == 16 && sizeof(wgpu::TextureBindingLayout) == 24 &&
              sizeof(wgpu::StorageTextureBindingLayout) == 24);
static_assert(sizeof(wgpu::RenderPipelineDescriptor) == 168 && sizeof(wgpu::VertexState) == 64 &&
              sizeof(wgpu::VertexBufferLayout) == 40 && sizeof(wgpu::VertexAttribute) == 32 &&
              sizeof(wgpu::PrimitiveState) == 32 && sizeof(wgpu::DepthStencilState) == 72 &&
              sizeof(wgpu::StencilFaceState) == 16 && sizeof(wgpu::MultisampleState) == 24 &&
              sizeof(wgpu::FragmentState) == 64 && sizeof(wgpu::ColorTargetState) == 32 &&
              sizeof(wgpu::BlendState) == 24 && sizeof(wgpu::BlendComponent) == 12);
static_assert(sizeof(wgpu::ComputePipelineDescriptor) == 80 && sizeof(wgpu::ComputeState) == 48 &&
              sizeof(wgpu::ConstantEntry) == 32);

// The key of a recipe: every value written in order, text with its length first.
class Key {
 public:
  template <typename T>
    requires(std::is_arithmetic_v<T> || std::is_enum_v<T>)
  Key& operator<<(T value) {
    // Raw bytes in the machine's own order and width: keys are compared only within this process,
    // so they need no portable form.
    text_.append(reinterpret_cast<const char*>(&value), sizeof value);
    return *this;
  }
  // The length keeps neighbouring texts apart: without it "ab" then "c" and "a" then "bc" would
  // both be written as "abc" and share one pipeline.
  Key& operator<<(std::string_view value) {
    *this << value.size();
    text_.append(value);
    return *this;
  }
  Key& operator<<(wgpu::Bool value) { return *this << static_cast<bool>(value); }
  // Written as the underlying enum, not as a bool, so that undefined stays distinct from false.
  Key& operator<<(wgpu::OptionalBool value) { return *this << static_cast<WGPUOptionalBool>(value); }
  Key& operator<<(wgpu::StringView value) {
    // Null data is settled before the length is looked at: with WGPU_STRLEN the next line would
    // run strlen on a null pointer.
    if (value.data == nullptr) return *this << std::string_view();
    return *this << (value.length == WGPU_STRLEN ? std::string_view(value.data) : std::string_view(value.data, value.length));
  }
  // A null label and an empty one give the same key.
  Key& operator<<(const char* value) { return *this << std::string_view(value == nullptr ? "" : value); }

  // False once a part it cannot describe (a chained extension struct) was met: such a recipe is
  // made every time and never kept.
  Key& chained(const void* next) {
    // The pointer itself is never written: an address says nothing of what the struct holds, and
    // could differ between equal recipes. The flag only ever goes from true to false.
    if (next != nullptr) complete_ = false;
    return *this;
  }
  // Structs are written field by field; copying their bytes would bring in padding and pointers,
  // which can differ between equal recipes.
  Key& operator<<(const wgpu::BindGroupLayoutEntry& e) {
    chained(e.nextInChain) << e.binding << e.visibility << e.bindingArraySize;
    chained(e.buffer.nextInChain) << e.buffer.type << e.buffer.hasDynamicOffset << e.buffer.minBindingSize;
    chained(e.sampler.nextInChain) << e.sampler.type;
    chained(e.texture.nextInChain) << e.texture.sampleType << e.texture.viewDimension << e.texture.multisampled;
    return chained(e.storageTexture.nextInChain)
           << e.storageTexture.access << e.storageTexture.format << e.storageTexture.viewDimension;
  }
  Key& operator<<(const PipelineSource& s) {
    *this << s.code << s.module_label << s.group_label << s.layout_label << s.group.size();
    for (const auto& entry : s.group) *this << entry;
    return *this;
  }
  Key& stage(const void* next, wgpu::StringView entry_point, std::span<const wgpu::ConstantEntry> constants) {
    chained(next) << entry_point << constants.size();
    // The count written above marks where the constants end, so a constant cannot be read as the
    // field that follows the stage.
    for (const auto& c : constants) chained(c.nextInChain) << c.key << c.value;
    return *this;
  }
  Key& operator<<(const wgpu::BlendComponent& c) { return *this << c.operation << c.srcFactor << c.dstFactor; }
  Key& operator<<(const wgpu::StencilFaceState& s) {
    return *this << s.compare << s.failOp << s.depthFailOp << s.passOp;
  }

  // Moves the text out, hence only on an expiring key. With nothing returned, `find_or_make` skips
  // both the lookup and the keeping.
  std::optional<std::string> take() && {
    if (!complete_) return std::nullopt;
    return std::move(text_);
  }

 private:
  std::string text_;
  bool complete_ = true;
};

template <typename T>
std::span<const T> items(const T* first, std::size_t count) {
  // A null array gives an empty span whatever its count, so the loops over it never read through
  // null.
  return first == nullptr ? std::span<const T>() : std::span<const T>(first, count);
}

std::optional<std::string> render_key(const PipelineSource& source, const wgpu::RenderPipelineDescriptor& d) {
  Key key;
  // The leading letter keeps render and compute recipes apart in the one map they share.
  key << 'R' << source;
  // `d.layout` and the stages' modules are left out of the key: `render_pipeline` replaces them
  // with objects made from `source`, whose text and entries are already in it.
  key.chained(d.nextInChain) << d.label;
  key.stage(d.vertex.nextInChain, d.vertex.entryPoint, items(d.vertex.constants, d.vertex.constantCount));
  key << d.vertex.bufferCount;
  for (const auto& buffer : items(d.vertex.buffers, d.vertex.bufferCount)) {
    key.chained(buffer.nextInChain) << buffer.stepMode << buffer.arrayStride << buffer.attributeCount;
    for (const auto& a : items(buffer.attributes, buffer.attributeCount)) {
      key.chained(a.nextInChain) << a.format << a.offset << a.shaderLocation;
    }
  }
  const wgpu::PrimitiveState& p = d.primitive;
  key.chained(p.nextInChain) << p.topology << p.stripIndexFormat << p.frontFace << p.cullMode << p.unclippedDepth;
  // Whether an optional part is present is written before its fields, so a recipe without it
  // cannot match one whose later fields happen to hold the same bytes.
  key << (d.depthStencil != nullptr);
  if (const wgpu::DepthStencilState* s = d.depthStencil) {
    key.chained(s->nextInChain) << s->format << s->depthWriteEnabled << s->depthCompare << s->stencilFront
                                << s->stencilBack << s->stencilReadMask << s->stencilWriteMask << s->depthBias
                                << s->depthBiasSlopeScale << s->depthBiasClamp;
  }
  const wgpu::MultisampleState& m = d.multisample;
  key.chained(m.nextInChain) << m.count << m.mask << m.alphaToCoverageEnabled;
  key << (d.fragment != nullptr);
  if (const wgpu::FragmentState* f = d.fragment) {
    key.stage(f->nextInChain, f->entryPoint, items(f->constants, f->constantCount)) << f->targetCount;
    for (const auto& t : items(f->targets, f->targetCount)) {
      key.chained(t.nextInChain) << t.format << t.writeMask << (t.blend != nullptr);
      if (t.blend != nullptr) key << t.blend->color << t.blend->alpha;
    }
  }
  return std::move(key).take();
}

std::optional<std::string> compute_key(const PipelineSource& source, const wgpu::ComputePipelineDescriptor& d) {
  Key key;
  key << 'C' << source;
  key.chained(d.nextInChain) << d.label;
  key.stage(d.compute.nextInChain, d.compute.entryPoint, items(d.compute.constants, d.compute.constantCount));
  return std::move(key).take();
}

// The bind-group layout and pipeline layout of `source`, and its shader module.
struct Made {
  wgpu::BindGroupLayout group;
  wgpu::PipelineLayout layout;
  wgpu::ShaderModule module;
};

Made make_parts(const GpuContext& ctx, const PipelineSource& source) {
  Made made;
  wgpu::BindGroupLayoutDescriptor group_desc{};
  group_desc.label = source.group_label;
  group_desc.entryCount = source.group.size();
  group_desc.entries = source.group.data();
  made.group = ctx.device.CreateBindGroupLayout(&group_desc);
  wgpu::PipelineLayoutDescriptor layout_desc{};
  layout_desc.label = source.layout_label;
  layout_desc.bindGroupLayoutCount = 1;
  // A pointer to the one layout just made, so that layout has to exist first; shaders can use
  // group 0 only.
  layout_desc.bindGroupLayouts = &made.group;
  made.layout = ctx.device.CreatePipelineLayout(&layout_desc);
  made.module = shader_modules::create_module(ctx.device, source.code, source.module_label);
  return made;
}

// The entry kept under `key` on the context's device, or the one `make` makes, kept when the
// device reported no error while it was made.
template <typename Make>
PipelineCache::Entry find_or_make(const GpuContext& ctx, std::optional<std::string> key, Make make) {
  PipelineCache* cache = ctx.pipelines.get();
  // Without a cache or a key, every call makes its own pipeline.
  if (cache != nullptr && key) {
    if (std::optional<PipelineCache::Entry> kept = cache->find(*key)) return *kept;
  }
  // Made without the cache's lock, so two threads missing on the same key may both make one;
  // `keep` then holds on to the first, and each caller still gets a working pipeline.
  PipelineCache::Entry made = make();
  // The sink remembers every error of the request, so nothing made after one is kept either.
  if (cache != nullptr && key && ctx.errors != nullptr && !ctx.errors->seen()) {
    cache->keep(std::move(*key), made);
  }
  return made;
}

}  // namespace

PipelineWithLayout<wgpu::RenderPipeline> render_pipeline(const GpuContext& ctx, const PipelineSource& source,
                                                         wgpu::RenderPipelineDescriptor desc) {
  // The key is complete before `find_or_make` runs the lambda, so the changes made to `desc`
  // inside it cannot reach the key.
  const PipelineCache::Entry entry = find_or_make(ctx, render_key(source, desc), [&] {
    const Made made = make_parts(ctx, source);
    desc.layout = made.layout;
    desc.vertex.module = made.module;
    // The caller's fragment state is const, so the module is set in a copy. The copy is declared
    // outside the `if` because `desc.fragment` points to it until CreateRenderPipeline returns.
    wgpu::FragmentState fragment;
    if (desc.fragment != nullptr) {
      fragment = *desc.fragment;
      fragment.module = made.module;
      desc.fragment = &fragment;
    }
    // The pipeline layout and module handles are dropped on return; the pipeline keeps what it
    // needs of them. The unused compute slot stays null.
    return PipelineCache::Entry{made.group, ctx.device.CreateRenderPipeline(&desc), nullptr};
  });
  return {entry.layout, entry.render};
}

PipelineWithLayout<wgpu::ComputePipeline> compute_pipeline(const GpuContext& ctx, const PipelineSource& source,
                                                           wgpu::ComputePipelineDescriptor desc) {
  const PipelineCache::Entry entry = find_or_make(ctx, compute_key(source, desc), [&] {
    const Made made = make_parts(ctx, source);
    desc.layout = made.layout;
    desc.compute.module = made.module;
    return PipelineCache::Entry{made.group, nullptr, ctx.device.CreateComputePipeline(&desc)};
  });
  return {entry.layout, entry.compute};
}

std::optional<PipelineCache::Entry> PipelineCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Splicing moves the list node without copying it or invalidating `place`. With the order A, B,
  // C, finding C gives C, A, B, and A and B keep their iterators too.
  order_.splice(order_.begin(), order_, found->second.place);
  // A copy of the handles, which are reference-counted: the pipeline stays usable by the caller
  // even if another thread drops the entry right after the lock is released.
  return found->second.entry;
}

void PipelineCache::keep(std::string key, Entry entry) {
  std::lock_guard lock(mutex_);
  // A second entry would put the key into the list twice, with the map knowing only one of the
  // places.
  if (entries_.contains(key)) return;
  if (entries_.size() >= kMostPipelines) {
    // The map entry goes first, as the key to erase is read from the list node that the next line
    // destroys. With 48 kept, a 49th recipe drops one and the size stays at 48.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  // The list takes a copy before the key is moved into the map; the new front is the place stored
  // with the entry.
  order_.push_front(key);
  entries_.emplace(std::move(key), Kept{std::move(entry), order_.begin()});
}

std::size_t PipelineCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace varnu
