#pragma once
// Pieces every mark layer shares: reading and checking its parameter record, the plot area as
// viewport and scissor, bind-group assembly, the uniform record writer, the common pipeline state,
// CPU placement, the background styling of unselected elements, the SVG group of a layer and the
// pick rules.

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

#include "color_mode.hpp"
#include "color_mode_gpu.hpp"
#include "emphasis_criteria.hpp"
#include "emphasis_mode.hpp"
#include "gpu_context.hpp"
#include "layer.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"
#include "positioning.hpp"
#include "prepared_texture.hpp"
#include "shader_modules.hpp"
#include "two/shapes.hpp"
#include "two/svg.hpp"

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

// "{key} cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'": a size in data units
// needs both axes in data units.
void check_size_unit(const char* key, UnitsMode unit, UnitsMode x_units, UnitsMode y_units);

// "{key} has length {len} but {reference} has length {n}", for each column in turn.
void check_same_length(const char* reference, uint64_t n,
                       std::initializer_list<std::pair<const char*, const NumericData*>> columns);

// "{} has length {} but position_x has length {}" for a column that must match position_x.
void check_matches_position_x(const char* key, uint64_t len, uint64_t n);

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
  uint32_t add_buffer(const wgpu::Buffer& buffer, uint64_t size, wgpu::ShaderStage visibility,
                      wgpu::BufferBindingType type);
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
  // A prepared colour mode: its shader mode (u32) at `mode_offset`; its colour (vec4), reverse
  // flag (u32) and domain (vec2) at `color_offset`, +16 and +24.
  UniformWriter& color_mode(size_t mode_offset, size_t color_offset, const color_mode::PreparedColorMode& mode);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

  // A new uniform buffer holding the record.
  wgpu::Buffer upload(const GpuContext& ctx, const char* label = "Uniform Buffer") const;

 private:
  UniformWriter& put(size_t offset, size_t align, const void* data, size_t size);
  std::vector<uint8_t> bytes_;
};

// ---- pipelines ----------------------------------------------------------------------------------------

// The embedded shader template at `path` with the placement functions filled in: scale,
// translate and get_aspect_ratio_mat.
shader_modules::ShaderBuilder placement_shader(const char* path);

wgpu::ShaderModule shader_module(const GpuContext& ctx, const std::string& code, const char* label);

// The pipeline every mark layer uses: one Rgba8Unorm target with the layers' blend state
// (colour: src-alpha / one-minus-src-alpha; alpha: one / one-minus-src-alpha), all channels
// written, no culling, no depth or stencil, one sample, no vertex buffers unless given.
wgpu::RenderPipeline layer_pipeline(const GpuContext& ctx, const wgpu::ShaderModule& module,
                                    const wgpu::BindGroupLayout& layout, wgpu::PrimitiveTopology topology,
                                    const char* pipeline_label = "Render Pipeline",
                                    const char* layout_label = "Render Pipeline Layout",
                                    const wgpu::VertexBufferLayout* vertex_buffer = nullptr);

// Filtering and selection on the GPU: the modules of both criteria lists, bound one after the
// other from `first_binding` on.
struct PreparedEmphasis {
  emphasis_mode::PreparedEmphasisCriteria filtering;
  emphasis_mode::PreparedEmphasisCriteria selection;
};
PreparedEmphasis prepare_emphasis(const GpuContext& ctx, const CriteriaList& filtering, const CriteriaList& selection,
                                  uint32_t first_binding);

// Records `instances` four-vertex strips with the pipeline and bind group 0 in the plot area;
// records nothing when no pixel of the target lies in the area.
void draw_quads(wgpu::RenderPassEncoder& pass, const PlotArea& area, const ViewParams& view,
                const wgpu::RenderPipeline& pipeline, const wgpu::BindGroup& group, uint32_t instances);

// ---- background styling --------------------------------------------------------------------------
// An element left out by the selection takes the background styling: each background property
// replaces the element's own when it is enabled; opacities, widths and radii only when their
// value is given as well. A background colour left out is the default grey.

