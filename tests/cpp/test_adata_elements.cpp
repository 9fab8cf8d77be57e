/*
 * Checks how AnnData elements are recognised and read from a Zarr store, and the exact error texts
 * when they cannot be. Each test builds its own in-memory store with element_store, may overwrite
 * keys in it, and runs the reading coroutines to their end on the test's thread through run_here.
 * Failures are compared as text through failure_of, so a change of wording in the readers shows up
 * here. Integer arrays come back as an IntArray, which the last tests open by stored type or by
 * offset.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "adata_io.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

using namespace varnu::testing;
using namespace varnu_zarr::adata;

namespace {

const nlohmann::json kArrayAttrs = {{"encoding-type", "array"}, {"encoding-version", "0.2.0"}};

// A fresh store for each test, so keys that one test overwrites do not reach another. Groups and
// arrays with encoding attributes sit beside ones without, such as "plain" and the integer arrays.
// "u8" is cut into chunks of 2, so a range such as 1 to 4 crosses a chunk boundary. The broken
// element is set as raw text, since its metadata must fail to parse.
std::shared_ptr<TestStore> element_store() {
  auto s = std::make_shared<TestStore>("memory");
  s->put_group("", {{"encoding-type", "anndata"}, {"encoding-version", "0.1.0"}});
  s->put_group("X", {{"encoding-type", "csr_matrix"}, {"encoding-version", "0.1.0"}, {"shape", {3, 4}}});
  s->put_group("plain", nlohmann::json::object());
  s->put_array<float>("dense", {1, 2, 3, 4}, {2, 2}, {}, kArrayAttrs);
  s->put_strings("names", {"a", "", "héllo"}, {{"encoding-type", "string-array"}, {"encoding-version", "0.2.0"}});
  s->put_array<int64_t>("i64", {0, -1, 7, 9});
  s->put_array<uint64_t>("u64", {1ull << 63});
  s->put_array<uint8_t>("u8", {1, 2, 3, 4, 5}, {}, {2});
  s->put_array<float>("f32", {1.5f});
  s->data.set("broken/.zarray", std::string("{not json"));
  return s;
}

std::string debug_of(const std::shared_ptr<TestStore>& s, const std::string& path) {
  return debug_text(run_here(read_encoding(s, path)));
}

TEST(AnnDataElements, EncodingsOfGroupsAndArrays) {
  auto s = element_store();
  EXPECT_EQ(debug_of(s, "/"), "AnnData { encoding_version: V0_1_0 }");
  EXPECT_EQ(debug_of(s, "/X"), "CsrMatrix { shape: [3, 4], encoding_version: V0_1_0 }");
  // An array node is read through the array fallback.
  EXPECT_EQ(debug_of(s, "/dense"), "Array { encoding_version: V0_2_0 }");
  EXPECT_EQ(failure_of([&] { run_here(read_encoding(s, "/plain")); }),
            "Invalid AnnData encoding attributes at \"/plain\": missing field `encoding-type`");
  // Neither a group nor an array: the array open's error is reported.
  const std::string missing = failure_of([&] { run_here(read_encoding(s, "/missing")); });
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the
  // underlying error's wording free, apart from the key looked for below.
  EXPECT_EQ(missing.rfind("Failed to open AnnData element at \"/missing\": ", 0), 0u) << missing;
  EXPECT_NE(missing.find(".zarray"), std::string::npos) << missing;
  const std::string broken = failure_of([&] { run_here(read_encoding(s, "/broken")); });
  EXPECT_EQ(broken.rfind("Failed to open AnnData element at \"/broken\": ", 0), 0u) << broken;
  // A group or an array whose attributes are not JSON says so, not that nothing is there.
  s->data.set("Xbad/.zgroup", std::string(R"({"zarr_format": 2})"));
  // One group and one array, so both ways of opening an element are covered. Store keys have no
  // leading slash, hence substr(1): "/dense" gives "dense/.zattrs".
  for (const std::string path : {"/Xbad", "/dense"}) {
    s->data.set(path.substr(1) + "/.zattrs", std::string("not json"));
    const std::string bad_attributes = failure_of([&] { run_here(read_encoding(s, path)); });
    EXPECT_EQ(bad_attributes.rfind("Failed to open AnnData element at \"" + path + "\": the attributes of \"" + path +
                                       "\" do not read: invalid JSON in \"" + path.substr(1) + "/.zattrs\"",
                                   0),
              0u)
        << bad_attributes;
  }
}

// The categories of a categorical are checked against what its codes can name before they are
// read: a few bytes of metadata may claim 2^28 of them.
TEST(AnnDataElements, CategoriesMustAllHaveACode) {
  auto s = element_store();
  // Writes metadata only, no chunks, so a huge category count costs nothing to set up. The filter
  // is patched into the stored JSON afterwards to mark the object array as vlen-utf8 strings. Each
  // call replaces the same keys under "g", so the cases can follow one another on one store.
  const auto categorical = [&](const std::string& codes_dtype, uint64_t categories) {
    s->put_metadata("g/codes", codes_dtype, {3}, {3});
    s->put_metadata("g/categories", "|O", {categories}, {categories}, "");
    zarrlib::Json meta = zarrlib::Json::parse(s->data.values().at("g/categories/.zarray").begin(),
                                              s->data.values().at("g/categories/.zarray").end());
    meta["filters"] = {{{"id", "vlen-utf8"}}};
    s->data.set("g/categories/.zarray", meta.dump());
  };
  struct Case {
    std::string codes, type;
    uint64_t categories;
    std::string limit;
  };
  // Each count is one more than the limit. Signed codes name categories only with their
  // non-negative values: int8 has 0 to 127, so 128 fit and 129 fail, while uint8 fits 256. The
  // limit stops at 2^31 even for uint64 codes.
  for (const Case& c : std::vector<Case>{{"|i1", "int8", 129, "128"},
                                         {"<i2", "int16", 32769, "32768"},
                                         {"|u1", "uint8", 257, "256"},
                                         {"<i4", "int32", (uint64_t{1} << 31) + 1, "2147483648"},
                                         {"<u8", "uint64", (uint64_t{1} << 31) + 1, "2147483648"}}) {
    categorical(c.codes, c.categories);
    EXPECT_EQ(failure_of([&] { run_here(read_categories(s, "/g")); }),
              "The categorical at \"/g\" has " + std::to_string(c.categories) + " categories, more than its " + c.type +
                  " codes can name (" + c.limit + ")");
  }
  // As many categories as the codes can name are read (missing chunks take the fill value).
  categorical("|i1", 128);
  // Exactly at the limit, the check passes and the absent chunk yields 128 copies of the empty
  // fill value.
  EXPECT_EQ(run_here(read_categories(s, "/g")), std::vector<std::string>(128));
  s->put_strings("g/categories", {"a", "b"});
  EXPECT_EQ(run_here(read_categories(s, "/g")), (std::vector<std::string>{"a", "b"}));
}

TEST(AnnDataElements, SparseShapeAndStrings) {
  auto s = element_store();
  EXPECT_EQ(run_here(read_sparse_matrix_shape(s, "/X")), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(failure_of([&] { run_here(read_sparse_matrix_shape(s, "/dense")); }),
            "Expected a csr_matrix or csc_matrix encoding at \"/dense\", got Array { encoding_version: V0_2_0 }");
  // The empty string and the multi-byte character show that lengths are kept per string and
  // counted in bytes, not characters.
  EXPECT_EQ(run_here(read_string_array(s, "/names")), (std::vector<std::string>{"a", "", "héllo"}));
  // A numeric array read as strings is a returned read error, not a fatal one.
  EXPECT_THROW(run_here(read_string_array(s, "/f32")), varnu_zarr::ArrayReadError);
}

// std::get throws std::bad_variant_access when the array holds another element type, so each use
// also checks that the stored type was not widened or converted.
template <class T>
std::vector<T> ints(const IntArray& a) {
  return std::get<std::vector<T>>(a.values());
}

TEST(AnnDataElements, IntegerRangesKeepTheirStoredType) {
  auto s = element_store();
  EXPECT_EQ(ints<uint8_t>(run_here(read_int_array_range(s, "/u8", 1, 4))), (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(ints<int64_t>(run_here(read_int_array_range(s, "/i64", 0, 4))), (std::vector<int64_t>{0, -1, 7, 9}));
  // Empty ranges (end at or below start) read nothing and keep the type.
  const std::size_t reads = s->chunk_reads().size();
  EXPECT_TRUE(ints<uint8_t>(run_here(read_int_array_range(s, "/u8", 3, 3))).empty());
  EXPECT_TRUE(ints<uint8_t>(run_here(read_int_array_range(s, "/u8", 4, 1))).empty());
  EXPECT_EQ(s->chunk_reads().size(), reads);
  // Past the end: a returned read error.
  EXPECT_THROW(run_here(read_int_array_range(s, "/u8", 3, 9)), varnu_zarr::ArrayReadError);
  // A float array fails even for an empty range.
  EXPECT_EQ(failure_of([&] { run_here(read_int_array_range(s, "/f32", 0, 0)); }),
            "Unsupported dtype \"float32\" for sparse matrix index array \"/f32\" (expected an integer type)");
}

TEST(AnnDataElements, OffsetsAreUnsignedOrFail) {
  auto s = element_store();
  // The negative value at index 1 does not fail the range read; the sign is checked only when that
  // offset is asked for. Index 4 is the first one past the 4 values.
  const IntArray signed_run = run_here(read_int_array_range(s, "/i64", 0, 4));
  EXPECT_EQ(signed_run.offset_at(2), 7u);
  EXPECT_EQ(failure_of([&] { (void)signed_run.offset_at(1); }), "Sparse matrix offsets (indptr) must be non-negative");
  EXPECT_EQ(failure_of([&] { (void)signed_run.offset_at(4); }), "index out of bounds: the len is 4 but the index is 4");
  // 2^63 is one above the largest int64, so this fails if unsigned offsets ever pass through a
  // signed type.
  EXPECT_EQ(run_here(read_int_array_range(s, "/u64", 0, 1)).offset_at(0), 1ull << 63);
}

}  // namespace
