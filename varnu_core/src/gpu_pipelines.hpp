#pragma once
// Pipelines kept with their device. A device lent to one request after another is asked for the
// same pipelines again and again; making one parses and translates its WGSL, links a program,
// and has llvmpipe compile code for it at its first draw (milliseconds each, a tenth of a small
// render). So every pipeline is made through here: the device's cache hands back the pipeline
// made earlier from the same recipe (its WGSL, entry points, constants, bind-group layout,
// vertex buffers, primitive, blend, target formats, labels and every other field), and makes
// and keeps it otherwise.

#include <webgpu/webgpu_cpp.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gpu_context.hpp"

namespace varnu {

// A pipeline with the layout of its one bind group (group 0): bind groups for it are made with
// this layout.
template <typename Pipeline>
struct PipelineWithLayout {
  wgpu::BindGroupLayout layout;
  Pipeline pipeline;
};

// What a pipeline is made from besides its descriptor: the WGSL of its one shader module and the
// entries of its one bind group, with the labels of the objects made from them.
struct PipelineSource {
  std::string_view code;
  const char* module_label = nullptr;
  std::span<const wgpu::BindGroupLayoutEntry> group;
  const char* group_label = nullptr;
  const char* layout_label = nullptr;
};

// The render pipeline of `desc`, whose layout and whose stages' module are made from `source`
// (desc.layout and the modules of desc.vertex and desc.fragment are set here), and the layout of
// its bind group. The first call with a recipe on a device makes them; the device keeps them,
// and later calls with the same recipe get them back. What was made while the device reported
// an error is not kept (the request fails with that error).
PipelineWithLayout<wgpu::RenderPipeline> render_pipeline(const GpuContext& ctx, const PipelineSource& source,
                                                         wgpu::RenderPipelineDescriptor desc);
// The same for a compute pipeline (desc.layout and desc.compute.module are set here).
PipelineWithLayout<wgpu::ComputePipeline> compute_pipeline(const GpuContext& ctx, const PipelineSource& source,
                                                           wgpu::ComputePipelineDescriptor desc);

// The pipelines of one device, by recipe: at most kMostPipelines, the least recently used
// dropped first. A layer may write values into its shader text, so recipes are not a fixed set.
class PipelineCache {
 public:
  static constexpr std::size_t kMostPipelines = 48;

  struct Entry {
    wgpu::BindGroupLayout layout;
    wgpu::RenderPipeline render;
    wgpu::ComputePipeline compute;
  };

  // The entry kept under `key`, marked as the most recently used; none when there is none.
  std::optional<Entry> find(const std::string& key);
  void keep(std::string key, Entry entry);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::string> order_;  // most recently used first
  struct Kept {
    Entry entry;
    std::list<std::string>::iterator place;
  };
  std::unordered_map<std::string, Kept> entries_;
};

}  // namespace varnu
