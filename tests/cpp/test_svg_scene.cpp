/*
 * Checks how drawing records become SVG text: numbers and colours first, then single elements,
 * then whole scenes. Most tests build a scene with make_svg_context, feed it records through
 * update_svg and compare the printed elements or document with exact strings, so attribute order
 * and line breaks are part of what is tested. The scene carries state between update_svg calls:
 * its clip path list, the known ids and the counter for generated ids, and several tests depend on
 * the order in which groups arrive. The last tests feed bytes that XML forbids and check the
 * output with a small UTF-8 decoder of their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "read_test_util.hpp"
#include "two/svg.hpp"

namespace {

using namespace varnu::two;

using varnu::testing::kNaN;
using varnu::testing::kInf;
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Works only on a parent whose children are elements: std::get throws std::bad_variant_access on a
// text child.
std::vector<std::string> printed_children(const SvgElement& parent) {
  std::vector<std::string> out;
  for (const SvgNode& child : parent.children) {
    out.push_back(std::get<SvgElement>(child.value).to_string());
  }
  return out;
}

// The result refers into the parent, so the parent must outlive it and its child list must not
// change meanwhile. A wrong index throws through at() instead of reading past the end.
const SvgElement& child_element(const SvgElement& parent, std::size_t index) {
  return std::get<SvgElement>(parent.children.at(index).value);
}

// The element that one record becomes in a fresh scene.
SvgElement convert_one(const TwoElement& record) {
  SvgContext scene = make_svg_context(100, 100);
  update_svg(scene, std::span(&record, 1));
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one. If the scene stays empty, child_element then throws.
  EXPECT_EQ(scene.group.children.size(), 1u);
  // Returned by value, which copies the element out before the local scene is destroyed.
  return child_element(scene.group, 0);
}

// Gives a missing attribute a visible text, so a test can tell it from an attribute that is
// present but empty.
std::string attribute(const SvgElement& element, std::string_view name) {
  const std::string* value = element.get(name);
  return value ? *value : "<unset>";
}

// True when `text` is well-formed UTF-8 made only of characters that XML 1.0 allows.
bool only_xml_characters(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte decides the sequence length, for example 0xE2 gives 3. Bytes 0x80 to 0xC1 also
    // fall into the two-byte case here and are turned away on the next line.
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Rejects stray continuation bytes, the leads 0xC0 and 0xC1 that could only start overlong
    // forms, and leads above 0xF4. The length check must come before the loop below, which reads
    // text[i + k] without a bound of its own.
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) return false;
    // The shift leaves just the payload bits of the lead: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 82 AC the lead gives 2, the next byte makes it 0x82 and the last one
    // 0x20AC, the euro sign.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte & 0x3F);
    }
    // Indexed by sequence length; the first two entries only fill places. A code below the minimum
    // for its length is an overlong form: E0 80 80 decodes to 0, which is under 0x800, and is
    // refused.
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (length > 1 && code < minimum[length]) return false;
    // The gaps between these ranges shut out the other control characters below 0x20, the
    // surrogates D800 to DFFF, and U+FFFE and U+FFFF. The upper end matters too: F4 90 80 80
    // passes the lead check but decodes to 0x110000.
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!allowed) return false;
    i += length;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers and colours

TEST(SvgNumberFormat, PlainShortestText) {
  // The rows fix the edge cases of the format: no exponent at either end of the range, the sign
  // kept on zero and infinity but dropped on NaN. The smallest double, 5e-324, needs 323 zeros
  // after the point before its 5, and the largest has 17 digits followed by 292 zeros, 309 in all.
  const struct {
    double value;
    std::string expected;
  } cases[] = {
      {12.0, "12"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {-1.25e-5, "-0.0000125"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_number(c.value), c.expected) << "value " << c.value;
  }
}

// Complements the fixed table with many values, where the only demands are that no exponent
// appears and that parsing the text gives back the same double.
TEST(SvgNumberFormat, ReadsBackExactlyWithoutExponent) {
  std::vector<double> values;
  // One value per decimal exponent, from the subnormal range up to about 1.23e308, which is still
  // below the largest double, so none of them overflows to infinity.
  for (int e = -323; e <= 308; ++e) values.push_back(std::pow(10.0, e) * 1.2345678901234567);
  std::mt19937_64 random(7);
  while (values.size() < 5000) {
    // Random bit patterns spread over the exponents far more evenly than random decimal values
    // would. Infinities and NaNs are skipped, since a NaN's payload bits could not survive the
    // text. The fixed seed makes each run test the same values.
    const double v = std::bit_cast<double>(random());
    if (std::isfinite(v)) values.push_back(v);
  }
  for (double v : values) {
    const std::string text = format_number(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    // Compared as bits because == would accept 0 for -0 and hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(v))
        << text;
  }
}

// Alpha is divided by 255 and printed with four decimals: 128 / 255 = 0.50196 becomes 0.5020. The
// form follows the colour's type, not its value, so an opaque Rgba still prints as rgba with
// 1.0000.
TEST(SvgColor, PrintsChannelsAndScaledAlpha) {
  const struct {
    TwoColor color;
    std::string expected;
  } cases[] = {
      {TwoColor::Rgb{1, 20, 255}, "rgb(1, 20, 255)"},
      {TwoColor::Rgba{10, 20, 30, 128}, "rgba(10, 20, 30, 0.5020)"},
      {TwoColor::Rgba{0, 0, 0, 255}, "rgba(0, 0, 0, 1.0000)"},
      {TwoColor::Rgba{255, 255, 255, 0}, "rgba(255, 255, 255, 0.0000)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.color.to_string(), c.expected);
}

// ---------------------------------------------------------------------------------------------
// Element model and printer

TEST(SvgElementModel, AttributesSortedByteWiseAndReplaced) {
  SvgElement e("a");
  // Byte order puts Z (0x5A) before b (0x62), and fill before fill-opacity because a prefix sorts
  // first. The second b replaces the first rather than adding a duplicate, which XML would not
  // allow, and the empty Z is still written.
  e.set("fill-opacity", "0.5").set("b", "1").set("fill", "x").set("Z", "").set("b", "2");
  EXPECT_EQ(e.to_string(), R"svg(<a Z="" b="2" fill="x" fill-opacity="0.5"/>)svg");
  EXPECT_EQ(attribute(e, "b"), "2");
  EXPECT_EQ(e.get("missing"), nullptr);
}

// Text and elements share one child list and print in the order they were appended. An element
// without children closes itself; otherwise each child takes a line and the closing tag stands on
// its own. No indentation is added at any depth.
TEST(SvgElementModel, ChildrenOnOwnLinesWithoutIndentation) {
  SvgElement inner("c");
  inner.append(SvgElement("d"));
  SvgElement outer("a");
  // Numbers set this way keep the sign of zero, just as format_number does.
  outer.set_number("n", -0.0);
  outer.append(SvgElement("b"));
  outer.append_text("text");
  outer.append(std::move(inner));
  EXPECT_EQ(outer.to_string(), "<a n=\"-0\">\n<b/>\ntext\n<c>\n<d/>\n</c>\n</a>");
}

// Attribute values are written between double quotes, so both kinds of quote are escaped there. In
// text the quotes stay as they are and only the angle brackets and the ampersand change.
TEST(SvgElementModel, LabelsAndAttributesEscapedDifferently) {
  SvgElement e("t");
  e.set("v", "a<b&c\"d'e>f");
  e.append_text("a<b&c\"d'e>f");
  EXPECT_EQ(e.to_string(), "<t v=\"a&lt;b&amp;c&quot;d&apos;e&gt;f\">\na&lt;b&amp;c\"d'e&gt;f\n</t>");
}

// ---------------------------------------------------------------------------------------------
// Conversion of records

TEST(SvgShapes, FullRectAttributeOrder) {
  // The record's rotation is in radians and turns about the rectangle's centre: pi / 2 becomes 90
  // degrees, and the centre is 1 + 3 / 2 = 2.5 and 2 + 4 / 2 = 4. The stroke's own alpha and its
  // stroke-opacity are written separately, not multiplied together.
  const Rect rect{.x = 1,
                  .y = 2,
                  .width = 3,
                  .height = 4,
                  .rotation = std::numbers::pi / 2,
                  .fill = TwoColor::Rgb{255, 0, 0},
                  .fill_opacity = 0.5,
                  .stroke = TwoColor::Rgba{0, 0, 255, 128},
                  .stroke_width = 2,
                  .stroke_opacity = 0.25,
                  .opacity = 1};
  EXPECT_EQ(convert_one(rect).to_string(),
            R"svg(<rect fill="rgb(255, 0, 0)" fill-opacity="0.5" height="4" opacity="1" )svg"
            R"svg(stroke="rgba(0, 0, 255, 0.5020)" stroke-opacity="0.25" stroke-width="2" )svg"
            R"svg(transform="rotate(90,2.5,4)" width="3" x="1" y="2"/>)svg");
}

// The rows pin down when an attribute is left out. Stroke width, join and cap need a stroke, and a
// paint's opacity is written only if it is below 1, so 0.999 appears while 1 and NaN do not. The
// overall opacity is written even at 0 or 1. A path without paint gets fill="none", whereas a
// rectangle or circle without paint gets no fill attribute.
TEST(SvgShapes, PaintAndOpacityConditions) {
  const TwoColor red = TwoColor::Rgb{1, 2, 3};
  const TwoColor blue = TwoColor::Rgb{4, 5, 6};
  const struct {
    const char* name;
    TwoElement record;
    std::string expected;
  } cases[] = {
      {"rect without paint writes no fill and no stroke width",
       Rect{.x = 1, .y = 2, .width = 3, .height = 4, .stroke_width = 5},
       R"svg(<rect height="4" opacity="1" width="3" x="1" y="2"/>)svg"},
      {"rect fill opacity 1 is not written",
       Rect{.x = 1, .y = 2, .width = 3, .height = 4, .fill = red, .fill_opacity = 1},
       R"svg(<rect fill="rgb(1, 2, 3)" height="4" opacity="1" width="3" x="1" y="2"/>)svg"},
      {"rect fill opacity 0.999 is written",
       Rect{.x = 1, .y = 2, .width = 3, .height = 4, .fill = red, .fill_opacity = 0.999},
       R"svg(<rect fill="rgb(1, 2, 3)" fill-opacity="0.999" height="4" opacity="1" width="3" x="1" y="2"/>)svg"},
      {"rect NaN fill opacity is not below 1",
       Rect{.x = 1, .y = 2, .width = 3, .height = 4, .fill = red, .fill_opacity = kNaN},
       R"svg(<rect fill="rgb(1, 2, 3)" height="4" opacity="1" width="3" x="1" y="2"/>)svg"},
      {"rect stroke with opacity 1, overall opacity 0",
       Rect{.x = 1, .y = 2, .width = 3, .height = 4, .stroke = blue, .stroke_width = 2, .opacity = 0},
       R"svg(<rect height="4" opacity="0" stroke="rgb(4, 5, 6)" stroke-width="2" width="3" x="1" y="2"/>)svg"},
      {"circle with both paints below 1",
       Circle{.cx = 5,
              .cy = 6,
              .r = 7,
              .fill = red,
              .fill_opacity = 0.5,
              .stroke = blue,
              .stroke_width = 1.5,
              .stroke_opacity = 0.25,
              .opacity = 0.75},
       R"svg(<circle cx="5" cy="6" fill="rgb(1, 2, 3)" fill-opacity="0.5" opacity="0.75" r="7" )svg"
       R"svg(stroke="rgb(4, 5, 6)" stroke-opacity="0.25" stroke-width="1.5"/>)svg"},
      {"circle without paint", Circle{.cx = 5, .cy = 6, .r = 7},
       R"svg(<circle cx="5" cy="6" opacity="1" r="7"/>)svg"},
      {"line without stroke", Line{.x1 = 1, .y1 = 2, .x2 = 3, .y2 = 4, .stroke_width = 9},
       R"svg(<line opacity="1" x1="1" x2="3" y1="2" y2="4"/>)svg"},
      {"line with stroke",
       Line{.x1 = 1, .y1 = 2, .x2 = 3, .y2 = 4, .stroke = TwoColor::Rgba{1, 2, 3, 255}, .stroke_width = 2},
       R"svg(<line opacity="1" stroke="rgba(1, 2, 3, 1.0000)" stroke-width="2" x1="1" x2="3" y1="2" y2="4"/>)svg"},
      {"path without paint fills none and drops join and cap",
       Path{.d = "M0 0L1 1", .stroke_linejoin = "round", .stroke_linecap = "butt"},
       R"svg(<path d="M0 0L1 1" fill="none" opacity="1"/>)svg"},
      {"path with both paints",
       Path{.d = "M0 0",
            .fill = red,
            .fill_opacity = 0.5,
            .stroke = blue,
            .stroke_width = 3,
            .stroke_opacity = 0.999,
            .stroke_linejoin = "round",
            .stroke_linecap = "square"},
       R"svg(<path d="M0 0" fill="rgb(1, 2, 3)" fill-opacity="0.5" opacity="1" stroke="rgb(4, 5, 6)" )svg"
       R"svg(stroke-linecap="square" stroke-linejoin="round" stroke-opacity="0.999" stroke-width="3"/>)svg"},
      {"pixelated image",
       Image{.x = 1, .y = 2, .width = 3, .height = 4, .href = "data:image/png;base64,AA==", .opacity = 0.5,
             .pixelated = true},
       R"svg(<image height="4" href="data:image/png;base64,AA==" opacity="0.5" )svg"
       R"svg(style="image-rendering: pixelated" width="3" x="1" y="2"/>)svg"},
      {"smooth image", Image{.width = 3, .height = 4, .href = "x.png"},
       R"svg(<image height="4" href="x.png" opacity="1" width="3" x="0" y="0"/>)svg"},
  };
  for (const auto& c : cases) {
    // The row's name goes into the failure message, and EXPECT lets the remaining rows run after
    // one fails.
    EXPECT_EQ(convert_one(c.record).to_string(), c.expected) << c.name;
  }
}

// Rectangles and texts differ in three ways: a rectangle takes radians, turns about its centre and
// separates the numbers with commas; a text takes degrees, turns about its own x and y and uses
// spaces.
TEST(SvgShapes, RotationAngles) {
  const auto rect_transform = [](double radians) {
    return attribute(convert_one(Rect{.x = 1, .y = 2, .width = 3, .height = 4, .rotation = radians}),
                     "transform");
  };
  EXPECT_EQ(rect_transform(std::numbers::pi / 2), "rotate(90,2.5,4)");
  // The converted angle is not rounded, so pi / 6 shows the error of the floating-point product
  // instead of a plain 30.
  EXPECT_EQ(rect_transform(std::numbers::pi / 6), "rotate(29.999999999999996,2.5,4)");
  EXPECT_EQ(attribute(convert_one(Rect{.width = 3, .height = 4}), "transform"), "<unset>");

  const auto text_transform = [](std::optional<double> degrees) {
    return attribute(convert_one(Text{TwoText{.x = 10, .y = -20.5, .rotation = degrees}}), "transform");
  };
  EXPECT_EQ(text_transform(90.0), "rotate(90 10 -20.5)");
  EXPECT_EQ(text_transform(std::nullopt), "<unset>");
}

// The label is a text child, so it gets the text escaping, which leaves its quote alone, and sits
// on a line between the tags. The empty font style is still written as an empty attribute.
TEST(SvgShapes, TextLabelOnItsOwnLine) {
  const TwoText label{.text = "<&\"",
                      .x = 10,
                      .y = 20,
                      .font_size = 12,
                      .font_family = "sans-serif",
                      .font_weight = "bold",
                      .font_style = "",
                      .fill = TwoColor::Rgba{0, 0, 0, 128},
                      .opacity = 1,
                      .rotation = 90,
                      .text_anchor = TwoTextAnchor::Middle,
                      .dominant_baseline = TwoTextBaseline::TextBeforeEdge};
  EXPECT_EQ(convert_one(Text{label}).to_string(),
            R"svg(<text dominant-baseline="text-before-edge" fill="rgba(0, 0, 0, 0.5020)" )svg"
            R"svg(font-family="sans-serif" font-size="12" font-style="" font-weight="bold" opacity="1" )svg"
            R"svg(text-anchor="middle" transform="rotate(90 10 20)" x="10" y="20">)svg"
            "\n&lt;&amp;\"\n</text>");
}

// Maps each listed enumerator to the keyword expected in the output. The loops test only what
// these tables hold, so a new enumerator needs a row of its own.
TEST(SvgShapes, TextKeywords) {
  const std::pair<TwoTextAnchor, std::string> anchors[] = {
      {TwoTextAnchor::Start, "start"}, {TwoTextAnchor::Middle, "middle"}, {TwoTextAnchor::End, "end"}};
  for (const auto& [anchor, name] : anchors) {
    EXPECT_EQ(attribute(convert_one(Text{TwoText{.text_anchor = anchor}}), "text-anchor"), name);
  }
  const std::pair<TwoTextBaseline, std::string> baselines[] = {
      {TwoTextBaseline::Alphabetic, "alphabetic"},
      {TwoTextBaseline::TextBeforeEdge, "text-before-edge"},
      {TwoTextBaseline::Middle, "middle"},
      {TwoTextBaseline::TextAfterEdge, "text-after-edge"}};
  for (const auto& [baseline, name] : baselines) {
    EXPECT_EQ(attribute(convert_one(Text{TwoText{.dominant_baseline = baseline}}), "dominant-baseline"),
              name);
  }
}

// The translation is written before the scaling. SVG applies such a list from right to left, so a
// point is scaled first: (1, 1) goes to (2, 0.5) and then to (3.5, -1.5). Swapping the two would
// scale the offset as well. A group with nothing set prints as a bare tag, without the opacity
// that shapes carry.
TEST(SvgShapes, GroupTransforms) {
  const struct {
    Group group;
    std::string expected;
  } cases[] = {
      {Group{}, "<g/>"},
      {Group{.translation = std::pair{1.5, -2.0}, .children = {}, .mask = {}}, R"svg(<g transform="translate(1.5,-2)"/>)svg"},
      {Group{.scaling = std::pair{2.0, 0.5}, .children = {}, .mask = {}}, R"svg(<g transform="scale(2,0.5)"/>)svg"},
      {Group{.translation = std::pair{1.5, -2.0}, .scaling = std::pair{2.0, 0.5}, .children = {}, .mask = {}},
       R"svg(<g transform="translate(1.5,-2) scale(2,0.5)"/>)svg"},
      {Group{.children = {Circle{.r = 1}, Group{}}, .mask = {}}, "<g>\n<circle cx=\"0\" cy=\"0\" opacity=\"1\" r=\"1\"/>\n<g/>\n</g>"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_one(c.group).to_string(), c.expected);
}

// ---------------------------------------------------------------------------------------------
// Scenes, clip paths and printing

TEST(SvgScene, EmptySceneDocumentAndGroup) {
  // With no definitions to print, the scene's group stands directly in the document, without the
  // extra group and defs that appear once a clip path exists. The flag decides only whether the
  // svg element is wrapped around it.
  const SvgContext scene = make_svg_context(100, 100);
  EXPECT_EQ(print_svg(scene, true),
            "<svg height=\"100\" width=\"100\" xmlns=\"http://www.w3.org/2000/svg\">\n"
            "<g height=\"100\" width=\"100\"/>\n</svg>");
  EXPECT_EQ(print_svg(scene, false), "<g height=\"100\" width=\"100\"/>");
}

TEST(SvgScene, EmptySequenceLeavesSceneUnchanged) {
  SvgContext scene = make_svg_context(64, 48.5);
  // The nameless clip rectangle moves the counter from 1 to 2 and records one id, so a second call
  // that reset the scene would show up in the checks below.
  const std::vector<TwoElement> first{Group{.clip_rect = ClipRect{0, 0, 1, 1}, .children = {Circle{}}, .mask = {}}};
  update_svg(scene, first);
  const std::string before = print_svg(scene, true);
  update_svg(scene, {});
  EXPECT_EQ(print_svg(scene, true), before);
  EXPECT_EQ(scene.next_clip_path_index, 2u);
  EXPECT_EQ(scene.clip_path_ids.size(), 1u);
}

TEST(SvgClipPaths, EqualRectanglesShareOneDefinition) {
  SvgContext scene = make_svg_context(100, 100);
  const ClipRect rect{0, 0, 50, 50};
  // The first group to bring a rectangle fixes its id, and the definition must survive into the
  // next update_svg call for the reuse below to work.
  update_svg(scene, std::vector<TwoElement>{Group{.clip_rect = rect, .clip_name = "points", .children = {}, .mask = {}}});
  // A later draw with an equal rectangle reuses the id, whatever its own name.
  update_svg(scene, std::vector<TwoElement>{Group{.clip_rect = rect, .clip_name = "other", .children = {}, .mask = {}},
                                            Group{.clip_rect = rect, .children = {}, .mask = {}}});
  ASSERT_EQ(scene.clip_paths.size(), 1u);
  EXPECT_EQ(scene.clip_paths[0].to_string(),
            "<clipPath id=\"points_clip_path\">\n<rect height=\"50\" width=\"50\" x=\"0\" y=\"0\"/>\n</clipPath>");
  EXPECT_EQ(printed_children(scene.group),
            std::vector<std::string>(3, R"svg(<g clip-path="url(#points_clip_path)"/>)svg"));
  // Still at its starting value: the only new rectangle had a name, and the nameless group found
  // an existing definition instead of drawing a number.
  EXPECT_EQ(scene.next_clip_path_index, 1u);
}

TEST(SvgClipPaths, GeneratedIdsCountOnlyNamelessRectangles) {
  SvgContext scene = make_svg_context(100, 100);
  // The sizes run 1, 2, 3, 1. The first takes clipPath1, the named one leaves the counter alone,
  // the third takes clipPath2, and the last matches the first again. The counter holds the next
  // free number, so it ends at 3.
  update_svg(scene, std::vector<TwoElement>{Group{.clip_rect = ClipRect{0, 0, 1, 1}, .children = {}, .mask = {}},
                                            Group{.clip_rect = ClipRect{0, 0, 2, 2}, .clip_name = "axis", .children = {}, .mask = {}},
                                            Group{.clip_rect = ClipRect{0, 0, 3, 3}, .children = {}, .mask = {}},
                                            Group{.clip_rect = ClipRect{0, 0, 1, 1}, .children = {}, .mask = {}}});
  EXPECT_EQ(printed_children(scene.group),
            (std::vector<std::string>{R"svg(<g clip-path="url(#clipPath1)"/>)svg", R"svg(<g clip-path="url(#axis_clip_path)"/>)svg",
                                      R"svg(<g clip-path="url(#clipPath2)"/>)svg", R"svg(<g clip-path="url(#clipPath1)"/>)svg"}));
  EXPECT_EQ(scene.clip_paths.size(), 3u);
  EXPECT_EQ(scene.next_clip_path_index, 3u);
}

// Bit comparison differs from == in both directions. 0.0 and -0.0 are equal numbers but print
// differently, so they get separate definitions; a NaN never equals itself, yet two with the same
// bits share one. Four groups therefore yield three definitions.
TEST(SvgClipPaths, RectanglesCompareByBits) {
  SvgContext scene = make_svg_context(100, 100);
  update_svg(scene, std::vector<TwoElement>{Group{.clip_rect = ClipRect{0.0, 0, 10, 10}, .children = {}, .mask = {}},
                                            Group{.clip_rect = ClipRect{-0.0, 0, 10, 10}, .children = {}, .mask = {}},
                                            Group{.clip_rect = ClipRect{kNaN, 0, 10, 10}, .children = {}, .mask = {}},
                                            Group{.clip_rect = ClipRect{kNaN, 0, 10, 10}, .children = {}, .mask = {}}});
  ASSERT_EQ(scene.clip_paths.size(), 3u);
  EXPECT_EQ(attribute(child_element(scene.clip_paths[1], 0), "x"), "-0");
  EXPECT_EQ(attribute(child_element(scene.clip_paths[2], 0), "x"), "NaN");
  EXPECT_EQ(attribute(child_element(scene.group, 3), "clip-path"), "url(#clipPath3)");
}

TEST(SvgClipPaths, NestedGroupsOuterDefinitionFirst) {
  SvgContext scene = make_svg_context(100, 100);
  const ClipRect whole{0, 0, 100, 100};
  // A group's own clip is registered before its children are visited, which puts the outer
  // definition first and lets the second child reuse it.
  update_svg(scene,
             std::vector<TwoElement>{Group{
                 .clip_rect = whole,
                 .clip_name = "outer",
                 .children = {Group{.clip_rect = ClipRect{1, 1, 5, 5},
                                    .clip_name = "inner",
                                    .children = {Circle{.cx = 2, .cy = 2, .r = 1}}, .mask = {}},
                              Group{.clip_rect = whole, .children = {}, .mask = {}}}, .mask = {}}});
  // Once definitions exist, an enclosing group holds the defs element followed by the scene's
  // sized group. The same text must appear alone and inside the svg element.
  const std::string content =
      "<g>\n<defs>\n"
      "<clipPath id=\"outer_clip_path\">\n<rect height=\"100\" width=\"100\" x=\"0\" y=\"0\"/>\n</clipPath>\n"
      "<clipPath id=\"inner_clip_path\">\n<rect height=\"5\" width=\"5\" x=\"1\" y=\"1\"/>\n</clipPath>\n"
      "</defs>\n"
      "<g height=\"100\" width=\"100\">\n"
      "<g clip-path=\"url(#outer_clip_path)\">\n"
      "<g clip-path=\"url(#inner_clip_path)\">\n<circle cx=\"2\" cy=\"2\" opacity=\"1\" r=\"1\"/>\n</g>\n"
      "<g clip-path=\"url(#outer_clip_path)\"/>\n"
      "</g>\n</g>\n</g>";
  EXPECT_EQ(print_svg(scene, false), content);
  EXPECT_EQ(print_svg(scene, true),
            "<svg height=\"100\" width=\"100\" xmlns=\"http://www.w3.org/2000/svg\">\n" + content + "\n</svg>");
}

// Different rectangles under one clip name must not yield two definitions with the same id.
TEST(SvgMasks, MaskedAndTranslucentGroups) {
  // Masks are stored in the same list as clip paths and printed in the same defs element. The two
  // masks here share a name but differ in content, so the second id gets the suffix _2. A mask
  // that holds nothing but an empty group still gets its definition.
  SvgContext scene = make_svg_context(100, 100);
  update_svg(scene, std::vector<TwoElement>{
                        Group{.children = {Circle{.cx = 2, .cy = 2, .r = 1}},
                              .mask = {Rect{.x = 0, .y = 0, .width = 4, .height = 4}},
                              .mask_name = "tiles"},
                        Group{.children = {}, .mask = {Group{.children = {}, .mask = {}}}, .mask_name = "tiles"},
                        Group{.children = {}, .mask = {}, .opacity = 0.5}});
  ASSERT_EQ(scene.clip_paths.size(), 2u);
  EXPECT_EQ(scene.clip_paths[0].name, "mask");
  EXPECT_EQ(*scene.clip_paths[0].get("id"), "tiles_mask");
  EXPECT_EQ(*scene.clip_paths[1].get("id"), "tiles_mask_2");
  const auto children = printed_children(scene.group);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_NE(children[0].find(R"svg(<g mask="url(#tiles_mask)">)svg"), std::string::npos) << children[0];
  EXPECT_EQ(children[1], R"svg(<g mask="url(#tiles_mask_2)"/>)svg");
  // Unlike shapes, groups write an opacity only when it matters: the two masked groups above,
  // which set none, print without it.
  EXPECT_EQ(children[2], R"svg(<g opacity="0.5"/>)svg");
  EXPECT_NE(print_svg(scene, false).find("<defs>\n<mask id=\"tiles_mask\">\n<rect"), std::string::npos);
}

TEST(SvgClipPaths, SameNameDifferentRectanglesGetDistinctIds) {
  SvgContext scene = make_svg_context(100, 100);
  const auto named = [](double size, const char* name) {
    return Group{.clip_rect = ClipRect{0, 0, size, size}, .clip_name = name, .children = {}, .mask = {}};
  };
  // The second and third sizes under one name get the suffixes _2 and _3, and the repeated size 2
  // goes back to _2 instead of opening a _4. Neither the names nor the suffixes use up generated
  // numbers, so the nameless group at the end is still clipPath1.
  update_svg(scene, std::vector<TwoElement>{named(1, "points"), named(2, "points"), named(3, "points"),
                                            named(2, "points"), named(4, "axis"), Group{.clip_rect = ClipRect{0, 0, 5, 5}, .children = {}, .mask = {}}});
  EXPECT_EQ(printed_children(scene.group),
            (std::vector<std::string>{
                R"svg(<g clip-path="url(#points_clip_path)"/>)svg", R"svg(<g clip-path="url(#points_clip_path_2)"/>)svg",
                R"svg(<g clip-path="url(#points_clip_path_3)"/>)svg", R"svg(<g clip-path="url(#points_clip_path_2)"/>)svg",
                R"svg(<g clip-path="url(#axis_clip_path)"/>)svg", R"svg(<g clip-path="url(#clipPath1)"/>)svg"}));
  // A set drops duplicates, so equal sizes prove that no id was given out twice.
  std::set<std::string> ids;
  for (const SvgElement& clip_path : scene.clip_paths) ids.insert(attribute(clip_path, "id"));
  EXPECT_EQ(ids.size(), scene.clip_paths.size());
  EXPECT_EQ(scene.clip_paths.size(), 5u);
  // Ties the suffixed id to the right rectangle: the second definition must hold size 2, otherwise
  // the ids would be distinct but the clipping wrong.
  EXPECT_EQ(attribute(child_element(scene.clip_paths[1], 0), "width"), "2");
}

// Characters that XML cannot carry are replaced, so user text never makes the document malformed.
TEST(SvgEscaping, ForbiddenCharactersReplaced) {
  // The literal is split after the control characters because a hex escape takes in every hex
  // digit that follows: "\x01b" would be the single byte 0x1B.
  const std::string hostile =
      "a\x01"
      "b\x1F"
      "c\t\n\r"         // allowed whitespace stays
      "\xEF\xBF\xBE"    // U+FFFE
      "\xEF\xBF\xBF"    // U+FFFF
      "\xED\xA0\x80"    // encoded lone surrogate
      "\xFF"            // never a UTF-8 byte
      "\xC0\xAF"        // overlong "/"
      "\x80"            // stray continuation byte
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"  // e-acute, euro sign, emoji stay
      "<"
      "\xE2\x82";  // truncated at the end
  const std::string R = kReplacement;
  // Each bad sequence becomes one replacement character, however many bytes it has: the six in a
  // row give six, and the two bytes cut off at the end give one.
  const std::string label = "a" + R + "b" + R + "c\t\n\r" + R + R + R + R + R + R +
                            "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + "&lt;" + R;
  SvgElement e("t");
  e.set("v", hostile);
  e.append_text(hostile);
  // One expected string serves both places because the only markup character in it is "<", which
  // is escaped alike in attributes and text.
  EXPECT_EQ(e.to_string(), "<t v=\"" + label + "\">\n" + label + "\n</t>");
}

TEST(SvgEscaping, HostileSceneStaysWellFormed) {
  std::string hostile;
  // Appended byte by byte so that the zero byte is included; a string built from a plain literal
  // would stop there.
  for (int c = 0; c < 256; ++c) hostile += static_cast<char>(c);
  // The tail adds an encoded surrogate, U+FFFE, a code just above 0x10FFFF and an overlong zero,
  // followed by two pieces of markup that XML forbids in text.
  hostile += "\xED\xBF\xBF\xEF\xBF\xBE\xF4\x90\x80\x80\xE0\x80\x80]]>&#0;";
  SvgContext scene = make_svg_context(10, 10);
  update_svg(scene,
             std::vector<TwoElement>{
                 Group{.clip_rect = ClipRect{0, 0, 1, 1},
                       .clip_name = hostile,
                       .children = {Text{TwoText{.text = hostile, .font_family = hostile, .font_weight = hostile,
                                                 .font_style = hostile}},
                                    Path{.d = hostile, .stroke = TwoColor::Rgb{}, .stroke_linejoin = hostile},
                                    Image{.href = hostile}}, .mask = {}}});
  const std::string svg = print_svg(scene, true);
  EXPECT_TRUE(only_xml_characters(svg));
  // Markup characters of the input never appear raw outside the tags the printer writes.
  EXPECT_EQ(svg.find("]]>"), std::string::npos);
  // The input's ampersand is escaped, so this piece appears as "&amp;#0;" and cannot act as a
  // character reference.
  EXPECT_EQ(svg.find("&#0;"), std::string::npos);
}

}  // namespace
