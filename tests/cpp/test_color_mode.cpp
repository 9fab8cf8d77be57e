/*
 * Checks how a ColorMode is read from JSON text, how its length check reports mismatches and what
 * a copy shares with its source. Inputs are JSON strings, written out whole or put together by
 * with_params, and read_text turns each into a ColorMode whose `value` variant holds the
 * parameters of one mode. The reading tests look at the kind, the stored parameters and the error
 * text. The length test calls validate_len on modes read in the same way. The tests share
 * constants and helpers but no mutable state, so their order does not matter.
 */
#include "color_mode.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "read_test_util.hpp"

namespace varnu {
namespace {

using docread::Json;
using testing::read_text;

// Tail of the unknown-variant message for a quantitative colormap. The text is compared as a
// whole, so a colormap added, renamed or moved in the reader's list needs the same change here, in
// the same order.
const std::string kColormapNames =
    "one of `Plasma`, `Viridis`, `Greys`, `Magma`, `Jet`, `Bone`, `Copper`, `Density`, `Inferno`, `Cool`, `Hot`, "
    "`Spring`, `Summer`, `Autumn`, `Winter`, `Blues`, `Greens`, `Oranges`, `Purples`, `Reds`";
// Same role for categorical colormaps. Only built-in palettes are named here; a custom colour list
// belongs to the CategoricalCustom mode and has no name.
const std::string kPaletteNames =
    "one of `Accent`, `Category10`, `Category20`, `Category20b`, `Category20c`, `Observable10`, `Dark2`, `Paired`, "
    "`Pastel1`, `Pastel2`, `Set1`, `Set2`, `Set3`, `Tableau10`, `Tableau20`";

// Quotes `mode` but pastes `params` in as raw JSON, so a string parameter must bring its own
// quotes. For example, ("UniformRgb", "[1, 2, 3]") gives {"color_mode": "UniformRgb",
// "color_params": [1, 2, 3]}.
std::string with_params(const std::string& mode, const std::string& params) {
  return R"({"color_mode": ")" + mode + R"(", "color_params": )" + params + "}";
}

// Reads one valid input for each of the six variants in the tagged object form. A new variant
// needs a row here, since nothing in the loop detects a kind that has no case.
TEST(ColorMode, EachVariantReadsWithItsModeNumber) {
  struct Case {
    std::string input;
    ColorMode::Kind kind;
  };
  const std::vector<Case> cases{
      {R"({"color_mode": "UniformRgb", "color_params": [31, 119, 180]})", ColorMode::UniformRgb},
      {R"({"color_mode": "InstancedRgb", "color_params": {"r_values": {"dtype": "Uint8", "values": [255, 0]},
          "g_values": {"dtype": "Uint8", "values": [0, 0]}, "b_values": {"dtype": "Uint8", "values": [0, 255]}}})",
       ColorMode::InstancedRgb},
      {R"({"color_mode": "InstancedRgbInterleaved", "color_params": {"rgb_values": {"dtype": "Uint8",
          "values": [255, 0, 0, 0, 0, 255]}}})",
       ColorMode::InstancedRgbInterleaved},
      {R"({"color_mode": "Categorical", "color_params": {"codes": {"dtype": "Int32", "values": [0, 1, 2]},
          "colormap": "Tableau10"}})",
       ColorMode::Categorical},
      {R"({"color_mode": "CategoricalCustom", "color_params": {"values": {"dtype": "Int32", "values": [0, 1, 0]},
          "colormap": [[255, 0, 0], [0, 0, 255]]}})",
       ColorMode::CategoricalCustom},
      {R"({"color_mode": "Quantitative", "color_params": {"values": {"dtype": "Float64", "values": [0.0, 50.0, 100.0]},
          "colormap": "Viridis", "reverse": true, "domain": [0, 100]}})",
       ColorMode::Quantitative},
  };
  for (const auto& c : cases) {
    const auto mode = read_text<ColorMode>(c.input);
    EXPECT_EQ(mode.kind(), c.kind) << c.input;
    // The enumerator's numeric value is itself the expected mode number, so the table needs no
    // separate column for it.
    EXPECT_EQ(mode.mode_number(), static_cast<uint32_t>(c.kind));
  }
}

