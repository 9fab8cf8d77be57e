/*
 * Checks an image of one or more channels, then draws it to SVG or the GPU and answers picks on
 * it. The constructor refuses parameters whose shape, data and channel settings disagree, and the
 * later methods index the flat data relying on that. SVG, GPU drawing and picking each take
 * extents and strides from image_axes(), so all three agree on where a pixel's value lies. For SVG
 * the channels are mixed here, on the CPU, into one RGBA picture; for the GPU the values are
 * uploaded as they are, with the strides, windows and colours the shader needs.
 */
#include "layers/bitmap_layer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "key_meanings.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/svg.hpp"
#include "layers/kit/uniform_block.hpp"
#include "positioning.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

// The layer's storage record: the image's placement and layout, then one Channel per channel.
const kit::UniformBlock& bitmap_record_block() {
  // WGSL aligns a vec3 to 16 bytes, so by its layout rules `color` starts at byte 16 and a Channel
  // takes 32 bytes, not the 20 its five floats add up to.
  static const kit::UniformBlock channel("Channel", {{{"window", kit::WgslType::Vec2}, {"color", kit::WgslType::Vec3}}});
  // The names here are the ones record_gpu_draw() sets by string: a field added, renamed or
  // removed has to change in both places and in the shader that reads it. The number of `channels`
  // elements is not fixed here but given with each draw, so one block serves images of any channel
  // count.
  static const kit::UniformBlock block("Uniforms",
                                       {kit::placement_fields(),
                                        {{"img_size", kit::WgslType::Vec2},
                                         {"quad_min", kit::WgslType::Vec2},
                                         {"quad_max", kit::WgslType::Vec2},
                                         {"pixel_offset", kit::WgslType::Vec2},
                                         {"opacity", kit::WgslType::F32},
                                         {"x_stride", kit::WgslType::U32},
                                         {"y_stride", kit::WgslType::U32},
                                         {"c_stride", kit::WgslType::U32},
                                         {"num_channels", kit::WgslType::U32}}},
                                       channel, "channels");
  return block;
}

// A 32-bit float as messages and pick results print it.
std::string f32_text(float v) { return NumericData(std::vector<float>{v}).format_element(0); }

// `__extension__` keeps GCC and Clang from warning about the non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 u128;

// std::to_string has no overload for 128-bit integers. Digits come off the low end and go in at
// the front: 120 builds "0", "20", "120". Zero is answered first because the loop would leave its
// text empty.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  for (; v > 0; v /= 10) out.insert(out.begin(), char('0' + int(v % 10)));
  return out;
}

// How much of a channel's colour a value gives: the value's position in the window, clamped to
// 0..1. A NaN position (a NaN value or bound, or a value equal to both bounds of an empty window)
// contributes nothing.
float window_fraction(float v, const std::array<float, 2>& window) {
  // A window [100, 300] gives 150 the fraction 0.25; a reversed one, [300, 100], gives it 0.75, so
  // the channel is inverted. With an empty window [5, 5] the division yields an infinity for other
  // values, which the clamps turn into 0 below 5 and 1 above.
  float t = (v - window[0]) / (window[1] - window[0]);
  // Tested before the clamps, whose comparisons are both false for NaN: it would pass through them
  // and spoil the pixel's sum for all channels.
  if (std::isnan(t)) return 0.0f;
  if (t < 0.0f) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  return t;
}

// Channels add up, so a sum may exceed 1: 0.8 + 0.6 is clamped and gives 255. Halves round away
// from zero, so 0.5 (127.5) gives 128. NaN is caught first, since std::clamp lets it through and
// std::lround has no defined result for it.
uint8_t to_byte(float sum) {
  if (std::isnan(sum)) return 0;
  return static_cast<uint8_t>(std::lround(std::clamp(sum, 0.0f, 1.0f) * 255.0f));
}

}  // namespace

const docread::Record<ChannelSettings>& ChannelSettings::docread_spec() {
  using C = ChannelSettings;
  static const docread::Record<C> record(
      "ChannelSettings", {docread::required("window", &C::window)
                              .means("Values [min, max]: at min or below no colour, at max or above the full colour"),
                          docread::required("color", &C::color).means("Colour [r, g, b] of the channel, each 0 to 1")});
  return record;
}

// Every key is defaulted, so a document may leave out even `shape` or `data`; whether the values
// fit together is decided by the constructor. `shown`, which both drawing paths read, has no key
// here.
const docread::Record<BitmapLayerParams>& BitmapLayerParams::docread_spec() {
  using P = BitmapLayerParams;
  static const docread::Record<P> record(
      "BitmapLayerParams",
      {docread::defaulted("layer_id", &P::layer_id).means(varnu::meaning::layer_id),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x).means("Unit of the image's horizontal placement"),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y).means("Unit of the image's vertical placement"),
       docread::defaulted("pixel_offset", &P::pixel_offset)
           .means("Bottom-left corner [x, y] of the image in image pixels, before the model matrix; null: [0, 0]"),
       docread::defaulted("model_matrix", &P::model_matrix)
           .means("4 x 4 matrix, column by column, applied to image-pixel positions; null: identity"),
       docread::defaulted("dimension_order", &P::dimension_order).means("Axis order of `shape` and `data`"),
       docread::defaulted("shape", &P::shape).means("Extent of each of the three axes, in `dimension_order`"),
       docread::defaulted("channel_settings", &P::channel_settings)
           .means("Window and colour of each channel, in channel order; one per entry of the C axis"),
       docread::defaulted("opacity", &P::opacity).means("Opacity of the whole image"),
       docread::defaulted("data", &P::data)
           .means("Every pixel value, flat, in the layout of `shape` and `dimension_order`")});
  return record;
}

