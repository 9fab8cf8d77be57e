// Criteria whose columns are named by array keys: their JSON form, their compact text and their
// resolution into inline criteria through the numeric-column memo.

#include "zarr_emphasis_criteria.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_test_util.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

namespace varnu_zarr {
namespace {

using namespace std::chrono_literals;
using varnu::CategoricalCriteriaParams;
using varnu::QuantitativeCriteriaParams;
using varnu::testing::numeric_memo_has;
using varnu::testing::read_text;
using varnu::testing::run_here;
using varnu::testing::TestStore;
using varnu::testing::unique_name;

// Checks how criteria that name their columns by array key are parsed, written as compact JSON and
// resolved into criteria that hold the column data. The text tests push values through read_text
// and to_compact_json in both directions. The resolution tests run each request to its end against
// a test store, then look at the store's read records and at the memo. Memo entries are keyed by
// store name, so those tests take names from unique_name to start without remembered columns.
ZarrEmphasisCriteria categorical(std::string key, std::vector<varnu::IncludedCode> included) {
  return {ZarrCategoricalCriteriaParams{std::move(key), std::move(included)}};
}

// Bounds and flags left out stay empty optionals, the same state that a JSON null or a missing
// member reads into, so quantitative("/b") has no limits at all.
ZarrEmphasisCriteria quantitative(std::string key, std::optional<float> min = {}, std::optional<float> max = {},
                                  std::optional<bool> min_exclusive = {}, std::optional<bool> max_exclusive = {}) {
  return {ZarrQuantitativeCriteriaParams{std::move(key), min, max, min_exclusive, max_exclusive}};
}

// The compact text stands in for the parsed value: spellings that mean the same must give the same
// text, with absent members and explicit nulls both written as null.
TEST(ZarrEmphasisCriteria, ReadsEveryForm) {
  struct Case {
    std::string input;
    std::string compact;  // what was read, written back
  };
  const std::string q_only = R"({"criteria_mode":"Quantitative","criteria_params":{"values_key":"/v","min":null,)"
                             R"("max":null,"min_exclusive":null,"max_exclusive":null}})";
  // Bounds pass through f32, so 16777217, which is 2^24 + 1 and has no f32 of its own, comes back
  // as 16777216.0, and the integer 1 as 1.0. Codes must keep all 64 bits: 18446744073709551615
  // fits only an unsigned integer and -9223372036854775808 only a signed one, yet both survive in
  // one list. The third entry is read again by index after the loop, so new cases belong behind
  // it.
  const std::vector<Case> cases{
      {"[]", "[]"},
      {R"([{"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/obs/c", "included_codes": []}}])",
       R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"/obs/c","included_codes":[]}}])"},
      {R"([{"criteria_mode": "Quantitative", "criteria_params": {"values_key": "/v"}}])", "[" + q_only + "]"},
      // Members in the other order, extra members at both levels, explicit nulls.
      {R"([{"criteria_params": {"values_key": "/v", "note": [1, {}], "min": null, "max_exclusive": null},
            "comment": "ignored", "criteria_mode": "Quantitative"}])",
       "[" + q_only + "]"},
      {R"([["Quantitative", {"values_key": "/v"}], ["Categorical", {"included_codes": [-1, 9223372036854775807],
           "codes_key": "/c"}]])",
       "[" + q_only +
           R"(,{"criteria_mode":"Categorical","criteria_params":{"codes_key":"/c","included_codes":[-1,9223372036854775807]}}])"},
      // Included codes as written, unsigned ones of 64 bits too.
      {R"([["Categorical", {"codes_key": "/c", "included_codes": [18446744073709551615, -9223372036854775808, 4294967295]}]])",
       R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"/c","included_codes":[18446744073709551615,-9223372036854775808,4294967295]}}])"},
      // Record array forms: min and max present (null allowed), the flags optional.
      {R"([{"criteria_mode": "Categorical", "criteria_params": ["/c", [3]]}])",
       R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"/c","included_codes":[3]}}])"},
      {R"([{"criteria_mode": "Quantitative", "criteria_params": ["/v", null, 2.5]}])",
       R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"/v","min":null,"max":2.5,"min_exclusive":null,"max_exclusive":null}}])"},
      {R"([{"criteria_mode": "Quantitative", "criteria_params": ["/v", 0.1, 1, true]}])",
       R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"/v","min":0.1,"max":1.0,"min_exclusive":true,"max_exclusive":null}}])"},
      {R"([["Quantitative", ["/v", -1, 16777217, false, true]]])",
       R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"/v","min":-1.0,"max":16777216.0,"min_exclusive":false,"max_exclusive":true}}])"},
  };
  for (const auto& c : cases) {
    ZarrCriteriaList list;
    ASSERT_NO_THROW(list = read_text<ZarrCriteriaList>(c.input)) << c.input;
    EXPECT_EQ(to_compact_json(list), c.compact) << c.input;
  }
  // Absent optionals are absent, not false or infinite.
  const auto only_key = read_text<ZarrCriteriaList>(cases[2].input);
  const auto& q = std::get<ZarrQuantitativeCriteriaParams>(only_key.at(0).value);
  EXPECT_EQ(q.values_key, "/v");
  // This tests presence, not value: a flag that had been read as false would still fail here.
  EXPECT_FALSE(q.min || q.max || q.min_exclusive || q.max_exclusive);
}

