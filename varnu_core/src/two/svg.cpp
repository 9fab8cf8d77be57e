/*
 * Turns shape records into a tree of SVG elements and prints that tree as text. A scene is made
 * once with make_svg_context, filled by one or more calls of update_svg, and printed by print_svg,
 * which leaves it unchanged. Conversion picks an overload by the record's type, and groups recurse
 * into their children. The scene carries the state shared across that recursion: the clip and mask
 * definitions and the ids already taken. Attribute values and texts stay raw in the tree and are
 * escaped during printing, so callers must not escape them beforehand.
 */
#include "two/svg.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace varnu::two {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One character of UTF-8 text starting at a byte of 0x80 or more: how many bytes it spans and
// whether XML 1.0 allows it. A broken sequence (bad lead byte, missing continuation bytes) spans
// the lead byte and the continuation bytes that did follow; an overlong form, a surrogate, a value
// above U+10FFFF, U+FFFE and U+FFFF span their whole sequence. Each of those is not allowed.
struct Utf8Char {
  std::size_t length;
  bool allowed;
};

// The lead byte gives the sequence length, its own payload bits and the smallest code point that
// needs that length; each continuation byte adds six bits. For C3 A9 the code goes from 3 to (3 <<
// 6) | 0x29 = 0xE9, which is at least 0x80 and so allowed. The caller must pass an i inside the
// text.
Utf8Char next_utf8_char(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    // A stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above spans just itself, so
    // decoding resumes at the next byte.
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    const auto byte = static_cast<unsigned char>(s[i + k]);
    if ((byte & 0xC0) != 0x80) break;
    code = (code << 6) | (byte & 0x3F);
  }
  // k is at least 1 here, so the caller's loop moves forward even on broken input. E2 82 followed
  // by "A" gives a length of 2, and the "A" is then read as ordinary text.
  if (k < length) return {k, false};
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80. The upper
  // limit is needed because four bytes can encode more than Unicode holds, such as F4 90 80 80 for
  // 0x110000.
  const bool allowed = code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF) &&
                       code != 0xFFFE && code != 0xFFFF;
  return {length, allowed};
}

// Escapes "&", "<" and ">", and in attribute values also both quotes. A label or value may come
// from user data, so anything XML cannot carry (C0 controls other than tab, line feed and carriage
// return, U+FFFE, U+FFFF, invalid UTF-8 including encoded surrogates) is replaced with U+FFFD
// instead of producing a document that parsers reject.
void append_escaped(std::string& out, std::string_view s, bool attribute) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Char next = next_utf8_char(s, i);
      if (next.allowed) {
        out.append(s.substr(i, next.length));
      } else {
        out += kReplacementCharacter;
      }
      // A rejected sequence is skipped as a whole, so the three bytes ED A0 80 (surrogate 0xD800)
      // leave one U+FFFD, not three.
      i += next.length;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\'': out += attribute ? "&apos;" : "'"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += kReplacementCharacter;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

