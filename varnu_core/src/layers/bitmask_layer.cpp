#include "layers/bitmask_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "color_mode_gpu.hpp"
#include "embedded.hpp"
#include "emphasis_mode.hpp"
#include "key_meanings.hpp"
#include "layers/bitmask_channel.hpp"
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

// The layer's storage record: the mask's placement and layout (the drawn part's size, where it
// lies in the label array and the array's size), how output pixels map back onto the mask's pixel
// grid (ScreenGrid), output pixels per outline width unit along x and y, how many 32-bit words a
// label takes, then one Channel per channel.
const kit::UniformBlock& bitmask_record_block() {
  static const kit::UniformBlock block("Uniforms",
                                       {kit::placement_fields(),
                                        {{"img_size", kit::WgslType::Vec2},
                                         {"quad_min", kit::WgslType::Vec2},
                                         {"quad_max", kit::WgslType::Vec2},
                                         {"pixel_offset", kit::WgslType::Vec2},
                                         {"halo_before", kit::WgslType::Vec2},
                                         {"data_size", kit::WgslType::Vec2},
                                         {"screen_origin", kit::WgslType::Vec2},
                                         {"screen_origin_frac", kit::WgslType::Vec2},
                                         {"grid_per_screen_x", kit::WgslType::Vec2},
                                         {"grid_per_screen_y", kit::WgslType::Vec2},
                                         {"stroke_pixels_per_unit", kit::WgslType::Vec2},
                                         {"opacity", kit::WgslType::F32},
                                         {"label_words", kit::WgslType::U32},
                                         {"x_stride", kit::WgslType::U32},
                                         {"y_stride", kit::WgslType::U32},
                                         {"c_stride", kit::WgslType::U32},
                                         {"num_channels", kit::WgslType::U32}}},
                                       bitmask_channel::channel_block(), "channels");
  return block;
}

constexpr size_t kAll = std::numeric_limits<size_t>::max();

std::string shape_text(const std::vector<uint32_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// The exact product of a shape's entries in decimal, and whether it equals n.
std::pair<std::string, bool> shape_product(const std::vector<uint32_t>& shape, uint64_t n) {
  __extension__ typedef unsigned __int128 U128;
  U128 product = 1;
  for (uint32_t s : shape) product *= s;  // three u32 entries stay below 2^96
  std::string digits;
  U128 v = product;
  do {
    digits.insert(digits.begin(), char('0' + int(v % 10)));
    v /= 10;
  } while (v != 0);
  return {digits, product == U128(n)};
}

// ---- CPU reading of a channel's per-object data ------------------------------------------------------
//
// An object index beyond a per-object column has no data: its colour is black, its opacity and
// width 0, and it fails the criteria whose columns it lies beyond (filtered out, or background).
// The GPU getters read 0 beyond their textures in the same way.

size_t covered(const std::optional<ColorMode>& mode) {
  if (!mode) return kAll;
  return std::visit(
      [](const auto& p) -> size_t {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Rgb>) {
          return kAll;
        } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
          return std::min({p.r_values.len(), p.g_values.len(), p.b_values.len()});
        } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
          return p.rgb_values.len() / 3;
        } else if constexpr (std::is_same_v<P, CategoricalParams>) {
          return p.codes.len();
        } else {
          return p.values.len();
        }
      },
      mode->value);
}

template <class Mode>
size_t covered(const std::optional<Mode>& mode) {
  return mode && mode->value.index() == 1 ? std::get<1>(mode->value).values.len() : kAll;
}

size_t covered(const CriteriaList& criteria) {
  size_t n = kAll;
  for (const auto& c : criteria) n = std::min(n, c.column().len());
  return n;
}

struct CpuColor {
  const std::optional<ColorMode>& mode;
  size_t len;
  std::array<float, 2> domain;

  explicit CpuColor(const std::optional<ColorMode>& m) : mode(m), len(covered(m)), domain(color_mode::color_domain(m)) {}
  std::array<float, 3> at(size_t i) const {
    if (i >= len) return {0.0f, 0.0f, 0.0f};
    const Rgb c = color_mode::cpu_fill_color(mode, i, domain[0], domain[1]);
    return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f};
  }
};

struct CpuOpacity {
  const std::optional<OpacityMode>& mode;
  size_t len;
  explicit CpuOpacity(const std::optional<OpacityMode>& m) : mode(m), len(covered(m)) {}
  float at(size_t i) const {
    if (!mode) return 1.0f;
    return i < len ? mode->get(i) : 0.0f;
  }
};

struct CpuCriteria {
  const CriteriaList& list;
  size_t len;
  explicit CpuCriteria(const CriteriaList& l) : list(l), len(covered(l)) {}
  bool passes(size_t i) const { return i < len && emphasis_mode::cpu_is_included(list, i); }
};

std::array<float, 3> rgb_unit(const std::optional<Rgb>& c) {
  const Rgb v = c.value_or(Rgb{200, 200, 200});
  return {v[0] / 255.0f, v[1] / 255.0f, v[2] / 255.0f};
}

uint8_t unit_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  return static_cast<uint8_t>(std::round(std::min(v, 1.0f) * 255.0f));
}

// A label whole, as two 32-bit halves: 64-bit integers as their two's complement bits; narrower
// integers as their i32 (unsigned ones as they are); floats truncated toward zero to the nearest
// i32 (NaN is 0), as the shader converts them. 0 is no object; every other label is an object of
// its own, however many bits tell it from the next.
struct MaskLabel {
  uint32_t low = 0, high = 0;

  bool none() const { return low == 0 && high == 0; }
  bool operator==(const MaskLabel&) const = default;
  // The label minus 1 while it fits 32 bits; larger labels (and negative 64-bit ones) take an index
  // beyond every per-object column.
  uint32_t object_index() const { return high == 0 ? low - 1 : std::numeric_limits<uint32_t>::max(); }
};

