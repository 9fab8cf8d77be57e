#pragma once
// Per-channel shader generation of the label-mask layer. Every channel's settings become the
// values of one `Channel` record of the layer's storage buffer, the channel's own textures
// (per-object columns, palettes, criteria columns) and WGSL getters named after the property and
// the channel (get_channel_fill_color_0, get_channel_stroke_width_2, ...), each taking the object
// index. Seven dispatchers (get_channel_fill_color(channel_index, label_index), ...) select the
// getters of a channel at run time, so one shader serves any number of channels.
//
// Texture order of one channel: fill colour, stroke colour, then the per-object fill opacity,
// stroke opacity and stroke width columns (when per object), then the filtering and the selection
// criteria columns. Channel 0 starts at binding 2; each channel continues after the previous one.
// A getter reading an object index beyond its column's texture gets 0 (black, opacity 0, width 0).

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "layers/bitmask_layer.hpp"
#include "layers/kit/uniform_block.hpp"
#include "prepared_texture.hpp"

namespace varnu::layers::bitmask_channel {

// The `Channel` record of the storage buffer.
const kit::UniformBlock& channel_block();

// The values of one `Channel` record.
struct ChannelRecord {
  uint32_t fill_color_mode = 0;
  std::array<float, 4> fill_color_static{0.0f, 0.0f, 0.0f, 1.0f};
  uint32_t fill_color_reverse = 0;
  std::array<float, 2> fill_color_domain{0.0f, 1.0f};
  uint32_t stroke_color_mode = 0;
  std::array<float, 4> stroke_color_static{0.0f, 0.0f, 0.0f, 1.0f};
  uint32_t stroke_color_reverse = 0;
  std::array<float, 2> stroke_color_domain{0.0f, 1.0f};
  float fill_opacity = 1.0f;
  float stroke_opacity = 1.0f;
  float stroke_width = 1.0f;
  uint32_t filled = 0;
  uint32_t stroked = 0;
  std::array<float, 4> background_fill_color{};
  std::array<float, 4> background_stroke_color{};
  float background_fill_opacity = 0.0f;
  float background_stroke_opacity = 0.0f;
  float background_stroke_width = 0.0f;
  uint32_t enable_background_fill_color = 0;
  uint32_t enable_background_stroke_color = 0;
  uint32_t enable_background_fill_opacity = 0;
  uint32_t enable_background_stroke_opacity = 0;
  uint32_t enable_background_stroke_width = 0;
};

struct PreparedChannel {
  ChannelRecord record;
  std::vector<PreparedColorTexture> textures;  // in binding order
  std::string wgsl;                            // the channel's seven getters
  std::map<std::string, std::string> colormaps;  // function name -> source, for quantitative colours
};

// Prepares channel c; its textures take the bindings from `next_binding` on, which is advanced
// past them.
PreparedChannel prepare_channel(const wgpu::Device& device, const wgpu::Queue& queue,
                                const BitmaskChannelSettings& settings, uint32_t c, uint32_t& next_binding);

// Writes a record into its element of the storage record.
void write_channel_record(kit::RecordWriter& writer, const ChannelRecord& record);

// One dispatcher: `dispatch_template` with "{{stroke_or_fill_property}}" = property and
// "{{switch_cases}}" = one case per channel calling get_channel_<property>_<i>(label_index).
std::string channel_dispatch(std::string_view dispatch_template, std::string_view property, uint32_t num_channels);

// The seven dispatchers, in the order fill colour, stroke colour, fill opacity, stroke opacity,
// stroke width, filtered-in, selected-in, joined with line breaks.
std::string channel_dispatchers(uint32_t num_channels);

// Every colormap function the channels use, once each, ordered by name, joined with line breaks.
std::string colormap_functions(const std::vector<PreparedChannel>& channels);

// A one-row RGBA32Float texture with one texel per colour (one opaque black texel for none).
// Throws when the palette is wider than the device's largest texture.
wgpu::TextureView create_channel_palette_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                                 const std::vector<std::array<float, 4>>& colors,
                                                 const std::string& label);

}  // namespace varnu::layers::bitmask_channel