// Element and attribute names are written without escaping, so they must already be valid XML
// names. The recursion goes as deep as the elements are nested.
void print_element(std::string& out, const SvgElement& element) {
  out += '<';
  out += element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  if (element.children.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  for (const SvgNode& child : element.children) {
    // The line break goes before text nodes too, so the text inside an element is printed with a
    // line break on either side of it.
    out += '\n';
    if (const auto* nested = std::get_if<SvgElement>(&child.value)) {
      print_element(out, *nested);
    } else {
      append_escaped(out, std::get<std::string>(child.value), false);
    }
  }
  out += "\n</";
  out += element.name;
  out += '>';
}

// Number attributes, as (name, value) pairs.
void set_numbers(SvgElement& element, std::initializer_list<std::pair<std::string_view, double>> numbers) {
  // The order of the pairs does not affect the output, since attributes are kept sorted by name.
  // If a name occurs twice, the last value stays.
  for (const auto& [name, value] : numbers) element.set_number(name, value);
}

// Stroke-and-fill attributes shared by rectangles and circles.
template <typename Shape>
void set_paint(SvgElement& element, const Shape& shape) {
  if (shape.fill) {
    element.set("fill", shape.fill->to_string());
    // An opacity of 1 is the SVG default, so it is left out to keep the output short.
    if (shape.fill_opacity < 1.0) element.set_number("fill-opacity", shape.fill_opacity);
  }
  if (shape.stroke) {
    element.set_number("stroke-width", shape.stroke_width);
    element.set("stroke", shape.stroke->to_string());
    if (shape.stroke_opacity < 1.0) element.set_number("stroke-opacity", shape.stroke_opacity);
  }
}

// This table and the next are indexed by the integer value of the text's enum fields, so their
// order must follow the order of the enumerators.
constexpr std::string_view kAnchorNames[] = {"start", "middle", "end"};
constexpr std::string_view kBaselineNames[] = {"alphabetic", "text-before-edge", "middle",
                                               "text-after-edge"};

// Returns `id` if no clip path or mask uses it yet, otherwise the first free "{id}_{n}" with n from 2.
std::string reserve_clip_path_id(SvgContext& scene, std::string id) {
  // The stored 2 is the next suffix to try for this id. `entry` stays usable while the loop below
  // inserts more ids, because inserting into a std::map does not invalidate iterators.
  auto [entry, inserted] = scene.used_clip_path_ids.try_emplace(id, 2);
  if (inserted) return id;
  for (;;) {
    // Candidates are registered as ids of their own. If "a_clip_path" and "a_clip_path_2" are both
    // taken, the first pass fails and the second returns "a_clip_path_3", with the counter left at
    // 4 so that later requests do not retry the used suffixes.
    std::string candidate = id + "_" + std::to_string(entry->second++);
    if (scene.used_clip_path_ids.try_emplace(candidate, 2).second) return candidate;
  }
}

// The id of the clip path for `rect`, defining it first when no group used this rectangle yet.
std::string clip_path_id(SvgContext& scene, const ClipRect& rect,
                         const std::optional<std::string>& clip_name) {
  // Bit patterns give the map a proper ordering even when a coordinate is NaN, which comparing the
  // doubles themselves would not.
  const ClipRectKey key{std::bit_cast<std::uint64_t>(rect.x), std::bit_cast<std::uint64_t>(rect.y),
                        std::bit_cast<std::uint64_t>(rect.width),
                        std::bit_cast<std::uint64_t>(rect.height)};
  // The first group to use a rectangle decides its id: a later group with an equal rectangle gets
  // that id even if its own clip name differs.
  if (auto found = scene.clip_path_ids.find(key); found != scene.clip_path_ids.end()) {
    return found->second;
  }
  std::string id = clip_name ? *clip_name + "_clip_path"
                             : "clipPath" + std::to_string(scene.next_clip_path_index++);
  id = reserve_clip_path_id(scene, std::move(id));
  // The id is stored after the reservation, so later lookups return the name with any suffix it
  // received.
  scene.clip_path_ids.emplace(key, id);

  SvgElement clip_rect("rect");
  set_numbers(clip_rect, {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}});
  SvgElement clip_path("clipPath");
  clip_path.set("id", id);
  clip_path.append(std::move(clip_rect));
  scene.clip_paths.push_back(std::move(clip_path));
  return id;
}

// Declared ahead because the Group overload calls convert for its children while convert calls the
// overloads.
SvgElement convert(SvgContext& scene, const TwoElement& record);

SvgElement convert_shape(SvgContext&, const Rect& rect) {
  SvgElement e("rect");
  set_numbers(e, {{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height},
                  {"opacity", rect.opacity}});
  set_paint(e, rect);
  if (rect.rotation) {
    // SVG wants degrees, so the angle is converted from radians. The pivot is the centre: x = 10,
    // y = 0, width = 20 and height = 10 rotate about (20, 5).
    e.set("transform", "rotate(" + format_number(*rect.rotation * 57.29577951308232) + "," +
                           format_number(rect.x + rect.width * 0.5) + "," +
                           format_number(rect.y + rect.height * 0.5) + ")");
  }
  return e;
}

SvgElement convert_shape(SvgContext&, const Circle& circle) {
  SvgElement e("circle");
  set_numbers(e, {{"cx", circle.cx}, {"cy", circle.cy}, {"r", circle.r}, {"opacity", circle.opacity}});
  set_paint(e, circle);
  return e;
}