MaskLabel label_at(const NumericData& data, size_t idx) {
  return std::visit(
      [&](const auto& list) -> MaskLabel {
        using T = typename std::decay_t<decltype(*list)>::value_type;
        if (idx >= list->size()) index_out_of_bounds(list->size(), idx);
        const T v = (*list)[idx];
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          const auto bits = static_cast<uint64_t>(v);
          return {uint32_t(bits), uint32_t(bits >> 32)};
        } else if constexpr (std::is_integral_v<T>) {
          return {uint32_t(int32_t(v)), 0};
        } else {
          const float f = data.get_f32(idx);
          if (std::isnan(f)) return {};
          if (f >= 2147483648.0f) return {uint32_t(std::numeric_limits<int32_t>::max()), 0};
          if (f < -2147483648.0f) return {uint32_t(std::numeric_limits<int32_t>::min()), 0};
          return {uint32_t(int32_t(f)), 0};
        }
      },
      data.values());
}

// Whether labels of this column take two 32-bit words on the GPU: 64-bit integers of which some
// are not 32-bit ones. Other labels take one, their i32, which keeps them apart as well.
bool wide_labels(const NumericData& data) {
  if (const auto* u64 = data.get_if<uint64_t>()) {
    return std::any_of(u64->begin(), u64->end(), [](uint64_t v) { return (v >> 32) != 0; });
  }
  if (const auto* i64 = data.get_if<int64_t>()) {
    return std::any_of(i64->begin(), i64->end(), [](int64_t v) { return v != int64_t(int32_t(v)); });
  }
  return false;
}

// The label texture: one texel per label, or for wide labels two texels of 32 bits, low bits
// first, so that labels apart only above bit 32 stay apart.
DataTexture label_texture(const NumericData& data, bool wide, const wgpu::Device& device, const wgpu::Queue& queue) {
  constexpr std::string_view label = "Bitmask Data Texture";
  if (!wide) return data.create_code_texture(device, queue, label);
  std::vector<uint32_t> words(data.len() * 2);
  for (size_t i = 0; i < data.len(); ++i) {
    const MaskLabel l = label_at(data, i);
    words[2 * i] = l.low;
    words[2 * i + 1] = l.high;
  }
  return NumericData(std::move(words)).create_code_texture(device, queue, label);
}

// Per element of the label array, in its layout: the Chebyshev distance in texels from its texel to
// the nearest texel of another label in the same channel (1 next to one), at most 255 when none is
// nearer; 0 for a float label that is NaN or beyond the i32 range, which the outline never passes
// over unlooked. Beyond the array the outline sees the texels on its border, so the border is no
// boundary. Two sweeps: every texel next to another label is 1, then each texel takes the least of
// its neighbours' distances plus 1, from the neighbours before it and then from those after it.
std::vector<uint8_t> label_clearance(const NumericData& data, const ImageAxes& axes, uint32_t channels) {
  std::vector<uint8_t> out(data.len(), 0);
  const int64_t w = axes.width, h = axes.height;
  if (w == 0 || h == 0) return out;
  std::visit(
      [&](const auto& list) {
        using T = typename std::decay_t<decltype(*list)>::value_type;
        const std::vector<T>& values = *list;
        // A label as the shader tells labels apart; floats that it may read otherwise stand apart
        // from every label (`wild`).
        constexpr uint64_t kWild = uint64_t(1) << 40;
        const auto key = [&](size_t i) -> uint64_t {
          if constexpr (std::is_floating_point_v<T>) {
            const float f = std::is_same_v<T, double> ? narrow_to_f32(double(values[i])) : float(values[i]);
            if (!(f > -2147483648.0f && f < 2147483648.0f)) return kWild;
            return uint64_t(uint32_t(int32_t(f)));
          } else {
            return uint64_t(values[i]);
          }
        };
        const auto wild = [&](uint64_t k) { return std::is_floating_point_v<T> && k == kWild; };
        for (uint32_t c = 0; c < channels; ++c) {
          const auto index = [&](int64_t x, int64_t y) {
            return size_t(uint32_t(uint32_t(y) * axes.y_stride + uint32_t(x) * axes.x_stride + c * axes.c_stride));
          };
          for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
              const uint64_t k = key(index(x, y));
              uint8_t d = wild(k) ? 0 : 255;
              for (int64_t ny = std::max<int64_t>(y - 1, 0); d == 255 && ny <= std::min(y + 1, h - 1); ++ny) {
                for (int64_t nx = std::max<int64_t>(x - 1, 0); nx <= std::min(x + 1, w - 1); ++nx) {
                  const uint64_t n = key(index(nx, ny));
                  if (n != k || wild(n)) d = 1;
                }
              }
              out[index(x, y)] = d;
            }
          }
          const auto relax = [&](int64_t x, int64_t y, int64_t nx, int64_t ny) {
            if (nx < 0 || nx >= w || ny < 0 || ny >= h) return;
            uint8_t& d = out[index(x, y)];
            d = uint8_t(std::min<int>(d, out[index(nx, ny)] + 1));
          };
          for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
              relax(x, y, x - 1, y);
              relax(x, y, x - 1, y - 1);
              relax(x, y, x, y - 1);
              relax(x, y, x + 1, y - 1);
            }
          }
          for (int64_t y = h - 1; y >= 0; --y) {
            for (int64_t x = w - 1; x >= 0; --x) {
              relax(x, y, x + 1, y);
              relax(x, y, x + 1, y + 1);
              relax(x, y, x, y + 1);
              relax(x, y, x - 1, y + 1);
            }
          }
        }
      },
      data.values());
  return out;
}

// Outline widths of one channel: one for every object or one per object, and the width of
// background objects when it replaces theirs; in the layer's stroke unit or in texels along one axis.
struct StrokeWidths {
  float uniform = 0.0f;
  std::vector<float> per_object;
  bool is_per_object = false;
  std::optional<float> background;