TEST(ColorMode, ParametersKeepTheirValues) {
  // Uses the compact spellings at every level: the mode as a [tag, parameters] pair, the column as
  // a [dtype, values] pair, and the colormap as a map with one key and a null value.
  const auto quantitative = read_text<ColorMode>(
      R"(["Quantitative", {"values": ["Float32", [0.5]], "colormap": {"Magma": null}, "reverse": true, "domain": [0, 10]}])");
  const auto& q = std::get<QuantitativeParams>(quantitative.value);
  EXPECT_EQ(q.colormap, QuantitativeColormap::Magma);
  EXPECT_TRUE(q.reverse);
  // The domain is stored as floats although the JSON holds integers. Comparing the optional
  // directly with an array also fails when no domain was read.
  EXPECT_EQ(q.domain, (std::array<float, 2>{0.0f, 10.0f}));
  EXPECT_EQ(q.values.to_string(), "Float32([0.5])");

  // Array form with only the required values; null domain is no domain.
  for (const char* text : {R"(["Quantitative", [["Float32", [1]], "Reds"]])",
                           R"(["Quantitative", {"values": ["Float32", [1]], "colormap": "Reds", "domain": null}])"}) {
    // In the array form the position decides the field: values, colormap, reverse, domain. Leaving
    // off the last two gives reverse = false and no domain, the same result as the object form
    // with a null domain.
    const ColorMode mode = read_text<ColorMode>(text);
    const auto& p = std::get<QuantitativeParams>(mode.value);
    EXPECT_EQ(p.colormap, QuantitativeColormap::Reds);
    EXPECT_FALSE(p.reverse);
    EXPECT_FALSE(p.domain.has_value());
  }

  const auto categorical = read_text<ColorMode>(with_params("Categorical", R"([["Int8", [1]], "Tableau20"])"));
  EXPECT_EQ(std::get<CategoricalParams>(categorical.value).colormap, CategoricalColormap::Tableau20);

  // The nested object under "extra" has to be skipped as a whole; an unknown key in the parameters
  // is no error, whatever its value.
  const auto custom = read_text<ColorMode>(
      with_params("CategoricalCustom", R"({"values": ["Uint16", [0]], "colormap": [[1, 2, 3]], "extra": {"a": 1}})"));
  EXPECT_EQ(std::get<CategoricalCustomParams>(custom.value).colormap, (std::vector<Rgb>{{1, 2, 3}}));
  // An empty colour list is valid input. Length rules for the codes are left to validate_len, and
  // the list itself may stay empty.
  const auto empty_custom = read_text<ColorMode>(with_params("CategoricalCustom", R"({"values": ["Uint16", []], "colormap": []})"));
  EXPECT_TRUE(std::get<CategoricalCustomParams>(empty_custom.value).colormap.empty());

  // The four spellings of one uniform colour, unknown keys ignored.
  for (const char* text : {R"({"color_mode": "UniformRgb", "color_params": [1, 2, 3]})",
                           R"({"color_params": [1, 2, 3], "note": null, "color_mode": "UniformRgb"})",
                           R"(["UniformRgb", [1, 2, 3]])",
                           R"({"color_mode": {"UniformRgb": null}, "color_params": [1, 2, 3]})"}) {
    EXPECT_EQ(std::get<Rgb>(read_text<ColorMode>(text).value), (Rgb{1, 2, 3})) << text;
  }
  // Null is accepted only through the optional type, where it means that no colour mode was given.
  EXPECT_FALSE(read_text<std::optional<ColorMode>>("null").has_value());
}