// Whole messages are compared, so wording, quoting and number format are all fixed by these cases.
// In record array form the quantitative parameters take three to five elements, hence two are too
// few and six too many, although the message for two names the full 5. The code
// 18446744073709551616 is 2^64, one past the unsigned range, and is reported as a floating point
// number.
TEST(ZarrEmphasisCriteria, MalformedInputGivesExactMessages) {
  const auto categorical_params = [](const std::string& params) {
    return R"([{"criteria_mode": "Categorical", "criteria_params": )" + params + "}]";
  };
  const auto quantitative_params = [](const std::string& params) {
    return R"([{"criteria_mode": "Quantitative", "criteria_params": )" + params + "}]";
  };
  varnu::testing::expect_read_errors<ZarrCriteriaList>({
      {"null", "invalid type: unit value, expected a sequence"},
      {R"({"criteria_mode": "Categorical"})", "invalid type: map, expected a sequence"},
      {R"("[]")", R"(invalid type: string "[]", expected a sequence)"},
      {"[5]", "invalid type: integer `5`, expected adjacently tagged enum ZarrEmphasisCriteria"},
      {R"(["Categorical"])", R"(invalid type: string "Categorical", expected adjacently tagged enum ZarrEmphasisCriteria)"},
      {R"([["Categorical"]])", "invalid length 1, expected adjacently tagged enum ZarrEmphasisCriteria"},
      {R"([{"criteria_params": {}}])", "missing field `criteria_mode`"},
      {R"([{"criteria_mode": "Categorical"}])", "missing field `criteria_params`"},
      {R"([{"criteria_mode": "categorical", "criteria_params": {}}])",
       "unknown variant `categorical`, expected `Categorical` or `Quantitative`"},
      {categorical_params(R"({"codes_key": "/c"})"), "missing field `included_codes`"},
      {categorical_params(R"({"included_codes": [1]})"), "missing field `codes_key`"},
      {quantitative_params(R"({"min": 1})"), "missing field `values_key`"},
      {categorical_params(R"(["/c"])"), "invalid length 1, expected struct ZarrCategoricalCriteriaParams with 2 elements"},
      {categorical_params(R"(["/c", [1], 2])"), "invalid length 3, expected fewer elements in array"},
      {quantitative_params(R"(["/v", null])"),
       "invalid length 2, expected struct ZarrQuantitativeCriteriaParams with 5 elements"},
      {quantitative_params(R"(["/v", null, null, null, null, null])"),
       "invalid length 6, expected fewer elements in array"},
      {categorical_params("5"), "invalid type: integer `5`, expected struct ZarrCategoricalCriteriaParams"},
      {quantitative_params(R"("x")"), R"(invalid type: string "x", expected struct ZarrQuantitativeCriteriaParams)"},
      {categorical_params(R"({"codes_key": "/c", "included_codes": null})"), "invalid type: unit value, expected a sequence"},
      {categorical_params(R"({"codes_key": "/c", "included_codes": [1.5]})"),
       "invalid type: floating point `1.5`, expected i64 or u64"},
      {categorical_params(R"({"codes_key": "/c", "included_codes": [18446744073709551616]})"),
       "invalid type: floating point `18446744073709552000.0`, expected i64 or u64"},
      {categorical_params(R"({"codes_key": 7, "included_codes": []})"), "invalid type: integer `7`, expected a string"},
      {quantitative_params(R"({"values_key": "/v", "min": "0"})"), R"(invalid type: string "0", expected f32)"},
      {quantitative_params(R"({"values_key": "/v", "max_exclusive": 1})"),
       "invalid type: integer `1`, expected a boolean"},
  });
}