BitmapLayer::BitmapLayer(ViewParams view, BitmapLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  // The argument has been moved into the base, so the checks read the stored copy.
  const auto& p = params_;
  const std::string_view order = dimension_order_name(p.dimension_order);
  // Comes first, because the channel axis is looked up in `shape` by its place in the dimension
  // order, which needs an entry for each axis.
  if (p.shape.size() != order.size()) {
    throw std::runtime_error("shape length (" + std::to_string(p.shape.size()) +
                             ") must match the number of dimensions in dimension_order " + std::string(order) + " (" +
                             std::to_string(order.size()) + ")");
  }
  // Multiplied in 128 bits so that a huge shape cannot wrap round to the data's length: three
  // extents of 2^22 make 2^66, which 64 bits would hold as 0 and match with empty data.
  u128 product = 1;
  std::string shape_text = "[";
  for (size_t i = 0; i < p.shape.size(); ++i) {
    product *= p.shape[i];
    shape_text += (i ? ", " : "") + std::to_string(p.shape[i]);
  }
  shape_text += "]";
  if (product != u128(p.data.len())) {
    throw std::runtime_error("data length (" + std::to_string(p.data.len()) +
                             ") must equal the product of shape dimensions " + shape_text + " (= " +
                             u128_text(product) + ")");
  }
  // A C extent of 0 with empty data passes the product check, and no settings would then match it,
  // so an image without channels is refused here.
  if (p.channel_settings.empty()) throw std::runtime_error("channel_settings must contain at least one channel");
  const uint32_t c_size = p.shape[channel_dim_index(p.dimension_order)];
  // The drawing and picking loops run over the settings and step through the data by `c_stride`:
  // one setting too many would index past the last channel, one too few would leave a channel out.
  if (p.channel_settings.size() != c_size) {
    throw std::runtime_error("channel_settings length " + std::to_string(p.channel_settings.size()) +
                             " did not match C dimension size (" + std::to_string(c_size) + ")");
  }
  for (size_t i = 0; i < p.channel_settings.size(); ++i) check_channel_color(i, p.channel_settings[i].color);
}

// Both ends of the range are allowed. The test is written as "not in range" so that a NaN
// component is refused too.
void check_channel_color(size_t index, const std::array<float, 3>& c) {
  const auto in_range = [](float v) { return v >= 0.0f && v <= 1.0f; };  // false for NaN
  if (!in_range(c[0]) || !in_range(c[1]) || !in_range(c[2])) {
    throw std::runtime_error("Channel " + std::to_string(index) + " color (" + f32_text(c[0]) + ", " +
                             f32_text(c[1]) + ", " + f32_text(c[2]) + ") has components outside the range [0.0, 1.0].");
  }
}

runtime::Task<void> BitmapLayer::draw_svg(two::SvgContext& svg) {
  add_svg(svg);
  co_return;
}

runtime::Task<void> BitmapLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  record_gpu_draw(ctx, pass);
  co_return;
}

// Adds up each channel's colour times its window fraction. Every pixel comes out with alpha 255,
// black where no channel contributes; the layer's opacity is not applied here but travels with the
// picture from svg_picture().
std::vector<uint8_t> BitmapLayer::composite_rgba() const {
  const auto& p = params_;
  const ImageAxes a = image_axes(p.dimension_order, p.shape);
  // The cast makes the whole product 64-bit on 64-bit platforms: 40,000 x 40,000 pixels need 6.4
  // billion bytes, more than 32 bits can count, and the loop writes through `out` without a bounds
  // check.
  std::vector<uint8_t> rgba(size_t(a.width) * a.height * 4, 0);
  uint8_t* out = rgba.data();
  for (uint32_t y = 0; y < a.height; ++y) {
    for (uint32_t x = 0; x < a.width; ++x) {
      // With strides 1 and 4, pixel (3, 2) has base 11; a `c_stride` of 12 then puts its second
      // channel at 23, the last of the 24 values of a 4 x 3 image with two channels.
      const uint32_t base = x * a.x_stride + y * a.y_stride;
      float r = 0.0f, g = 0.0f, b = 0.0f;
      for (size_t c = 0; c < p.channel_settings.size(); ++c) {
        const auto& setting = p.channel_settings[c];
        const float t = window_fraction(p.data.get_f32(base + uint32_t(c) * a.c_stride), setting.window);
        r += setting.color[0] * t;
        g += setting.color[1] * t;
        b += setting.color[2] * t;
      }
      *out++ = to_byte(r);
      *out++ = to_byte(g);
      *out++ = to_byte(b);
      *out++ = 255;
    }
  }
  return rgba;
}