  float at(size_t i) const {
    if (!is_per_object) return uniform;
    return i < per_object.size() ? per_object[i] : 0.0f;
  }
  template <class F>
  void for_each(F&& f) {
    if (is_per_object) {
      for (float& w : per_object) f(w);
    } else {
      f(uniform);
    }
    if (background) f(*background);
  }
};

// The outline widths of every channel in the layer's stroke unit (none where not stroked).
std::vector<StrokeWidths> unit_widths(const BitmaskLayerParams& p) {
  std::vector<StrokeWidths> widths(p.channel_settings.size());
  for (size_t c = 0; c < widths.size(); ++c) {
    const auto& s = p.channel_settings[c];
    StrokeWidths& t = widths[c];
    if (!s.stroked) continue;
    if (!s.stroke_width) {
      t.uniform = 1.0f;
    } else if (const auto* v = std::get_if<float>(&s.stroke_width->value)) {
      t.uniform = *v;
    } else {
      const NumericData& column = std::get<InstancedSizeParams>(s.stroke_width->value).values;
      t.is_per_object = true;
      t.per_object.resize(column.len());
      for (size_t i = 0; i < column.len(); ++i) t.per_object[i] = column.get_f32(i);
    }
    if (s.enable_background_stroke_width && s.background_stroke_width) t.background = *s.background_stroke_width;
  }
  return widths;
}

bool usable_width(float w) { return std::isfinite(w) && w > 0.0f; }

// How outline widths become texels: texels per width unit along the mask's X and Y axes, and the
// screen pixels that one texel step along each spans (its length, in whatever direction it is
// drawn). A width is converted per axis, so that its band is as wide on every side of an object
// however the texels are stretched on screen.
struct OutlineScale {
  std::array<float, 2> texels_per_unit{0.0f, 0.0f};
  std::array<float, 2> pixels_per_texel{0.0f, 0.0f};
};

OutlineScale outline_scale(const ViewParams& view, const BitmaskLayerParams& p) {
  const PlotArea area = plot_area(p.bounds, view);
  const auto camera = positioning::camera_of(view);
  OutlineScale scale;
  for (size_t a = 0; a < 2; ++a) {
    const auto [ex, ey] = positioning::get_point_size(camera, p.data_unit_mode_x, p.data_unit_mode_y,
                                                      view.aspect_ratio_mode, a == 0 ? 1.0f : 0.0f,
                                                      a == 0 ? 0.0f : 1.0f, area.width, area.height,
                                                      view.aspect_ratio_alignment_mode, p.model_matrix);
    scale.pixels_per_texel[a] = std::hypot(ex, ey);
  }
  const auto per = [](float length, float unit) { return std::isfinite(length) && length > 0.0f ? unit / length : 0.0f; };
  if (p.stroke_width_unit_mode == UnitsMode::Data) {
    // A length in data space, measured along each axis after the model matrix. Where X is not in
    // data units it has no data length of its own and takes that of Y.
    const auto m = p.model_matrix.value_or(positioning::identity());
    const float y = std::hypot(m[4], m[5]);
    const float x = p.data_unit_mode_x == UnitsMode::Data ? std::hypot(m[0], m[1]) : y;
    scale.texels_per_unit = {per(x, 1.0f), per(y, 1.0f)};
  } else {
    const float pixels = p.stroke_width_unit_mode == UnitsMode::Normalized ? area.height : 1.0f;
    for (size_t a = 0; a < 2; ++a) scale.texels_per_unit[a] = per(scale.pixels_per_texel[a], pixels);
  }
  return scale;
}

// How the raster takes output pixels back onto the mask's pixel grid: the framebuffer position of
// the grid's origin (the corner of mask pixel (0, 0) before `pixel_offset`), split into whole
// pixels and a fraction, and the rows of the inverse of the placement's linear part, which give
// the grid column and the row counted downwards from the origin for a framebuffer offset. Every
// part of a larger mask placed with the same matrices has the same grid, so tiles agree on what
// each pixel along their seams shows. All zero when the placement flattens the mask (it covers
// no pixel then).
struct ScreenGrid {
  std::array<float, 2> origin{0.0f, 0.0f}, origin_frac{0.0f, 0.0f};
  std::array<float, 2> per_screen_x{0.0f, 0.0f}, per_screen_y{0.0f, 0.0f};
  // Output pixels per outline width unit along x and along y (framebuffer axes).
  std::array<float, 2> pixels_per_unit{0.0f, 0.0f};
};

ScreenGrid screen_grid(const ViewParams& view, const BitmaskLayerParams& p) {
  const PlotArea area = plot_area(p.bounds, view);
  const positioning::Placer placer(positioning::camera_of(view), p.data_unit_mode_x, p.data_unit_mode_y,
                                   view.aspect_ratio_mode, area.width, area.height,
                                   view.aspect_ratio_alignment_mode, p.model_matrix);
  // Plot pixels (from the bottom-left, y up) of the origin and of one step along each grid axis.
  const auto [ox, oy] = placer.position(0.0f, 0.0f);
  const auto [xx, xy] = placer.extent(1.0f, 0.0f);
  const auto [yx, yy] = placer.extent(0.0f, 1.0f);
  ScreenGrid grid;
  // Framebuffer (from the top-left, y down): a step along X moves by (xx, -xy), a step up the grid
  // by (yx, -yy), so a step down the rows by (-yx, yy).
  const double det = double(xx) * yy - double(yx) * xy;
  const double fx = double(area.margins.left) + ox, fy = double(area.margins.top) + area.height - oy;
  if (det == 0.0 || !std::isfinite(det) || !std::isfinite(fx) || !std::isfinite(fy)) return grid;
  grid.origin = {float(std::floor(fx)), float(std::floor(fy))};
  grid.origin_frac = {float(fx - std::floor(fx)), float(fy - std::floor(fy))};
  grid.per_screen_x = {float(yy / det), float(yx / det)};
  grid.per_screen_y = {float(xy / det), float(xx / det)};
  switch (p.stroke_width_unit_mode) {
    case UnitsMode::Pixels: grid.pixels_per_unit = {1.0f, 1.0f}; break;
    case UnitsMode::Normalized: grid.pixels_per_unit = {area.height, area.height}; break;
    case UnitsMode::Data: {
      // A length in data space along each grid axis (texels per unit), seen on screen: how far
      // the band reaches along x and y on screen, whatever the texels' shape and turn.
      const auto t = outline_scale(view, p).texels_per_unit;
      grid.pixels_per_unit = {std::hypot(t[0] * xx, t[1] * yx), std::hypot(t[0] * xy, t[1] * yy)};
      break;
    }
  }
  return grid;
}