// The lists are built in code instead of being parsed, which allows values that JSON text cannot
// deliver, such as a NaN bound or a key with a raw 0xFF byte.
TEST(ZarrEmphasisCriteria, CompactTextHasNoWhiteSpaceAndKeepsEveryBoundApart) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    ZarrCriteriaList list;
    std::string text;
  };
  // 3.4028235e38 is the largest finite f32, and 0.1f must come out as 0.1, not with the digits of
  // its double value, 0.10000000149011612.
  const std::vector<Case> cases{
      {{}, "[]"},
      {{categorical("/obs/c", {0, -3, std::numeric_limits<int64_t>::min()}),
        quantitative("/obs/n", 1.0f, std::nullopt, true, std::nullopt)},
       R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"/obs/c","included_codes":[0,-3,-9223372036854775808]}},)"
       R"({"criteria_mode":"Quantitative","criteria_params":{"values_key":"/obs/n","min":1.0,"max":null,"min_exclusive":true,"max_exclusive":null}}])"},
      // Bounds that are not finite have no JSON number; their texts stay apart from an absent
      // bound's null (the text names memo entries), so they do not read back.
      {{quantitative("/v", -inf, std::nanf(""), false, false)},
       R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"/v","min":"-inf","max":"NaN","min_exclusive":false,"max_exclusive":false}}])"},
      // Shortest text that reads back as the same f32.
      {{quantitative("/v", 0.1f, 3.4028235e38f)},
       R"([{"criteria_mode":"Quantitative","criteria_params":{"values_key":"/v","min":0.1,"max":3.4028235e38,"min_exclusive":null,"max_exclusive":null}}])"},
      // Keys are JSON strings with the standard escapes; bytes that are not UTF-8 become U+FFFD.
      {{categorical("/a\"b\\c\n\x01", {})},
       R"([{"criteria_mode":"Categorical","criteria_params":{"codes_key":"/a\"b\\c\n\u0001","included_codes":[]}}])"},
      {{categorical("/\xff", {1})},
       "[{\"criteria_mode\":\"Categorical\",\"criteria_params\":{\"codes_key\":\"/\xEF\xBF\xBD\",\"included_codes\":[1]}}]"},
  };
  for (const auto& c : cases) {
    const std::string text = to_compact_json(c.list);
    EXPECT_EQ(text, c.text);
    // Only the list with the -inf bound leaves here: its bounds were written as strings, which the
    // reader refuses where it expects an f32. The NaN bound sits in the same list and is covered
    // by that; a list with NaN alone would not be caught by this search.
    if (text.find("inf") != std::string::npos) continue;
    // The text reads back as a list that writes the same text.
    ZarrCriteriaList back;
    ASSERT_NO_THROW(back = read_text<ZarrCriteriaList>(text)) << text;
    // Texts are compared, not lists, because the key with the 0xFF byte reads back as a different
    // key that still writes the same text.
    EXPECT_EQ(to_compact_json(back), text);
  }
}

