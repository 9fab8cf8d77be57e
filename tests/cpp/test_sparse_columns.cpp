/*
 * Checks how columns are read out of sparse and dense expression matrices, against values worked
 * out by hand and against reads of one column at a time. A helper writes a small matrix into a
 * TestStore, a reader runs on it through run_here, and sparse results are mostly turned into
 * doubles for comparison. The store also records which chunks were read, so some tests check the
 * amount of reading as well as the values. Those counts are taken after a single read of a newly
 * built store, as earlier reads would blur them. Malformed matrices must fail with a given
 * message, and a wrong shape before any chunk is touched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "adata_io.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

using namespace varnu::testing;
using namespace varnu_zarr::adata;
using varnu::NumericData;

namespace {

// A sparse matrix group "/X" of the given format with hand-written offsets, indices and values.
template <class O, class I, class V>
std::shared_ptr<TestStore> matrix(const std::string& format, uint64_t rows, uint64_t cols,
                                        std::vector<O> offsets, std::vector<I> indices, std::vector<V> values,
                                        uint64_t chunk = 0) {
  auto s = std::make_shared<TestStore>("memory");
  // Nothing is checked here: offsets, indices and values are stored as given, even when they
  // contradict the shape or each other. The failing cases below depend on that.
  s->put_group("X", {{"encoding-type", format}, {"encoding-version", "0.1.0"}, {"shape", {rows, cols}}});
  // A chunk of 0 passes an empty list and leaves the chunking to put_array. Any other length
  // applies to the offsets as well as to the indices and values.
  const std::vector<uint64_t> chunks = chunk ? std::vector<uint64_t>{chunk} : std::vector<uint64_t>{};
  s->put_array("X/indptr", offsets, {}, chunks);
  s->put_array("X/indices", indices, {}, chunks);
  s->put_array("X/data", values, {}, chunks);
  return s;
}

// Doubles let one table hold columns of different types, but they hide the stored type and round
// 64-bit integers beyond 2^53. Tests that care about either look at the column itself.
std::vector<double> as_f64(const NumericData& column) {
  std::vector<double> out;
  for (std::size_t i = 0; i < column.len(); ++i) out.push_back(column.get_f64(i));
  return out;
}

// One read and its outcome. With csr false the CSC reader runs and block is not used. The store is
// a function, so the matrix is built only when its case runs.
struct MatrixCase {
  std::string name;
  std::function<std::shared_ptr<TestStore>()> store;
  bool csr;
  uint64_t column;
  std::vector<double> expected;  // when `failure` is empty
  std::string failure = "";      // the start of the failure's message
  uint64_t block = kCsrBlockSize;
};

// Returns the failure's message, or "<no error>" when the read succeeds. The column is assigned
// only after a successful read, so a failed one leaves it as the caller passed it.
std::string outcome(const MatrixCase& c, std::vector<double>& column) {
  auto s = c.store();
  return failure_of([&] {
    column = as_f64(c.csr ? run_here(read_csr_column_numeric(s, "/X", c.column, c.block))
                          : run_here(read_csc_column_numeric(s, "/X", c.column)));
  });
}

using I64 = std::vector<int64_t>;
using I32 = std::vector<int32_t>;
using F32 = std::vector<float>;

TEST(SparseColumns, EdgeCasesOfHandWrittenMatrices) {
  // In the first case the offsets 0, 2, 2, 5 give row 0 the entries 0 and 1, row 1 none and row 2
  // the entries 2 to 4. Column 1 appears at entries 0 and 2, hence 10, 0, 30. The narrow index
  // cases use numbers that would match after truncation: 300 is 44 in eight bits, and 200 is -56
  // as a signed byte. A reader that narrowed the wanted column would return values there instead
  // of zeros.
  const std::vector<MatrixCase> cases = {
      {"empty row between entries",
       [] { return matrix("csr_matrix", 3, 5, I32{0, 2, 2, 5}, I32{1, 3, 1, 0, 4}, F32{10, 20, 30, 40, 50}); },
       true, 1, {10, 0, 30}},
      {"column twice in a row keeps the later entry",
       [] { return matrix("csr_matrix", 2, 3, I32{0, 3, 3}, I32{2, 2, 1}, F32{1, 2, 3}); }, true, 2, {2, 0}},
      {"column past the column count gives zeros",
       [] { return matrix("csr_matrix", 2, 3, I32{0, 1, 2}, I32{0, 2}, F32{1, 2}); }, true, 9, {0, 0}},
      {"uint8 indices cannot hold column 300",
       [] { return matrix("csr_matrix", 2, 400, I32{0, 1, 2}, std::vector<uint8_t>{44, 44}, F32{1, 2}); }, true, 300,
       {0, 0}},
      {"int8 indices cannot hold column 200",
       [] { return matrix("csr_matrix", 1, 300, I32{0, 1}, std::vector<int8_t>{-56}, F32{1}); }, true, 200, {0}},
      {"int16 indices, uint64 offsets",
       [] { return matrix("csr_matrix", 2, 300, std::vector<uint64_t>{0, 1, 2}, std::vector<int16_t>{200, 7}, F32{4, 5}); },
       true, 200, {4, 0}},
      {"no rows", [] { return matrix("csr_matrix", 0, 3, I32{0}, I32{}, F32{}); }, true, 0, {}},
      {"small blocks and chunks",
       [] {
         // Row 3 owns entries 5 and 6, which lie in different stored chunks of 2, so a row has to
         // be followed across a chunk boundary. Its value 7 comes from the second of them.
         return matrix("csr_matrix", 5, 3, I64{0, 2, 4, 5, 7, 9}, I32{0, 1, 1, 2, 1, 0, 1, 2, 0},
                       F32{1, 2, 3, 4, 5, 6, 7, 8, 9}, 2);
       },
       true, 1, {2, 3, 5, 7, 0}, "", 2},
      {"negative offset", [] { return matrix("csr_matrix", 2, 3, I64{0, -1, 1}, I32{0}, F32{1}); }, true, 0, {},
       "Sparse matrix offsets (indptr) must be non-negative"},
      {"decreasing offsets", [] { return matrix("csr_matrix", 3, 3, I32{0, 3, 1, 4}, I32{0, 1, 2, 0}, F32{1, 2, 3, 4}); },
       true, 0, {}, "Sparse matrix offsets (indptr) at \"/X/indptr\" must be non-decreasing, but 1 follows 3"},
      {"offsets past the stored entries",
       [] { return matrix("csr_matrix", 2, 3, I32{0, 2, 9}, I32{0, 1, 2}, F32{1, 2, 3}); }, true, 0, {},
       "Sparse matrix offsets (indptr) at \"/X/indptr\" must not exceed the 3 stored entries, found 9"},
      {"fewer values than indices bound the offsets",
       [] { return matrix("csr_matrix", 1, 3, I32{0, 3}, I32{0, 1, 2}, F32{1, 2}); }, true, 0, {},
       "Sparse matrix offsets (indptr) at \"/X/indptr\" must not exceed the 2 stored entries, found 3"},
      {"offsets for more rows than the shape has",
       [] { return matrix("csr_matrix", 2, 3, I32{0, 1, 2, 3}, I32{0, 1, 2}, F32{1, 2, 3}); }, true, 0, {},
       "Sparse matrix offsets (indptr) at \"/X/indptr\" must have n_obs + 1 = 3 entries, found 4"},
      {"a huge row count is refused before anything is allocated",
       [] { return matrix("csr_matrix", uint64_t(1) << 60, 3, I32{0, 1}, I32{0}, F32{1}); }, true, 0, {},
       "Sparse matrix offsets (indptr) at \"/X/indptr\" must have n_obs + 1 = 1152921504606846977 entries, found 2"},
      {"float offsets", [] { return matrix("csr_matrix", 1, 3, F32{0, 1}, I32{0}, F32{1}); }, true, 0, {},
       "Unsupported dtype \"float32\" for sparse matrix index array \"/X/indptr\" (expected an integer type)"},
      {"bool values", [] { return matrix("csr_matrix", 1, 3, I32{0, 1}, I32{0}, std::vector<bool>{true}); }, true, 0,
       {}, "Unsupported dtype \"bool\" for AnnData sparse expression matrix \"/X/data\""},
      {"CSC column", [] { return matrix("csc_matrix", 4, 2, I32{0, 2, 4}, I32{3, 0, 1, 2}, F32{1, 2, 3, 4}); }, false, 0,
       {2, 0, 0, 1}},
      {"CSC row twice keeps the later entry",
       [] { return matrix("csc_matrix", 3, 1, I32{0, 3}, I32{1, 1, 0}, F32{1, 2, 3}); }, false, 0, {3, 2, 0}},
      {"CSC empty column", [] { return matrix("csc_matrix", 3, 2, I32{0, 0, 1}, I32{0}, F32{1}); }, false, 0, {0, 0, 0}},
      {"CSC empty column still checks the values type",
       [] { return matrix("csc_matrix", 3, 2, I32{0, 0, 1}, I32{0}, std::vector<bool>{true}); }, false, 0, {},
       "Unsupported dtype \"bool\" for AnnData sparse expression matrix \"/X/data\""},
      {"CSC negative row", [] { return matrix("csc_matrix", 3, 1, I32{0, 1}, I64{-1}, F32{1}); }, false, 0, {},
       "Sparse matrix row index must be non-negative"},
      {"CSC row past n_obs", [] { return matrix("csc_matrix", 3, 1, I32{0, 1}, I32{3}, F32{1}); }, false, 0, {},
       "index out of bounds: the len is 3 but the index is 3"},
      {"CSC negative offset", [] { return matrix("csc_matrix", 3, 1, I64{-1, 1}, I32{0}, F32{1}); }, false, 0, {},
       "Sparse matrix offsets (indptr) must be non-negative"},
      {"CSC decreasing offsets", [] { return matrix("csc_matrix", 3, 1, I32{1, 0}, I32{0}, F32{1}); }, false, 0, {},
       "Sparse matrix offsets (indptr) at \"/X/indptr\" must be non-decreasing, but 0 follows 1"},
      {"CSC offsets past the stored entries", [] { return matrix("csc_matrix", 3, 1, I32{0, 5}, I32{0}, F32{1}); },
       false, 0, {}, "Sparse matrix offsets (indptr) at \"/X/indptr\" must not exceed the 1 stored entries, found 5"},
      {"an empty shape",
       [] {
         // The second put_group replaces the attributes with an empty shape and leaves the arrays
         // in place, so the read fails when it looks up the row count.
         auto s = matrix("csr_matrix", 0, 0, I32{0}, I32{}, F32{});
         s->put_group("X", {{"encoding-type", "csr_matrix"}, {"encoding-version", "0.1.0"},
                             {"shape", nlohmann::json::array()}});
         return s;
       },
       true, 0, {}, "index out of bounds: the len is 0 but the index is 0"},
  };
  for (const auto& c : cases) {
    std::vector<double> column;
    const std::string failure = outcome(c, column);
    // An empty failure marks a case that must succeed. The values are compared too, but the
    // message check comes first and shows why a read failed.
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "<no error>") << c.name;
      EXPECT_EQ(column, c.expected) << c.name;
    } else {
      // Only the beginning has to agree, so a message may go on with further detail. Taking substr
      // from position 0 is valid even if the message is shorter than expected.
      EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name;
    }
  }
}

// Two offsets describe column 0 alone, and column 1 would need a third. A CSR read of a column
// past the count gives zeros instead, since there the column is only compared with the stored
// indices.
TEST(SparseColumns, CscColumnPastTheCountIsAReadError) {
  auto s = matrix("csc_matrix", 2, 1, I32{0, 1}, I32{0}, F32{1});
  EXPECT_THROW(run_here(read_csc_column_numeric(s, "/X", 1)), varnu_zarr::ArrayReadError);
}

template <class V>
void expect_values_kept_bit_for_bit() {
  // The extremes show any detour through another type: the largest uint64 does not survive a
  // double, nor the largest double a float.
  const std::vector<V> values{std::numeric_limits<V>::max(), std::numeric_limits<V>::lowest(), V(1)};
  for (const bool csr : {true, false}) {
    // Both layouts put the three values into column 1, one per row. CSR has one entry in each row;
    // in CSC the offsets 0, 0, 3 leave column 0 empty and give column 1 everything.
    auto s = csr ? matrix("csr_matrix", 3, 2, I32{0, 1, 2, 3}, I32{1, 1, 1}, values)
                 : matrix("csc_matrix", 3, 2, I32{0, 0, 3}, I32{0, 1, 2}, values);
    const NumericData column = csr ? run_here(read_csr_column_numeric(s, "/X", 1)) : run_here(read_csc_column_numeric(s, "/X", 1));
    // get_if gives null when the column holds another type, so this checks the stored type before
    // the bytes are compared. A failed assertion leaves only this helper, and the remaining types
    // are still tested.
    const std::vector<V>* got = column.get_if<V>();
    ASSERT_NE(got, nullptr) << column.dtype_name();
    EXPECT_EQ(std::memcmp(got->data(), values.data(), sizeof(V) * values.size()), 0) << column.dtype_name();
  }
}

TEST(SparseColumns, ValuesKeepTheirStoredTypeBitForBit) {
  expect_values_kept_bit_for_bit<uint8_t>();
  expect_values_kept_bit_for_bit<uint16_t>();
  expect_values_kept_bit_for_bit<uint32_t>();
  expect_values_kept_bit_for_bit<uint64_t>();
  expect_values_kept_bit_for_bit<int8_t>();
  expect_values_kept_bit_for_bit<int16_t>();
  expect_values_kept_bit_for_bit<int32_t>();
  expect_values_kept_bit_for_bit<int64_t>();
  expect_values_kept_bit_for_bit<float>();
  expect_values_kept_bit_for_bit<double>();
}

std::size_t reads_under(const TestStore& s, const std::string& prefix) {
  std::size_t n = 0;
  // rfind from position 0 can match only at the start, which makes it a prefix test. The slash
  // that callers put at the end keeps out keys that merely begin with the same name.
  for (const auto& key : s.chunk_reads()) n += key.rfind(prefix, 0) == 0;
  return n;
}

TEST(SparseColumns, CsrReadsValueChunksOnlyWhereTheColumnHasEntries) {
  // Rows 0-3, two entries each; entry chunks of 2 (the block size), so each chunk is one row.
  auto s = matrix("csr_matrix", 4, 3, I32{0, 2, 4, 6, 8}, I32{0, 1, 0, 2, 0, 2, 1, 2}, F32{1, 2, 3, 4, 5, 6, 7, 8}, 2);
  // Column 1 is stored at entry 1 in row 0 and entry 6 in row 3, hence the values 2 and 7. Rows 1
  // and 2 show through their indices alone that their values are not needed.
  EXPECT_EQ(as_f64(run_here(read_csr_column_numeric(s, "/X", 1, 2))), (std::vector<double>{2, 0, 0, 7}));
  EXPECT_EQ(reads_under(*s, "X/indices/"), 4u);
  EXPECT_EQ(reads_under(*s, "X/data/"), 2u);  // the chunks of rows 0 and 3
  // A column without entries reads every index chunk and no value.
  auto t = matrix("csr_matrix", 4, 3, I32{0, 2, 4, 6, 8}, I32{0, 1, 0, 2, 0, 2, 1, 2}, F32{1, 2, 3, 4, 5, 6, 7, 8}, 2);
  // Column 5 lies past the three columns of the shape, yet the indices are still scanned.
  EXPECT_EQ(as_f64(run_here(read_csr_column_numeric(t, "/X", 5, 2))), (std::vector<double>(4, 0.0)));
  EXPECT_EQ(reads_under(*t, "X/indices/"), 4u);
  EXPECT_EQ(reads_under(*t, "X/data/"), 0u);
}

TEST(SparseColumns, EntryChunksEndOnStoredChunkBoundaries) {
  // One row of 10 entries stored in chunks of 3; entry chunks of at most 4 entries: 0-2, 3-5,
  // 6-8, 9, so each stored chunk is read once.
  std::vector<int32_t> columns(10);
  std::vector<float> values(10);
  // Odd entries belong to column 1, so each of the four stored chunks holds at least one and its
  // values must be read. All ten are in one row, and the last of them, 9, wins. Entry chunks cut
  // at 4 and 8 would touch the stored chunks 3-5 and 6-8 twice and make six reads of each array.
  for (int i = 0; i < 10; ++i) {
    columns[i] = i % 2;
    values[i] = static_cast<float>(i);
  }
  auto s = matrix("csr_matrix", 1, 2, I32{0, 10}, columns, values, 3);
  EXPECT_EQ(as_f64(run_here(read_csr_column_numeric(s, "/X", 1, 4))), (std::vector<double>{9}));
  EXPECT_EQ(reads_under(*s, "X/indices/"), 4u);
  EXPECT_EQ(reads_under(*s, "X/data/"), 4u);
}

TEST(SparseColumns, OneScanForManyColumnsEqualsOneScanEach) {
  struct ScanCase {
    std::string name;
    std::function<std::shared_ptr<TestStore>()> store;
    std::vector<uint64_t> columns;
    uint64_t block = kCsrBlockSize;
  };
  // Seven rows: empty ones, a column twice in a row (the later entry wins), stored in chunks of
  // 3 and scanned in blocks and entry chunks of 2 or of the default size.
  const auto mixed = [] {
    // Row 0 holds column 4 twice with another column between, so 3 replaces 1. Row 3 holds column
    // 3 twice side by side, so 7 replaces 6. Rows 1 and 4 are empty.
    return matrix("csr_matrix", 7, 5, I64{0, 3, 3, 5, 9, 9, 11, 12}, I32{4, 1, 4, 0, 2, 3, 3, 1, 0, 2, 4, 1},
                  F32{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3);
  };
  // The far column 2^40 becomes 0 when cut to 32 bits, so narrowing it to the index type would
  // return column 0. In the uint8 case 300 would likewise turn into 44, which is requested
  // alongside it and has values of its own.
  const std::vector<ScanCase> cases = {
      {"every column, columns past the count and far past it", mixed, {4, 0, 2, 1, 3, 9, uint64_t(1) << 40}},
      {"small blocks and chunks", mixed, {3, 1, 4, 0, 2}, 2},
      {"a single column", mixed, {4}, 2},
      {"a column listed twice", mixed, {1, 4, 1}, 2},
      {"uint8 indices, columns they cannot hold",
       [] { return matrix("csr_matrix", 3, 400, I32{0, 1, 2, 3}, std::vector<uint8_t>{44, 255, 44}, F32{1, 2, 3}); },
       {300, 44, 255}},
      {"int8 indices, negative ones name no column",
       [] { return matrix("csr_matrix", 2, 300, I32{0, 1, 2}, std::vector<int8_t>{-56, 7}, F32{1, 2}); }, {200, 7}},
      {"uint64 offsets and indices",
       [] {
         return matrix("csr_matrix", 2, 4, std::vector<uint64_t>{0, 2, 3}, std::vector<uint64_t>{3, 0, 3},
                       std::vector<double>{0.1, 0.2, 0.3});
       },
       {0, 3, 2}},
  };
  for (const auto& c : cases) {
    auto together = c.store();
    const std::vector<NumericData> columns = run_here(read_csr_columns_numeric(together, "/X", c.columns, c.block));
    // The loop indexes the result by the request, so a wrong count has to end the test here.
    ASSERT_EQ(columns.size(), c.columns.size()) << c.name;
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      auto alone = c.store();
      // The single-column reader serves as the reference; the tables above check it against values
      // written by hand. It gets a store of its own with the same contents.
      const NumericData one = run_here(read_csr_column_numeric(alone, "/X", c.columns[i], c.block));
      // The types are compared separately because as_f64 would make a float and a double column
      // look alike.
      EXPECT_EQ(columns[i].dtype_name(), one.dtype_name()) << c.name;
      EXPECT_EQ(as_f64(columns[i]), as_f64(one)) << c.name << ", column " << c.columns[i];
    }
  }
  // CSC columns read side by side are those read one at a time.
  auto csc = matrix("csc_matrix", 4, 3, I32{0, 2, 2, 5}, I32{3, 0, 1, 1, 2}, F32{1, 2, 3, 4, 5});
  // Results come in the order requested, not in column order. Column 2 owns entries 2 to 4, in
  // rows 1, 1 and 2; the later entry for row 1 wins, which gives 0, 4, 5, 0.
  const std::vector<NumericData> columns = run_here(read_csc_columns_numeric(csc, "/X", {2, 0, 1}));
  EXPECT_EQ(as_f64(columns[0]), (std::vector<double>{0, 4, 5, 0}));
  EXPECT_EQ(as_f64(columns[1]), (std::vector<double>{2, 0, 0, 1}));
  EXPECT_EQ(as_f64(columns[2]), (std::vector<double>(4, 0.0)));
}

TEST(SparseColumns, OneScanReadsEachIndexChunkOnceAndOnlyValueChunksWithEntries) {
  // Entry chunks of 2 (the block size), one row each; row 2 holds only column 0.
  auto s = matrix("csr_matrix", 4, 3, I32{0, 2, 4, 6, 8}, I32{0, 1, 0, 2, 0, 0, 1, 2}, F32{1, 2, 3, 4, 5, 6, 7, 8}, 2);
  // Column 2 is found at entries 3 and 7, column 1 at entries 1 and 6. Entries 6 and 7 share the
  // value chunk of row 3, which is read once for both columns, and row 2 needs no values, so three
  // value chunks are read.
  const std::vector<NumericData> columns = run_here(read_csr_columns_numeric(s, "/X", {2, 1}, 2));
  EXPECT_EQ(as_f64(columns[0]), (std::vector<double>{0, 4, 0, 8}));
  EXPECT_EQ(as_f64(columns[1]), (std::vector<double>{2, 0, 0, 7}));
  EXPECT_EQ(reads_under(*s, "X/indices/"), 4u);
  EXPECT_EQ(reads_under(*s, "X/data/"), 3u);
}

// A dense AnnData matrix "/X" of `rows` x `cols` values i * cols + j (as T), in chunks of
// `chunks`.
template <class T>
std::shared_ptr<TestStore> dense(uint64_t rows, uint64_t cols, std::vector<uint64_t> chunks) {
  auto s = std::make_shared<TestStore>("memory");
  std::vector<T> values(rows * cols);
  // Values count up row by row. The added 0.1 has no exact binary form, so a double matrix has to
  // be rounded on its way to f32, while a float matrix already holds the values returned.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i) + T(0.1);
  s->put_array("X", values, {rows, cols}, std::move(chunks),
               {{"encoding-type", "array"}, {"encoding-version", "0.2.0"}});
  return s;
}

TEST(MatrixColumns, DenseColumnsComeFromEachChunkOnce) {
  // The order is mixed on purpose of the check below: result i must belong to wanted[i], whatever
  // order the chunks arrive in. Columns 0 and 1 share their chunks, which must not be read twice.
  const std::vector<uint64_t> wanted{4, 0, 1, 3};
  for (const bool f64 : {false, true}) {
    auto s = f64 ? dense<double>(5, 5, {2, 2}) : dense<float>(5, 5, {2, 2});
    const auto columns = run_here(read_matrix_columns_f32(s, "/X", wanted, std::nullopt));
    // Chunk columns 0 (columns 0 and 1), 1 (column 3) and 2 (column 4), three chunks of rows each.
    EXPECT_EQ(s->chunk_reads().size(), 9u) << f64;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto alone = f64 ? dense<double>(5, 5, {2, 2}) : dense<float>(5, 5, {2, 2});
      EXPECT_EQ(columns[i], run_here(read_dense_column_f32(alone, "/X", wanted[i]))) << f64;
      // Row 2 is also checked against the formula, so an error shared by both readers would show.
      // For column 4 the stored value is 2 * 5 + 4 + 0.1 = 14.1.
      EXPECT_EQ(columns[i][2], f64 ? varnu::narrow_to_f32(2 * 5 + wanted[i] + 0.1) : float(2 * 5 + wanted[i]) + 0.1f);
    }
  }
  // A column past the width is a read error, as for one column.
  auto s = dense<float>(5, 5, {2, 2});
  // Column 1 exists and column 5 does not; one bad column fails the whole request.
  EXPECT_THROW(run_here(read_matrix_columns_f32(s, "/X", {1, 5}, std::nullopt)), varnu_zarr::ArrayReadError);
}

TEST(MatrixColumns, AShapeOtherThanTheCellsAndVarNamesFailsBeforeAnyChunkIsRead) {
  struct ShapeCase {
    std::string name;
    std::function<std::shared_ptr<TestStore>()> store;
    MatrixShape expected;
    std::string failure;
  };
  // Builds a store that claims a shape without storing a single chunk, so 2^28 rows cost nothing
  // to set up. The attributes are written by hand because put_metadata is given only the type,
  // shape and chunk lengths.
  const auto dense_claim = [](std::vector<uint64_t> shape) {
    return [shape] {
      auto s = std::make_shared<TestStore>("memory");
      s->put_metadata("X", "<f4", shape, std::vector<uint64_t>(shape.size(), 1024));
      s->data.set("X/.zattrs", R"({"encoding-type": "array", "encoding-version": "0.2.0"})");
      return s;
    };
  };
  const auto csr = [] { return matrix("csr_matrix", 2, 3, I32{0, 1, 2}, I32{0, 2}, F32{1, 2}); };
  // The claim is consistent in itself, as CSC offsets are counted per column and three of them fit
  // two columns. Only the comparison with the cells can refuse it; one f32 column of that many
  // rows would take 1 GiB.
  const auto csc_claim = [] {
    return matrix("csc_matrix", uint64_t(1) << 28, 2, I32{0, 1, 2}, I32{0, 1}, F32{1, 2});
  };
  const std::vector<ShapeCase> cases = {
      {"dense rows far beyond the cells", dense_claim({uint64_t(1) << 28, 4}), {8, 4},
       "The expression matrix at \"/X\" has 268435456 rows, but the obs column has 8 cells"},
      {"dense columns other than the var names", dense_claim({8, 5}), {8, 4},
       "The expression matrix at \"/X\" has 5 columns, but there are 4 var names"},
      {"dense of one dimension", dense_claim({8}), {8, 4},
       "The expression matrix at \"/X\" must have 2 dimensions, found 1"},
      {"CSR with more cells than the obs column", csr, {1, 3},
       "The expression matrix at \"/X\" has 2 rows, but the obs column has 1 cells"},
      {"CSR with fewer columns than var names", csr, {2, 4},
       "The expression matrix at \"/X\" has 3 columns, but there are 4 var names"},
      {"CSC claiming 2^28 rows", csc_claim, {8, 2},
       "The expression matrix at \"/X\" has 268435456 rows, but the obs column has 8 cells"},
  };
  for (const auto& c : cases) {
    auto s = c.store();
    // Here the whole message must agree, not just its beginning as in the table of sparse cases.
    EXPECT_EQ(failure_of([&] { run_here(read_matrix_columns_f32(s, "/X", {0}, c.expected)); }), c.failure) << c.name;
    // For the sparse layouts this covers the offsets too: the shape in the attributes is enough to
    // refuse the matrix.
    EXPECT_TRUE(s->chunk_reads().empty()) << c.name;
  }
}

TEST(SparseColumns, ChunksThatAreNotReadyAreTimedOutReadErrors) {
  for (const bool csr : {true, false}) {
    auto s = matrix(csr ? "csr_matrix" : "csc_matrix", 2, 2, I32{0, 1, 2}, I32{0, 1}, F32{1, 2});
    s->set_chunks_not_ready();
    // A plain EXPECT_THROW would check only the type, and the error must also say that it timed
    // out. An exception of another type leaves the test body, which GoogleTest reports as a
    // failure.
    try {
      if (csr) run_here(read_csr_column_numeric(s, "/X", 0));
      else run_here(read_csc_column_numeric(s, "/X", 0));
      ADD_FAILURE() << "no error";
    } catch (const varnu_zarr::ArrayReadError& e) {
      EXPECT_TRUE(e.timed_out()) << e.what();
    }
  }
}

}  // namespace
