#pragma once
// Typed, shared, read-only columns and their upload as single-channel data textures.
//
// A column is one of ten element types. Its values live in one immutable list that every copy of
// the column shares (reference counted), so columns pass freely between layers, sub-layers, memo
// caches and worker threads without locks and without copying values.
//
// JSON form: {"dtype": "Float32", "values": [1, 2.5]} (keys in either order, other keys ignored)
// or ["Float32", [1, 2.5]]. Integer types accept only JSON integers inside their range; the two
// float types accept any number.
//
// Texel layout of a data texture: element i of a texture W texels wide lies at texel
// (i mod W, floor(i / W)); shaders take W from the texture's own width.

#include <docread/docread.hpp>
#include <webgpu/webgpu_cpp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data_texture_format.hpp"

namespace varnu {

// The element types in document order; the index of a NumericData's variant.
enum class NumericDtype : uint8_t { Uint8, Uint16, Uint32, Uint64, Int8, Int16, Int32, Int64, Float32, Float64 };

// The failure of a per-element length check: a column's length against the length the layer
// expects. The text is the message followed by both lengths.
class LengthMismatch : public std::runtime_error {
 public:
  LengthMismatch(std::string message, uint64_t actual, uint64_t expected);
  const std::string& message() const { return message_; }
  uint64_t actual() const { return actual_; }
  uint64_t expected() const { return expected_; }

 private:
  std::string message_;
  uint64_t actual_;
  uint64_t expected_;
};

// Throws LengthMismatch(message, actual, expected) unless the lengths are equal.
void check_len(uint64_t actual, uint64_t expected, const std::string& message);

// Options of a data-texture upload.
struct DataTextureOptions {
  // Largest texture side to use; 0 means the device's maxTextureDimension2D.
  uint32_t max_dimension = 0;
  // Usages added to TextureBinding | CopyDst (tests add CopySrc to read the texels back).
  wgpu::TextureUsage extra_usage = wgpu::TextureUsage::None;
};

// An uploaded column. Hold `view` for binding; it keeps the texture alive.
struct DataTexture {
  wgpu::TextureView view;
  DataTextureFormat format = DataTextureFormat::R32Float;
  wgpu::Texture texture;
  uint32_t width = 1;   // texels per row (W)
  uint32_t height = 1;  // rows of the texture
  // Elements the texture holds: the column's length, or the first M x M elements when the column
  // is longer than the largest texture. Draws must not address elements at or beyond this count.
  uint64_t stored_len = 0;
};

// Bytes per texel of a data-texture format.
uint32_t bytes_per_texel(DataTextureFormat format);
wgpu::TextureFormat to_wgpu_format(DataTextureFormat format);

class NumericData {
 public:
  template <class T>
  using List = std::shared_ptr<const std::vector<T>>;
  using Values = std::variant<List<uint8_t>, List<uint16_t>, List<uint32_t>, List<uint64_t>, List<int8_t>,
                              List<int16_t>, List<int32_t>, List<int64_t>, List<float>, List<double>>;

  static constexpr std::array<std::string_view, 10> kDtypeNames{
      "Uint8", "Uint16", "Uint32", "Uint64", "Int8", "Int16", "Int32", "Int64", "Float32", "Float64"};

  // An empty Float32 column.
  NumericData();
  // A column owning `values` (one of the ten element types).
  template <class T>
  explicit NumericData(std::vector<T> values)
      : values_(std::make_shared<const std::vector<T>>(std::move(values))) {}
  // A column sharing an existing list (must not be null).
  template <class T>
  explicit NumericData(List<T> values) : values_(std::move(values)) {
    if (!std::get<List<T>>(values_)) throw std::invalid_argument("NumericData: null list");
  }

  NumericDtype dtype() const { return static_cast<NumericDtype>(values_.index()); }
  std::string_view dtype_name() const { return kDtypeNames[values_.index()]; }
  const Values& values() const { return values_; }
  // The list when the column holds T, else null.
  template <class T>
  const std::vector<T>* get_if() const {
    const auto* list = std::get_if<List<T>>(&values_);
    return list ? list->get() : nullptr;
  }

  std::size_t len() const;
  bool empty() const { return len() == 0; }
  // Element i as f32 / f64 (nearest value). Throws std::out_of_range when i >= len().
  float get_f32(std::size_t i) const;
  double get_f64(std::size_t i) const;
  // A new list of every element as get_f32 gives it.
  std::vector<float> as_f32() const;
  // Element i as pick results print it: integers in decimal; floats in their shortest
  // round-trip form at their own width, positional, without ".0" when whole; "NaN", "inf", "-inf".
  std::string format_element(std::size_t i) const;
  // Diagnostic text such as `Float32([1.0, 2.5])`; equal columns give equal text, different
  // columns different text (usable in memo keys).
  std::string to_string() const;

  // Uploads the column's values as a single-channel texture. W = min(n, M) (at least 1), rows
  // after rows; a column longer than M x M is truncated to its first M x M elements with an info
  // log record. An empty column gives a 1 x 1 texture. Every element reads in a shader as get_f32
  // reads it: types up to 32 bits as they are, Uint64, Int64 and Float64 as their nearest f32
  // (an R32Float texture), so that a quantity is never cut to its low bits.
  DataTexture create_data_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                  std::string_view label, const DataTextureOptions& options = {}) const;
  // Uploads the column as category codes or labels, in the same layout: integers keep their low 32
  // bits (Uint64 as R32Uint, Int64 as R32Sint), whose i32 is the code (category_code_at); floats
  // as create_data_texture uploads them.
  DataTexture create_code_texture(const wgpu::Device& device, const wgpu::Queue& queue,
                                  std::string_view label, const DataTextureOptions& options = {}) const;

  // Reads the JSON form (docread::Error on malformed input).
  static NumericData read_json(const docread::Json& value);
  struct Spec {
    NumericData read(const docread::Json& value) const { return read_json(value); }
    // For documentation: enters the JSON form into `glossary`, and a column as JSON text (the
    // empty column only).
    std::string describe(docread::Glossary& glossary) const;
    std::optional<std::string> json_text(const NumericData& column) const;
  };
  static const Spec& docread_spec() {
    static const Spec spec;
    return spec;
  }

 private:
  Values values_;
};

// The category code of an integer of any width, given as its two's complement bits: the i32 of
// its low 32 bits (Uint32 4294967295 and Uint64 2^64 - 1 are both -1). Code textures hold these
// 32 bits, which shaders read as i32.
constexpr int32_t integer_category_code(uint64_t bits) { return static_cast<int32_t>(static_cast<uint32_t>(bits)); }

// Number of elements a data texture with largest side `max_dimension` holds of an n-element
// column: min(n, M x M).
uint64_t data_texture_capacity(uint64_t n, uint32_t max_dimension);

// A finite f32 as JSON writers print it: the shortest digits that read back as the same f32,
// positional with a fraction ("1.0", "0.25", "0.00001", "1234567900000.0") up to 13 integer
// digits and down to five leading zeros, exponent form beyond ("1e16", "1.5e-7").
std::string format_f32_json(float value);

// f64 -> f32 with IEEE round-to-nearest, infinities beyond the f32 range, NaN kept.
float narrow_to_f32(double value);

// Fails (std::out_of_range) with "index out of bounds: the len is {} but the index is {}": the
// failure of reading a column, or any list, past its end.
[[noreturn]] void index_out_of_bounds(uint64_t len, uint64_t index);

// An f32 as pick results print it: the shortest decimal that reads back as the same f32,
// positional, without ".0" when whole ("3", "0.1", "100000000000000000000"); "NaN", "inf", "-inf".
std::string format_f32(float value);

}  // namespace varnu