// Pixels an outline looks at in each direction before it samples them spread over its reach (the
// shader's `outline_samples`).
constexpr uint32_t kOutlineSamples = 64;

// Reach up to which the shader looks at every pixel around, nearest first (`outline_near`); wider
// outlines walk each direction texel by texel, in code that only layers with such outlines build.
constexpr uint32_t kOutlineNear = 3;

// An outline width in the layer's unit as the reach of its band in output pixels, as the shader
// takes it (bitmask_stroke_reach): whole pixels, at least 1; 0 unless positive and finite.
float stroke_reach(float width, float pixels_per_unit) {
  const float px = width * pixels_per_unit;
  return usable_width(px) ? std::max(std::floor(px + 0.5f), 1.0f) : 0.0f;
}

// Whether an outline of some object of some channel reaches beyond `kOutlineNear` pixels along x
// or y, its reach taken as the shader takes it.
bool outlines_reach_far(std::vector<StrokeWidths> widths, const std::array<float, 2>& pixels_per_unit) {
  bool far = false;
  for (auto& t : widths) {
    t.for_each([&](float& w) {
      far = far || std::max(stroke_reach(w, pixels_per_unit[0]), stroke_reach(w, pixels_per_unit[1])) > kOutlineNear;
    });
  }
  return far;
}

// Whether `differs` holds at any pixel offset (dx, dy) within `reach` pixels along x and y, looked
// at along the row, the column and both diagonals as the shader does (bitmask_is_edge); no pixel
// when either reach is 0.
template <class Differs>
bool any_within_reach(uint64_t reach_x, uint64_t reach_y, Differs&& differs) {
  if (reach_x == 0 || reach_y == 0) return false;
  const uint64_t m = std::max(reach_x, reach_y), samples = std::min<uint64_t>(m, kOutlineSamples);
  for (uint64_t j = 1; j <= samples; ++j) {
    const uint64_t t = samples < m ? 1 + (j - 1) * (m - 1) / (samples - 1) : j;
    const int64_t ox = int64_t(std::min(t, reach_x)), oy = int64_t(std::min(t, reach_y));
    const int64_t offsets[8][2] = {{ox, 0}, {-ox, 0}, {0, oy}, {0, -oy}, {ox, oy}, {-ox, oy}, {ox, -oy}, {-ox, -oy}};
    for (const auto& o : offsets) {
      if (differs(o[0], o[1])) return true;
    }
  }
  return false;
}

// One axis's outline widths in texels: the unit widths times the axis's texels per unit; a width
// that is not a positive finite number there is none.
std::vector<StrokeWidths> axis_widths(std::vector<StrokeWidths> widths, float texels_per_unit) {
  for (auto& t : widths) {
    t.for_each([&](float& w) {
      const float texels = w * texels_per_unit;
      w = usable_width(texels) ? texels : 0.0f;
    });
  }
  return widths;
}

// A width in texels snapped to whole screen pixels (at least one), `ppt` screen pixels per texel.
float snapped_width(float w, float ppt) {
  const bool ppt_usable = std::isfinite(ppt) && ppt != 0.0f;
  return ppt_usable ? std::max(std::round(w * ppt), 1.0f) / ppt : w;
}

// Snaps one axis's outline widths (texels, `ppt` screen pixels per texel) to whole screen pixels
// for the SVG picture and returns the picture pixels per texel it takes along that axis to show
// them within half a screen pixel, at most `k_max`; then no width is below half a picture pixel.
uint32_t snap_for_picture(std::vector<StrokeWidths>& widths, float ppt, uint64_t k_max) {
  bool any_width = false;
  for (auto& t : widths) {
    t.for_each([&](float& w) {
      if (w > 0.0f) w = snapped_width(w, ppt);
      any_width = any_width || w > 0.0f;
    });
  }
  uint32_t k = 1;
  if (std::isfinite(ppt) && ppt != 0.0f && any_width) {
    float err = 0.0f;
    for (auto& t : widths) {
      t.for_each([&](float& w) {
        if (w > 0.0f) err = std::max(err, std::fabs(ppt * std::max(std::round(w), 1.0f) - w * ppt));
      });
    }
    if (err > 0.5001f) k = uint32_t(std::min<uint64_t>(k_max, std::max<uint64_t>(uint64_t(std::ceil(ppt)), 1)));
  }
  for (auto& t : widths) {
    t.for_each([&](float& w) {
      if (w > 0.0f) w = std::max(w, 0.5f / float(k));
    });
  }
  return k;
}

// The part of the label array a layer draws: the whole array's axes, the first column and row of
// the drawn part and its size (the array less its halo).
struct MaskWindow {
  ImageAxes axes;
  uint32_t x0 = 0, y0 = 0, width = 0, height = 0;
};

MaskWindow mask_window(const BitmaskLayerParams& p) {
  const ImageAxes axes = image_axes(p.dimension_order, p.shape);
  return {axes, p.halo.left, p.halo.top, axes.width - p.halo.left - p.halo.right,
          axes.height - p.halo.top - p.halo.bottom};
}

}  // namespace

