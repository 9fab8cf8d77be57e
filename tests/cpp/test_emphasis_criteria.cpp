/*
 * Checks how criteria are read from JSON and how they then sort a column's elements. Most tests
 * build a criterion from text with read_text, so the reader and the pass rules are exercised
 * together; the numeric rules of category_code and within_bounds are also called directly, with
 * values such as NaN that JSON cannot write. From single criteria the tests build up to lists,
 * where an element must pass them all, then to emphasis_of, which weighs a filtering list against
 * a selection list, and to the length check of a column against its layer. The tests share no
 * state and can run in any order.
 */
#include "emphasis_criteria.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "read_test_util.hpp"

namespace varnu {
namespace {

using testing::read_text;

// Which of the column's elements pass.
std::vector<bool> passing(const EmphasisCriteria& criterion) {
  // Asks passes(i) for each index below the column's own length, so the result has one entry per
  // element and an expected vector of another length fails the comparison too.
  std::vector<bool> out;
  for (std::size_t i = 0; i < criterion.column().len(); ++i) out.push_back(criterion.passes(i));
  return out;
}

// Splices `bounds` in right behind the values array, inside criteria_params, so it must be empty
// or start with a comma. With "[0, 1]" and `, "min": 1` the params become {"values": ["Float32",
// [0, 1]], "min": 1}. `values` brings its own brackets.
EmphasisCriteria quantitative(const std::string& values, const std::string& bounds) {
  return read_text<EmphasisCriteria>(R"({"criteria_mode": "Quantitative", "criteria_params": {"values": ["Float32", )" +
                                     values + "]" + bounds + "}}");
}

TEST(EmphasisCriteria, ReadsListsInEveryForm) {
  // The four entries differ in form, not just in content: a plain object; an object whose params
  // come before the mode and which holds an unknown key, `other`, that is skipped; arrays read by
  // position for both the criterion and its params; and a mode written as a map with a single key
  // and a null value. The column likewise appears both as an object with dtype and values and as a
  // pair.
  const auto list = read_text<CriteriaList>(R"([
    {"criteria_mode": "Categorical", "criteria_params": {"codes": {"dtype": "Int32", "values": [0, 1, 2]}, "included_codes": [0, 2]}},
    {"criteria_params": {"values": {"dtype": "Float32", "values": [0.5, 1.5, 2.5]}, "min": 1, "max": 2.5, "max_exclusive": true},
     "other": 1, "criteria_mode": "Quantitative"},
    ["Quantitative", [["Float64", [1, 2, 3]], null, 5]],
    {"criteria_mode": {"Categorical": null}, "criteria_params": [["Uint8", [1]], [-9223372036854775808, 9223372036854775807]]}
  ])");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].kind(), EmphasisCriteria::Categorical);
  EXPECT_EQ(std::get<CategoricalCriteriaParams>(list[0].value).included_codes, (std::vector<IncludedCode>{0, 2}));
  const auto& q = std::get<QuantitativeCriteriaParams>(list[1].value);
  // The JSON holds the integer 1 here, which a float bound accepts.
  EXPECT_EQ(q.min, 1.0f);
  EXPECT_EQ(q.max, 2.5f);
  // A flag left out stays empty instead of becoming false, so the params keep absent and false
  // apart.
  EXPECT_FALSE(q.min_exclusive.has_value());
  EXPECT_EQ(q.max_exclusive, true);
  // By position the params are values, min, max and then the two exclusive flags. Here null leaves
  // min empty, 5 is max, and the flags at the end may be left off.
  const auto& array_form = std::get<QuantitativeCriteriaParams>(list[2].value);
  EXPECT_FALSE(array_form.min.has_value());
  EXPECT_EQ(array_form.max, 5.0f);
  // Both ends of the int64 range must survive reading unchanged, which they would not if the codes
  // went through a floating point type.
  EXPECT_EQ(std::get<CategoricalCriteriaParams>(list[3].value).included_codes,
            (std::vector<IncludedCode>{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}));