inline constexpr Rgb kDefaultBackground{200, 200, 200};

// RGB bytes as a shader colour with alpha 1.
std::array<float, 4> rgba(const Rgb& c);

// The background colour of the uniform record: the given one or the default grey.
inline std::array<float, 4> background_rgba(const std::optional<Rgb>& c) { return rgba(c.value_or(kDefaultBackground)); }

// The uniform flag of a background value: 1 when it is enabled and given.
inline uint32_t background_flag(bool enabled, const std::optional<float>& value) { return enabled && value ? 1 : 0; }

// The background value that replaces an unselected element's own: present when enabled and given.
inline std::optional<float> background_value(bool selected, bool enabled, const std::optional<float>& value) {
  return !selected && enabled ? value : std::nullopt;
}

// The colours of a layer's elements on the CPU: element i's colour from the mode, or the
// background colour for an unselected element when that is enabled. Keeps references to its
// arguments.
class ElementColors {
 public:
  ElementColors(const std::optional<ColorMode>& mode, bool enable_background, const std::optional<Rgb>& background);
  Rgb operator()(size_t i, bool selected) const;

 private:
  const std::optional<ColorMode>& mode_;
  bool enable_background_;
  const std::optional<Rgb>& background_;
  std::array<float, 2> domain_;
};

// ---- CPU placement -----------------------------------------------------------------------------------

// Places a layer's data on the CPU: plot-pixel positions, counted from the bottom-left corner of
// its plot area.
class Placement {
 public:
  Placement(const ViewParams& view, const PlotArea& area, UnitsMode x_units, UnitsMode y_units,
            const std::optional<positioning::Mat4>& model);

  std::pair<float, float> position(float x, float y) const;
  // The signed plot-pixel extents of a size given in data units on both axes.
  std::pair<float, float> data_extents(float size) const;
  // A length as pixels: Pixels as is, Normalized times the plot height, Data the mean of the
  // absolute data extents.
  float pixel_length(UnitsMode unit, float length) const;

 private:
  positioning::Mat4 camera_;
  render_traits::AspectRatioMode aspect_;
  render_traits::AspectRatioAlignmentMode alignment_;
  float width_, height_;
  UnitsMode x_units_, y_units_;
  std::optional<positioning::Mat4> model_;
};

// ---- SVG ----------------------------------------------------------------------------------------------

// The group of one layer: translated by the plot area's left and top margins and clipped to
// (0, 0, width, height) under the clip name `layer_id`.
two::Group layer_group(const PlotArea& area, const std::string& layer_id);

inline two::TwoColor rgb(const std::array<uint8_t, 3>& c) { return two::TwoColor(two::TwoColor::Rgb{c[0], c[1], c[2]}); }

// Adds a layer's group to the scene.
void append_group(two::SvgContext& svg, two::Group group);

// Adds a picture of w x h pixels to `group`, its top-left corner at (x, top) and drawn sw x sh:
// as it is when that is its own size, otherwise inside a group that translates and scales it.
void add_placed_image(two::Group& group, two::Image image, double x, double top, double sw, double sh, double w,
                      double h);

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

// The query of a pick in data coordinates, in the layer's own data space: the 2-D data coordinate
// with the model matrix undone. None without a 2-D coordinate or when the matrix has no inverse.
std::optional<std::pair<float, float>> data_query(const std::optional<DataCoord>& data_coord,
                                                  const std::optional<positioning::Mat4>& model);

// The element whose (xs[i], ys[i]) lies nearest to (qx, qy) among the first n that pass the filter.
std::optional<size_t> nearest_point(const NumericData& xs, const NumericData& ys, size_t n,
                                    const CriteriaList& filtering, float qx, float qy);

// A pick result of the layer naming the element's index; the layer adds its other values.
picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index);

// ---- misc ----------------------------------------------------------------------------------------------

// Instances that a draw may address: n, but never more than a truncated column holds.
uint32_t drawable_instances(uint64_t n, std::initializer_list<const DataTexture*> columns);

}  // namespace varnu::layers::kit
