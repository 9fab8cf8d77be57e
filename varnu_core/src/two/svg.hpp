#pragma once
// SVG output: a small element model with its printer, and the scene that layers draw their shape
// records into during a vector render.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "two/shapes.hpp"

namespace varnu::two {

struct SvgNode;

// An element: a name, attributes (one value per name, kept and printed in byte-wise order of their
// names) and an ordered list of children, each an element or a text node.
struct SvgElement {
  std::string name;
  std::map<std::string, std::string, std::less<>> attributes;
  std::vector<SvgNode> children;

  SvgElement() = default;
  explicit SvgElement(std::string element_name);

  // Setting an attribute again replaces its value.
  SvgElement& set(std::string_view attribute, std::string value);
  // Stores the number as text in the format of `format_number`.
  SvgElement& set_number(std::string_view attribute, double value);
  // The value of an attribute, or nullptr when it is not set.
  const std::string* get(std::string_view attribute) const;

  void append(SvgElement child);
  void append_text(std::string text);

  // Prints the element: attributes sorted by name, every child on a line of its own, no
  // indentation, childless elements self-closed. Values and texts are escaped; characters that
  // XML does not allow at all become U+FFFD.
  std::string to_string() const;
};

struct SvgNode {
  std::variant<SvgElement, std::string> value;
};

// The shortest decimal text that reads back to the same double, never in exponent notation:
// 12, 0.1, 1000000000000000000000, 0.0000001, -0, NaN, inf, -inf.
std::string format_number(double value);

// Key of a clip rectangle: the bit patterns of x, y, width and height, so 0 and -0 differ and a
// NaN matches only a NaN with the same bits.
using ClipRectKey = std::array<std::uint64_t, 4>;

// The scene of one vector render.
struct SvgContext {
  // Clip rectangle to the id of the clip path defined for it.
  std::map<ClipRectKey, std::string> clip_path_ids;
  // The root "svg" element; `update_svg` never changes it.
  SvgElement document;
  // Receives the converted records.
  SvgElement group{"g"};
  // Number of the next generated id "clipPath{n}".
  std::uint32_t next_clip_path_index = 1;
  // The "clipPath" and "mask" definitions in order of creation.
  std::vector<SvgElement> clip_paths;
  // Every clip-path id handed out so far, with the next suffix to try when the same id is wanted
  // for another rectangle (see `update_svg`).
  std::map<std::string, std::uint32_t, std::less<>> used_clip_path_ids;
};

// A new scene for an output of `width` by `height`: root "svg" with xmlns, width and height, and
// an empty top group "g" with width and height.
SvgContext make_svg_context(double width, double height);

// Converts the records in order and appends one element per record to `scene.group`. Groups may
// add clip-path definitions to the scene; equal clip rectangles share one definition across
// groups, nesting levels and calls.
//
// A group's clip path takes the id "{clip_name}_clip_path", or "clipPath{n}" without a name. When
// that id is already taken by a different rectangle (two groups with the same name but different
// clip rectangles), the later rectangle gets "{id}_2", "{id}_3", ... instead, the first free one,
// so that no two definitions carry the same id.
void update_svg(SvgContext& scene, std::span<const TwoElement> elements);

// Prints the scene. The content is the top group, or, once clip paths exist, a plain "g" holding a
// "defs" with the clip paths followed by the top group. With `include_document` the content is
// printed as the last child of the root "svg" element.
std::string print_svg(const SvgContext& scene, bool include_document);

}  // namespace varnu::two
