/*
 * Supports layers on two paths, GPU drawing and CPU work for SVG and picking. For the GPU,
 * Bindings numbers the resources and yields a layout and a group from parallel lists,
 * UniformWriter fills and uploads the record, layer_pipeline joins the layout to a shader module,
 * and draw_quads records the draw once set_plot_area finds visible pixels. On the CPU, Placement
 * and ElementColors work out positions, lengths and colours, and nearest_point searches the
 * columns for the picked element. Binding numbers follow the order of the add calls, so that order
 * must agree with the numbers the shader declares.
 */
#include "layers/layer_kit.hpp"

#include <algorithm>
#include <cmath>

#include "embedded.hpp"
#include "picking_geometry.hpp"

namespace varnu::layers::kit {

// Escapes just the double quote, backslash and newline, so a"b becomes a\"b; other characters,
// tabs included, pass through as they are. The line and column in the result are fixed text, not a
// position in the input.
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

// Pixel and normalized sizes pass with any axis units. A data size throws as soon as one axis
// differs, for example with x in data units and y in pixels.
void check_size_unit(const char* key, UnitsMode unit, UnitsMode x_units, UnitsMode y_units) {
  if (unit == UnitsMode::Data && (x_units != UnitsMode::Data || y_units != UnitsMode::Data)) {
    throw std::runtime_error(std::string(key) + " cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
  }
}

namespace {

// The message is built on each call, whether or not the lengths agree.
void check_matches(const char* key, uint64_t len, const char* reference, uint64_t n) {
  check_len(len, n,
            std::string(key) + " has length " + std::to_string(len) + " but " + reference + " has length " +
                std::to_string(n));
}

}  // namespace

// The column pointers must not be null, since len() is called on them untested. Columns are
// checked in list order, so the first mismatch decides which key the error names.
void check_same_length(const char* reference, uint64_t n,
                       std::initializer_list<std::pair<const char*, const NumericData*>> columns) {
  for (const auto& [key, column] : columns) check_matches(key, column->len(), reference, n);
}

void check_matches_position_x(const char* key, uint64_t len, uint64_t n) { check_matches(key, len, "position_x", n); }

bool set_plot_area(wgpu::RenderPassEncoder& pass, const PlotArea& area, uint32_t target_width,
                   uint32_t target_height) {
  const float x = area.margins.left, y = area.margins.top, w = area.width, h = area.height;
  // Written as !(w > 0) rather than w <= 0 so that a NaN size is rejected too, as every comparison
  // with NaN is false.
  if (!(w > 0) || !(h > 0) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    return false;
  }
  // Scissor: the area truncated to unsigned pixels (negative values become 0), clipped to the target.
  auto to_px = [](double v) { return v <= 0 ? 0.0 : std::floor(v); };
  // Doubles hold every float and uint32_t value exactly, so clipping to the target loses nothing
  // and the casts below stay in range.
  const double sx0 = std::min<double>(to_px(x), target_width);
  const double sy0 = std::min<double>(to_px(y), target_height);
  // The end is the truncated start plus the truncated width, not the truncated sum. With x = 10.6
  // and w = 20.7 the scissor runs from 10 to 30, though x + w is 31.3; on a target 25 wide it
  // stops at 25.
  const double sx1 = std::min<double>(sx0 + to_px(w), target_width);
  const double sy1 = std::min<double>(sy0 + to_px(h), target_height);
  // Catches areas that start beyond the target as well as sizes below one pixel: w = 0.5 passes
  // the first test but truncates to 0. It also keeps the unsigned differences below above zero.
  if (sx1 <= sx0 || sy1 <= sy0) return false;
  // The viewport keeps the fractional position and size, so shapes are not snapped to pixels; only
  // the scissor is whole.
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
    // Leaves the switch for the unfilterable float type, because WebGPU does not filter 32-bit
    // float textures unless an optional feature is enabled.
    case DataTextureFormat::R32Float: break;
  }
  return wgpu::TextureSampleType::UnfilterableFloat;
}

uint32_t Bindings::add_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility,
                              wgpu::BufferBindingType type) {
  // The number must be taken before layout_ grows, because next() is the size of that list. Each
  // add method pushes one entry to both lists; pushing to only one would leave the layout and the
  // group with different bindings.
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

uint32_t Bindings::add_uniform_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility) {
  return add_buffer(buffer, size, visibility, wgpu::BufferBindingType::Uniform);
}

