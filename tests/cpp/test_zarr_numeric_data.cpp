// Whole Zarr arrays as numeric columns, directly and through the numeric-column memo.

#include "zarr_numeric_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

namespace varnu_zarr {
namespace {

using varnu::NumericData;
using varnu::testing::numeric_memo_has;
using varnu::testing::run_here;
using varnu::testing::TestStore;
using varnu::testing::unique_name;
using Column = std::shared_ptr<const NumericData>;

// Returns the column by value, so tests that use it can compare contents but not identity.
// Failures of the load come out of run_here as exceptions, which is what failure_of relies on.
NumericData load(const std::shared_ptr<TestStore>& store, const std::string& path) {
  return run_here(load_arr_as_numeric_data(store, path));
}

// Returns the shared pointer itself, so a test can compare two results by address and tell a
// column taken from the memo from an equal one that was loaded again.
Column load_memo(const std::shared_ptr<TestStore>& store, const std::string& name, const std::string& path,
                 bool cache) {
  return run_here(load_arr_as_numeric_data_memoized(store, name, path, cache));
}

// Has to be built just as the memoised loader builds its key: a fixed kind, the store name, then
// the path. If the two drifted apart, the checks that nothing was remembered would pass for the
// wrong reason; the tests that expect an entry guard against that.
varnu::cache::MemoKey memo_key(const std::string& name, const std::string& path) {
  return {"zarr_numeric_data_arr", name, path};
}

// The failure of `f` as the type it was thrown with: "ArrayReadError: ..." or "runtime_error: ...".
template <class F>
std::string failure_of(F&& f) {
  // Handlers are tried in order, so ArrayReadError stands first to keep its own prefix even where
  // it could also be caught as a runtime_error. An exception of another kind passes through and
  // fails the test.
  try {
    f();
  } catch (const ArrayReadError& e) {
    return std::string("ArrayReadError: ") + e.what();
  } catch (const std::runtime_error& e) {
    return std::string("runtime_error: ") + e.what();
  }
  // Reached when `f` returns normally. The text matches none of the expected failures, so a load
  // that wrongly succeeds shows up as a plain mismatch.
  return "<no error>";
}

template <class T>
void expect_column_of(const char* dtype, std::vector<T> values) {
  // The callers pass five values, stored as chunks of 2, 2 and 1 plus padding. If the padding
  // leaked into the column it would have six elements and the final comparison would fail.
  auto store = std::make_shared<TestStore>();
  // Three chunks, the last one padded.
  store->put_array<T>("/col", values, {values.size()}, {2});
  const NumericData column = load(store, "/col");
  EXPECT_EQ(column.dtype_name(), dtype);
  const std::vector<T>* got = column.get_if<T>();
  // Stops before the pointer is dereferenced. ASSERT returns from this helper, not from the
  // calling test, so the remaining types are still tried after one fails.
  ASSERT_NE(got, nullptr) << dtype;
  EXPECT_EQ(*got, values) << dtype;
}

// The values sit at the limits of their types, so a detour through a narrower or differently
// signed type would change them. For example, (1ll << 32) + 5 would become 5 in 32 bits, and the
// largest uint64_t has no exact double.
TEST(ZarrNumericData, EveryNumericTypeGivesItsOwnColumnInIndexOrder) {
  expect_column_of<uint8_t>("Uint8", {0, 255, 7, 1, 2});
  expect_column_of<uint16_t>("Uint16", {65535, 0, 300, 1, 2});
  expect_column_of<uint32_t>("Uint32", {4294967295u, 0, 70000, 1, 2});
  expect_column_of<uint64_t>("Uint64", {std::numeric_limits<uint64_t>::max(), 0, 1ull << 40, 1, 2});
  expect_column_of<int8_t>("Int8", {-128, 127, 0, -1, 5});
  expect_column_of<int16_t>("Int16", {-32768, 32767, 0, -1, 5});
  expect_column_of<int32_t>("Int32", {5, -4, 3, -2, 1});
  expect_column_of<int64_t>("Int64", {std::numeric_limits<int64_t>::min(), (1ll << 32) + 5, -1, 0, 9});
  expect_column_of<float>("Float32", {0.1f, -2.5f, std::numeric_limits<float>::infinity(), 1e-30f, 3});
  // No narrowing: 0.1 stays the f64 nearest to 0.1, 1e300 stays finite.
  expect_column_of<double>("Float64", {0.1, 1e300, -1e-300, 2.0, 1.0 / 3.0});
}

// The values are 0, 10, ..., 140. The first chunk holds 0, 10, 20, 50, 60, 70, so simply joining
// chunks would put 50 after 20 where row order needs 30. The test fails unless elements are placed
// by their index in the whole array.
TEST(ZarrNumericData, A2dArrayGivesEveryElementRowAfterRow) {
  auto store = std::make_shared<TestStore>();
  std::vector<int16_t> values;
  for (int16_t i = 0; i < 15; ++i) values.push_back(static_cast<int16_t>(i * 10));
  // 3 rows x 5 columns in 2 x 3 chunks: the grid is 2 x 2 and the edge chunks are padded.
  store->put_array<int16_t>("/grid/m", values, {3, 5}, {2, 3});
  const NumericData column = load(store, "/grid/m");
  ASSERT_NE(column.get_if<int16_t>(), nullptr);
  EXPECT_EQ(*column.get_if<int16_t>(), values);
}

TEST(ZarrNumericData, OtherDataTypesFailBeforeAnyChunkIsRead) {
  struct Case {
    std::string dtype;
    // The type as the error message spells it, which differs from the metadata spelling: "<f2" is
    // reported as float16.
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"|b1", "bool"}, {"<f2", "float16"}, {"<c8", "complex64"}}) {
    auto store = std::make_shared<TestStore>();
    store->put_metadata("/flags", c.dtype, {4}, {4}, nullptr);
    // The chunk is present, so its absence cannot be the cause of the failure. The read count of
    // zero below then shows that the metadata alone was enough to reject the type.
    store->data.set("flags/0", zarrlib::Bytes(16, 1));
    EXPECT_EQ(failure_of([&] { load(store, "/flags"); }),
              "runtime_error: Unsupported zarr data type for point coordinates: " + c.name);
    EXPECT_EQ(store->reads_of("flags/0"), 0u) << c.name;
    // The memoised form fails the same way and remembers nothing.
    const std::string name = unique_name(c.name);
    EXPECT_EQ(failure_of([&] { load_memo(store, name, "/flags", true); }),
              "runtime_error: Unsupported zarr data type for point coordinates: " + c.name);
    EXPECT_FALSE(numeric_memo_has(memo_key(name, "/flags"), *store));
  }
}