SvgElement convert_shape(SvgContext&, const Line& line) {
  SvgElement e("line");
  set_numbers(e, {{"x1", line.x1}, {"y1", line.y1}, {"x2", line.x2}, {"y2", line.y2}, {"opacity", line.opacity}});
  if (line.stroke) {
    e.set_number("stroke-width", line.stroke_width);
    e.set("stroke", line.stroke->to_string());
  }
  return e;
}

SvgElement convert_shape(SvgContext&, const Path& path) {
  SvgElement e("path");
  e.set("d", path.d).set_number("opacity", path.opacity);
  if (path.fill) {
    e.set("fill", path.fill->to_string());
    if (path.fill_opacity < 1.0) e.set_number("fill-opacity", path.fill_opacity);
  } else {
    // SVG fills a path with black when the attribute is absent, so a path without fill has to say
    // so explicitly.
    e.set("fill", "none");
  }
  if (path.stroke) {
    e.set_number("stroke-width", path.stroke_width);
    e.set("stroke", path.stroke->to_string());
    if (path.stroke_opacity < 1.0) e.set_number("stroke-opacity", path.stroke_opacity);
    if (path.stroke_linejoin) e.set("stroke-linejoin", *path.stroke_linejoin);
    if (path.stroke_linecap) e.set("stroke-linecap", *path.stroke_linecap);
  }
  return e;
}

SvgElement convert_shape(SvgContext&, const Text& record) {
  const TwoText& t = record.text;
  SvgElement e("text");
  e.set_number("x", t.x)
      .set_number("y", t.y)
      .set("text-anchor", std::string(kAnchorNames[static_cast<int>(t.text_anchor)]))
      .set("dominant-baseline", std::string(kBaselineNames[static_cast<int>(t.dominant_baseline)]))
      .set_number("opacity", t.opacity)
      .set("fill", t.fill.to_string())
      .set_number("font-size", t.font_size)
      .set("font-family", t.font_family)
      .set("font-weight", t.font_weight)
      .set("font-style", t.font_style);
  if (t.rotation) {
    // The angle is written without conversion, so SVG reads it as degrees, unlike the radians of a
    // rectangle. The pivot is the text's own x and y.
    e.set("transform", "rotate(" + format_number(*t.rotation) + " " + format_number(t.x) + " " +
                           format_number(t.y) + ")");
  }
  e.append_text(t.text);
  return e;
}

SvgElement convert_shape(SvgContext&, const Image& image) {
  SvgElement e("image");
  set_numbers(e, {{"x", image.x}, {"y", image.y}, {"width", image.width}, {"height", image.height},
                  {"opacity", image.opacity}});
  e.set("href", image.href);
  if (image.pixelated) e.set("style", "image-rendering: pixelated");
  return e;
}

SvgElement convert_shape(SvgContext& scene, const Group& group) {
  SvgElement e("g");
  std::string transform;
  // SVG applies the rightmost transform first, so points are scaled and then translated:
  // "translate(10,20) scale(2,2)" takes (1, 1) to (12, 22). Swapping the two parts would scale the
  // translation as well.
  if (group.translation) {
    transform += "translate(" + format_number(group.translation->first) + "," +
                 format_number(group.translation->second) + ")";
  }
  if (group.scaling) {
    if (!transform.empty()) transform += ' ';
    transform += "scale(" + format_number(group.scaling->first) + "," +
                 format_number(group.scaling->second) + ")";
  }
  if (!transform.empty()) e.set("transform", std::move(transform));
  // The definition is made before the children are converted, so an outer clip path always
  // precedes the ones defined inside it.
  if (group.clip_rect) {
    e.set("clip-path", "url(#" + clip_path_id(scene, *group.clip_rect, group.clip_name) + ")");
  }
  if (group.opacity < 1.0) e.set_number("opacity", group.opacity);
  if (!group.mask.empty()) {
    // The mask is built locally and stored last, because converting its children may itself add
    // definitions to scene.clip_paths; those then precede it. Its id is reserved before that, from
    // the same pool as the clip-path ids. Masks are not shared: a second unnamed one becomes
    // "mask_mask_2".
    SvgElement mask("mask");
    const std::string id = reserve_clip_path_id(scene, group.mask_name.value_or("mask") + "_mask");
    mask.set("id", id);
    for (const TwoElement& child : group.mask) mask.append(convert(scene, child));
    scene.clip_paths.push_back(std::move(mask));
    e.set("mask", "url(#" + id + ")");
  }
  for (const TwoElement& child : group.children) e.append(convert(scene, child));
  return e;
}