uint32_t Bindings::add_storage_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility) {
  return add_buffer(buffer, size, visibility, wgpu::BufferBindingType::ReadOnlyStorage);
}

uint32_t Bindings::add_texture(const PreparedColorTexture& texture, wgpu::ShaderStage visibility) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  // The sample type goes into the layout and must suit both the view's format and the texture type
  // declared in the shader, or WebGPU validation fails.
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

// Textures take consecutive numbers in vector order, starting at what next() returned before the
// call. An empty vector uses no number.
void Bindings::add_textures(const std::vector<PreparedColorTexture>& textures, wgpu::ShaderStage visibility) {
  for (const auto& t : textures) add_texture(t, visibility);
}

uint32_t Bindings::add_sampler(const wgpu::Sampler& sampler, wgpu::ShaderStage visibility) {
  const uint32_t binding = next();
  wgpu::BindGroupLayoutEntry l{};
  l.binding = binding;
  l.visibility = visibility;
  // WebGPU does not let a filtering sampler be used with an unfilterable float texture, so a
  // texture bound with that type has to be read by texel load instead.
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

// The layout should come from make_layout on this same object with no entry added in between.
// Otherwise the entries no longer match the layout and WebGPU rejects the group.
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

// All field writers end here, so no write can go past the record. A vec2 at offset 12 throws
// because 12 % 8 is 4; a mat4 at offset 16 of a 64-byte record throws because 16 + 64 is 80. The
// record never grows, and bytes not written stay zero.
UniformWriter& UniformWriter::put(size_t offset, size_t align, const void* data, size_t size) {
  if (offset % align != 0 || offset + size > bytes_.size()) {
    throw std::logic_error("uniform field at offset " + std::to_string(offset) + " does not fit the record layout");
  }
  std::memcpy(bytes_.data() + offset, data, size);
  return *this;
}

// With color_offset 16, the colour fills bytes 16 to 31, the flag 32 to 35 and the domain 40 to
// 47. The four bytes at +20 are skipped because a vec2 must start on a multiple of 8. The record
// therefore needs at least color_offset + 32 bytes.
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
  // CopyDst is required by the WriteBuffer call below. That call also needs a byte count that is a
  // multiple of 4, so the record size has to be one.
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
  // The WGSL text reaches the device only through this chained struct. It is a local that points
  // into code, so both must live until CreateShaderModule returns.
  desc.nextInChain = &source;
  desc.label = label;
  return ctx.device.CreateShaderModule(&desc);
}

// The module must hold both entry points, vs_main and fs_main. The descriptors point at one
// another's locals, so blend, target and fragment have to stay in scope until the pipeline is
// created.
wgpu::RenderPipeline layer_pipeline(const GpuContext& ctx, const wgpu::ShaderModule& module,
                                    const wgpu::BindGroupLayout& layout, wgpu::PrimitiveTopology topology,
                                    const char* pipeline_label, const char* layout_label,
                                    const wgpu::VertexBufferLayout* vertex_buffer) {
  wgpu::PipelineLayoutDescriptor pl{};
  pl.label = layout_label;
  pl.bindGroupLayoutCount = 1;
  // The single layout becomes group 0, the index draw_quads binds.
  pl.bindGroupLayouts = &layout;
  wgpu::BlendState blend{};
  blend.color = {wgpu::BlendOperation::Add, wgpu::BlendFactor::SrcAlpha, wgpu::BlendFactor::OneMinusSrcAlpha};
  // Alpha uses One where colour uses SrcAlpha, so that coverage adds up. A source alpha of 0.5
  // over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75; with SrcAlpha it would be 0.25 + 0.25 = 0.5, and
  // overlapping marks would make the target more transparent.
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
  // Without culling, a matrix that mirrors an axis and so reverses the winding does not make
  // shapes vanish.
  desc.primitive.cullMode = wgpu::CullMode::None;
  desc.multisample.count = 1;
  desc.multisample.mask = 0xFFFFFFFF;
  return ctx.device.CreateRenderPipeline(&desc);
}