// Returns only when the resolution has ended, so read counts and memo entries can be inspected
// right after a call. A failed load comes out of here as an exception.
varnu::CriteriaList resolve(const ZarrCriteriaList& list, const std::shared_ptr<TestStore>& store,
                            const std::string& name, bool cache) {
  return run_here(resolve_zarr_emphasis_criteria(list, store, name, cache));
}

TEST(ZarrEmphasisCriteria, AnEmptyListResolvesWithoutTouchingTheStore) {
  auto store = std::make_shared<TestStore>();
  EXPECT_TRUE(resolve({}, store, unique_name("s"), true).empty());
  EXPECT_TRUE(resolve({}, store, unique_name("s"), false).empty());
  EXPECT_EQ(store->read_count(), 0u);
}

// The key "/obs/c" appears twice with another key in between, to show that codes and order belong
// to each criterion while the column belongs to the key. The buffers are compared by address,
// since a copy with equal values would pass a comparison of contents.
TEST(ZarrEmphasisCriteria, ResolvedCriteriaShareTheMemoColumnsAndCopyTheRest) {
  auto store = std::make_shared<TestStore>();
  store->put_array<int32_t>("/obs/c", {0, 1, 2});
  store->put_array<float>("/obs/n", {0.5f, 1.5f, 2.5f});
  const std::string name = unique_name("cells");
  const ZarrCriteriaList list{categorical("/obs/c", {}), quantitative("/obs/n", 1.0f, std::nullopt, std::nullopt, true),
                              categorical("/obs/c", {2, 0})};
  const varnu::CriteriaList first = resolve(list, store, name, true);
  const size_t reads = store->read_count();
  const varnu::CriteriaList second = resolve(list, store, name, true);
  EXPECT_EQ(store->read_count(), reads);  // the second resolution reads nothing

  ASSERT_EQ(second.size(), 3u);
  const auto& c0 = std::get<CategoricalCriteriaParams>(second[0].value);
  const auto& q1 = std::get<QuantitativeCriteriaParams>(second[1].value);
  const auto& c2 = std::get<CategoricalCriteriaParams>(second[2].value);
  EXPECT_TRUE(c0.included_codes.empty());
  EXPECT_EQ(c2.included_codes, (std::vector<varnu::IncludedCode>{2, 0}));
  EXPECT_EQ(q1.min, 1.0f);
  EXPECT_FALSE(q1.max.has_value());
  EXPECT_FALSE(q1.min_exclusive.has_value());
  EXPECT_EQ(q1.max_exclusive, true);

  // One buffer per key, held by the memo and by every resolved criterion.
  const auto memo_column = [&](const std::string& key) {
    // The key parts have to match the ones the resolver stores under: a fixed prefix, the store
    // name and the array path. A missing entry throws, so the test fails with the key's name
    // instead of dereferencing null below.
    auto column = varnu::cache::lookup<varnu::NumericData>({"zarr_numeric_data_arr", name, key}, store->stamp());
    if (!column) throw std::out_of_range("no memo entry for " + key);
    return column;
  };
  // The addresses taken here are only compared later, not read through, so it does not matter that
  // the column handle returned by memo_column ends with the statement.
  const auto* codes = memo_column("/obs/c")->get_if<int32_t>();
  const auto* values = memo_column("/obs/n")->get_if<float>();
  ASSERT_NE(codes, nullptr);
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(c0.codes.get_if<int32_t>(), codes);
  EXPECT_EQ(c2.codes.get_if<int32_t>(), codes);
  EXPECT_EQ(q1.values.get_if<float>(), values);
  // In the first resolution both criteria on "/obs/c" loaded it side by side; the memo keeps the
  // column of the load that finished last.
  const auto* first_c0 = std::get<CategoricalCriteriaParams>(first[0].value).codes.get_if<int32_t>();
  const auto* first_c2 = std::get<CategoricalCriteriaParams>(first[2].value).codes.get_if<int32_t>();
  EXPECT_TRUE(first_c0 == codes || first_c2 == codes);

  // The resolved list behaves as the inline one: nothing passes the empty categorical list, and
  // without an upper bound its exclusive flag changes nothing.
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(second[0].passes(i));
  // Of the values 0.5, 1.5 and 2.5 only the first lies below the minimum of 1.0, so rows 1 and 2
  // pass.
  EXPECT_EQ((std::vector<bool>{second[1].passes(0), second[1].passes(1), second[1].passes(2)}),
            (std::vector<bool>{false, true, true}));

  // With the cache off the store is read again.
  resolve(list, store, name, false);
  // With the cache on, the count stayed at reads for this same request, so an increase shows that
  // the memo was bypassed.
  EXPECT_GT(store->read_count(), reads);
}