const docread::Record<BitmaskChannelSettings>& BitmaskChannelSettings::docread_spec() {
  using S = BitmaskChannelSettings;
  static const docread::Record<S> record(
      "BitmaskChannelSettings",
      {docread::defaulted("stroked", &S::stroked)
           .means("Draw an outline along the boundary of every object (label), as a band inside the object. The "
                  "mask's border is no boundary: an object touching it has no outline there. For the OME layers "
                  "that border is the array's, or that of a one-array layer's `slice_x` and `slice_y`; a "
                  "pyramid's tile seams are no border"),
       docread::defaulted("filled", &S::filled).means("Fill the interior of every object"),
       docread::defaulted("stroke_color", &S::stroke_color).means("Outline colour; null: black"),
       docread::defaulted("stroke_width", &S::stroke_width)
           .means("Outline thickness, in the layer's `stroke_width_unit_mode`, the same on every side however "
                  "the texels are stretched; null: 1. Raster output rounds it to whole output pixels (at least "
                  "1) and outlines a pixel when a pixel within that many along its row, column or a diagonal "
                  "shows another object (beyond " +
                  std::to_string(kOutlineSamples) +
                  ", that many of them spread over the width), so outlines close at any scale and offset. SVG output embeds the mask "
                  "as a picture at its own resolution (finer only where whole texels would miss a width by more "
                  "than half a pixel), outlined alike in picture pixels, so its outlines follow texel steps: 2 "
                  "pixels asked may come out 1.5 to 2.5 pixels wide"),
       docread::defaulted("stroke_opacity", &S::stroke_opacity).means("Outline opacity; null: 1"),
       docread::defaulted("fill_color", &S::fill_color).means("Interior colour; null: black"),
       docread::defaulted("fill_opacity", &S::fill_opacity).means("Interior opacity; null: 1"),
       docread::defaulted("selection_criteria", &S::selection_criteria)
           .means("Objects failing any criterion are drawn with the background styling below"),
       docread::defaulted("filtering_criteria", &S::filtering_criteria)
           .means("Objects failing any criterion are neither drawn nor picked"),
       docread::defaulted("background_fill_color", &S::background_fill_color)
           .means("Interior colour of unselected objects; null: (200, 200, 200)"),
       docread::defaulted("background_stroke_color", &S::background_stroke_color)
           .means("Outline colour of unselected objects; null: (200, 200, 200)"),
       docread::defaulted("background_fill_opacity", &S::background_fill_opacity)
           .means("Interior opacity of unselected objects"),
       docread::defaulted("background_stroke_opacity", &S::background_stroke_opacity)
           .means("Outline opacity of unselected objects"),
       docread::defaulted("background_stroke_width", &S::background_stroke_width)
           .means("Outline thickness of unselected objects, in the layer's `stroke_width_unit_mode`"),
       docread::defaulted("enable_background_fill_color", &S::enable_background_fill_color)
           .means(varnu::meaning::enable_background_fill_color),
       docread::defaulted("enable_background_stroke_color", &S::enable_background_stroke_color)
           .means(varnu::meaning::enable_background_stroke_color),
       docread::defaulted("enable_background_fill_opacity", &S::enable_background_fill_opacity)
           .means(varnu::meaning::enable_background_fill_opacity),
       docread::defaulted("enable_background_stroke_opacity", &S::enable_background_stroke_opacity)
           .means(varnu::meaning::enable_background_stroke_opacity),
       docread::defaulted("enable_background_stroke_width", &S::enable_background_stroke_width)
           .means(varnu::meaning::enable_background_stroke_width)});
  return record;
}

const docread::Record<BitmaskLayerParams>& BitmaskLayerParams::docread_spec() {
  using P = BitmaskLayerParams;
  static const docread::Record<P> record(
      "BitmaskLayerParams",
      {docread::defaulted("layer_id", &P::layer_id).means(varnu::meaning::layer_id),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x).means("Unit of the mask's horizontal placement"),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y).means("Unit of the mask's vertical placement"),
       docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode)
           .means("Unit of every channel's outline thicknesses"),
       docread::defaulted("pixel_offset", &P::pixel_offset)
           .means("Bottom-left corner [x, y] of the mask in mask pixels, before the model matrix; null: [0, 0]"),
       docread::defaulted("model_matrix", &P::model_matrix)
           .means("4 x 4 matrix, column by column, applied to mask-pixel positions; null: identity"),
       docread::defaulted("dimension_order", &P::dimension_order).means("Axis order of `shape` and `data`"),
       docread::defaulted("shape", &P::shape).means("Extent of each of the three axes, in `dimension_order`"),
       docread::defaulted("channel_settings", &P::channel_settings)
           .means("Styling of each channel, in channel order; one per entry of the C axis"),
       docread::defaulted("opacity", &P::opacity).means(varnu::meaning::layer_opacity),
       docread::defaulted("data", &P::data)
           .means("Every label of every channel, flat, in the layout of `shape` and `dimension_order`. Integer "
                  "labels are read whole (64-bit ones too): every label but 0 is an object of its own; labels of "
                  "2^32 and more, and negative 64-bit ones, have no element in the per-object columns. Float "
                  "labels are read as 32-bit floats and truncated toward zero to 32-bit integers")});
  return record;
}