TEST(ColorMode, MalformedInputGivesExactMessages) {
  // A well-formed column to splice into the parameters, so that the error of a row comes from the
  // field next to it and not from the column.
  const std::string values = R"({"dtype": "Float32", "values": [0.5]})";
  // Each row pairs an input with its full message. Positional forms report two different length
  // errors: too few items name the expected type and its size, while too many report the actual
  // count with "expected fewer elements in array". For example, [255, 128] gives length 2 against
  // a tuple of size 3, and [1, 2, 3, 4] gives length 4.
  testing::expect_read_errors<ColorMode>({
      {R"("UniformRgb")", R"(invalid type: string "UniformRgb", expected adjacently tagged enum ColorMode)"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum ColorMode"},
      {"{}", "missing field `color_mode`"},
      {R"({"color_params": [1, 2, 3]})", "missing field `color_mode`"},
      {R"({"color_mode": "UniformRgb"})", "missing field `color_params`"},
      {R"({"color_mode": "Quantitative"})", "missing field `color_params`"},
      {with_params("Uniform", "[1, 2, 3]"),
       "unknown variant `Uniform`, expected one of `UniformRgb`, `InstancedRgb`, `InstancedRgbInterleaved`, "
       "`Categorical`, `CategoricalCustom`, `Quantitative`"},
      {R"({"color_mode": 0, "color_params": [1, 2, 3]})", "invalid type: integer `0`, expected string or map"},
      {R"({"color_mode": {}, "color_params": [1, 2, 3]})", "invalid value: map, expected map with a single key"},
      {R"({"color_mode": {"UniformRgb": []}, "color_params": [1, 2, 3]})", "invalid type: sequence, expected unit"},
      {R"([0, [1, 2, 3]])", "invalid type: integer `0`, expected variant identifier"},
      {R"(["UniformRgb"])", "invalid length 1, expected adjacently tagged enum ColorMode"},
      {R"(["UniformRgb", [1, 2, 3], 4])", "invalid length 3, expected fewer elements in array"},
      // Uniform colours and custom lists.
      {with_params("UniformRgb", "[255, 128]"), "invalid length 2, expected a tuple of size 3"},
      {with_params("UniformRgb", "[1, 2, 3, 4]"), "invalid length 4, expected fewer elements in array"},
      {with_params("UniformRgb", "[256, 0, 0]"), "invalid value: integer `256`, expected u8"},
      {with_params("UniformRgb", "[-1, 0, 0]"), "invalid value: integer `-1`, expected u8"},
      {with_params("UniformRgb", "[255.0, 0, 0]"), "invalid type: floating point `255.0`, expected u8"},
      {with_params("UniformRgb", "[1e2, 0, 0]"), "invalid type: floating point `100.0`, expected u8"},
      {with_params("UniformRgb", R"("red")"), R"(invalid type: string "red", expected a tuple of size 3)"},
      {with_params("CategoricalCustom", R"({"values": )" + values + R"(, "colormap": "Set1"})"),
       R"(invalid type: string "Set1", expected a sequence)"},
      {with_params("CategoricalCustom", R"({"values": )" + values + R"(, "colormap": [5]})"),
       "invalid type: integer `5`, expected a tuple of size 3"},
      {with_params("CategoricalCustom", R"({"values": )" + values + R"(, "colormap": [[1, 2]]})"),
       "invalid length 2, expected a tuple of size 3"},
      // Records.
      {with_params("InstancedRgb", "5"), "invalid type: integer `5`, expected struct InstancedRgbParams"},
      {with_params("InstancedRgbInterleaved", "true"),
       "invalid type: boolean `true`, expected struct InstancedRgbInterleavedParams"},
      {with_params("Categorical", R"("x")"), R"(invalid type: string "x", expected struct CategoricalParams)"},
      {with_params("CategoricalCustom", "1.5"), "invalid type: floating point `1.5`, expected struct CategoricalCustomParams"},
      {with_params("Quantitative", "null"), "invalid type: unit value, expected struct QuantitativeParams"},
      {with_params("InstancedRgb", R"({"r_values": )" + values + R"(, "g_values": )" + values + "}"),
       "missing field `b_values`"},
      {with_params("Quantitative", R"({"values": )" + values + "}"), "missing field `colormap`"},
      {with_params("Categorical", R"({"colormap": "Set1"})"), "missing field `codes`"},
      {with_params("InstancedRgb", "[" + values + "]"), "invalid length 1, expected struct InstancedRgbParams with 3 elements"},
      {with_params("InstancedRgbInterleaved", "[]"),
       "invalid length 0, expected struct InstancedRgbInterleavedParams with 1 element"},
      {with_params("Categorical", "[" + values + "]"), "invalid length 1, expected struct CategoricalParams with 2 elements"},
      {with_params("CategoricalCustom", "[]"), "invalid length 0, expected struct CategoricalCustomParams with 2 elements"},
      {with_params("Quantitative", "[" + values + "]"), "invalid length 1, expected struct QuantitativeParams with 4 elements"},
      {with_params("Quantitative", "[" + values + R"(, "Jet", false, null, 1])"),
       "invalid length 5, expected fewer elements in array"},
      // Names and optional values.
      {with_params("Quantitative", R"({"values": )" + values + R"(, "colormap": "viridis"})"),
       "unknown variant `viridis`, expected " + kColormapNames},
      {with_params("Categorical", R"({"codes": )" + values + R"(, "colormap": "tableau10"})"),
       "unknown variant `tableau10`, expected " + kPaletteNames},
      {with_params("Categorical", R"({"codes": )" + values + R"(, "colormap": 3})"),
       "invalid type: integer `3`, expected string or map"},
      {with_params("Quantitative", R"({"values": )" + values + R"(, "colormap": "Jet", "reverse": 1})"),
       "invalid type: integer `1`, expected a boolean"},
      {with_params("Quantitative", R"({"values": )" + values + R"(, "colormap": "Jet", "domain": 5})"),
       "invalid type: integer `5`, expected a tuple of size 2"},
      {with_params("Quantitative", R"({"values": )" + values + R"(, "colormap": "Jet", "domain": [1]})"),
       "invalid length 1, expected a tuple of size 2"},
      {with_params("Quantitative", R"({"values": )" + values + R"(, "colormap": "Jet", "domain": [0, 10, 20]})"),
       "invalid length 3, expected fewer elements in array"},
      {with_params("Quantitative", R"({"values": )" + values + R"(, "colormap": "Jet", "domain": [0, "1"]})"),
       R"(invalid type: string "1", expected f32)"},
      // Columns report their own errors.
      {with_params("Categorical", R"({"codes": {"dtype": "Int32"}, "colormap": "Set1"})"), "missing field `values`"},
  });
}

TEST(ColorMode, ValidateLenComparesEveryColumnWithTheElementCount) {
  // The three columns have different lengths, 3, 2 and 1, so the message shows the order of the
  // checks. With 3 elements red passes and green is reported before blue; with 1 element red is
  // reported although green is wrong too.
  const auto instanced = read_text<ColorMode>(with_params(
      "InstancedRgb",
      R"({"r_values": ["Uint8", [1, 2, 3]], "g_values": ["Uint8", [1, 2]], "b_values": ["Uint8", [1]]})"));
  // Builds a column holding 0 to n - 1, so interleaved(3) reads the values [0, 1, 2]. The
  // separator goes before each item but the first, which avoids a trailing comma.
  const auto interleaved = [](int n) {
    std::string values = "[";
    for (int i = 0; i < n; ++i) values += (i ? ", " : "") + std::to_string(i);
    values += "]";
    return read_text<ColorMode>(with_params("InstancedRgbInterleaved", R"({"rgb_values": ["Uint8", )" + values + "]}"));
  };
  const auto codes = read_text<ColorMode>(with_params("Categorical", R"([["Int32", [0, 1]], "Set1"])"));
  const auto custom = read_text<ColorMode>(with_params("CategoricalCustom", R"([["Int32", [0, 1]], []])"));
  const auto quantitative = read_text<ColorMode>(with_params("Quantitative", R"([["Float32", [0, 1]], "Jet"])"));
  const auto uniform = read_text<ColorMode>(with_params("UniformRgb", "[1, 2, 3]"));

  struct Case {
    // Points at the modes declared above, which have to outlive the table.
    const ColorMode* mode;
    uint64_t n;
    std::string message;  // empty: passes
  };
  // Interleaved colours take three values for each element: 6 values fit 2 elements, and 5 values
  // do not.
  const auto six = interleaved(6);
  const auto five = interleaved(5);
  const std::vector<Case> cases{
      {&uniform, 99, ""},
      {&instanced, 3, "ColorMode g_values has length 2 but layer has 3 elements"},
      {&instanced, 1, "ColorMode r_values has length 3 but layer has 1 elements"},
      {&six, 2, ""},
      {&five, 2, "ColorMode rgb_values has length 5 but layer has 2 elements (expected 6)"},
      {&codes, 2, ""},
      {&codes, 3, "ColorMode codes has length 2 but layer has 3 elements"},
      {&custom, 2, ""},  // the empty colour list is not checked
      {&custom, 1, "ColorMode values has length 2 but layer has 1 elements"},
      {&quantitative, 0, "ColorMode values has length 2 but layer has 0 elements"},
  };
  for (const auto& c : cases) {
    // error_of gives "<no error>" when nothing is thrown, so a passing row, marked by an empty
    // message, is compared with that text.
    EXPECT_EQ(testing::error_of([&] { c.mode->validate_len(c.n); }), c.message.empty() ? "<no error>" : c.message)
        << c.message;
  }
  // Checks the numbers the exception carries besides its text. The expected length counts values,
  // not elements: 2 elements times 3 channels is 6.
  try {
    five.validate_len(2);
  } catch (const LengthMismatch& e) {
    EXPECT_EQ(e.actual(), 5u);
    EXPECT_EQ(e.expected(), 6u);
  }
}

TEST(ColorMode, CopiesShareTheirColumns) {
  const auto mode = read_text<ColorMode>(with_params("Quantitative", R"([["Float32", [0, 1]], "Jet"])"));
  const ColorMode copy = mode;
  // Compares addresses, not contents: equal contents would also be found in a deep copy, while
  // equal pointers show that both modes refer to the same stored values.
  EXPECT_EQ(std::get<QuantitativeParams>(copy.value).values.get_if<float>(),
            std::get<QuantitativeParams>(mode.value).values.get_if<float>());
}

}  // namespace
}  // namespace varnu
