#include "layers/ome_zarr_utils.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "read_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::testing::expect_read_errors;
using varnu::testing::read_text;
using varnu::testing::with_entries;

std::string parsed(std::string_view text) {
  auto result = OmeDimensionOrder::try_from(text);
  if (auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
  return std::get<OmeDimensionOrder>(result).letters();
}

TEST(OmeDimensionOrder, TryFromReadsLettersOrNamesTheFirstFault) {
  struct Case {
    std::string text, expected;
  };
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
  EXPECT_EQ(order.position(OmeDim::C), 1u);
  EXPECT_EQ(order.position(OmeDim::Y), 3u);
  const auto yx = std::get<OmeDimensionOrder>(OmeDimensionOrder::try_from("YX"));
  EXPECT_EQ(yx.position(OmeDim::C), std::nullopt);
  EXPECT_EQ(yx, OmeDimensionOrder({OmeDim::Y, OmeDim::X}));
}

TEST(OmeDimensionOrder, ConstructorRejectsBrokenInvariants) {
  using D = OmeDim;
  struct Case {
    std::vector<OmeDim> dims;
    std::string message;
  };
  const std::vector<Case> cases{
      {{D::T, D::Z, D::C, D::Y, D::X, D::T}, "OmeDimensionOrder cannot have more than 5 dimensions"},
      {{D::Y, D::X, D::Y}, "assertion `left != right` failed: Duplicate dimension 'Y'\n  left: Y\n right: Y"},
      {{D::Y}, "OmeDimensionOrder must contain X"},
      {{D::X, D::C}, "OmeDimensionOrder must contain Y"},
  };
  for (const auto& c : cases) {
    try {
      OmeDimensionOrder order(c.dims);
      ADD_FAILURE() << "accepted " << order.letters();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(OmeDimensionOrder, ReadsFromAStringOnly) {
  EXPECT_EQ(read_text<OmeDimensionOrder>(R"("tczyx")").letters(), "TCZYX");
  expect_read_errors<OmeDimensionOrder>({
      {R"("YXQ")", "Invalid dimension character 'Q'"},
      {R"("")", "OmeDimensionOrder must contain X"},
      {R"(["Y", "X"])", "invalid type: sequence, expected a string"},
      {"5", "invalid type: integer `5`, expected a string"},
  });
}

TEST(OmeSpaceUnits, MapToMetresAndRejectOtherUnits) {
  using Pair = std::pair<double, int32_t>;
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("micrometer"), (Pair{1.0, -6}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("mile"), (Pair{1.609344, 3}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("parsec"), (Pair{3.0857, 16}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("foot"), (Pair{3.048, -1}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("angstrom"), (Pair{1.0, -10}));
  EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent("zettameter"), (Pair{1.0, 21}));
  for (const char* other : {"second", "pixel", "Micrometer", "µm", ""}) {
    EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent(other), std::nullopt) << other;
  }
}

TEST(OmeZarrChannelSetting, ReadsThreeRequiredKeys) {
  const auto s = read_text<OmeZarrChannelSetting>(R"({"label": "DAPI", "color": [0, 0.5, 1], "c_index": 2,
                                                      "window": [10, 200]})");
  EXPECT_EQ(s.c_index, 2u);
  EXPECT_EQ(s.window, (std::array<float, 2>{10, 200}));
  EXPECT_EQ(s.color, (std::array<float, 3>{0, 0.5f, 1}));
  EXPECT_EQ(read_text<OmeZarrChannelSetting>("[1, [0, 1], [1, 1, 1]]").c_index, 1u);
  expect_read_errors<OmeZarrChannelSetting>({
      {R"({"c_index": 0, "window": [0, 1]})", "missing field `color`"},
      {R"({"c_index": 0, "window": [0, 1, 2], "color": [1, 1, 1]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"c_index": 0, "window": [0, 1], "color": [1, 1]})", "invalid length 2, expected a tuple of size 3"},
      {"[0, [0, 1]]", "invalid length 2, expected struct OmeZarrChannelSetting with 3 elements"},
      {"[0, [0, 1], [1, 1, 1], 4]", "invalid length 4, expected fewer elements in array"},
      {R"("red")", "invalid type: string \"red\", expected struct OmeZarrChannelSetting"},
  });
  EXPECT_EQ(varnu::testing::error_of([] {
              (void)docread::read<OmeZarrChannelSetting>(
                  with_entries({{"c_index", 0}, {"c_index", 1}, {"window", {0, 1}}, {"color", {1, 1, 1}}}));
            }),
            "duplicate field `c_index`");
}

TEST(OmeZarrBitmaskChannelSetting, AbsentKeysTakeTheLabelMaskDefaults) {
  const auto s = read_text<OmeZarrBitmaskChannelSetting>(R"({"c_index": 3})");
  const varnu::layers::BitmaskChannelSettings core;
  EXPECT_EQ(s.c_index, 3u);
  EXPECT_FALSE(s.settings.stroked);
  EXPECT_TRUE(s.settings.filled);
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
  EXPECT_TRUE(p.settings.enable_background_fill_color);

  const auto last = read_text<OmeZarrBitmaskChannelSetting>(
      R"([0, false, true, null, null, null, null, null, [], [], null, null, null, null, null,
          false, false, false, false, true])");
  EXPECT_TRUE(last.settings.enable_background_stroke_width);
  EXPECT_FALSE(last.settings.enable_background_fill_color);
}

TEST(OmeZarrBitmaskChannelSetting, ReadErrors) {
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
  const auto twice = [](const char* key) {
    return varnu::testing::error_of([key] {
      (void)docread::read<OmeZarrBitmaskChannelSetting>(with_entries({{"c_index", 0}, {key, true}, {key, true}}));
    });
  };
  EXPECT_EQ(twice("c_index"), "duplicate field `c_index`");
  EXPECT_EQ(twice("filled"), "duplicate field `filled`");
}

}  // namespace
}  // namespace varnu_zarr::layers
