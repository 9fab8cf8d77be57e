/*
 * Turns a binding list and finished shader code into a LayerDraw and records it into a render
 * pass. The resources come first: columns go in as instance-stepped vertex buffers or as data
 * textures, and placement_shader then reads the declarations of whatever has been bound.
 * build_draw gets the layout and pipeline from layer_pipeline and makes the bind group against
 * that layout. At draw time begin() sets the plot area and then the pipeline, group and vertex
 * buffers, and a false result means that no draw may follow.
 */
#include "layers/kit/gpu.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "embedded.hpp"
#include "log.hpp"

namespace varnu::layers::kit {

bool set_plot_area(wgpu::RenderPassEncoder& pass, const PlotArea& area, uint32_t target_width,
                   uint32_t target_height) {
  const float x = area.margins.left, y = area.margins.top, w = area.width, h = area.height;
  // Written as !(w > 0) so that NaN fails along with zero and negative sizes.
  if (!(w > 0) || !(h > 0) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    return false;
  }
  // Scissor: the area truncated to unsigned pixels (negative values become 0), clipped to the target.
  auto to_px = [](double v) { return v <= 0 ? 0.0 : std::floor(v); };
  // Origin and size are truncated separately: x = 10.7 and w = 100.6 give 10 and 10 + 100 = 110,
  // and a target 105 wide cuts that to 105, so the scissor is 95 wide. Doubles keep large values
  // from overflowing before they are clipped.
  const double sx0 = std::min<double>(to_px(x), target_width);
  const double sy0 = std::min<double>(to_px(y), target_height);
  const double sx1 = std::min<double>(sx0 + to_px(w), target_width);
  const double sy1 = std::min<double>(sy0 + to_px(h), target_height);
  // Tested before the pass is touched, so a false result leaves its viewport and scissor as they
  // were.
  if (sx1 <= sx0 || sy1 <= sy0) return false;
  // The viewport keeps the fractional area, so geometry is not shifted by the rounding of the
  // scissor.
  pass.SetViewport(x, y, w, h, 0.0f, 1.0f);
  pass.SetScissorRect(static_cast<uint32_t>(sx0), static_cast<uint32_t>(sy0), static_cast<uint32_t>(sx1 - sx0),
                      static_cast<uint32_t>(sy1 - sy0));
  return true;
}

void bind_emphasis(const GpuContext& ctx, Bindings& bindings, const CriteriaList& filtering,
                   const CriteriaList& selection, wgpu::ShaderStage selection_visibility) {
  // The filter must be bound before the selection is prepared, because next() has to count the
  // filter's textures. Starting at 2 with one filter texture, the selection is numbered from 3.
  bindings.bind(emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, filtering, "is_filtered_in",
                                                         "filter_data", bindings.next()),
                wgpu::ShaderStage::Fragment);
  bindings.bind(emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, selection, "is_selected_in",
                                                         "select_data", bindings.next()),
                selection_visibility);
}

// Reads the declarations at the time of the call, so resources bound or record constants written
// later are absent from the shader.
shader_modules::ShaderBuilder placement_shader(const char* path, const Bindings& bindings) {
  return shader_modules::ShaderBuilder(embedded::find(path))
      .define("bindings", bindings.wgsl())
      .define_function("scale")
      .define_function("translate")
      .define_function("get_aspect_ratio_mat")
      .define_function("flat_texel_coord");
}

PipelineWithLayout<wgpu::RenderPipeline> layer_pipeline(const GpuContext& ctx, PipelineSource source,
                                                        wgpu::PrimitiveTopology topology, const std::string& name,
                                                        std::span<const wgpu::VertexBufferLayout> vertex_buffers,
                                                        bool blend) {
  const std::string layout_label = name + " PLD";
  // `source` is this function's own copy. The label strings and the state structs below are
  // referred to by pointer, so they must live until render_pipeline() returns.
  source.layout_label = layout_label.c_str();
  wgpu::BlendState blend_state{};
  blend_state.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
  // The alpha factor is One, not SrcAlpha, so coverage adds up properly: alpha 0.5 over an opaque
  // target gives 0.5 + 1 * 0.5 = 1, where SrcAlpha would give 0.75 and leave it see-through.
  blend_state.alpha = {wgpu::BlendOperation::Add, wgpu::BlendFactor::One, wgpu::BlendFactor::OneMinusSrcAlpha};
  wgpu::ColorTargetState target{};
  target.format = wgpu::TextureFormat::RGBA8Unorm;
  target.blend = blend ? &blend_state : nullptr;
  target.writeMask = wgpu::ColorWriteMask::All;
  wgpu::FragmentState fragment{};
  fragment.entryPoint = "fs_main";
  fragment.targetCount = 1;
  fragment.targets = &target;
  const std::string pipeline_label = name + " RPD";
  wgpu::RenderPipelineDescriptor desc{};
  desc.label = pipeline_label.c_str();
  desc.vertex.entryPoint = "vs_main";
  desc.vertex.bufferCount = vertex_buffers.size();
  desc.vertex.buffers = vertex_buffers.data();
  desc.fragment = &fragment;
  desc.primitive.topology = topology;
  desc.primitive.frontFace = wgpu::FrontFace::CCW;
  // With culling off, the winding of a triangle does not decide whether it is drawn, so front face
  // has no effect on visibility here.
  desc.primitive.cullMode = wgpu::CullMode::None;
  desc.multisample.count = 1;
  desc.multisample.mask = 0xFFFFFFFF;
  return render_pipeline(ctx, source, desc);
}

