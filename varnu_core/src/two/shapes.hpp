#pragma once
// Plain shape records that layers produce for vector output. Positions and lengths are in output
// pixels (SVG user units, origin at the top left, y down). `update_svg` (two/svg.hpp) turns them
// into SVG elements.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace varnu::two {

// A colour of 8-bit channels, printed as "rgb(r, g, b)" or "rgba(r, g, b, a)" with the alpha
// scaled to 0..1 and given with four decimals.
struct TwoColor {
  struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
  };
  struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
  };

  std::variant<Rgb, Rgba> value;

  TwoColor(Rgb rgb) : value(rgb) {}    // implicit on purpose
  TwoColor(Rgba rgba) : value(rgba) {}  // implicit on purpose

  std::string to_string() const {
    char buf[64];
    if (const auto* c = std::get_if<Rgb>(&value)) {
      std::snprintf(buf, sizeof buf, "rgb(%u, %u, %u)", unsigned{c->red}, unsigned{c->green},
                    unsigned{c->blue});
    } else {
      const auto& a = std::get<Rgba>(value);
      std::snprintf(buf, sizeof buf, "rgba(%u, %u, %u, %.4f)", unsigned{a.red}, unsigned{a.green},
                    unsigned{a.blue}, static_cast<double>(a.alpha) / 255.0);
    }
    return buf;
  }
};

enum class TwoTextAnchor { Start, Middle, End };
enum class TwoTextBaseline { Alphabetic, TextBeforeEdge, Middle, TextAfterEdge };

// One label. `text`, `font_family`, `font_weight` and `font_style` are written as given.
struct TwoText {
  std::string text{};
  double x = 0.0;
  double y = 0.0;
  double font_size = 12.0;
  std::string font_family{};
  std::string font_weight{};
  std::string font_style{};
  TwoColor fill = TwoColor::Rgb{};
  double opacity = 1.0;
  std::optional<double> rotation{};  // degrees, about (x, y)
  TwoTextAnchor text_anchor = TwoTextAnchor::Start;
  TwoTextBaseline dominant_baseline = TwoTextBaseline::Alphabetic;
};

struct Rect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::optional<double> rotation{};  // radians, about the rectangle's centre
  std::optional<TwoColor> fill{};
  double fill_opacity = 1.0;
  std::optional<TwoColor> stroke{};
  double stroke_width = 1.0;
  double stroke_opacity = 1.0;
  double opacity = 1.0;
};

struct Circle {
  double cx = 0.0;
  double cy = 0.0;
  double r = 0.0;
  std::optional<TwoColor> fill{};
  double fill_opacity = 1.0;
  std::optional<TwoColor> stroke{};
  double stroke_width = 1.0;
  double stroke_opacity = 1.0;
  double opacity = 1.0;
};

struct Line {
  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
  std::optional<TwoColor> stroke{};
  double stroke_width = 1.0;
  double opacity = 1.0;
};

struct Path {
  std::string d{};  // SVG path data
  std::optional<TwoColor> fill{};
  double fill_opacity = 1.0;
  std::optional<TwoColor> stroke{};
  double stroke_width = 1.0;
  double stroke_opacity = 1.0;
  std::optional<std::string> stroke_linejoin{};
  std::optional<std::string> stroke_linecap{};
  double opacity = 1.0;
};

struct Text {
  TwoText text{};
};

struct ClipRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

struct TwoElement;

struct Group {
  std::optional<std::pair<double, double>> translation{};  // tx, ty
  std::optional<std::pair<double, double>> scaling{};      // sx, sy
  std::optional<ClipRect> clip_rect{};
  std::optional<std::string> clip_name{};
  // No default initializer: clang 14 would need TwoElement complete to compile one here.
  std::vector<TwoElement> children;
  // When not empty, the group is drawn through a luminance mask of these records (in the user
  // space of the group's own translation and scaling), its id made from `mask_name` (else "mask").
  std::vector<TwoElement> mask;
  std::optional<std::string> mask_name{};
  // Below 1, the group is drawn as one picture at this opacity.
  double opacity = 1.0;
};

struct Image {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::string href{};  // image source, normally a data URI
  double opacity = 1.0;
  bool pixelated = false;
};

// One shape record.
struct TwoElement : std::variant<Rect, Circle, Line, Path, Text, Group, Image> {
  using variant::variant;
};

}  // namespace varnu::two