PreparedEmphasis prepare_emphasis(const GpuContext& ctx, const CriteriaList& filtering, const CriteriaList& selection,
                                  uint32_t first_binding) {
  PreparedEmphasis e;
  e.filtering = emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, filtering, "is_filtered_in",
                                                         "filter_data", first_binding);
  // Filtering has to be prepared first, since its texture count sets where selection starts. With
  // first_binding 3 and two filtering textures, selection begins at 5. The textures must then be
  // added to Bindings in that same order, when next() equals first_binding.
  e.selection = emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, selection, "is_selected_in",
                                                         "select_data",
                                                         first_binding + static_cast<uint32_t>(e.filtering.textures.size()));
  return e;
}

void draw_quads(wgpu::RenderPassEncoder& pass, const PlotArea& area, const ViewParams& view,
                const wgpu::RenderPipeline& pipeline, const wgpu::BindGroup& group, uint32_t instances) {
  // The target size comes from the view. Returning here leaves the pass untouched, with no
  // pipeline or group set.
  if (!set_plot_area(pass, area, view.width, view.height)) return;
  pass.SetPipeline(pipeline);
  pass.SetBindGroup(0, group);
  pass.Draw(4, instances);
}

// A plain division with no gamma conversion: 200 becomes about 0.784.
std::array<float, 4> rgba(const Rgb& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}; }

// The domain is worked out once here, so a mode changed afterwards would be read with the old
// domain. As mode and background are held by reference, both must outlive this object; a temporary
// would dangle.
ElementColors::ElementColors(const std::optional<ColorMode>& mode, bool enable_background,
                             const std::optional<Rgb>& background)
    : mode_(mode), enable_background_(enable_background), background_(background),
      domain_(color_mode::color_domain(mode)) {}

Rgb ElementColors::operator()(size_t i, bool selected) const {
  if (!selected && enable_background_) return background_.value_or(kDefaultBackground);
  return color_mode::cpu_fill_color(mode_, i, domain_[0], domain_[1]);
}

// Holds its own copies of the model and of the values taken from view and area, so none of the
// arguments need outlive it, unlike with ElementColors.
Placement::Placement(const ViewParams& view, const PlotArea& area, UnitsMode x_units, UnitsMode y_units,
                     const std::optional<positioning::Mat4>& model)
    : camera_(positioning::camera_of(view)),
      aspect_(view.aspect_ratio_mode),
      alignment_(view.aspect_ratio_alignment_mode),
      width_(area.width),
      height_(area.height),
      x_units_(x_units),
      y_units_(y_units),
      model_(model) {}

std::pair<float, float> Placement::position(float x, float y) const {
  return positioning::get_point_position(camera_, x_units_, y_units_, aspect_, x, y, width_, height_, alignment_,
                                         model_);
}

// Passes Data for both axes whatever x_units_ and y_units_ say. The two extents can differ even
// though one size goes in, because each axis may have its own scale.
std::pair<float, float> Placement::data_extents(float size) const {
  return positioning::get_point_size(camera_, UnitsMode::Data, UnitsMode::Data, aspect_, size, size, width_, height_,
                                     alignment_, model_);
}