// The common count is settled before the first buffer is made, because it sizes all of them.
// Columns of 5 and 3 elements give a count of 3 and two buffers of 12 bytes.
InstanceColumns::InstanceColumns(const GpuContext& ctx, std::initializer_list<Column> columns) {
  const uint64_t capacity = ctx.max_buffer_size / sizeof(float);
  count_ = capacity;
  for (const Column& c : columns) count_ = std::min<uint64_t>(count_, c.data->len());
  for (const Column& c : columns) {
    if (c.data->len() > capacity) {
      log::info("varnu_core::layers", std::string(c.label) + ": data (" + std::to_string(c.data->len()) +
                                          " elements) exceeds the maximum buffer size (" + std::to_string(capacity) +
                                          " elements); it will be truncated. Consider tiling or downsampling.");
    }
    // Declared outside the branch so that `values` can point into it until the write. A Float32
    // column is uploaded from its own storage without this copy.
    std::vector<float> converted;
    const std::vector<float>* values = c.data->get_if<float>();
    if (values == nullptr) {
      converted = c.data->as_f32();
      values = &converted;
    }
    const std::string label(c.label);
    wgpu::BufferDescriptor desc{};
    desc.label = label.c_str();
    // An empty column still gets a buffer of one element, but nothing is written to it and
    // instances() is 0.
    desc.size = std::max<uint64_t>(count_, 1) * sizeof(float);
    desc.usage = wgpu::BufferUsage::Vertex | wgpu::BufferUsage::CopyDst;
    buffers_.push_back(ctx.device.CreateBuffer(&desc));
    if (count_ > 0) ctx.queue.WriteBuffer(buffers_.back(), 0, values->data(), count_ * sizeof(float));
    // Columns are numbered in list order, and the location equals the vertex buffer slot that
    // begin() uses.
    const auto location = static_cast<uint32_t>(attributes_.size());
    attributes_.push_back({nullptr, wgpu::VertexFormat::Float32, 0, location});
    wgsl_ += (wgsl_.empty() ? "" : ", ") + std::string("@location(") + std::to_string(location) + ") " + c.name + ": f32";
  }
  // The layouts point into attributes_, so they are built once that vector has stopped growing; an
  // earlier pointer would dangle after a reallocation. A copied object would likewise point into
  // the original's attributes.
  for (const wgpu::VertexAttribute& a : attributes_) {
    layouts_.push_back({nullptr, wgpu::VertexStepMode::Instance, sizeof(float), 1, &a});
  }
}

bool LayerDraw::begin(wgpu::RenderPassEncoder& pass, const PlotArea& area, const ViewParams& view) const {
  if (!set_plot_area(pass, area, view.width, view.height)) return false;
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, group);
  for (uint32_t slot = 0; slot < vertex_buffers.size(); ++slot) pass.SetVertexBuffer(slot, vertex_buffers[slot]);
  return true;
}

// Four vertices make the two triangles of a quad only with a strip topology, so the pipeline must
// have been built with one.
void LayerDraw::draw_quads(wgpu::RenderPassEncoder& pass, const PlotArea& area, const ViewParams& view,
                           uint32_t instances) const {
  if (begin(pass, area, view)) pass.Draw(4, instances);
}

namespace {

// The pipeline step comes first because it yields the layout that the bind group is made with. The
// code must declare the same bindings in the same order, as placement_shader() does from the same
// list.
LayerDraw make_draw(const GpuContext& ctx, const Bindings& bindings, const std::string& code, const std::string& name,
                    wgpu::PrimitiveTopology topology, std::span<const wgpu::VertexBufferLayout> vertex_buffers) {
  LayerDraw draw;
  const std::string layout_label = name + " BGL";
  auto [layout, pipeline] = layer_pipeline(ctx, {code, name.c_str(), bindings.layout(), layout_label.c_str()}, topology,
                                           name, vertex_buffers);
  draw.layout = std::move(layout);
  draw.pipeline = std::move(pipeline);
  draw.group = bindings.make_group(ctx, draw.layout, (name + " BG").c_str());
  return draw;
}

}  // namespace

// A null vertex buffer layout becomes an empty span. When a layout is given, the draw returned
// still has no vertex buffers, so the caller has to set them.
LayerDraw build_draw(const GpuContext& ctx, const Bindings& bindings, const std::string& code, const std::string& name,
                     wgpu::PrimitiveTopology topology, const wgpu::VertexBufferLayout* vertex_buffer) {
  return make_draw(ctx, bindings, code, name, topology,
                   vertex_buffer ? std::span(vertex_buffer, 1) : std::span<const wgpu::VertexBufferLayout>());
}

LayerDraw build_draw(const GpuContext& ctx, const Bindings& bindings, const std::string& code, const std::string& name,
                     const InstanceColumns& columns) {
  LayerDraw draw = make_draw(ctx, bindings, code, name, wgpu::PrimitiveTopology::TriangleStrip, columns.layouts());
  // Copies the buffer handles, which keep the buffers alive, so the draw does not depend on
  // `columns` after this.
  draw.vertex_buffers = columns.buffers();
  return draw;
}

// The returned textures carry the stored lengths that drawable_instances() needs to limit the
// draw.
std::vector<DataTexture> bind_columns(const GpuContext& ctx, Bindings& bindings, std::initializer_list<Column> columns) {
  std::vector<DataTexture> textures;
  for (const Column& c : columns) {
    textures.push_back(c.data->create_data_texture(ctx.device, ctx.queue, c.label));
    bindings.add_texture(textures.back(), wgpu::ShaderStage::Vertex, c.name);
  }
  return textures;
}

// With n = 1000 and a column that stored 800 elements the result is 800. The last step clamps to
// 32 bits, the width of a draw's instance count, instead of letting the cast wrap.
uint32_t drawable_instances(uint64_t n, const std::vector<DataTexture>& columns) {
  uint64_t count = n;
  for (const DataTexture& c : columns) count = std::min(count, c.stored_len);
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace varnu::layers::kit
