#pragma once
// Per-element colour settings of layers.
//
// A colour slot holds an optional ColorMode (no mode is distinct from every variant). JSON forms
// (tag and parameter keys in either order, other keys ignored, or ["Variant", parameters]):
//   {"color_mode": "UniformRgb", "color_params": [31, 119, 180]}
//   {"color_mode": "InstancedRgb", "color_params": {"r_values": <col>, "g_values": <col>, "b_values": <col>}}
//   {"color_mode": "InstancedRgbInterleaved", "color_params": {"rgb_values": <col>}}
//   {"color_mode": "Categorical", "color_params": {"codes": <col>, "colormap": "Tableau10"}}
//   {"color_mode": "CategoricalCustom", "color_params": {"values": <col>, "colormap": [[255, 0, 0], ...]}}
//   {"color_mode": "Quantitative", "color_params": {"values": <col>, "colormap": "Viridis",
//                                                    "reverse": true, "domain": [0, 100]}}
// Parameter records may also be arrays of their values in key order. Channel columns are on a
// 0..255 scale. Modes are never changed after reading; copies share their columns.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "colormaps.hpp"
#include "numeric_data.hpp"

namespace varnu {

using colormaps::CategoricalColormap;
using colormaps::QuantitativeColormap;

// Red, green, blue bytes.
using Rgb = std::array<uint8_t, 3>;

struct InstancedRgbParams {
  NumericData r_values;  // one entry per element
  NumericData g_values;
  NumericData b_values;
  static const docread::Record<InstancedRgbParams>& docread_spec();
};

struct InstancedRgbInterleavedParams {
  NumericData rgb_values;  // element i at 3i (red), 3i + 1 (green), 3i + 2 (blue)
  static const docread::Record<InstancedRgbInterleavedParams>& docread_spec();
};

struct CategoricalParams {
  NumericData codes;  // one category code per element
  CategoricalColormap colormap = CategoricalColormap::Accent;
  static const docread::Record<CategoricalParams>& docread_spec();
};

struct CategoricalCustomParams {
  NumericData values;         // one category code per element
  std::vector<Rgb> colormap;  // may be empty
  static const docread::Record<CategoricalCustomParams>& docread_spec();
};

struct QuantitativeParams {
  NumericData values;  // one value per element
  QuantitativeColormap colormap = QuantitativeColormap::Plasma;
  bool reverse = false;  // t becomes 1 - t
  // Values mapped to the two ends of the colormap; none means (0, 1). Order is not checked.
  std::optional<std::array<float, 2>> domain;
  static const docread::Record<QuantitativeParams>& docread_spec();
};

struct ColorMode {
  // The index of the variant, also the mode number shaders receive.
  enum Kind : std::size_t {
    UniformRgb = 0,
    InstancedRgb = 1,
    InstancedRgbInterleaved = 2,
    Categorical = 3,
    CategoricalCustom = 4,
    Quantitative = 5,
  };
  static constexpr std::array<std::string_view, 6> kVariantNames{
      "UniformRgb", "InstancedRgb", "InstancedRgbInterleaved", "Categorical", "CategoricalCustom", "Quantitative"};

  std::variant<Rgb, InstancedRgbParams, InstancedRgbInterleavedParams, CategoricalParams, CategoricalCustomParams,
               QuantitativeParams>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  uint32_t mode_number() const { return static_cast<uint32_t>(value.index()); }

  // Checks that the mode's columns fit a layer of n elements; throws LengthMismatch otherwise.
  // Nothing else is checked (code ranges, custom list length, domain order, channel ranges).
  void validate_len(uint64_t n) const;

  static const docread::TaggedEnum<ColorMode>& docread_spec();
};

}  // namespace varnu

template <>
struct docread::EnumNames<varnu::colormaps::QuantitativeColormap> {
  static constexpr std::array<std::string_view, 20> names = varnu::colormaps::kQuantitativeColormapNames;
};
template <>
struct docread::EnumNames<varnu::colormaps::CategoricalColormap> {
  static constexpr std::array<std::string_view, 15> names = varnu::colormaps::kCategoricalColormapNames;
};