SvgElement convert(SvgContext& scene, const TwoElement& record) {
  // The cast hands std::visit the variant that TwoElement derives from. A new alternative in that
  // variant needs its own convert_shape overload, or this call does not compile.
  return std::visit([&](const auto& shape) { return convert_shape(scene, shape); },
                    static_cast<const TwoElement::variant&>(record));
}

}  // namespace

SvgElement::SvgElement(std::string element_name) : name(std::move(element_name)) {}

SvgElement& SvgElement::set(std::string_view attribute, std::string value) {
  // The map's transparent comparison lets the lookup use the view directly; a key string is made
  // only for a new attribute.
  if (auto found = attributes.find(attribute); found != attributes.end()) {
    found->second = std::move(value);
  } else {
    attributes.emplace(std::string(attribute), std::move(value));
  }
  return *this;
}

SvgElement& SvgElement::set_number(std::string_view attribute, double value) {
  return set(attribute, format_number(value));
}

const std::string* SvgElement::get(std::string_view attribute) const {
  auto found = attributes.find(attribute);
  // The pointer survives the adding of other attributes, since map nodes do not move. Setting the
  // same attribute again changes the string it points to.
  return found == attributes.end() ? nullptr : &found->second;
}

void SvgElement::append(SvgElement child) { children.push_back(SvgNode{std::move(child)}); }

void SvgElement::append_text(std::string text) { children.push_back(SvgNode{std::move(text)}); }

std::string SvgElement::to_string() const {
  std::string out;
  print_element(out, *this);
  return out;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx, laid out again in plain notation.
  char buf[64];
  // The buffer is ample: the longest result has a sign, 17 digits, a point and a four-character
  // exponent after the "e". to_chars ignores the locale and writes no terminator, hence the length
  // taken from result.ptr.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));

  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  const bool negative_exponent = exponent_text.front() == '-';
  // from_chars does not accept a leading plus, so the sign is read and removed beforehand.
  exponent_text.remove_prefix(1);  // the sign
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  // Digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  // `point` is how many digits stand before the decimal point. 0.05 arrives as 5e-02, so point is
  // -1 and one zero is put before the 5. 1e+21 has point 22 and one digit, so 21 zeros follow.
  // 1234.5 has the digits 12345 and point 4, which splits them into 1234 and 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

SvgContext make_svg_context(double width, double height) {
  SvgContext scene;
  scene.document = SvgElement("svg");
  scene.document.set("xmlns", "http://www.w3.org/2000/svg")
      .set_number("width", width)
      .set_number("height", height);
  scene.group.set_number("width", width).set_number("height", height);
  return scene;
}

void update_svg(SvgContext& scene, std::span<const TwoElement> elements) {
  // Converting a record may add definitions to the scene but does not touch scene.group, which
  // receives each element once it is complete. Repeated calls append after the earlier elements.
  for (const TwoElement& record : elements) scene.group.append(convert(scene, record));
}

std::string print_svg(const SvgContext& scene, bool include_document) {
  SvgElement content;
  if (scene.clip_paths.empty()) {
    // The scene is const, so the output is assembled from copies; more records can be added
    // afterwards and the scene printed again.
    content = scene.group;
  } else {
    SvgElement defs("defs");
    for (const SvgElement& clip_path : scene.clip_paths) defs.append(clip_path);
    content = SvgElement("g");
    content.append(std::move(defs));
    content.append(scene.group);
  }
  if (!include_document) return content.to_string();
  SvgElement document = scene.document;
  document.append(std::move(content));
  return document.to_string();
}

}  // namespace varnu::two