float Placement::pixel_length(UnitsMode unit, float length) const {
  switch (unit) {
    case UnitsMode::Data: {
      const auto [ex, ey] = data_extents(length);
      // A mirrored axis gives a negative extent, hence the absolute values: extents of -6 and 10
      // give 8, while a plain mean would give 2.
      return (std::fabs(ex) + std::fabs(ey)) / 2.0f;
    }
    // The height is used for lengths in either direction: 0.1 in a plot 400 pixels high is 40
    // pixels, whatever the width.
    case UnitsMode::Normalized: return height_ * length;
    case UnitsMode::Pixels: break;
  }
  return length;
}

two::Group layer_group(const PlotArea& area, const std::string& layer_id) {
  two::Group group;
  group.translation = std::make_pair(double(area.margins.left), double(area.margins.top));
  // The clip starts at 0, 0 and not at the margins because it is given in the group's own, already
  // translated coordinates.
  group.clip_rect = two::ClipRect{0.0, 0.0, double(area.width), double(area.height)};
  group.clip_name = layer_id;
  return group;
}

void append_group(two::SvgContext& svg, two::Group group) {
  std::vector<two::TwoElement> elements;
  elements.emplace_back(std::move(group));
  two::update_svg(svg, elements);
}

void add_placed_image(two::Group& group, two::Image image, double x, double top, double sw, double sh, double w,
                      double h) {
  // An exact comparison, so even a tiny difference takes the scaled path, where w and h are
  // divisors and must not be zero.
  if (sw == w && sh == h) {
    image.x = x;
    image.y = top;
    image.width = sw;
    image.height = sh;
    group.children.emplace_back(std::move(image));
    return;
  }
  // The image keeps its pixel size and the group stretches it: 100 x 50 drawn at 300 x 100 gets
  // the factors 3 and 2. Its own x and y are not reset here, so nonzero values would shift it
  // further, scaled as well.
  image.width = w;
  image.height = h;
  two::Group scaled;
  scaled.translation = std::make_pair(x, top);
  scaled.scaling = std::make_pair(sw / w, sh / h);
  scaled.children.emplace_back(std::move(image));
  group.children.emplace_back(std::move(scaled));
}

std::optional<std::pair<float, float>> data_query(const std::optional<DataCoord>& data_coord,
                                                  const std::optional<positioning::Mat4>& model) {
  if (!data_coord) return std::nullopt;
  const auto* point = std::get_if<DataCoord::TwoD>(&data_coord->value);
  // A coordinate of another kind counts as no query, not as an error.
  if (point == nullptr) return std::nullopt;
  return picking_geometry::unapply_model_matrix(model, point->x, point->y);
}

// Distances are taken in the units of the columns, not in pixels, so the axis with the larger data
// range weighs more. The query must be in that same space, as data_query returns it. Both columns
// need at least n values.
std::optional<size_t> nearest_point(const NumericData& xs, const NumericData& ys, size_t n,
                                    const CriteriaList& filtering, float qx, float qy) {
  Nearest nearest;
  for (size_t i = 0; i < n; ++i) {
    if (!emphasis_mode::cpu_is_included(filtering, i)) continue;
    const float dx = xs.get_f32(i) - qx;
    const float dy = ys.get_f32(i) - qy;
    // The square root is left out because it would not change the order: an offset of 3 and 4
    // offers 25. A square that overflows to infinity is refused by Nearest, so if no point
    // qualifies the result is empty.
    nearest.offer(i, dy * dy + dx * dx);
  }
  return nearest.index();
}

picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index) {
  picking::LayerPickingResult result;
  result.layer_id = layer_id;
  result.info["index"] = std::to_string(index);
  return result;
}

uint32_t drawable_instances(uint64_t n, std::initializer_list<const DataTexture*> columns) {
  uint64_t count = n;
  for (const DataTexture* c : columns) {
    // A null pointer stands for a column that is not there and sets no limit. With n = 1000, one
    // column storing 800 values and one null, the count is 800.
    if (c != nullptr) count = std::min(count, c->stored_len);
  }
  // Limited before the cast, which would otherwise wrap: 4294967296 elements would turn into 0
  // instances.
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace varnu::layers::kit