TEST(ZarrNumericData, WithTheCacheOnASecondLoadSharesTheColumnAndReadsNothing) {
  auto store = std::make_shared<TestStore>();
  store->put_array<int32_t>("/obs/x", {1, 2, 3});
  const std::string name = unique_name("cells");
  const Column first = load_memo(store, name, "/obs/x", true);
  // The baseline is taken after the first load. The check that it is above zero matters, because
  // the later equality would also hold if the store counted no reads.
  const size_t reads = store->read_count();
  EXPECT_GT(reads, 0u);
  EXPECT_TRUE(numeric_memo_has(memo_key(name, "/obs/x"), *store));
  const Column second = load_memo(store, name, "/obs/x", true);
  EXPECT_EQ(second, first);  // the very column the memo holds
  EXPECT_EQ(store->read_count(), reads);
  EXPECT_EQ(*second->get_if<int32_t>(), (std::vector<int32_t>{1, 2, 3}));
}

TEST(ZarrNumericData, WithTheCacheOffEveryLoadReadsAndTheMemoIsUntouched) {
  auto store = std::make_shared<TestStore>();
  store->put_array<float>("/v", {1.5f, 2.5f});
  const std::string name = unique_name("cells");
  const Column a = load_memo(store, name, "/v", false);
  // The store is new, so the count here is the cost of one full load, metadata included. A second
  // uncached load must bring it to exactly twice that.
  const size_t reads = store->read_count();
  const Column b = load_memo(store, name, "/v", false);
  EXPECT_EQ(store->read_count(), 2 * reads);
  // Compares addresses: the two loads give separate columns, although the next check finds their
  // contents equal.
  EXPECT_NE(a, b);
  EXPECT_EQ(*a->get_if<float>(), *b->get_if<float>());
  EXPECT_FALSE(numeric_memo_has(memo_key(name, "/v"), *store));

  // A column already remembered is not used with the cache off, and stays as it was.
  const Column cached = load_memo(store, name, "/v", true);
  // Rewriting the array makes old and new data distinguishable. The uncached load must give 9.0,
  // while the cached one must still return the earlier column by address, so the uncached load in
  // between has neither used nor replaced the entry.
  store->put_array<float>("/v", {9.0f});
  EXPECT_EQ(*load_memo(store, name, "/v", false)->get_if<float>(), std::vector<float>{9.0f});
  EXPECT_EQ(load_memo(store, name, "/v", true), cached);
}