BitmaskLayer::BitmaskLayer(ViewParams view, BitmaskLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  const auto& p = params_;
  const std::string order(dimension_order_name(p.dimension_order));
  if (p.shape.size() != order.size()) {
    throw std::runtime_error("shape length (" + std::to_string(p.shape.size()) +
                             ") must match the number of dimensions in dimension_order " + order + " (" +
                             std::to_string(order.size()) + ")");
  }
  const auto [product, matches] = shape_product(p.shape, p.data.len());
  if (!matches) {
    throw std::runtime_error("data length (" + std::to_string(p.data.len()) +
                             ") must equal the product of shape dimensions " + shape_text(p.shape) + " (= " + product +
                             ")");
  }
  if (p.channel_settings.empty()) throw std::runtime_error("channel_settings must contain at least one channel");
  const uint32_t c_size = p.shape[channel_dim_index(p.dimension_order)];
  if (p.channel_settings.size() != c_size) {
    throw std::runtime_error("channel_settings length " + std::to_string(p.channel_settings.size()) +
                             " did not match C dimension size (" + std::to_string(c_size) + ")");
  }
  const ImageAxes axes = image_axes(p.dimension_order, p.shape);
  if (uint64_t(p.halo.left) + p.halo.right > axes.width || uint64_t(p.halo.top) + p.halo.bottom > axes.height) {
    throw std::logic_error("BitmaskLayer: the halo is wider than the label array");
  }
  if (p.stroke_width_unit_mode == UnitsMode::Data && p.data_unit_mode_y != UnitsMode::Data) {
    throw std::runtime_error(
        "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'");
  }
}

runtime::Task<void> BitmaskLayer::draw_svg(two::SvgContext& svg) {
  add_svg(svg);
  co_return;
}

runtime::Task<void> BitmaskLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  record_gpu_draw(ctx, pass);
  co_return;
}

// ---- GPU ---------------------------------------------------------------------------------------------

void BitmaskLayer::record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const {
  const auto& p = params_;
  const MaskWindow window = mask_window(p);
  const ImageAxes& axes = window.axes;
  // A mask without pixels draws nothing.
  if (window.width == 0 || window.height == 0) return;
  const PlotArea area = plot_area(p.bounds, view_);
  const wgpu::Device& device = ctx.device;
  const wgpu::Queue& queue = ctx.queue;

  const auto fragment = wgpu::ShaderStage::Fragment;
  kit::UniformRecord u(ctx, bitmask_record_block(), p.channel_settings.size(), "BitmaskLayer Storage Buffer for Uniforms");
  kit::Bindings bindings(u);
  const bool wide = wide_labels(p.data);
  const DataTexture mask = label_texture(p.data, wide, device, queue);
  bindings.add_texture(mask, fragment, "mask_data");
  const ScreenGrid grid = screen_grid(view_, p);
  // Wide outlines walk; they skip the pixels whose look stays within their texel's clearance. A label
  // texture cut short reads labels the clearance does not know: then no texel has any.
  const bool far = outlines_reach_far(unit_widths(p), grid.pixels_per_unit);
  DataTexture clearance;
  if (far) {
    const bool whole = mask.stored_len == (wide ? 2 : 1) * uint64_t(p.data.len());
    clearance =
        NumericData(whole ? label_clearance(p.data, axes, uint32_t(p.channel_settings.size())) : std::vector<uint8_t>{0})
            .create_code_texture(device, queue, "Bitmask Clearance Texture");
    bindings.add_texture(clearance, fragment, "mask_clearance");
  }
  std::vector<bitmask_channel::PreparedChannel> channels;
  std::string channel_functions;
  for (uint32_t c = 0; c < p.channel_settings.size(); ++c) {
    uint32_t next_binding = bindings.next();
    channels.push_back(bitmask_channel::prepare_channel(device, queue, p.channel_settings[c], c, next_binding));
    bindings.add_textures(channels.back().textures, fragment);
    if (!channel_functions.empty()) channel_functions += "\n";
    channel_functions += channels.back().wgsl;
  }
  // Every texture is read by the fragment stage; refuse clearly rather than fail pipeline creation.
  const uint32_t textures = bindings.next() - 1;
  wgpu::Limits limits{};
  if (device.GetLimits(&limits) == wgpu::Status::Success && textures > limits.maxSampledTexturesPerShaderStage) {
    throw std::runtime_error("BitmaskLayer needs " + std::to_string(textures) + " textures but the GPU allows " +
                             std::to_string(limits.maxSampledTexturesPerShaderStage) +
                             " per shader stage; use fewer per-object columns or criteria");
  }

  const kit::ImageQuad quad = kit::shown_quad(p.shown, float(window.width), float(window.height));
  u.placement(area, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix)
      .vec2("img_size", float(window.width), float(window.height))
      .vec2("quad_min", quad.min)
      .vec2("quad_max", quad.max)
      .vec2("pixel_offset", p.pixel_offset ? float((*p.pixel_offset)[0]) : 0.0f,
            p.pixel_offset ? float((*p.pixel_offset)[1]) : 0.0f)
      .vec2("halo_before", float(window.x0), float(window.y0))
      .vec2("data_size", float(axes.width), float(axes.height))
      .vec2("screen_origin", grid.origin)
      .vec2("screen_origin_frac", grid.origin_frac)
      .vec2("grid_per_screen_x", grid.per_screen_x)
      .vec2("grid_per_screen_y", grid.per_screen_y)
      .vec2("stroke_pixels_per_unit", grid.pixels_per_unit)
      .f32("opacity", p.opacity)
      .u32("label_words", wide ? 2 : 1)
      .u32("x_stride", axes.x_stride)
      .u32("y_stride", axes.y_stride)
      .u32("c_stride", axes.c_stride)
      .u32("num_channels", uint32_t(channels.size()));
  for (size_t c = 0; c < channels.size(); ++c) {
    kit::RecordWriter element = u.element(c);
    bitmask_channel::write_channel_record(element, channels[c].record);
  }
  u.upload(ctx);
  const auto helper = [](std::string_view name) {
    return std::string(embedded::find("layers/shaders/bitmask_layer_helpers/" + std::string(name) + ".wgsl"));
  };
  std::string code = kit::placement_shader("layers/shaders/bitmask_layer.wgsl", bindings)
                         .define_function("image_quad")
                         .define("bitmask_sample", helper("bitmask_sample"))
                         .define("bitmask_texel", helper("bitmask_texel"))
                         .define("bitmask_is_edge",
                                 helper("bitmask_outline") + "\n" +
                                     helper(far ? "bitmask_is_edge_walk" : "bitmask_is_edge"))
                         .define("outline_samples", std::to_string(kOutlineSamples) + ".0")
                         .define("outline_near", std::to_string(kOutlineNear) + ".0")
                         .define("colormap_functions", bitmask_channel::colormap_functions(channels))
                         .define("channel_functions", channel_functions)
                         .define("channel_dispatchers", bitmask_channel::channel_dispatchers(uint32_t(channels.size())))
                         .build();
  kit::build_draw(ctx, bindings, code, "BitmaskLayer").draw_quads(pass, area, view_, 1);
}