  // The worked list: the first criterion passes 0 and 2, the second only 1; together none.
  EXPECT_EQ(passing(list[0]), (std::vector<bool>{true, false, true}));
  // With min 1 and an exclusive max of 2.5, 0.5 is too low, 1.5 lies inside, and 2.5 equals the
  // excluded end.
  EXPECT_EQ(passing(list[1]), (std::vector<bool>{false, true, false}));
  const CriteriaList pair{list[0], list[1]};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(passes_all(pair, i)) << i;
  // An empty list is valid input and means no criteria, unlike null, which the reader refuses.
  EXPECT_TRUE(read_text<CriteriaList>("[]").empty());
}

TEST(EmphasisCriteria, MalformedInputGivesExactMessages) {
  // A well-formed column for the cases below, so that the error reported comes from the part of
  // the params under test and not from the column.
  const std::string col = R"({"dtype": "Int32", "values": [0, 1, 2]})";
  // Wraps the params in a one-element list, since the cases are read as a CriteriaList.
  const auto categorical = [&](const std::string& params) {
    return R"([{"criteria_mode": "Categorical", "criteria_params": )" + params + "}]";
  };
  const auto quant = [&](const std::string& params) {
    return R"([{"criteria_mode": "Quantitative", "criteria_params": )" + params + "}]";
  };
  // Each pair is an input and the message it must give. The cases move inward from the list to the
  // criterion, its mode, its params and single values. They also fix which problem is reported
  // when several are present: `[{}]` lacks both fields but names criteria_mode, and an unknown
  // mode is reported although its params are empty. For quantitative params in array form, two
  // elements are too few because max has no place, and six are too many.
  testing::expect_read_errors<CriteriaList>({
      {"null", "invalid type: unit value, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[null]", "invalid type: unit value, expected adjacently tagged enum EmphasisCriteria"},
      {R"(["Categorical"])", R"(invalid type: string "Categorical", expected adjacently tagged enum EmphasisCriteria)"},
      {"[{}]", "missing field `criteria_mode`"},
      {R"([{"criteria_params": {}}])", "missing field `criteria_mode`"},
      {R"([{"criteria_mode": "Categorical"}])", "missing field `criteria_params`"},
      {R"([{"criteria_mode": "categorical", "criteria_params": {}}])",
       "unknown variant `categorical`, expected `Categorical` or `Quantitative`"},
      {R"([{"criteria_mode": 1, "criteria_params": {}}])", "invalid type: integer `1`, expected string or map"},
      {R"([{"criteria_mode": {"Categorical": null, "Quantitative": null}, "criteria_params": {}}])",
       "invalid value: map, expected map with a single key"},
      {R"([{"criteria_mode": {"Categorical": true}, "criteria_params": {}}])",
       "invalid type: boolean `true`, expected unit"},
      {R"([[1, {}]])", "invalid type: integer `1`, expected variant identifier"},
      {R"([[]])", "invalid length 0, expected adjacently tagged enum EmphasisCriteria"},
      {R"([["Categorical"]])", "invalid length 1, expected adjacently tagged enum EmphasisCriteria"},
      {R"([["Categorical", [)" + col + R"(, [1]], 3]])", "invalid length 3, expected fewer elements in array"},
      {categorical("5"), "invalid type: integer `5`, expected struct CategoricalCriteriaParams"},
      {quant(R"("x")"), R"(invalid type: string "x", expected struct QuantitativeCriteriaParams)"},
      {categorical(R"({"codes": )" + col + "}"), "missing field `included_codes`"},
      {categorical(R"({"included_codes": [1]})"), "missing field `codes`"},
      {quant(R"({"min": 1})"), "missing field `values`"},
      {categorical("[" + col + "]"), "invalid length 1, expected struct CategoricalCriteriaParams with 2 elements"},
      {quant("[" + col + ", null]"), "invalid length 2, expected struct QuantitativeCriteriaParams with 5 elements"},
      {quant("[" + col + ", null, null, null, null, null]"), "invalid length 6, expected fewer elements in array"},
      {categorical(R"({"codes": )" + col + R"(, "included_codes": 1})"), "invalid type: integer `1`, expected a sequence"},
      {categorical(R"({"codes": )" + col + R"(, "included_codes": [1.0]})"),
       "invalid type: floating point `1.0`, expected i64 or u64"},
      {categorical(R"({"codes": )" + col + R"(, "included_codes": [null]})"),
       "invalid type: unit value, expected i64 or u64"},
      {categorical(R"({"codes": )" + col + R"(, "included_codes": ["1"]})"),
       R"(invalid type: string "1", expected i64 or u64)"},
      // Beyond 64 bits a number is no integer to the reader.
      {categorical(R"({"codes": )" + col + R"(, "included_codes": [18446744073709551616]})"),
       "invalid type: floating point `18446744073709552000.0`, expected i64 or u64"},
      {categorical(R"({"codes": )" + col + R"(, "included_codes": [-9223372036854775809]})"),
       "invalid type: floating point `-9223372036854776000.0`, expected i64 or u64"},
      {quant(R"({"values": )" + col + R"(, "min": "0"})"), R"(invalid type: string "0", expected f32)"},
      {quant(R"({"values": )" + col + R"(, "max": true})"), "invalid type: boolean `true`, expected f32"},
      {quant(R"({"values": )" + col + R"(, "min_exclusive": 1})"), "invalid type: integer `1`, expected a boolean"},
      {quant(R"({"values": )" + col + R"(, "max_exclusive": "yes"})"), R"(invalid type: string "yes", expected a boolean)"},
      {quant(R"({"values": {"dtype": "Int32", "values": [1.5]}})"), "invalid type: floating point `1.5`, expected i32"},
  });
}

TEST(EmphasisCriteria, CategoricalCodesPassWhenIncluded) {
  struct Case {
    std::string codes;     // a NumericData
    std::string included;  // JSON list
    std::vector<bool> pass;
  };
  // The wide cases can be worked out by hand. 4294967297 is 2^32 + 1, so its low 32 bits give 1.
  // 18446744073709551488 is 2^64 - 128, so its low 32 bits read as i32 give -128, which matches
  // the Int8 code. -4294901761 is 65535 - 2^32, whose low 32 bits are 65535; the Uint16 code is
  // widened to that same value and does not turn into -1. Repeated included codes change nothing.
  const std::vector<Case> cases{
      {R"(["Int32", [0, 1, 2]])", "[1]", {false, true, false}},
      {R"(["Int32", [0, 1, 2]])", "[]", {false, false, false}},
      {R"(["Int32", [0, 1, 2]])", "[2, 2, 0]", {true, false, true}},
      // Float codes are truncated toward zero.
      {R"(["Float32", [1.9, -1.9, -0.5, 2.0]])", "[1, -1, 0]", {true, true, true, false}},
      // Integer codes are exact, never rounded through f32.
      {R"(["Int32", [16777217, 16777216, 2147483647]])", "[16777217]", {true, false, false}},
      {R"(["Int32", [2147483647, -2147483648]])", "[2147483648, -2147483648]", {false, true}},
      // Unsigned codes are the i32 of their bits: 4294967295 is -1, 2147483648 is -2147483648; and
      // so are the included codes beside them, written as stored or as that i32.
      {R"(["Uint32", [4294967295, 4294967294, 2147483648]])", "[-1, -2147483648]", {true, false, true}},
      {R"(["Uint32", [4294967295, 4294967294, 2147483648]])", "[4294967295, 2147483648]", {true, false, true}},
      // 64-bit codes are their low 32 bits read as i32, for Uint64 and Int64 alike, and so are the
      // included codes, up to 2^64 - 1.
      {R"(["Uint64", [18446744073709551615, 9223372036854775808, 4294967297]])", "[-1, 0, 1]",
       {true, true, true}},
      {R"(["Uint64", [18446744073709551615, 4294967297, 7]])", "[9223372036854775807, 4294967297]",
       {true, true, false}},
      {R"(["Uint64", [18446744073709551615, 9223372036854775808, 5]])", "[18446744073709551615, 9223372036854775808]",
       {true, true, false}},
      {R"(["Int64", [-9223372036854775808, -1, 4294967295, 16777217]])", "[0, -1, 16777217]", {true, true, true, true}},
      {R"(["Int64", [-9223372036854775808, 3]])", "[-9223372036854775808]", {true, false}},
      {R"(["Int64", [-1, 4294967296, 2]])", "[18446744073709551615, 4294967296]", {true, true, false}},
      // Narrow columns meet wide included codes by their low 32 bits too.
      {R"(["Int32", [0, -1, 5]])", "[4294967296, 4294967295]", {true, true, false}},
      {R"(["Int8", [-1, 127, -128]])", "[4294967295, 18446744073709551488]", {true, false, true}},
      {R"(["Uint16", [65535, 1]])", "[-4294901761]", {true, false}},
      // Float codes keep the truncation rule: 16777217 is no f32, so a Float32 column cannot hold it.
      {R"(["Float32", [16777217, 3e9]])", "[16777216, 3000000000]", {true, true}},
      // Beside a float column an included code keeps its value, saturated at the ends of the i64
      // range as the column's codes are: 4294967296 is no 0 there.
      {R"(["Float32", [4294967296, 0, 1e19, -1]])", "[4294967296]", {true, false, false, false}},
      {R"(["Float64", [1e19, -1, 0]])", "[18446744073709551615]", {true, false, false}},
  };
  for (const auto& c : cases) {
    // Uses the array form for the criterion and the object form for its params; both case strings
    // go in as raw JSON.
    const auto criterion = read_text<EmphasisCriteria>(R"(["Categorical", {"codes": )" + c.codes +
                                                       R"(, "included_codes": )" + c.included + "}]");
    EXPECT_EQ(passing(criterion), c.pass) << c.codes << " in " << c.included;
  }
}

// Converting NaN or an out-of-range float to an integer is undefined in C++, so category_code has
// to settle those cases itself: NaN gives 0 and values past either end give that end.
TEST(EmphasisCriteria, CategoryCodeSaturatesExplicitly) {
  const float inf = std::numeric_limits<float>::infinity();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // The edges matter most. 9223372036854775808 is 2^63, one more than the int64 maximum, so it
  // saturates, while -2^63 is the minimum itself and 2^62 converts exactly.
  const std::vector<std::pair<float, int64_t>> cases{
      {0.0f, 0},         {2.9f, 2},   {-2.9f, -2},           {std::nanf(""), 0},
      {inf, max},        {-inf, min}, {9.3e18f, max},        {-9.3e18f, min},
      {9223372036854775808.0f, max},  {-9223372036854775808.0f, min},
      {4611686018427387904.0f, 4611686018427387904LL},
  };
  for (const auto& [value, code] : cases) EXPECT_EQ(category_code(value), code) << value;
}

TEST(EmphasisCriteria, QuantitativeBoundsHoldWhenPresent) {
  const float nan = std::nanf("");
  struct Case {
    std::string bounds;
    std::vector<bool> pass;  // for the values 0, 5, 10, NaN
  };
  // Once a bound is present NaN fails, because no comparison with NaN holds. A null flag acts like
  // a missing one, leaving the bound inclusive, and a null bound acts like no bound.
  const std::vector<Case> cases{
      {"", {true, true, true, true}},  // no bounds: everything, NaN included
      {R"(, "min": 0, "min_exclusive": true, "max": 10)", {false, true, true, false}},
      {R"(, "min": 0, "max": 10, "max_exclusive": true)", {true, true, false, false}},
      {R"(, "min": 0, "max": 10, "min_exclusive": null, "max_exclusive": false)", {true, true, true, false}},
      {R"(, "min": 5)", {false, true, true, false}},
      {R"(, "max": 5, "min": null)", {true, true, false, false}},
      {R"(, "min": 10, "max": 0)", {false, false, false, false}},  // min above max passes nothing
  };
  for (const auto& c : cases) {
    // JSON has no NaN, so the column carries only the first three values; the fourth is tested
    // through within_bounds below.
    const auto criterion = read_text<EmphasisCriteria>(R"(["Quantitative", {"values": ["Float32", [0, 5, 10]])" +
                                                       c.bounds + "}]");
    auto params = std::get<QuantitativeCriteriaParams>(criterion.value);
    std::vector<bool> got;
    for (const float v : {0.0f, 5.0f, 10.0f, nan}) got.push_back(within_bounds(v, params));
    EXPECT_EQ(got, c.pass) << c.bounds;
    // The column's path through passes must agree with within_bounds, so the same expectations are
    // used without the NaN entry at the end.
    EXPECT_EQ(passing(criterion), std::vector<bool>(c.pass.begin(), c.pass.begin() + 3)) << c.bounds;
  }
  // A NaN bound (only possible from code) lets no element through, whatever its exclusivity.
  for (const bool exclusive : {false, true}) {
    QuantitativeCriteriaParams p;
    p.min = nan;
    p.min_exclusive = exclusive;
    EXPECT_FALSE(within_bounds(1.0f, p));
    // Clears min so that the NaN max is the only bound left and must reject the value by itself.
    p.min.reset();
    p.max = nan;
    p.max_exclusive = exclusive;
    EXPECT_FALSE(within_bounds(1.0f, p));
    // Negative infinity lies below every real maximum, so only the NaN bound can be what rejects
    // it.
    EXPECT_FALSE(within_bounds(-std::numeric_limits<float>::infinity(), p));
  }
  // Float64 values are compared as f32.
  EXPECT_EQ(passing(read_text<EmphasisCriteria>(R"(["Quantitative", [["Float64", [0.1]], 0.1, 0.1]])")),
            std::vector<bool>{true});
}

TEST(EmphasisCriteria, FilteringAndSelectionClassifyElements) {
  // Together the two filters keep elements 1 and 2: element 0 is below the min of 1 and element 3
  // is above the max of 2.
  const auto filter_a = quantitative("[0, 1, 2, 3]", R"(, "min": 1)");
  const auto filter_b = quantitative("[0, 1, 2, 3]", R"(, "max": 2)");
  // Selects elements 2 and 3, whose code is 1. Element 3 is thus selected and filtered out at
  // once, which shows that filtering takes precedence.
  const auto select = read_text<EmphasisCriteria>(R"(["Categorical", [["Uint8", [0, 0, 1, 1]], [1]]])");
  const CriteriaList filtering{filter_a, filter_b};
  const CriteriaList selection{select};
  const std::vector<Emphasis> expected{Emphasis::FilteredOut, Emphasis::Background, Emphasis::Foreground,
                                       Emphasis::FilteredOut};
  // Of the two elements that pass the filters, element 1 has code 0 and falls to the background,
  // while element 2 has code 1 and stays in the foreground.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(emphasis_of(filtering, selection, i), expected[i]) << i;
  // Empty lists pass everything.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(emphasis_of({}, {}, i), Emphasis::Foreground);
  // With no filters nothing is filtered out, so element 3 now reaches the foreground and element 0
  // the background.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(emphasis_of({}, selection, i), i < 2 ? Emphasis::Background : Emphasis::Foreground);
}

TEST(EmphasisCriteria, ValidateLenNamesTheColumn) {
  const auto codes = read_text<EmphasisCriteria>(R"(["Categorical", [["Int32", [0, 1, 2, 3]], [1]]])");
  const auto values = quantitative("[1, 2]", "");
  EXPECT_NO_THROW(codes.validate_len(4));
  EXPECT_EQ(testing::error_of([&] { codes.validate_len(5); }),
            "EmphasisCriteria codes has length 4 but layer has 5 elements");
  EXPECT_EQ(testing::error_of([&] { values.validate_len(3); }),
            "EmphasisCriteria values has length 2 but layer has 3 elements");
  // The first criterion has the right length of 2, so the check must go on to the second and name
  // its column, codes.
  EXPECT_EQ(testing::error_of([&] { validate_len(CriteriaList{values, codes}, 2); }),
            "EmphasisCriteria codes has length 4 but layer has 2 elements");
  try {
    codes.validate_len(5);
  } catch (const LengthMismatch& e) {
    // The full text also carries the two lengths, the column's as left and the layer's as right.
    // Searching for the parts leaves the layout around them open.
    const std::string text = e.what();
    EXPECT_NE(text.find("EmphasisCriteria codes has length 4 but layer has 5 elements"), std::string::npos);
    EXPECT_NE(text.find("left: 4"), std::string::npos);
    EXPECT_NE(text.find("right: 5"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnu
