#pragma once
// Per-element size and opacity settings and the font vocabulary of text layers. Includes the
// units and margins of placement.hpp.
//
// JSON forms inside a layer's parameter object (tag and parameter keys in either order, other
// keys ignored, or a two-element array [variant, parameters]):
//   {"size_mode": "UniformSize", "size_params": 4}
//   {"size_mode": "InstancedSize", "size_params": {"values": <NumericData>}}   (or [<NumericData>])
//   {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}
//   {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": <NumericData>}}
//   FontStyle: "Normal" | "Italic" | "Oblique"; FontWeight: "Normal" | "Bold".
// Values are stored unchanged (no clamping). A layer's size and opacity fields are optional:
// null or no value is distinct from every mode and is not length-checked.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <string_view>
#include <variant>

#include "numeric_data.hpp"
#include "placement.hpp"

namespace varnu {

struct InstancedSizeParams {
  NumericData values;  // one size per element
  static const docread::Record<InstancedSizeParams>& docread_spec();
};

struct InstancedOpacityParams {
  NumericData values;  // one opacity per element
  static const docread::Record<InstancedOpacityParams>& docread_spec();
};

struct SizeMode {
  enum Kind : std::size_t { UniformSize = 0, InstancedSize = 1 };
  std::variant<float, InstancedSizeParams> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Throws LengthMismatch ("SizeMode values has length {} but layer has {} elements") when an
  // instanced column does not hold n entries.
  void validate_len(uint64_t n) const;
  // Size of element i (the uniform value, or the column's entry as f32).
  float get(std::size_t i) const;

  static const docread::TaggedEnum<SizeMode>& docread_spec();
};

struct OpacityMode {
  enum Kind : std::size_t { UniformOpacity = 0, InstancedOpacity = 1 };
  std::variant<float, InstancedOpacityParams> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Throws LengthMismatch ("OpacityMode values has length {} but layer has {} elements").
  void validate_len(uint64_t n) const;
  float get(std::size_t i) const;

  static const docread::TaggedEnum<OpacityMode>& docread_spec();
};

enum class FontStyle { Normal, Italic, Oblique };
enum class FontWeight { Normal, Bold };

}  // namespace varnu

template <>
struct docread::EnumNames<varnu::FontStyle> {
  static constexpr std::array<std::string_view, 3> names{"Normal", "Italic", "Oblique"};
};
template <>
struct docread::EnumNames<varnu::FontWeight> {
  static constexpr std::array<std::string_view, 2> names{"Normal", "Bold"};
};
