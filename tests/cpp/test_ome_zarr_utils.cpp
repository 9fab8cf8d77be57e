/*
 * Checks how axis orders, space units and channel settings are read, and the exact message given
 * when a value is refused. Most of the checks are tables of input and expected text, compared
 * whole, so rewording a message or reordering two validation steps shows up here. Records are read
 * from JSON text and, where a key must appear twice, from a list of entries. The last test ties
 * the helpers above it together: as_from_python rewrites a document into the form a Python caller
 * produces, and fields_of flattens a setting into a string so that array and object forms can be
 * compared at once.
 */
#include "layers/ome_zarr_utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::testing::expect_read_errors;
using varnu::testing::read_text;
using varnu::testing::with_entries;

// Folds both outcomes of try_from into one string so that a table needs a single expected column.
// The "error: " prefix keeps a message from passing for a list of letters.
std::string parsed(std::string_view text) {
  auto result = OmeDimensionOrder::try_from(text);
  if (auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
  return std::get<OmeDimensionOrder>(result).letters();
}

TEST(OmeDimensionOrder, TryFromReadsLettersOrNamesTheFirstFault) {
  struct Case {
    std::string text, expected;
  };
  // Repeats are reported before absent axes, and X before Y: "ZZYY" lacks X but fails for its
  // second Z, and the empty text lacks both but names X. An invalid character is quoted as written
  // ('q'), while a repeated one is named in upper case ('Y' for "yXy").
  const std::vector<Case> cases{
      {"YX", "YX"},
      {"yx", "YX"},
      {"Yx", "YX"},
      {"cYx", "CYX"},
      {"TCZYX", "TCZYX"},
      {"tczyx", "TCZYX"},
      {"", "error: OmeDimensionOrder must contain X"},
      {"Y", "error: OmeDimensionOrder must contain X"},
      {"X", "error: OmeDimensionOrder must contain Y"},
      {"CX", "error: OmeDimensionOrder must contain Y"},
      // The length test follows the character test and precedes the duplicate test.
      {"TZCYXT", "error: Too many dimensions: 6"},
      {"TZCYXQ", "error: Invalid dimension character 'Q'"},
      {"AZCYXTT", "error: Invalid dimension character 'A'"},
      {"XYX", "error: Duplicate dimension 'X'"},
      {"YXY", "error: Duplicate dimension 'Y'"},
      {"yXy", "error: Duplicate dimension 'Y'"},
      {"ZZYY", "error: Duplicate dimension 'Z'"},
      {"c y x", "error: Invalid dimension character ' '"},
      {"cqx", "error: Invalid dimension character 'q'"},
      // A character is a whole code point, whatever its length in bytes.
      {"Y\xC3\xA9X", "error: Invalid dimension character '\xC3\xA9'"},
      {"Y\xE2\x82\xAC", "error: Invalid dimension character '\xE2\x82\xAC'"},
      {"\xF0\x9F\x94\xAC", "error: Invalid dimension character '\xF0\x9F\x94\xAC'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << "text: " << c.text;
}

TEST(OmeDimensionOrder, PositionsAddressTheArrayAxes) {
  const auto order = std::get<OmeDimensionOrder>(OmeDimensionOrder::try_from("TCZYX"));
  // Positions count from zero in the order of the letters, so in TCZYX the C is 1 and the Y is 3,
  // which index an array's shape directly.
  EXPECT_EQ(order.position(OmeDim::C), 1u);
  EXPECT_EQ(order.position(OmeDim::Y), 3u);
  const auto yx = std::get<OmeDimensionOrder>(OmeDimensionOrder::try_from("YX"));
  // An axis that is not in the order gives an empty optional, so the result must be tested before
  // it is used as an index.
  EXPECT_EQ(yx.position(OmeDim::C), std::nullopt);
  EXPECT_EQ(yx, OmeDimensionOrder({OmeDim::Y, OmeDim::X}));
}

TEST(OmeDimensionOrder, ConstructorRejectsBrokenInvariants) {
  using D = OmeDim;
  struct Case {
    std::vector<OmeDim> dims;
    std::string message;
  };
  // The constructor throws where try_from returns its message, and its texts for length and
  // repeats are worded differently. The first list both has six entries and repeats T; the length
  // is reported, so that check comes first.
  const std::vector<Case> cases{
      {{D::T, D::Z, D::C, D::Y, D::X, D::T}, "OmeDimensionOrder cannot have more than 5 dimensions"},
      {{D::Y, D::X, D::Y}, "assertion `left != right` failed: Duplicate dimension 'Y'\n  left: Y\n right: Y"},
      {{D::Y}, "OmeDimensionOrder must contain X"},
      {{D::X, D::C}, "OmeDimensionOrder must contain Y"},
  };
  for (const auto& c : cases) {
    try {
      OmeDimensionOrder order(c.dims);
      // Reached only if the constructor threw nothing. Without it a broken list that was accepted
      // would pass unnoticed.
      ADD_FAILURE() << "accepted " << order.letters();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(OmeDimensionOrder, ReadsFromAStringOnly) {
  EXPECT_EQ(read_text<OmeDimensionOrder>(R"("tczyx")").letters(), "TCZYX");
  // Reading gives the same texts as try_from. A JSON list of letters is refused, although the
  // constructor takes a list of dimensions.
  expect_read_errors<OmeDimensionOrder>({
      {R"("YXQ")", "Invalid dimension character 'Q'"},
      {R"("")", "OmeDimensionOrder must contain X"},
      {R"(["Y", "X"])", "invalid type: sequence, expected a string"},
      {"5", "invalid type: integer `5`, expected a string"},
  });
}

TEST(OmeSpaceUnits, MapToMetresAndRejectOtherUnits) {
  using Pair = std::pair<double, int32_t>;
  // A unit is a coefficient and a power of ten in metres: a mile is 1.609344 * 10^3 = 1609.344 m
  // and a foot is 3.048 * 10^-1 = 0.3048 m.
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("micrometer"), (Pair{1.0, -6}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("mile"), (Pair{1.609344, 3}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("parsec"), (Pair{3.0857, 16}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("foot"), (Pair{3.048, -1}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("angstrom"), (Pair{1.0, -10}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("zettameter"), (Pair{1.0, 21}));
  // Only full lower-case names match, so a capital letter or the symbol is refused like a unit of
  // time.
  for (const char* other : {"second", "pixel", "Micrometer", "µm", ""}) {
    EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent(other), std::nullopt) << other;
  }
}

TEST(OmeZarrChannelSetting, ReadsThreeRequiredKeys) {
  // The unknown key `label` is skipped without an error, and the keys may come in any order.
  const auto s = read_text<OmeZarrChannelSetting>(R"({"label": "DAPI", "color": [0, 0.5, 1], "c_index": 2,
                                                      "window": [10, 200]})");
  EXPECT_EQ(s.c_index, 2u);
  EXPECT_EQ(s.window, (std::array<float, 2>{10, 200}));
  EXPECT_EQ(s.color, (std::array<float, 3>{0, 0.5f, 1}));
  // The array form has a fixed order: c_index, window, color.
  EXPECT_EQ(read_text<OmeZarrChannelSetting>("[1, [0, 1], [1, 1, 1]]").c_index, 1u);
  // Wrong lengths are worded by direction. A list that is too long says "expected fewer elements",
  // while one that is too short names the tuple or record it should fill.
  expect_read_errors<OmeZarrChannelSetting>({
      {R"({"c_index": 0, "window": [0, 1]})", "missing field `color`"},
      {R"({"c_index": 0, "window": [0, 1, 2], "color": [1, 1, 1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"c_index": 0, "window": [0, 1], "color": [1, 1]})", "invalid length 2, expected a tuple of size 3"},
      {"[0, [0, 1]]", "invalid length 2, expected struct OmeZarrChannelSetting with 3 elements"},
      {"[0, [0, 1], [1, 1, 1], 4]", "invalid length 4, expected fewer elements in array"},
      {R"("red")", "invalid type: string \"red\", expected struct OmeZarrChannelSetting"},
  });
  // A JSON object holds a key once, so the repeated key has to be handed over as a list of
  // entries.
  EXPECT_EQ(varnu::testing::error_of([] {
              (void)docread::read<OmeZarrChannelSetting>(
                  with_entries({{"c_index", 0}, {"c_index", 1}, {"window", {0, 1}}, {"color", {1, 1, 1}}}));
            }),
            "duplicate field `c_index`");
}

TEST(OmeZarrBitmaskChannelSetting, AbsentKeysTakeTheLabelMaskDefaults) {
  const auto s = read_text<OmeZarrBitmaskChannelSetting>(R"({"c_index": 3})");
  // Three of the enable flags are compared with those of a default-made core record and follow it
  // if its defaults change; the two colour flags are expected to be true whatever the core says.
  const varnu::layers::BitmaskChannelSettings core;
  EXPECT_EQ(s.c_index, 3u);
  EXPECT_FALSE(s.settings.stroked);
  EXPECT_TRUE(s.settings.filled);
  // These assertions end the test early, since the lines below dereference the optionals.
  ASSERT_TRUE(s.settings.fill_color && s.settings.stroke_color);
  EXPECT_EQ(std::get<varnu::Rgb>(s.settings.fill_color->value), (varnu::Rgb{0, 0, 0}));
  EXPECT_EQ(std::get<varnu::Rgb>(s.settings.stroke_color->value), (varnu::Rgb{0, 0, 0}));
  ASSERT_TRUE(s.settings.stroke_width && s.settings.stroke_opacity && s.settings.fill_opacity);
  EXPECT_TRUE(s.settings.selection_criteria.empty() && s.settings.filtering_criteria.empty());
  EXPECT_FALSE(s.settings.background_fill_color || s.settings.background_stroke_color ||
               s.settings.background_fill_opacity || s.settings.background_stroke_opacity ||
               s.settings.background_stroke_width);
  EXPECT_TRUE(s.settings.enable_background_fill_color && s.settings.enable_background_stroke_color);
  EXPECT_EQ(s.settings.enable_background_fill_opacity, core.enable_background_fill_opacity);
  EXPECT_EQ(s.settings.enable_background_stroke_opacity, core.enable_background_stroke_opacity);
  EXPECT_EQ(s.settings.enable_background_stroke_width, core.enable_background_stroke_width);

  // The single-element array form reads like the object with only `c_index`.
  const auto positional = read_text<OmeZarrBitmaskChannelSetting>("[3]");
  EXPECT_EQ(positional.c_index, 3u);
  EXPECT_TRUE(positional.settings.filled && positional.settings.fill_color);
}

TEST(OmeZarrBitmaskChannelSetting, NullDiffersFromAbsentAndKeysFillInOrder) {
  // An explicit null clears the colour, whereas leaving the key out gives black, as `stroke_color`
  // shows.
  const auto none = read_text<OmeZarrBitmaskChannelSetting>(R"({"c_index": 0, "fill_color": null})");
  EXPECT_FALSE(none.settings.fill_color);
  EXPECT_TRUE(none.settings.stroke_color);

  // Positions 1, 2 and 10 are `stroked`, `filled` and `background_fill_color`.
  const auto p = read_text<OmeZarrBitmaskChannelSetting>(
      R"([1, true, false, null, null, null, null, null, [], [], [9, 8, 7]])");
  EXPECT_EQ(p.c_index, 1u);
  EXPECT_TRUE(p.settings.stroked);
  EXPECT_FALSE(p.settings.filled);
  EXPECT_FALSE(p.settings.stroke_color);
  EXPECT_EQ(p.settings.background_fill_color, (varnu::Rgb{9, 8, 7}));
  // The array stops at position 10, so this flag at position 15 takes its default, just as an
  // absent key would.
  EXPECT_TRUE(p.settings.enable_background_fill_color);

  // All 20 positions are filled here. The five flags are positions 15 to 19 and only the last is
  // true, so a shift by one would be seen.
  const auto last = read_text<OmeZarrBitmaskChannelSetting>(
      R"([0, false, true, null, null, null, null, null, [], [], null, null, null, null, null,
          false, false, false, false, true])");
  EXPECT_TRUE(last.settings.enable_background_stroke_width);
  EXPECT_FALSE(last.settings.enable_background_fill_color);
}

TEST(OmeZarrBitmaskChannelSetting, ReadErrors) {
  // Numbers are checked against their range and not wrapped: 256 is refused for a colour
  // component, and -1 for the index. Nor does 1 stand for true.
  expect_read_errors<OmeZarrBitmaskChannelSetting>({
      {R"({"filled": true})", "missing field `c_index`"},
      {"[]", "invalid length 0, expected struct OmeZarrBitmaskChannelSetting with 20 elements"},
      {"[0, false, true, null, null, null, null, null, [], [], null, null, null, null, null, true, true, false, "
       "false, false, 1]",
       "invalid length 21, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct OmeZarrBitmaskChannelSetting"},
      {R"({"c_index": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"c_index": 0, "background_fill_color": [1, 2]})", "invalid length 2, expected a tuple of size 3"},
      {R"({"c_index": 0, "background_fill_color": [1, 2, 256]})", "invalid value: integer `256`, expected u8"},
      {R"({"c_index": 0, "stroked": 1})", "invalid type: integer `1`, expected a boolean"},
  });
  // For "c_index" the repeated value is a boolean, which is no valid index. The duplicate is still
  // what gets reported, so the key is checked before its value is read.
  const auto twice = [](const char* key) {
    return varnu::testing::error_of([key] {
      (void)docread::read<OmeZarrBitmaskChannelSetting>(with_entries({{"c_index", 0}, {key, true}, {key, true}}));
    });
  };
  EXPECT_EQ(twice("c_index"), "duplicate field `c_index`");
  EXPECT_EQ(twice("filled"), "duplicate field `filled`");
}

// `value` as the Python document gives it: every non-empty array of numbers alone, at any depth,
// becomes a number list.
docread::Json as_from_python(const docread::Json& value) {
  // The test for emptiness is needed because all_of is true for an empty range, which would turn
  // [] into a number list.
  if (value.is_array() && !value.empty() &&
      std::all_of(value.begin(), value.end(), [](const docread::Json& v) { return v.is_number(); })) {
    // One float makes the whole list a float list: [1, 0.5, 0] becomes three floats, and the
    // integers in it are converted.
    const bool floats = std::any_of(value.begin(), value.end(), [](const docread::Json& v) { return v.is_number_float(); });
    docread::NumberListWriter list(floats ? docread::NumberListWriter::Kind::Floats : docread::NumberListWriter::Kind::Integers,
                                   value.size());
    for (const auto& v : value) {
      if (floats) {
        list.push_float(v.get<double>());
      } else if (v.is_number_unsigned()) {
        // Unsigned values go through their own branch, because those above the signed 64-bit
        // maximum would not survive a conversion to int64_t.
        EXPECT_TRUE(list.push_integer(v.get<uint64_t>()));
      } else {
        EXPECT_TRUE(list.push_integer(v.get<int64_t>()));
      }
    }
    return std::move(list).finish();
  }
  // Strings, booleans, nulls and single numbers stay as they are; only arrays and objects are
  // descended into.
  if (!value.is_structured()) return value;
  docread::Json out = value;
  // Iterating over an object visits its values and leaves the keys alone. A mixed array such as
  // [2, [0, 1]] stays an array while its inner pair becomes a number list.
  for (auto& element : out) element = as_from_python(element);
  return out;
}

// Writes "none" for an empty optional, so an absent value differs from a present zero or black;
// otherwise `text` formats the value.
std::string optional_text(const auto& v, const auto& text) { return v ? text(*v) : std::string("none"); }

// Every field of a label-mask channel setting, in key order.
std::string fields_of(const OmeZarrBitmaskChannelSetting& s) {
  const auto& b = s.settings;
  const auto rgb = [](const varnu::Rgb& c) {
    return std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]);
  };
  // std::get throws if the mode holds another alternative, so fields_of can be used only on
  // settings with uniform colours, sizes and opacities.
  const auto color = [&](const varnu::ColorMode& m) { return rgb(std::get<varnu::Rgb>(m.value)); };
  const auto uniform = [](const auto& m) { return std::to_string(std::get<float>(m.value)); };
  const auto number = [](float v) { return std::to_string(v); };
  // Criteria enter by count alone, so a change within a criterion would not show. Floats are
  // printed with six decimals, and the five flags at the end form one run of digits.
  return std::to_string(s.c_index) + " " + std::to_string(b.stroked) + " " + std::to_string(b.filled) + " " +
         optional_text(b.stroke_color, color) + " " + optional_text(b.stroke_width, uniform) + " " +
         optional_text(b.stroke_opacity, uniform) + " " + optional_text(b.fill_color, color) + " " +
         optional_text(b.fill_opacity, uniform) + " " + std::to_string(b.selection_criteria.size()) + " " +
         std::to_string(b.filtering_criteria.size()) + " " + optional_text(b.background_fill_color, rgb) + " " +
         optional_text(b.background_stroke_color, rgb) + " " + optional_text(b.background_fill_opacity, number) +
         " " + optional_text(b.background_stroke_opacity, number) + " " +
         optional_text(b.background_stroke_width, number) + " " + std::to_string(b.enable_background_fill_color) +
         std::to_string(b.enable_background_stroke_color) + std::to_string(b.enable_background_fill_opacity) +
         std::to_string(b.enable_background_stroke_opacity) + std::to_string(b.enable_background_stroke_width);
}

// Every length of the array form of both records, as JSON text gives it and as a Python caller's
// document does (where [3] is a list of numbers): a prefix of the keys reads like the object of
// the same keys, and only the lengths the records allow read at all.
TEST(OmeZarrChannelSettings, EveryLengthOfTheArrayForm) {
  const auto criterion = docread::Json::parse(
      R"({"criteria_mode": "Categorical", "criteria_params": {"codes": {"dtype": "Int32", "values": [1]}, "included_codes": [1]}})");
  // Every value differs from its key's default.
  const std::vector<std::pair<std::string, docread::Json>> mask_keys{
      {"c_index", 3},
      {"stroked", true},
      {"filled", false},
      {"stroke_color", {{"color_mode", "UniformRgb"}, {"color_params", {10, 20, 30}}}},
      {"stroke_width", {{"size_mode", "UniformSize"}, {"size_params", 2.5}}},
      {"stroke_opacity", docread::Json::array({"UniformOpacity", 0.5})},
      {"fill_color", {{"color_mode", "UniformRgb"}, {"color_params", {40, 50, 60}}}},
      {"fill_opacity", docread::Json::array({"UniformOpacity", 0.25})},
      {"selection_criteria", docread::Json::array({criterion})},
      {"filtering_criteria", docread::Json::array({criterion, criterion})},
      {"background_fill_color", {9, 8, 7}},
      {"background_stroke_color", {6, 5, 4}},
      {"background_fill_opacity", 0.75},
      {"background_stroke_opacity", 0.125},
      {"background_stroke_width", 3},
      {"enable_background_fill_color", false},
      {"enable_background_stroke_color", false},
      {"enable_background_fill_opacity", true},
      {"enable_background_stroke_opacity", true},
      {"enable_background_stroke_width", true},
  };
  // The index must equal the first value of `mask_keys`, since this string is compared with the
  // reading of the array of length one.
  const std::string defaults = fields_of(read_text<OmeZarrBitmaskChannelSetting>(R"({"c_index": 3})"));
  // Lengths run from 0 to 21, one more than the record has keys.
  for (std::size_t n = 0; n <= mask_keys.size() + 1; ++n) {
    docread::Json array = docread::Json::array(), object = docread::Json::object();
    for (std::size_t i = 0; i < n; ++i) {
      // The index is held at the last key. For n = 21 the final value is appended to the array a
      // second time, while the object merely sets the same key again and stays at 20 keys.
      const auto& [key, value] = mask_keys[std::min(i, mask_keys.size() - 1)];
      array.push_back(value);
      object[key] = value;
    }
    // Only for n = 1 does the whole array become a number list; from n = 2 the boolean prevents
    // it, and just nested lists such as the colours are converted.
    for (const auto& form : {array, as_from_python(array)}) {
      SCOPED_TRACE("bitmask array of " + std::to_string(n) + (form.is_binary() ? " (number list)" : ""));
      if (n == 0) {
        EXPECT_EQ(varnu::testing::error_of([&] { (void)docread::read<OmeZarrBitmaskChannelSetting>(form); }),
                  "invalid length 0, expected struct OmeZarrBitmaskChannelSetting with 20 elements");
      } else if (n > mask_keys.size()) {
        EXPECT_EQ(varnu::testing::error_of([&] { (void)docread::read<OmeZarrBitmaskChannelSetting>(form); }),
                  "invalid length 21, expected fewer elements in array");
      } else {
        const std::string got = fields_of(docread::read<OmeZarrBitmaskChannelSetting>(form));
        // The object lacks every key from position n on, so equality shows that a short array
        // leaves those keys at their defaults.
        EXPECT_EQ(got, fields_of(docread::read<OmeZarrBitmaskChannelSetting>(object)));
        if (n == 1) {
          EXPECT_EQ(got, defaults);
        }
      }
    }
  }
  // Makes sure that the array of length one was really tested as a number list and not twice as a
  // plain array.
  EXPECT_TRUE(as_from_python(docread::Json::array({3})).is_binary());

  const docread::Json image_values = docread::Json::parse("[2, [0, 1], [1, 0.5, 0]]");
  for (std::size_t n = 0; n <= 4; ++n) {
    // Copies the first n values, but at most the three there are, so the end iterator stays within
    // the source; a length of four is reached by the push_back below.
    docread::Json array(image_values.begin(), image_values.begin() + std::ptrdiff_t(std::min<std::size_t>(n, 3)));
    if (n == 4) array.push_back(4);
    for (const auto& form : {array, as_from_python(array)}) {
      SCOPED_TRACE("image array of " + std::to_string(n));
      // error_of returns "<no error>" if nothing is thrown, so one call serves the good length and
      // the bad ones alike.
      const std::string error =
          varnu::testing::error_of([&] { (void)docread::read<OmeZarrChannelSetting>(form); });
      if (n == 3) {
        EXPECT_EQ(error, "<no error>");
        // Read again to look at the values, as the call above kept only the error text. In the
        // Python form the colour arrives as a float list and must give the same numbers.
        const auto s = docread::read<OmeZarrChannelSetting>(form);
        EXPECT_EQ(s.c_index, 2u);
        EXPECT_EQ(s.window, (std::array<float, 2>{0, 1}));
        EXPECT_EQ(s.color, (std::array<float, 3>{1, 0.5f, 0}));
      } else if (n < 3) {
        // For n = 1 the second form is a number list, and it must be refused with the same length
        // message as the plain array.
        EXPECT_EQ(error, "invalid length " + std::to_string(n) + ", expected struct OmeZarrChannelSetting with 3 elements");
      } else {
        EXPECT_EQ(error, "invalid length 4, expected fewer elements in array");
      }
    }
  }
}

}  // namespace
}  // namespace varnu_zarr::layers