// The three columns load together: "/b" fails without delay, "/a" arrives after about 30 ms and
// "/c" fails after about 60 ms. The error has to be the one of "/b", first in list order among the
// failures, but it may be thrown only once "/c" has ended too. The late failure thus gets its
// chance to replace the earlier one, and must not.
TEST(ZarrEmphasisCriteria, TheFirstFailingCriterionDecidesAfterEveryLoadFinished) {
  struct Case {
    const char* what;
    bool second_not_ready;  // else the second fails with "second broke"
    std::string error;
    bool timed_out;
  };
  const std::vector<Case> cases{
      {"two failures", false, "second broke", false},
      // List order wins over the kind of failure: a not-ready second hides a broken third.
      {"not ready before broken", true, "too slow", true},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<TestStore>();
    store->put_array<int32_t>("/a", {1, 2});
    store->put_array<int32_t>("/b", {1, 2});
    store->put_array<int32_t>("/c", {1, 2});
    // Keeps "/a" in flight while "/b" fails, so the finished reads checked below tell whether the
    // resolution waited or gave up early.
    store->set_delay("a/0", 30ms);
    if (c.second_not_ready) store->set_not_ready("b/0");
    else store->set_failure("b/0", "second broke");
    // The third fails last of all.
    store->set_delay("c/0", 60ms);
    store->set_failure("c/0", "third broke");
    // Each case gets a store name of its own; under a shared one, "/a" remembered from the first
    // case could be served without the read that the second case expects.
    const std::string name = unique_name(c.what);
    try {
      resolve({categorical("/a", {1}), quantitative("/b"), categorical("/c", {2})}, store, name, true);
      ADD_FAILURE() << c.what << ": expected a failure";
    } catch (const ArrayReadError& e) {
      EXPECT_EQ(e.what(), c.error) << c.what;
      EXPECT_EQ(e.timed_out(), c.timed_out) << c.what;
    }
    // Failed reads count as finished too: "c/0" is expected in this list although its read is set
    // to fail.
    const auto finished = store->finished();
    EXPECT_NE(std::find(finished.begin(), finished.end(), "a/0"), finished.end()) << c.what;
    EXPECT_NE(std::find(finished.begin(), finished.end(), "c/0"), finished.end()) << c.what;
    // The column that arrived stays remembered; the failed ones do not.
    EXPECT_TRUE(numeric_memo_has({"zarr_numeric_data_arr", name, "/a"}, *store)) << c.what;
    // An entry left by a failed or not-ready load would be taken for data by a later request,
    // which would then not try the read again.
    EXPECT_FALSE(numeric_memo_has({"zarr_numeric_data_arr", name, "/b"}, *store)) << c.what;
    EXPECT_FALSE(numeric_memo_has({"zarr_numeric_data_arr", name, "/c"}, *store)) << c.what;
  }
}

// A missing array must surface as a std::runtime_error that names the path, distinct from the
// error for chunk reads. The ArrayReadError clause has to stay first, because the broader clause
// after it would also take any type derived from std::runtime_error and hide the difference.
TEST(ZarrEmphasisCriteria, AColumnThatCannotBeOpenedFailsTheRequest) {
  auto store = std::make_shared<TestStore>();
  store->put_array<int32_t>("/a", {1});
  try {
    resolve({categorical("/a", {1}), categorical("/nowhere", {1})}, store, unique_name("s"), true);
    FAIL() << "expected a failure";
  } catch (const ArrayReadError& e) {
    FAIL() << "an open failure is not a read error: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no array at \"/nowhere\""), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace varnu_zarr
