/*
 * Checks how size and opacity modes, units, fonts and margins are read from JSON, and how modes
 * and margins behave once read. Well-formed input goes through read_text to a typed value,
 * malformed input through expect_read_errors, which pairs it with an exact message, and repeated
 * keys are built with with_entries. StyleParams plays the part of a layer's record. Later tests
 * hold instanced modes against an element count and turn margins into a plot area. No state passes
 * between the tests.
 */
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "layer.hpp"
#include "read_test_util.hpp"

namespace varnu {
namespace {

using docread::Json;
using testing::read_text;

// A layer-like record holding the optional fields of the shared vocabulary.
struct StyleParams {
  // No value here means that the key was absent or null. The fields without optional hold a plain
  // value, and their initializer is what an absent key leaves in place.
  std::optional<SizeMode> size;
  std::optional<OpacityMode> opacity;
  std::optional<MarginParams> bounds;
  UnitsMode units = UnitsMode::Data;
  FontWeight font_weight = FontWeight::Normal;
  FontStyle font_style = FontStyle::Normal;

  static const docread::Record<StyleParams>& docread_spec() {
    using P = StyleParams;
    // Ties each key to its member. Every field is defaulted, so an empty object reads as a
    // complete record. The static is built on the first call and lives on, which is why a
    // reference to it can be returned.
    static const docread::Record<P> r("StyleParams",
                                      {docread::defaulted("size", &P::size), docread::defaulted("opacity", &P::opacity),
                                       docread::defaulted("bounds", &P::bounds), docread::defaulted("units", &P::units),
                                       docread::defaulted("font_weight", &P::font_weight),
                                       docread::defaulted("font_style", &P::font_style)});
    return r;
  }
};

TEST(Vocabulary, SizeAndOpacityModesReadInEveryForm) {
  const auto uniform = read_text<SizeMode>(R"({"size_mode": "UniformSize", "size_params": 4})");
  ASSERT_EQ(uniform.kind(), SizeMode::UniformSize);
  EXPECT_EQ(std::get<float>(uniform.value), 4.0f);

  const auto opacity = read_text<OpacityMode>(R"(["UniformOpacity", 0.5])");
  ASSERT_EQ(opacity.kind(), OpacityMode::UniformOpacity);
  // A uniform mode gives the same value whatever the index, here 7, though there is no list behind
  // it.
  EXPECT_EQ(opacity.get(7), 0.5f);

  // Parameters before the tag, other keys skipped.
  const auto instanced = read_text<SizeMode>(
      R"({"size_params": {"values": {"dtype": "Float32", "values": [1, 2]}, "x": 1}, "other": [], "size_mode": "InstancedSize"})");
  ASSERT_EQ(instanced.kind(), SizeMode::InstancedSize);
  // to_string shows the dtype along with the values, so this also proves that the numbers stayed
  // Float32. get counts from zero: index 1 gives 2.
  EXPECT_EQ(std::get<InstancedSizeParams>(instanced.value).values.to_string(), "Float32([1.0, 2.0])");
  EXPECT_EQ(instanced.get(1), 2.0f);

  const auto one_entry = read_text<SizeMode>(
      R"({"size_mode": {"InstancedSize": null}, "size_params": [{"dtype": "Uint8", "values": [3]}]})");
  // The tag may be a map of one entry holding null, and the parameter struct may be an array of
  // its fields, so the one-element array stands for an object with the key values.
  EXPECT_EQ(std::get<InstancedSizeParams>(one_entry.value).values.to_string(), "Uint8([3])");

  const auto instanced_opacity = read_text<OpacityMode>(
      R"({"opacity_mode": "InstancedOpacity", "opacity_params": {"values": ["Float64", [0.25]]}})");
  EXPECT_EQ(instanced_opacity.get(0), 0.25f);

  // Values are kept as given, unclamped.
  EXPECT_EQ(std::get<float>(read_text<OpacityMode>(R"(["UniformOpacity", 1.7])").value), 1.7f);
  EXPECT_EQ(std::get<float>(read_text<OpacityMode>(R"(["UniformOpacity", -0.2])").value), -0.2f);
}

TEST(Vocabulary, MalformedModesGiveExactMessages) {
  // The messages are compared as exact text, so their wording is part of the contract. They also
  // fix what is reported first: an empty object complains of the missing tag, not of the
  // parameters. An array has one message when too short and another when too long. The last case
  // has to refuse 300 for a u8 instead of wrapping it to 44.
  testing::expect_read_errors<SizeMode>({
      {"5", "invalid type: integer `5`, expected adjacently tagged enum SizeMode"},
      {R"("UniformSize")", R"(invalid type: string "UniformSize", expected adjacently tagged enum SizeMode)"},
      {"{}", "missing field `size_mode`"},
      {R"({"size_params": 1})", "missing field `size_mode`"},
      {R"({"size_mode": "UniformSize"})", "missing field `size_params`"},
      {R"({"size_mode": "Uniform", "size_params": 1})",
       "unknown variant `Uniform`, expected `UniformSize` or `InstancedSize`"},
      {R"({"size_mode": 1, "size_params": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"size_mode": {"UniformSize": 0}, "size_params": 1})", "invalid type: integer `0`, expected unit"},
      {R"([1, 2])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["UniformSize"])", "invalid length 1, expected adjacently tagged enum SizeMode"},
      {R"(["UniformSize", 1, 2])", "invalid length 3, expected fewer elements in array"},
      {R"({"size_mode": "UniformSize", "size_params": "4"})", R"(invalid type: string "4", expected f32)"},
      {R"({"size_mode": "InstancedSize", "size_params": 4})",
       "invalid type: integer `4`, expected struct InstancedSizeParams"},
      {R"({"size_mode": "InstancedSize", "size_params": {}})", "missing field `values`"},
      {R"({"size_mode": "InstancedSize", "size_params": []})",
       "invalid length 0, expected struct InstancedSizeParams with 1 element"},
      {R"({"size_mode": "InstancedSize", "size_params": {"values": {"dtype": "Uint8", "values": [300]}}})",
       "invalid value: integer `300`, expected u8"},
  });
  testing::expect_read_errors<OpacityMode>({
      {"true", "invalid type: boolean `true`, expected adjacently tagged enum OpacityMode"},
      {R"({"opacity_params": 1})", "missing field `opacity_mode`"},
      {R"({"opacity_mode": "UniformOpacity"})", "missing field `opacity_params`"},
      {R"({"opacity_mode": "Opaque", "opacity_params": 1})",
       "unknown variant `Opaque`, expected `UniformOpacity` or `InstancedOpacity`"},
      {R"({"opacity_mode": "InstancedOpacity", "opacity_params": true})",
       "invalid type: boolean `true`, expected struct InstancedOpacityParams"},
      {R"({"opacity_mode": "InstancedOpacity", "opacity_params": []})",
       "invalid length 0, expected struct InstancedOpacityParams with 1 element"},
  });
  // Both entries hold the same value and are refused all the same: a repeated key is an error even
  // when there is no conflict to settle.
  const Json one = 1;
  EXPECT_EQ(testing::error_of([&] {
              (void)docread::read<SizeMode>(
                  testing::with_entries({{"size_mode", "UniformSize"}, {"size_params", one}, {"size_params", one}}));
            }),
            "duplicate field `size_params`");
  // The repeat need not follow directly: here the tag returns after the parameters.
  EXPECT_EQ(testing::error_of([&] {
              (void)docread::read<OpacityMode>(testing::with_entries(
                  {{"opacity_mode", "UniformOpacity"}, {"opacity_params", one}, {"opacity_mode", "UniformOpacity"}}));
            }),
            "duplicate field `opacity_mode`");
}

TEST(Vocabulary, ValidateLenChecksOnlyInstancedModes) {
  const auto three = read_text<SizeMode>(
      R"({"size_mode": "InstancedSize", "size_params": {"values": {"dtype": "Float32", "values": [1, 2, 3]}}})");
  EXPECT_NO_THROW(three.validate_len(3));
  try {
    three.validate_len(5);
    FAIL() << "expected a length mismatch";
  } catch (const LengthMismatch& e) {
    // message() is the bare sentence; what() has to contain it and give the two lengths after it,
    // actual before expected.
    EXPECT_EQ(e.message(), "SizeMode values has length 3 but layer has 5 elements");
    EXPECT_EQ(e.actual(), 3u);
    EXPECT_EQ(e.expected(), 5u);
    const std::string text = e.what();
    EXPECT_NE(text.find(e.message()), std::string::npos);
    EXPECT_LT(text.find(e.message()), text.find("left: 3"));
    EXPECT_LT(text.find("left: 3"), text.find("right: 5"));
  }
  // Read from the outside in: the tag and its parameters, then the parameter struct as an array of
  // one field, then that field as a pair of dtype and values.
  const auto opacity = read_text<OpacityMode>(R"(["InstancedOpacity", [["Uint8", [1]]]])");
  // A layer of zero elements gets no exemption: one value against none is still a mismatch.
  EXPECT_EQ(testing::error_of([&] { opacity.validate_len(0); }), "OpacityMode values has length 1 but layer has 0 elements");
  // A uniform mode has no list to measure, so the count does not matter, and the opacity of 2
  // shows that validate_len is no range check.
  EXPECT_NO_THROW(read_text<SizeMode>(R"(["UniformSize", 2])").validate_len(12345));
  EXPECT_NO_THROW(read_text<OpacityMode>(R"(["UniformOpacity", 2])").validate_len(0));
}

TEST(Vocabulary, OptionalFieldsOfALayerRecord) {
  // Absent keys keep the record's defaults; null leaves the optional fields without a value.
  const auto absent = read_text<StyleParams>("{}");
  EXPECT_FALSE(absent.size.has_value());
  EXPECT_EQ(absent.units, UnitsMode::Data);
  const auto nulls = read_text<StyleParams>(R"({"size": null, "opacity": null, "bounds": null})");
  EXPECT_FALSE(nulls.size || nulls.opacity || nulls.bounds);

  const auto given = read_text<StyleParams>(
      R"({"units": "Normalized", "font_weight": {"Bold": null}, "font_style": "Oblique", "bounds": [5, 5, null, 5]})");
  EXPECT_EQ(given.units, UnitsMode::Normalized);
  EXPECT_EQ(given.font_weight, FontWeight::Bold);
  EXPECT_EQ(given.font_style, FontStyle::Oblique);
  // The array form lists the margins as left, right, top, bottom, so the null in third place
  // leaves the top without a value.
  ASSERT_TRUE(given.bounds);
  EXPECT_EQ(given.bounds->margin_left, 5.0f);
  EXPECT_EQ(given.bounds->margin_right, 5.0f);
  EXPECT_FALSE(given.bounds->margin_top.has_value());
  EXPECT_EQ(given.bounds->margin_bottom, 5.0f);
}

TEST(Vocabulary, UnitsFontsAndMarginsRefuseMalformedInput) {
  // A map stands for a variant only with exactly one key and null under it; an empty map and one
  // with two keys give the same message. Names are matched by case.
  testing::expect_read_errors<UnitsMode>({
      {R"("pixels")", "unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`"},
      {"700", "invalid type: integer `700`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Pixels": null, "Data": null})", "invalid value: map, expected map with a single key"},
      {R"({"Pixels": 1})", "invalid type: integer `1`, expected unit"},
  });
  testing::expect_read_errors<FontWeight>({
      {R"("bold")", "unknown variant `bold`, expected `Normal` or `Bold`"},
      {"700", "invalid type: integer `700`, expected string or map"},
  });
  testing::expect_read_errors<FontStyle>({
      {R"("italic")", "unknown variant `italic`, expected one of `Normal`, `Italic`, `Oblique`"},
  });
  // An array has to hold exactly four entries, whereas an object may leave keys out, as the last
  // read in this test shows.
  testing::expect_read_errors<MarginParams>({
      {"40", "invalid type: integer `40`, expected struct MarginParams"},
      {R"("x")", R"(invalid type: string "x", expected struct MarginParams)"},
      {"[1, 2, 3]", "invalid length 3, expected struct MarginParams with 4 elements"},
      {"[1, 2, 3, 4, 5]", "invalid length 5, expected fewer elements in array"},
      {R"({"margin_left": "1"})", R"(invalid type: string "1", expected f32)"},
  });
  const Json one = 1;
  EXPECT_EQ(testing::error_of([&] {
              (void)docread::read<MarginParams>(testing::with_entries({{"margin_top", one}, {"margin_top", one}}));
            }),
            "duplicate field `margin_top`");
  // The unknown key is skipped, and a null top ends up like the absent right and bottom.
  const auto margins = read_text<MarginParams>(R"({"margin_left": 40, "other": {}, "margin_top": null})");
  EXPECT_EQ(margins.margin_left, 40.0f);
  EXPECT_FALSE(margins.margin_top || margins.margin_right || margins.margin_bottom);
}

TEST(Vocabulary, LayerBoundsReplaceTheViewMarginsAsAWhole) {
  ViewParams view;
  view.width = 400;
  view.height = 300;
  view.margins = MarginParams{10.0f, 10.0f, 10.0f, 10.0f};

  // A layer's own margins push the view's aside even where they are unset: an unset side counts as
  // 0, not as the view's 10. So the width is 400 - 40 = 360 and the height stays 300.
  const auto own = plot_area(MarginParams{40.0f, std::nullopt, std::nullopt, std::nullopt}, view);
  EXPECT_EQ(own.width, 360.0f);
  EXPECT_EQ(own.height, 300.0f);
  EXPECT_EQ(own.margins.left, 40.0f);
  EXPECT_EQ(own.margins.bottom, 0.0f);

  // Without margins of its own the layer takes the view's: 400 - 10 - 10 = 380 and 300 - 10 - 10 =
  // 280.
  const auto inherited = plot_area(std::nullopt, view);
  EXPECT_EQ(inherited.width, 380.0f);
  EXPECT_EQ(inherited.height, 280.0f);
  EXPECT_EQ(inherited.margins.left, 10.0f);
  EXPECT_EQ(inherited.margins.top, 10.0f);

  // Neither given: the whole canvas. Margins are not checked for sign or size.
  const auto none = plot_area(std::nullopt, std::nullopt, 400, 300);
  EXPECT_EQ(none.width, 400.0f);
  EXPECT_EQ(none.height, 300.0f);
  // A negative margin widens the area and an oversized one drives it below zero: 400 + 5 - 500 =
  // -95. The height loses only the bottom margin, 300 - 1.5 = 298.5. Code that uses a plot area
  // has to allow for sides that are not positive.
  const auto odd = plot_area(MarginParams{-5.0f, 500.0f, std::nullopt, 1.5f}, std::nullopt, 400, 300);
  EXPECT_EQ(odd.width, -95.0f);
  EXPECT_EQ(odd.height, 298.5f);
}

}  // namespace
}  // namespace varnu
