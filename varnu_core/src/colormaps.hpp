#pragma once
// Continuous colormaps and categorical palettes.
//
// A continuous colormap is a list of colour stops evaluated by one smoothstep formula. `sample` is
// the CPU form (SVG colours, the colour-bar legend); the WGSL functions that shader_modules
// generates from the same stop tables are the GPU form, so both sides draw the same colours.
// A palette is a fixed list of colours indexed by category code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varnu::colormaps {

enum class QuantitativeColormap : uint8_t {
  Plasma,
  Viridis,
  Greys,
  Magma,
  Jet,
  Bone,
  Copper,
  Density,
  Inferno,
  Cool,
  Hot,
  Spring,
  Summer,
  Autumn,
  Winter,
  Blues,
  Greens,
  Oranges,
  Purples,
  Reds,
};

enum class CategoricalColormap : uint8_t {
  Accent,
  Category10,
  Category20,
  Category20b,
  Category20c,
  Observable10,
  Dark2,
  Paired,
  Pastel1,
  Pastel2,
  Set1,
  Set2,
  Set3,
  Tableau10,
  Tableau20,
};

// Document names of the variants, indexed by enumeration value. Error messages list them in this
// order.
inline constexpr std::array<std::string_view, 20> kQuantitativeColormapNames{
    "Plasma", "Viridis", "Greys",  "Magma",  "Jet",    "Bone",  "Copper", "Density", "Inferno", "Cool",
    "Hot",    "Spring",  "Summer", "Autumn", "Winter", "Blues", "Greens", "Oranges", "Purples", "Reds"};

inline constexpr std::array<std::string_view, 15> kCategoricalColormapNames{
    "Accent",  "Category10", "Category20", "Category20b", "Category20c", "Observable10", "Dark2",    "Paired",
    "Pastel1", "Pastel2",    "Set1",       "Set2",        "Set3",        "Tableau10",    "Tableau20"};

inline constexpr std::array<QuantitativeColormap, 20> kAllQuantitativeColormaps{
    QuantitativeColormap::Plasma,  QuantitativeColormap::Viridis, QuantitativeColormap::Greys,
    QuantitativeColormap::Magma,   QuantitativeColormap::Jet,     QuantitativeColormap::Bone,
    QuantitativeColormap::Copper,  QuantitativeColormap::Density, QuantitativeColormap::Inferno,
    QuantitativeColormap::Cool,    QuantitativeColormap::Hot,     QuantitativeColormap::Spring,
    QuantitativeColormap::Summer,  QuantitativeColormap::Autumn,  QuantitativeColormap::Winter,
    QuantitativeColormap::Blues,   QuantitativeColormap::Greens,  QuantitativeColormap::Oranges,
    QuantitativeColormap::Purples, QuantitativeColormap::Reds};

inline constexpr std::array<CategoricalColormap, 15> kAllCategoricalColormaps{
    CategoricalColormap::Accent,      CategoricalColormap::Category10,  CategoricalColormap::Category20,
    CategoricalColormap::Category20b, CategoricalColormap::Category20c, CategoricalColormap::Observable10,
    CategoricalColormap::Dark2,       CategoricalColormap::Paired,      CategoricalColormap::Pastel1,
    CategoricalColormap::Pastel2,     CategoricalColormap::Set1,        CategoricalColormap::Set2,
    CategoricalColormap::Set3,        CategoricalColormap::Tableau10,   CategoricalColormap::Tableau20};

constexpr std::string_view name(QuantitativeColormap map) { return kQuantitativeColormapNames[size_t(map)]; }
constexpr std::string_view name(CategoricalColormap map) { return kCategoricalColormapNames[size_t(map)]; }

// Exact, case-sensitive lookup of a document name.
std::optional<QuantitativeColormap> quantitative_from_name(std::string_view name);
std::optional<CategoricalColormap> categorical_from_name(std::string_view name);

// RGBA, each component in 0..1.
using Rgba = std::array<float, 4>;

// One stop of a continuous colormap: its position in 0..1 and its opaque colour as bytes.
struct ColorStop {
  float position;
  std::array<uint8_t, 3> rgb;

  // (r/255, g/255, b/255, 1) in f32.
  constexpr Rgba color() const { return {rgb[0] / 255.0f, rgb[1] / 255.0f, rgb[2] / 255.0f, 1.0f}; }
};

// The stops of a map in increasing position, the first at 0 and the last at 1.
std::span<const ColorStop> stops(QuantitativeColormap map);

// Lower-case name of the map's WGSL function ("plasma", "viridis", ...).
std::string_view function_name(QuantitativeColormap map);

// One term of the stop formula for the stop pair (e0, a), (e1, b): the smoothstep blend of a and b
// at x, or transparent black when x lies outside [e0, e1] (both ends inclusive; NaN is outside).
Rgba segment(const Rgba& a, const Rgba& b, float e0, float e1, float x);

// The map's colour at x: the component-wise maximum of the terms of all adjacent stop pairs.
// Inside 0..1 the alpha is 1; outside (and for NaN) the result is (0, 0, 0, 0). Callers clamp x.
Rgba sample(QuantitativeColormap map, float x);

// The palette's colours (opaque, components whole multiples of 1/255); constant shared data.
std::span<const Rgba> palette(CategoricalColormap map);

}  // namespace varnu::colormaps
