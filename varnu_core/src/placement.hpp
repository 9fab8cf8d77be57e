#pragma once
// Units and margins: where a layer places its elements.
//
// JSON forms inside a layer's parameter object:
//   UnitsMode: "Pixels" | "Data" | "Normalized" (or {"Pixels": null}).
//   MarginParams (`bounds`): {"margin_left": 40, ...} (any subset, numbers or null) or
//     [left, right, top, bottom] with exactly four numbers or nulls.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnu {

struct ViewParams;

// `Pixels`: output pixels from the lower-left corner of the plot area, y up. `Normalized`:
// positions are fractions 0..1 of the plot area's width (x) and height (y) from the same corner;
// lengths (radii, stroke widths) are fractions of its height. `Data`: data coordinates through the
// model matrix, the camera and the aspect-ratio correction.
enum class UnitsMode { Pixels, Data, Normalized };

// Four optional margins in pixels; an absent side counts as 0.
struct MarginParams {
  std::optional<float> margin_left;
  std::optional<float> margin_right;
  std::optional<float> margin_top;
  std::optional<float> margin_bottom;

  // Every side given as 0: the bounds of a sub-layer that fills its composite's plot area.
  static MarginParams zero() { return MarginParams{0.0f, 0.0f, 0.0f, 0.0f}; }
  static const docread::Record<MarginParams>& docread_spec();
};

// Margins with every side resolved, in pixels.
struct Margins {
  float left = 0;
  float right = 0;
  float top = 0;
  float bottom = 0;
};

// The plot area of a layer: the canvas less the margins in effect. Its lower-left corner lies
// `margins.left` pixels right of the canvas's left edge and `margins.bottom` pixels above its
// bottom edge. Neither margins nor the resulting size are checked for sign.
struct PlotArea {
  Margins margins;
  float width = 0;
  float height = 0;
};

// The margins in effect for a layer: its own `bounds` replace the view's margins as a whole when
// given; sides not given count as 0.
Margins margins_in_effect(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins);

PlotArea plot_area(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins,
                   uint32_t canvas_width, uint32_t canvas_height);
// The same with the view's width, height and margins.
PlotArea plot_area(const std::optional<MarginParams>& bounds, const ViewParams& view);

}  // namespace varnu

template <>
struct docread::EnumNames<varnu::UnitsMode> {
  static constexpr std::array<std::string_view, 3> names{"Pixels", "Data", "Normalized"};
};
