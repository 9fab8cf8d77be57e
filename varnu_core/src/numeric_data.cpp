#include "numeric_data.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "log.hpp"
#include "runtime.hpp"
#include "side_by_side.hpp"
#include "spare_buffers.hpp"

namespace varnu {

// ---------------------------------------------------------------------------------------------
// Length checks

LengthMismatch::LengthMismatch(std::string message, uint64_t actual, uint64_t expected)
    : std::runtime_error("assertion `left == right` failed: " + message + "\n  left: " + std::to_string(actual) +
                         "\n right: " + std::to_string(expected)),
      message_(std::move(message)),
      actual_(actual),
      expected_(expected) {}

void check_len(uint64_t actual, uint64_t expected, const std::string& message) {
  if (actual != expected) throw LengthMismatch(message, actual, expected);
}

// ---------------------------------------------------------------------------------------------
// Number text

namespace {

// The shortest round-trip decimal of a finite value at its own width: sign, significant digits and
// the position of the decimal point relative to the first digit (value = 0.DIGITS x 10^point).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

template <class F>
Decimal shortest_decimal(F value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

std::string positional(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

template <class F>
std::string non_finite_text(F value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// Pick-result text: positional, no fraction when whole.
template <class F>
std::string format_float_plain(F value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  return positional(shortest_decimal(value));
}

// Diagnostic text: always a fraction or an exponent; exponent form from 1e16 up and for non-zero
// magnitudes below 1e-4.
template <class F>
std::string format_float_debug(F value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  const Decimal d = shortest_decimal(value);
  const F magnitude = std::fabs(value);
  if (value == F(0) || (magnitude >= F(1e-4) && magnitude < F(1e16))) {
    std::string text = positional(d);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  out += "e" + std::to_string(d.point - 1);
  return out;
}

template <class T>
std::string element_text(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return format_float_plain(value);
  } else {
    return std::to_string(value);
  }
}

template <class T>
std::string element_debug_text(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return format_float_debug(value);
  } else {
    return std::to_string(value);
  }
}

template <class T>
float element_f32(T value) {
  if constexpr (std::is_same_v<T, double>) {
    return narrow_to_f32(value);
  } else {
    return static_cast<float>(value);
  }
}

}  // namespace

void index_out_of_bounds(uint64_t len, uint64_t index) {
  throw std::out_of_range("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                          std::to_string(index));
}

std::string format_f32(float value) { return format_float_plain(value); }

float narrow_to_f32(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::fabs(value) <= kMax) return static_cast<float>(value);  // the common case, checked once
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  // Halfway between the largest f32 and 2^128: from here on the nearest f32 is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  if (value > kMax) return std::numeric_limits<float>::max();
  if (value < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

// ---------------------------------------------------------------------------------------------
// Element access

NumericData::NumericData() : values_(std::make_shared<const std::vector<float>>()) {}

std::size_t NumericData::len() const {
  return std::visit([](const auto& list) { return list->size(); }, values_);
}

float NumericData::get_f32(std::size_t i) const {
  return std::visit(
      [i](const auto& list) {
        if (i >= list->size()) index_out_of_bounds(list->size(), i);
        return element_f32((*list)[i]);
      },
      values_);
}

double NumericData::get_f64(std::size_t i) const {
  return std::visit(
      [i](const auto& list) {
        if (i >= list->size()) index_out_of_bounds(list->size(), i);
        return static_cast<double>((*list)[i]);
      },
      values_);
}

std::vector<float> NumericData::as_f32() const {
  return std::visit(
      [](const auto& list) {
        std::vector<float> out;
        out.reserve(list->size());
        for (const auto v : *list) out.push_back(element_f32(v));
        return out;
      },
      values_);
}

std::string NumericData::format_element(std::size_t i) const {
  return std::visit(
      [i](const auto& list) {
        if (i >= list->size()) index_out_of_bounds(list->size(), i);
        return element_text((*list)[i]);
      },
      values_);
}

std::string NumericData::to_string() const {
  std::string out(dtype_name());
  out += "([";
  std::visit(
      [&out](const auto& list) {
        bool first = true;
        for (const auto v : *list) {
          if (!first) out += ", ";
          first = false;
          out += element_debug_text(v);
        }
      },
      values_);
  out += "])";
  return out;
}

std::string format_f32_json(float value) {
  const Decimal d = shortest_decimal(value);
  const int n = static_cast<int>(d.digits.size());
  if (value == 0.0f || (d.point > -5 && d.point <= 13)) {
    std::string text = positional(d);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (n > 1) out += "." + d.digits.substr(1);
  out += "e" + std::to_string(d.point - 1);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using docread::Json;

// A number list's elements as f32, each converted as the JSON number it stands for; long lists
// in slices side by side.
std::vector<float> f32_list_of(const docread::NumberList& list) {
  std::vector<float> out = spare_buffers().take<float>(list.size());
  list.visit([&]<class S>(std::type_identity<S>) {
    side_by_side(out.size(), kReadingSlice, reading_threads(), [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        if constexpr (std::is_same_v<S, double>) {
          out[i] = narrow_to_f32(list.stored<S>(i));
        } else {
          out[i] = static_cast<float>(list.stored<S>(i));
        }
      }
    });
  });
  return out;
}

NumericData read_f32_list(const Json& value) {
  if (docread::NumberList::is(value)) {
    return NumericData(spare_buffers().share(f32_list_of(docread::NumberList(value))));
  }
  if (!value.is_array()) throw docread::invalid_type_of(value, "a sequence");
  const auto& elements = value.get_ref<const Json::array_t&>();
  std::vector<float> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    // Integers convert straight to f32 (going through f64 first could round twice).
    switch (element.type()) {
      case Json::value_t::number_float: out.push_back(narrow_to_f32(*element.get_ptr<const double*>())); break;
      case Json::value_t::number_unsigned: out.push_back(static_cast<float>(*element.get_ptr<const uint64_t*>())); break;
      case Json::value_t::number_integer: out.push_back(static_cast<float>(*element.get_ptr<const int64_t*>())); break;
      // What a NaN or an infinity was written as (docread::read_float_column).
      case Json::value_t::null: out.push_back(std::numeric_limits<float>::quiet_NaN()); break;
      default: throw docread::invalid_type_of(element, "f32");
    }
  }
  return NumericData(std::move(out));
}

// A column read from a number list (as a document's columns arrive) is converted into a spare
// buffer, given back when the column is dropped.
template <class T>
NumericData read_list(const Json& value) {
  if constexpr (std::is_same_v<T, float>) {
    return read_f32_list(value);
  } else {
    if (!docread::NumberList::is(value)) {
      if constexpr (std::is_floating_point_v<T>) {
        return NumericData(docread::read_float_column<T>(value));
      } else {
        return NumericData(docread::read<std::vector<T>>(value));
      }
    }
    const docread::NumberList list(value);
    std::vector<T> out = spare_buffers().take<T>(list.size());
    docread::read_numbers_into(list, out.data());
    return NumericData(spare_buffers().share(std::move(out)));
  }
}

const docread::TaggedEnum<NumericData>& numeric_data_enum() {
  using E = docread::TaggedEnum<NumericData>;
  static const E e = [] {
    std::vector<E::Variant> variants{
        {"Uint8", &read_list<uint8_t>},   {"Uint16", &read_list<uint16_t>}, {"Uint32", &read_list<uint32_t>},
        {"Uint64", &read_list<uint64_t>}, {"Int8", &read_list<int8_t>},     {"Int16", &read_list<int16_t>},
        {"Int32", &read_list<int32_t>},   {"Int64", &read_list<int64_t>},   {"Float32", &read_list<float>},
        {"Float64", &read_list<double>}};
    for (auto& v : variants) {
      v.content = v.name.starts_with("Float") ? &docread::json_type<std::vector<double>>
                  : v.name.starts_with("Int") ? &docread::json_type<std::vector<int64_t>>
                                              : &docread::json_type<std::vector<uint64_t>>;
    }
    return E("NumericData", "dtype", "values", std::move(variants));
  }();
  return e;
}

}  // namespace

NumericData NumericData::read_json(const Json& value) {
  NumericData column = numeric_data_enum().read(value);
  // A column given in the document counts towards the data its request draws, as one read from a
  // store does.
  runtime::count_data_bytes(std::visit(
      [](const auto& list) { return list->size() * sizeof(typename std::decay_t<decltype(*list)>::value_type); },
      column.values()));
  return column;
}

std::string NumericData::Spec::describe(docread::Glossary& glossary) const {
  return numeric_data_enum().describe(glossary);
}

std::optional<std::string> NumericData::Spec::json_text(const NumericData& column) const {
  if (!column.empty()) return std::nullopt;
  return "[\"" + std::string(column.dtype_name()) + "\", []]";
}

// ---------------------------------------------------------------------------------------------
// Data textures

uint32_t bytes_per_texel(DataTextureFormat format) {
  switch (format) {
    case DataTextureFormat::R8Uint:
    case DataTextureFormat::R8Sint: return 1;
    case DataTextureFormat::R16Uint:
    case DataTextureFormat::R16Sint: return 2;
    case DataTextureFormat::R32Uint:
    case DataTextureFormat::R32Sint:
    case DataTextureFormat::R32Float: return 4;
  }
  return 4;
}

wgpu::TextureFormat to_wgpu_format(DataTextureFormat format) {
  switch (format) {
    case DataTextureFormat::R8Uint: return wgpu::TextureFormat::R8Uint;
    case DataTextureFormat::R16Uint: return wgpu::TextureFormat::R16Uint;
    case DataTextureFormat::R32Uint: return wgpu::TextureFormat::R32Uint;
    case DataTextureFormat::R8Sint: return wgpu::TextureFormat::R8Sint;
    case DataTextureFormat::R16Sint: return wgpu::TextureFormat::R16Sint;
    case DataTextureFormat::R32Sint: return wgpu::TextureFormat::R32Sint;
    case DataTextureFormat::R32Float: return wgpu::TextureFormat::R32Float;
  }
  return wgpu::TextureFormat::R32Float;
}

uint64_t data_texture_capacity(uint64_t n, uint32_t max_dimension) {
  const uint64_t m = max_dimension;
  return std::min(n, m * m);
}

namespace {

template <class T>
constexpr DataTextureFormat format_of() {
  if constexpr (std::is_same_v<T, uint8_t>) return DataTextureFormat::R8Uint;
  else if constexpr (std::is_same_v<T, uint16_t>) return DataTextureFormat::R16Uint;
  else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) return DataTextureFormat::R32Uint;
  else if constexpr (std::is_same_v<T, int8_t>) return DataTextureFormat::R8Sint;
  else if constexpr (std::is_same_v<T, int16_t>) return DataTextureFormat::R16Sint;
  else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) return DataTextureFormat::R32Sint;
  else return DataTextureFormat::R32Float;
}

// A copy that leaves part of a texture unwritten has the GPU clear the whole texture first, in a
// pass of its own: with llvmpipe a scene for the rasteriser, which serves every context of the
// process one scene at a time (a scatter of 8,193 to 10^5 points took two scenes a render where
// 8,192 took one). So a column is copied padded to whole rows, the last row's tail zero, while
// the padded copy is at most the size below which spare buffers are not kept (it is freed as soon
// as it is uploaded); a larger one would hold a large column twice, in a block faulted in afresh
// for every upload, for a clear that renders of 10^6 points did not show.
constexpr uint64_t kMostPaddedUploadBytes = SpareBuffers::kSmallestBytes;

// Writes `rows` rows of `width` texels (`b` bytes each) from `bytes` to `texture`, from row `first`.
void write_rows(const wgpu::Queue& queue, const wgpu::Texture& texture, const uint8_t* bytes, uint64_t width,
                uint64_t b, uint64_t first, uint64_t rows) {
  wgpu::TexelCopyTextureInfo dst{};
  dst.texture = texture;
  dst.origin = {0, static_cast<uint32_t>(first), 0};
  wgpu::TexelCopyBufferLayout layout{};
  layout.bytesPerRow = static_cast<uint32_t>(width * b);
  layout.rowsPerImage = static_cast<uint32_t>(rows);
  wgpu::Extent3D size{static_cast<uint32_t>(width), static_cast<uint32_t>(rows), 1};
  queue.WriteTexture(&dst, bytes, static_cast<std::size_t>(width * rows * b), &layout, &size);
}

// Uploads `data` (n texels of `format`) as the texture layout of a data texture.
DataTexture upload_texels(const wgpu::Device& device, const wgpu::Queue& queue, std::string_view label,
                          const DataTextureOptions& options, DataTextureFormat format, const void* data,
                          uint64_t n) {
  uint32_t max_dim = options.max_dimension;
  if (max_dim == 0) {
    wgpu::Limits limits{};
    device.GetLimits(&limits);
    max_dim = limits.maxTextureDimension2D;
  }
  const uint64_t m = std::max<uint32_t>(max_dim, 1);
  const uint64_t b = bytes_per_texel(format);
  const uint64_t width = std::max<uint64_t>(std::min(n, m), 1);
  const uint64_t rows_needed = std::max<uint64_t>((n + width - 1) / width, 1);
  const uint64_t full_rows = n / width;
  const uint64_t remainder = n % width;

  if (rows_needed > m) {
    log::info("varnu_core::bindings::python",
              std::string(label) + ": data (" + std::to_string(n) +
                  " texels) exceeds the maximum texture size (" + std::to_string(m) + "x" + std::to_string(m) +
                  "); it will be truncated. Consider tiling or downsampling.");
  }

  DataTexture out;
  out.format = format;
  out.width = static_cast<uint32_t>(width);
  out.height = static_cast<uint32_t>(std::min(rows_needed, m));
  out.stored_len = std::min(n, m * m);

  wgpu::TextureDescriptor td{};
  td.label = wgpu::StringView{label.data(), label.size()};
  td.size = {out.width, out.height, 1};
  td.mipLevelCount = 1;
  td.sampleCount = 1;
  td.dimension = wgpu::TextureDimension::e2D;
  td.format = to_wgpu_format(format);
  td.usage = wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst | options.extra_usage;
  out.texture = device.CreateTexture(&td);

  const auto* bytes = static_cast<const uint8_t*>(data);
  // A last row the column fills only in part (none when the column is truncated).
  const bool partial_row = remainder > 0 && rows_needed <= m;
  if (partial_row && width * rows_needed * b <= kMostPaddedUploadBytes) {
    std::vector<uint8_t> padded(static_cast<std::size_t>(width * rows_needed * b), 0);
    std::memcpy(padded.data(), bytes, static_cast<std::size_t>(n * b));
    write_rows(queue, out.texture, padded.data(), width, b, 0, rows_needed);
  } else {
    if (n > 0) write_rows(queue, out.texture, bytes, width, b, 0, std::min(full_rows, m));
    if (partial_row) write_rows(queue, out.texture, bytes + full_rows * width * b, remainder, b, full_rows, 1);
  }
  out.view = out.texture.CreateView();
  return out;
}

}  // namespace

DataTexture NumericData::create_data_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                             std::string_view label, const DataTextureOptions& options) const {
  return std::visit(
      [&](const auto& list) {
        using T = typename std::decay_t<decltype(*list)>::value_type;
        const uint64_t n = list->size();
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
          // No 64-bit texel exists: each value becomes its nearest f32, as get_f32 reads it.
          std::vector<float> narrowed(list->size());
          std::transform(list->begin(), list->end(), narrowed.begin(), element_f32<T>);
          return upload_texels(device, queue, label, options, DataTextureFormat::R32Float, narrowed.data(), n);
        } else {
          return upload_texels(device, queue, label, options, format_of<T>(), list->data(), n);
        }
      },
      values_);
}

DataTexture NumericData::create_code_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                             std::string_view label, const DataTextureOptions& options) const {
  return std::visit(
      [&](const auto& list) {
        using T = typename std::decay_t<decltype(*list)>::value_type;
        constexpr DataTextureFormat format = format_of<T>();
        const uint64_t n = list->size();
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
          // The 32 bits of each code, as R32Uint or R32Sint texels; shaders read both as i32.
          using Texel = std::conditional_t<std::is_same_v<T, uint64_t>, uint32_t, int32_t>;
          std::vector<Texel> low(list->size());
          std::transform(list->begin(), list->end(), low.begin(), [](T v) {
            return std::bit_cast<Texel>(integer_category_code(static_cast<uint64_t>(v)));
          });
          return upload_texels(device, queue, label, options, format, low.data(), n);
        } else if constexpr (std::is_same_v<T, double>) {
          return create_data_texture(device, queue, label, options);
        } else {
          return upload_texels(device, queue, label, options, format, list->data(), n);
        }
      },
      values_);
}

}  // namespace varnu