TEST(ZarrNumericData, TheSamePathUnderTwoStoreNamesMakesTwoEntries) {
  auto one = std::make_shared<TestStore>("one");
  auto two = std::make_shared<TestStore>("two");
  one->put_array<int32_t>("/x", {1});
  two->put_array<int32_t>("/x", {2});
  // Both stores hold "/x" with different values, 1 and 2, so an entry shared by mistake would show
  // up as a wrong value and not just as a missing read.
  const std::string a = unique_name("one");
  const std::string b = unique_name("two");
  EXPECT_EQ(*load_memo(one, a, "/x", true)->get_if<int32_t>(), std::vector<int32_t>{1});
  EXPECT_EQ(*load_memo(two, b, "/x", true)->get_if<int32_t>(), std::vector<int32_t>{2});
  EXPECT_TRUE(numeric_memo_has(memo_key(a, "/x"), *one));
  EXPECT_TRUE(numeric_memo_has(memo_key(b, "/x"), *two));
  EXPECT_GT(two->read_count(), 0u);
  // What a store remembers under a name is its own: another store served under name `a` reads its
  // own column.
  const size_t reads = two->read_count();
  // Name `a` and path "/x" already have an entry, made through store `one` with the value 1.
  // Getting 2 here shows that the name and path alone do not identify a remembered column.
  EXPECT_EQ(*load_memo(two, a, "/x", true)->get_if<int32_t>(), std::vector<int32_t>{2});
  EXPECT_GT(two->read_count(), reads);
}