// ---- SVG -----------------------------------------------------------------------------------------------

void BitmaskLayer::add_svg(two::SvgContext& svg) const {
  if (const auto picture = svg_picture()) {
    kit::append_picture_group(svg, plot_area(params_.bounds, view_), params_.layer_id, &*picture);
  }
}

std::optional<kit::PlacedPicture> BitmaskLayer::svg_picture() const {
  const auto& p = params_;
  const MaskWindow window = mask_window(p);
  const ImageAxes& axes = window.axes;
  const uint32_t W = window.width, H = window.height;
  const PlotArea area = plot_area(p.bounds, view_);
  const float lw = area.width, lh = area.height;
  const auto camera = positioning::camera_of(view_);
  const auto position = [&](float x, float y) {
    return positioning::get_point_position(camera, p.data_unit_mode_x, p.data_unit_mode_y, view_.aspect_ratio_mode, x,
                                           y, lw, lh, view_.aspect_ratio_alignment_mode, p.model_matrix);
  };
  const auto extent = [&](float x, float y) {
    return positioning::get_point_size(camera, p.data_unit_mode_x, p.data_unit_mode_y, view_.aspect_ratio_mode, x, y,
                                       lw, lh, view_.aspect_ratio_alignment_mode, p.model_matrix);
  };
  const auto [px, py] = position(p.pixel_offset ? float((*p.pixel_offset)[0]) : 0.0f,
                                 p.pixel_offset ? float((*p.pixel_offset)[1]) : 0.0f);
  const auto [sw, sh] = extent(float(W), float(H));
  const float top = lh - py - sh;
  // A mirroring placement gives negative extents: the picture then spans leftwards or downwards.
  const double left = std::fmin(px, double(px) + sw), right = std::fmax(px, double(px) + sw);
  const double upper = std::fmin(top, double(top) + sh), lower = std::fmax(top, double(top) + sh);
  if (!(left < lw && right > 0 && upper < lh && lower > 0)) return std::nullopt;
  // A mask without pixels has no picture to show.
  if (W == 0 || H == 0) return std::nullopt;

  // Outline widths in texels along X and Y, each snapped to whole screen pixels along its axis; the
  // picture has kx x ky picture pixels per texel where texels cannot show those widths faithfully,
  // within 16777216 picture pixels.
  const OutlineScale scale = outline_scale(view_, p);
  const std::vector<StrokeWidths> units = unit_widths(p);
  std::array<std::vector<StrokeWidths>, 2> widths{axis_widths(units, scale.texels_per_unit[0]),
                                                  axis_widths(units, scale.texels_per_unit[1])};
  const uint64_t pixels = std::max<uint64_t>(uint64_t(W) * uint64_t(H), 1);
  const auto k_max = std::max<uint64_t>(uint64_t(std::floor(std::sqrt(double(16777216 / pixels)))), 1);
  const uint32_t kx = snap_for_picture(widths[0], scale.pixels_per_texel[0], k_max);
  const uint32_t ky = snap_for_picture(widths[1], scale.pixels_per_texel[1], k_max);

  // Rasterise at kx x ky picture pixels per mask pixel.
  struct ChannelCpu {
    const BitmaskChannelSettings& s;
    CpuColor fill, stroke;
    CpuOpacity fill_opacity, stroke_opacity;
    CpuCriteria filtering, selection;
  };
  std::vector<ChannelCpu> cpu;
  for (const auto& s : p.channel_settings) {
    cpu.push_back(ChannelCpu{s, CpuColor(s.fill_color), CpuColor(s.stroke_color), CpuOpacity(s.fill_opacity),
                             CpuOpacity(s.stroke_opacity), CpuCriteria(s.filtering_criteria),
                             CpuCriteria(s.selection_criteria)});
  }
  const auto index_of = [&](uint32_t x, uint32_t y, uint32_t c) {
    return size_t(uint32_t(y * axes.y_stride + x * axes.x_stride + c * axes.c_stride));
  };
  const uint64_t pw = uint64_t(kx) * W, ph = uint64_t(ky) * H;
  std::vector<uint8_t> picture(pw * ph * 4, 0);
  // Picture pixels count from the drawn part's corner; the texel a picture pixel shows is taken in
  // the whole label array (halo included) and clamped onto its border.
  const auto texel_of = [](int64_t picture, uint32_t k, uint32_t first, uint32_t size) {
    const int64_t t = int64_t(first) + (picture >= 0 ? picture / k : -((-picture + k - 1) / k));
    return uint32_t(std::clamp<int64_t>(t, 0, int64_t(size) - 1));
  };
  // An outline width in texels as its reach in picture pixels: whole picture pixels, at least 1.
  const auto picture_reach = [](float texels, uint32_t k) {
    return texels > 0.0f ? uint64_t(std::max(std::round(texels * float(k)), 1.0f)) : 0;
  };
  for (uint64_t yp = 0; yp < ph; ++yp) {
    for (uint64_t xp = 0; xp < pw; ++xp) {
      const auto mx = window.x0 + uint32_t(xp / kx), my = window.y0 + uint32_t(yp / ky);
      std::array<float, 3> out{0.0f, 0.0f, 0.0f};
      float out_a = 0.0f;
      bool drawn = false;
      for (uint32_t c = 0; c < cpu.size(); ++c) {
        const ChannelCpu& ch = cpu[c];
        if (!ch.s.stroked && !ch.s.filled) continue;
        const MaskLabel label = label_at(p.data, index_of(mx, my, c));
        if (label.none()) continue;
        const size_t i = label.object_index();
        if (!ch.filtering.passes(i)) continue;
        const bool selected = ch.selection.passes(i);
        const auto width_along = [&](const StrokeWidths& t) {
          return !selected && t.background ? *t.background : t.at(i);
        };
        // As the raster decides for output pixels: another label shown by a picture pixel within
        // the outline's reach.
        const bool edge =
            ch.s.stroked &&
            any_within_reach(picture_reach(width_along(widths[0][c]), kx), picture_reach(width_along(widths[1][c]), ky),
                             [&](int64_t dx, int64_t dy) {
                               const uint32_t nx = texel_of(int64_t(xp) + dx, kx, window.x0, axes.width);
                               const uint32_t ny = texel_of(int64_t(yp) + dy, ky, window.y0, axes.height);
                               return label_at(p.data, index_of(nx, ny, c)) != label;
                             });
        std::array<float, 3> color;
        float alpha;
        if (edge) {
          color = !selected && ch.s.enable_background_stroke_color ? rgb_unit(ch.s.background_stroke_color)
                                                                   : ch.stroke.at(i);
          alpha = !selected && ch.s.enable_background_stroke_opacity && ch.s.background_stroke_opacity
                      ? *ch.s.background_stroke_opacity
                      : ch.stroke_opacity.at(i);
        } else if (ch.s.filled) {
          color = !selected && ch.s.enable_background_fill_color ? rgb_unit(ch.s.background_fill_color)
                                                                 : ch.fill.at(i);
          alpha = !selected && ch.s.enable_background_fill_opacity && ch.s.background_fill_opacity
                      ? *ch.s.background_fill_opacity
                      : ch.fill_opacity.at(i);
        } else {
          continue;
        }
        // As the shader: the first channel drawn keeps its colour, later ones mix over it.
        for (int j = 0; j < 3; ++j) out[j] = drawn ? out[j] + alpha * (color[j] - out[j]) : color[j];
        out_a = std::max(out_a, alpha);
        drawn = true;
      }
      if (!drawn) continue;
      uint8_t* px_bytes = &picture[(yp * pw + xp) * 4];
      px_bytes[0] = unit_to_byte(out[0]);
      px_bytes[1] = unit_to_byte(out[1]);
      px_bytes[2] = unit_to_byte(out[2]);
      px_bytes[3] = unit_to_byte(out_a * p.opacity);
    }
  }

  return kit::PlacedPicture{std::move(picture), uint32_t(pw), uint32_t(ph), W, H, px, top, sw, sh, 1.0, p.shown};
}

