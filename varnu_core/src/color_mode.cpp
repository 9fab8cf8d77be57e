/*
 * Describes to docread how each colour parameter struct is read from JSON, and checks a mode that
 * has been read against the size of its layer. Each description is a function-local static, built
 * on the first call and handed out by reference from then on. Reading a mode does not involve the
 * layer's element count, so column lengths are compared only when validate_len is called with that
 * count.
 */
#include "color_mode.hpp"

#include "key_meanings.hpp"
#include "tagged_mode.hpp"

#include <limits>
#include <string>

namespace varnu {

const docread::Record<InstancedRgbParams>& InstancedRgbParams::docread_spec() {
  using P = InstancedRgbParams;
  // The order of the entries matters as well as their keys: a record may also be written as an
  // array of its values in key order, so swapping two entries here would swap two channels in such
  // input without an error.
  static const docread::Record<P> record("InstancedRgbParams", {docread::required("r_values", &P::r_values)
                                                                    .means("Red of each element, 0 to 255"),
                                                                docread::required("g_values", &P::g_values)
                                                                    .means("Green of each element, 0 to 255"),
                                                                docread::required("b_values", &P::b_values)
                                                                    .means("Blue of each element, 0 to 255")});
  return record;
}

const docread::Record<InstancedRgbInterleavedParams>& InstancedRgbInterleavedParams::docread_spec() {
  using P = InstancedRgbInterleavedParams;
  static const docread::Record<P> record("InstancedRgbInterleavedParams",
                                         {docread::required("rgb_values", &P::rgb_values)
                                              .means("Red, green and blue of each element in turn, 0 to 255")});
  return record;
}

const docread::Record<CategoricalParams>& CategoricalParams::docread_spec() {
  using P = CategoricalParams;
  // The column's key is "codes" here but "values" in CategoricalCustomParams. validate_len repeats
  // both keys in its messages, so a renamed key has to change there too.
  static const docread::Record<P> record(
      "CategoricalParams", {docread::required("codes", &P::codes).means(varnu::meaning::category_codes),
                            docread::required("colormap", &P::colormap)
                                .means("Palette that the codes pick colours from")});
  return record;
}

const docread::Record<CategoricalCustomParams>& CategoricalCustomParams::docread_spec() {
  using P = CategoricalCustomParams;
  // An empty colour list is accepted. Both the palette texture and cpu_fill_color then fall back
  // to black.
  static const docread::Record<P> record(
      "CategoricalCustomParams", {docread::required("values", &P::values).means(varnu::meaning::category_codes),
                                  docread::required("colormap", &P::colormap)
                                      .means("Colours that the codes pick from, each [r, g, b] (0 to 255)")});
  return record;
}

const docread::Record<QuantitativeParams>& QuantitativeParams::docread_spec() {
  using P = QuantitativeParams;
  // The effect of a domain given high to low comes from the divisor, which cpu_fill_color never
  // lets fall below 1e-20. With [100, 0], the value 100 gives 0 / 1e-20 = 0, the first colour,
  // while 101 gives a huge quotient that is clamped to 1, the last colour.
  static const docread::Record<P> record(
      "QuantitativeParams", {docread::required("values", &P::values).means("Value of each element"),
                             docread::required("colormap", &P::colormap)
                                 .means("Continuous colormap the values are mapped through; its stops are the "
                                        "library's own, and some differ from maps of the same name elsewhere "
                                        "(docs/guide.md, \"Colormaps\")"),
                             docread::defaulted("reverse", &P::reverse).means("Run the colormap from its far end"),
                             docread::defaulted("domain", &P::domain)
                                 .means("Values [lo, hi] mapped to the two ends of the colormap; null: [0, 1]. "
                                        "Given high to low it does not flip the map: every value up to the first "
                                        "number draws the map's first colour, every larger one its last "
                                        "(`reverse` flips a map)")});
  return record;
}

const docread::TaggedEnum<ColorMode>& ColorMode::docread_spec() {
  // A variant's place in kVariantNames, in Kind and in the variant type must be the same, because
  // the index is also the mode number that shaders receive. A new mode goes at the same position
  // in all three.
  static const auto e = tagged_mode<ColorMode>("ColorMode", "color_mode", "color_params", kVariantNames);
  return e;
}

namespace {

std::string channel_message(std::string_view key, uint64_t len, uint64_t n) {
  return "ColorMode " + std::string(key) + " has length " + std::to_string(len) + " but layer has " +
         std::to_string(n) + " elements";
}

// The key is used for the message only; the comparison itself is check_len's.
void check_column(std::string_view key, const NumericData& column, uint64_t n) {
  const uint64_t len = column.len();
  check_len(len, n, channel_message(key, len, n));
}

}  // namespace

// Columns are checked in the order of their keys, so when several are wrong the error names the
// first one.
void ColorMode::validate_len(uint64_t n) const {
  switch (kind()) {
    // One colour serves the whole layer, so it fits any n, 0 included.
    case UniformRgb: return;
    case InstancedRgb: {
      const auto& p = std::get<InstancedRgbParams>(value);
      check_column("r_values", p.r_values, n);
      check_column("g_values", p.g_values, n);
      check_column("b_values", p.b_values, n);
      return;
    }
    case InstancedRgbInterleaved: {
      const uint64_t len = std::get<InstancedRgbInterleavedParams>(value).rgb_values.len();
      // 3 x n, saturated: no column can be that long anyway.
      const uint64_t expected =
          n > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max() : 3 * n;
      // For n = 4 the column must hold exactly 12 numbers; 13 is refused too. Without the
      // saturation above, 3 * n could wrap round to a small number that a short column would
      // match.
      check_len(len, expected,
                "ColorMode rgb_values has length " + std::to_string(len) + " but layer has " + std::to_string(n) +
                    " elements (expected " + std::to_string(expected) + ")");
      return;
    }
    // Only the number of codes is compared. A negative code, or one beyond the palette, passes
    // here and is wrapped into range by palette_index when a colour is looked up on the CPU.
    case Categorical: check_column("codes", std::get<CategoricalParams>(value).codes, n); return;
    case CategoricalCustom: check_column("values", std::get<CategoricalCustomParams>(value).values, n); return;
    case Quantitative: check_column("values", std::get<QuantitativeParams>(value).values, n); return;
  }
}

}  // namespace varnu