TEST(ZarrNumericData, ANotReadyChunkIsAReadErrorThatIsNotRemembered) {
  auto store = std::make_shared<TestStore>();
  store->put_array<double>("/y", {1, 2, 3, 4}, {4}, {2});
  // With chunks of two, "y/1" holds the values 3 and 4. The first half of the array is available,
  // so this also checks that a partly readable column is not remembered.
  store->set_not_ready("y/1");
  const std::string name = unique_name("cells");
  // Written out instead of using failure_of, because that returns just text and the timed_out flag
  // has to be read from the exception itself.
  try {
    load_memo(store, name, "/y", true);
    FAIL() << "expected a read error";
  } catch (const ArrayReadError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_STREQ(e.what(), "too slow");
  }
  EXPECT_FALSE(numeric_memo_has(memo_key(name, "/y"), *store));

  // Once the data is there, the next load reads it (and then remembers it).
  store->set_not_ready("y/1", false);
  // Counted after the failed load, since that attempt may have been counted as well. The retry
  // must then add exactly one read of the chunk.
  const size_t reads = store->reads_of("y/1");
  const Column column = load_memo(store, name, "/y", true);
  EXPECT_EQ(store->reads_of("y/1"), reads + 1);
  EXPECT_EQ(*column->get_if<double>(), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_TRUE(numeric_memo_has(memo_key(name, "/y"), *store));
}

TEST(ZarrNumericData, RetrievalFailuresAreReadErrorsAndOpenFailuresFailTheRequest) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, because the lambdas capture nothing and get the store as
    // an argument.
    void (*setup)(TestStore&);
    std::string path;
    std::string failure;  // prefix of failure_of's text
    // Compared just for failures that are an ArrayReadError; in the other rows it has no effect.
    bool timed_out;
  };
  const std::vector<Case> cases{
      {"a chunk read that fails",
       [](TestStore& s) {
         s.put_array<int32_t>("/a", {1, 2});
         s.set_failure("a/0", "disk on fire");
       },
       "/a", "ArrayReadError: disk on fire", false},
      {"a chunk with too few bytes",
       [](TestStore& s) {
         // Two 4-byte integers need 8 bytes, and 5 are stored. Metadata and chunk are set
         // separately because put_array would write a chunk of the right size.
         s.put_metadata("/a", "<i4", {2}, {2});
         s.data.set("a/0", zarrlib::Bytes(5, 0));
       },
       "/a", "ArrayReadError: chunk \"a/0\" has 5 bytes, expected 8", false},
      {"a chunk that is not ready", [](TestStore& s) {
         s.put_array<int32_t>("/a", {1});
         s.set_not_ready("a/0");
       },
       "/a", "ArrayReadError: too slow", true},
      {"no array at the path", [](TestStore&) {}, "/missing", "runtime_error: no array at \"/missing\"", false},
      {"a path without the leading /", [](TestStore& s) { s.put_array<int32_t>("/a", {1}); }, "a",
       "runtime_error: invalid node path \"a\"", false},
      {"a path with a trailing /", [](TestStore& s) { s.put_array<int32_t>("/a", {1}); }, "/a/",
       "runtime_error: invalid node path \"/a/\"", false},
      {"metadata that does not parse", [](TestStore& s) { s.data.set("a/.zarray", std::string("{x")); }, "/a",
       "runtime_error: ", false},
      {"metadata that fails while it is read",
       [](TestStore& s) {
         // The array is written first so that its metadata exists. The failure is therefore one of
         // reading it, unlike the "/missing" case, where there is no array to open.
         s.put_array<int32_t>("/a", {1});
         s.set_failure("a/.zarray", "metadata unreachable");
       },
       "/a", "runtime_error: metadata unreachable", false},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<TestStore>();
    c.setup(*store);
    const std::string failure = failure_of([&] { load(store, c.path); });
    // Compares as many characters as the expected text has. The row with broken JSON gives just
    // "runtime_error: ", which leaves the parser's own wording open.
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.what << ": " << failure;
    // rfind with position 0 can match at the start alone, so this asks whether the text begins
    // with the prefix. Such cases are loaded again to get at the exception object and its flag.
    if (failure.rfind("ArrayReadError", 0) == 0) {
      try {
        load(store, c.path);
      } catch (const ArrayReadError& e) {
        EXPECT_EQ(e.timed_out(), c.timed_out) << c.what;
      }
    }
    const std::string name = unique_name(c.what);
    // Compared with the full text of the direct load, not just the prefix, so going through the
    // memo must not wrap or reword a failure.
    EXPECT_EQ(failure_of([&] { load_memo(store, name, c.path, true); }), failure) << c.what;
    EXPECT_FALSE(numeric_memo_has(memo_key(name, c.path), *store)) << c.what;
  }
}

}  // namespace
}  // namespace varnu_zarr