std::array<float, 2> BitmaskLayer::outline_reach(const ViewParams& view, const BitmaskLayerParams& params) {
  // The conversions and the snapping grow with the width: the widest outline reaches farthest.
  float widest = 0.0f;
  for (StrokeWidths& t : unit_widths(params)) {
    t.for_each([&](float& w) {
      if (usable_width(w)) widest = std::max(widest, w);
    });
  }
  const OutlineScale scale = outline_scale(view, params);
  const ScreenGrid grid = screen_grid(view, params);
  // The raster looks this many output pixels away along x and y, which the grid takes back to texels.
  const float nx = stroke_reach(widest, grid.pixels_per_unit[0]), ny = stroke_reach(widest, grid.pixels_per_unit[1]);
  const std::array<std::array<float, 2>, 2> rows{grid.per_screen_x, grid.per_screen_y};
  std::array<float, 2> reach{0.0f, 0.0f};
  for (size_t a = 0; a < 2; ++a) {
    const float texels = widest * scale.texels_per_unit[a];
    // The SVG picture draws the width snapped to screen pixels, and at least half a picture pixel.
    if (usable_width(texels)) reach[a] = std::max({texels, snapped_width(texels, scale.pixels_per_texel[a]), 0.5f});
    if (nx > 0.0f && ny > 0.0f) {
      const float raster = std::fabs(rows[a][0]) * nx + std::fabs(rows[a][1]) * ny;
      if (std::isfinite(raster)) reach[a] = std::max(reach[a], raster);
    }
  }
  return reach;
}

// ---- picking -------------------------------------------------------------------------------------------

std::optional<picking::LayerPickingResult> BitmaskLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                             float screen_y) {
  const auto& p = params_;
  if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto place = kit::PickPlace::locate(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix,
                                            screen_x, screen_y);
  if (!place) return std::nullopt;
  const MaskWindow window = mask_window(p);
  const ImageAxes& axes = window.axes;
  const auto texel = kit::image_pixel(*place, window.width, window.height, p.pixel_offset);
  if (!texel) return std::nullopt;
  const auto [column, row] = *texel;
  const uint32_t x = window.x0 + column, y = window.y0 + row;

  picking::LayerPickingResult result;
  result.layer_id = p.layer_id;
  result.info["x"] = std::to_string(column);
  result.info["y"] = std::to_string(row);
  for (uint32_t c = 0; c < p.channel_settings.size(); ++c) {
    const size_t idx = uint32_t(x * axes.x_stride + y * axes.y_stride + c * axes.c_stride);
    if (idx >= p.data.len()) continue;
    const MaskLabel label = label_at(p.data, idx);
    const bool kept = label.none() || CpuCriteria(p.channel_settings[c].filtering_criteria).passes(label.object_index());
    result.info["channel_" + std::to_string(c)] = kept ? p.data.format_element(idx) : "0";
  }
  return result;
}

}  // namespace varnu::layers