std::optional<kit::PlacedPicture> BitmapLayer::svg_picture() const {
  const auto& p = params_;
  const ImageAxes a = image_axes(p.dimension_order, p.shape);
  // An image without pixels has nothing to show (and no PNG form).
  if (a.width == 0 || a.height == 0) return std::nullopt;
  const PlotArea area = plot_area(p.bounds, view_);
  const auto camera = positioning::camera_of(view_);
  const auto offset = p.pixel_offset.value_or(std::array<uint32_t, 2>{0, 0});
  auto [px, py] = positioning::get_point_position(camera, p.data_unit_mode_x, p.data_unit_mode_y,
                                                  view_.aspect_ratio_mode, float(offset[0]), float(offset[1]),
                                                  area.width, area.height, view_.aspect_ratio_alignment_mode,
                                                  p.model_matrix);
  auto [sw, sh] = positioning::get_point_size(camera, p.data_unit_mode_x, p.data_unit_mode_y,
                                              view_.aspect_ratio_mode, float(a.width), float(a.height), area.width,
                                              area.height, view_.aspect_ratio_alignment_mode, p.model_matrix);
  // `py` is the height of the image's bottom edge above the bottom of the plot area, while SVG
  // counts down from the top: in an area 400 high, an image 100 high at 50 has its top at 250.
  const float top = area.height - py - sh;
  return kit::PlacedPicture{composite_rgba(), a.width, a.height, a.width, a.height, px, top, sw, sh, p.opacity, p.shown};
}

void BitmapLayer::add_svg(two::SvgContext& svg) const {
  // An image without pixels still adds its (empty) group.
  const auto picture = svg_picture();
  kit::append_picture_group(svg, plot_area(params_.bounds, view_), params_.layer_id, picture ? &*picture : nullptr);
}

std::optional<picking::LayerPickingResult> BitmapLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                            float screen_y) {
  const auto& p = params_;
  // Picking works only for an image placed in data units on both axes; with any other unit on
  // either axis nothing is reported.
  if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto place = kit::PickPlace::locate(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix,
                                            screen_x, screen_y);
  if (!place) return std::nullopt;
  const ImageAxes a = image_axes(p.dimension_order, p.shape);
  const auto texel = kit::image_pixel(*place, a.width, a.height, p.pixel_offset);
  if (!texel) return std::nullopt;
  const auto [column, row] = *texel;

  picking::LayerPickingResult result;
  result.layer_id = p.layer_id;
  result.info["x"] = std::to_string(column);
  result.info["y"] = std::to_string(row);
  for (size_t i = 0; i < p.channel_settings.size(); ++i) {
    const uint32_t idx = column * a.x_stride + row * a.y_stride + uint32_t(i) * a.c_stride;
    // Reports the stored value, before window and colour, so the result shows the data and not
    // what is seen. An index beyond the data leaves that channel out of the result.
    if (idx < p.data.len()) result.info["channel_" + std::to_string(i)] = f32_text(p.data.get_f32(idx));
  }
  return result;
}

void BitmapLayer::record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const {
  const auto& p = params_;
  const ImageAxes a = image_axes(p.dimension_order, p.shape);
  DataTexture data = p.data.create_data_texture(ctx.device, ctx.queue, "Image Data Texture");
  const PlotArea area = plot_area(p.bounds, view_);

  const size_t channels = p.channel_settings.size();
  kit::UniformRecord u(ctx, bitmap_record_block(), channels, "Storage Buffer for Uniforms");
  kit::Bindings bindings(u);
  bindings.add_texture(data, wgpu::ShaderStage::Fragment, "img_data");

  const auto offset = p.pixel_offset.value_or(std::array<uint32_t, 2>{0, 0});
  // `shown` only narrows the quad; `img_size` stays the size of the whole image.
  const kit::ImageQuad quad = kit::shown_quad(p.shown, float(a.width), float(a.height));
  u.placement(area, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix)
      .vec2("img_size", float(a.width), float(a.height))
      .vec2("quad_min", quad.min)
      .vec2("quad_max", quad.max)
      .vec2("pixel_offset", float(offset[0]), float(offset[1]))
      .f32("opacity", p.opacity)
      .u32("x_stride", a.x_stride)
      .u32("y_stride", a.y_stride)
      .u32("c_stride", a.c_stride)
      .u32("num_channels", uint32_t(channels));
  for (size_t i = 0; i < channels; ++i) {
    const auto& c = p.channel_settings[i];
    u.element(i).vec2("window", c.window).vec3("color", c.color);
  }
  // Follows the last channel's element, so that the upload carries the whole record.
  u.upload(ctx);
  // The shader is put together from `bindings`, so the record and the texture have to be in it by
  // now.
  const std::string code = kit::placement_shader("layers/shaders/bitmap_layer.wgsl", bindings)
                               .define_function("image_quad")
                               .build();
  kit::build_draw(ctx, bindings, code, "Bioimage").draw_quads(pass, area, view_, 1);
}

}  // namespace varnu::layers
