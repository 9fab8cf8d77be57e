#include "adata_io.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace varnu_zarr::adata {
namespace {

using varnu::NumericData;

// ---- failures (thrown from plain functions only: see zarr_array.hpp) ----------------------------

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

[[noreturn]] void fail_index(uint64_t len, uint64_t index) {
  throw std::out_of_range("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                          std::to_string(index));
}

[[noreturn]] void fail_open_element(const std::string& path, const std::string& error) {
  fail("Failed to open AnnData element at \"" + path + "\": " + error);
}

[[noreturn]] void fail_encoding(const std::string& path, const std::string& error) {
  fail("Invalid AnnData encoding attributes at \"" + path + "\": " + error);
}

[[noreturn]] void fail_got(const std::string& what, const std::string& path, const AnnDataEncoding& encoding) {
  fail(what + " at \"" + path + "\", got " + debug_text(encoding));
}

[[noreturn]] void fail_unsupported(const std::string& what, const std::string& path,
                                   const AnnDataEncoding& encoding) {
  fail("Unsupported " + what + " at \"" + path + "\": " + debug_text(encoding));
}

[[noreturn]] void fail_index_dtype(const zarrlib::Array& array) {
  fail("Unsupported dtype \"" + array.data_type().name + "\" for sparse matrix index array \"" + array.path() +
       "\" (expected an integer type)");
}

[[noreturn]] void fail_value_dtype(const zarrlib::Array& array) {
  fail("Unsupported dtype \"" + array.data_type().name + "\" for AnnData sparse expression matrix \"" +
       array.path() + "\"");
}

[[noreturn]] void fail_dense_dtype(const zarrlib::Array& array) {
  fail("Unsupported dtype \"" + array.data_type().name + "\" for AnnData expression array \"" + array.path() +
       "\" (expected float32 or float64)");
}

[[noreturn]] void fail_negative_offset() { fail("Sparse matrix offsets (indptr) must be non-negative"); }

[[noreturn]] void fail_negative_row() { fail("Sparse matrix row index must be non-negative"); }

// ---- element types ------------------------------------------------------------------------------

// Calls f(T{}) with the integer element type named `name`; false for any other name.
template <class F>
bool visit_int_type(std::string_view name, F&& f) {
  bool integer = false;
  visit_numeric_type(name, [&](auto tag) {
    if constexpr (std::is_integral_v<decltype(tag)>) {
      integer = true;
      f(tag);
    }
  });
  return integer;
}

void check_int_array(const zarrlib::Array& array) {
  if (!visit_int_type(array.data_type().name, [](auto) {})) fail_index_dtype(array);
}

// The length of a one-dimensional array of a sparse matrix.
uint64_t length_1d(const zarrlib::Array& array) {
  if (array.shape().size() != 1) {
    fail("Sparse matrix array \"" + array.path() + "\" must be one-dimensional, not of rank " +
         std::to_string(array.shape().size()));
  }
  return array.shape()[0];
}

zarrlib::Subset range_subset(uint64_t start, uint64_t end) {
  zarrlib::Subset subset;
  subset.start.push_back(start);
  subset.shape.push_back(end - start);
  return subset;
}

// Elements [start, end) of an opened one-dimensional integer array (nothing when end <= start).
Task<IntArray> read_int_range(const zarrlib::Array& array, uint64_t start, uint64_t end) {
  Task<IntArray> read;
  const bool integer = visit_int_type(array.data_type().name, [&](auto tag) {
    using T = decltype(tag);
    read = [](const zarrlib::Array& a, uint64_t s, uint64_t e) -> Task<IntArray> {
      if (e <= s) co_return IntArray(std::vector<T>{});
      co_return IntArray(co_await read_subset<T>(a, range_subset(s, e)));
    }(array, start, end);
  });
  if (!integer) fail_index_dtype(array);
  return read;
}

// The output position of each requested column, looked up by a stored column index. Columns up
// to a bound are found in a table indexed by the column; any beyond it (far past every real
// matrix) by bisection.
class ColumnLookup {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // Output i is columns[i]; a column listed twice is found at its first output.
  explicit ColumnLookup(const std::vector<uint64_t>& columns) {
    constexpr uint64_t kTableLimit = uint64_t{1} << 24;
    uint64_t table_size = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] < kTableLimit) {
        table_size = std::max(table_size, columns[i] + 1);
      } else {
        far_.emplace_back(columns[i], static_cast<uint32_t>(i));
      }
    }
    table_.assign(table_size, kNone);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] < kTableLimit && table_[columns[i]] == kNone) table_[columns[i]] = static_cast<uint32_t>(i);
    }
    std::sort(far_.begin(), far_.end());
  }

  // The output of stored index v, or kNone when its column was not requested (a negative index
  // names no column).
  template <class T>
  uint32_t output_of(T v) const {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) return kNone;
    }
    const auto column = static_cast<uint64_t>(v);
    if (column < table_.size()) return table_[column];
    if (far_.empty()) return kNone;
    const auto it = std::lower_bound(far_.begin(), far_.end(), std::pair<uint64_t, uint32_t>(column, 0));
    return it != far_.end() && it->first == column ? it->second : kNone;
  }

 private:
  std::vector<uint32_t> table_;
  std::vector<std::pair<uint64_t, uint32_t>> far_;
};

// An entry of a chunk of CSR indices whose column was requested: its position in the chunk, its
// row within the block, and the output column it goes to.
struct ColumnHit {
  std::size_t position = 0;
  std::size_t row = 0;
  uint32_t output = 0;
};

// Appends the entries of `indices` (a chunk of CSR column indices) whose column was requested, in
// ascending position, to `hits`.
void find_requested_entries(const IntArray& indices, const ColumnLookup& lookup, std::vector<ColumnHit>& hits) {
  std::visit(
      [&](const auto& values) {
        for (std::size_t k = 0; k < values.size(); ++k) {
          const uint32_t output = lookup.output_of(values[k]);
          if (output != ColumnLookup::kNone) hits.push_back({k, 0, output});
        }
      },
      indices.values());
}

// Fills in the row within the block of every hit, the hits in ascending position from
// `chunk_start` on: the last row whose start offset is not above the entry's position. The
// offsets are non-decreasing and every position lies in [offsets[0], offsets.back()), so each
// row lies in the block; each lookup bisects the rows from the previous hit's on.
void find_hit_rows(const IntArray& block_offsets, uint64_t chunk_start, std::vector<ColumnHit>& hits) {
  std::visit(
      [&](const auto& offsets) {
        using T = typename std::decay_t<decltype(offsets)>::value_type;
        auto from = offsets.begin();
        for (ColumnHit& hit : hits) {
          const auto past = std::upper_bound(from, offsets.end(), static_cast<T>(chunk_start + hit.position));
          hit.row = static_cast<std::size_t>(past - offsets.begin() - 1);
          from = past - 1;
        }
      },
      block_offsets.values());
}

// The row number that index value v names (a size), or a failure for a negative value.
template <class I>
std::size_t row_index(I v) {
  if constexpr (std::is_signed_v<I>) {
    if (v < 0) fail_negative_row();
  }
  if constexpr (sizeof(I) > sizeof(std::size_t)) {
    if (v > static_cast<I>(std::numeric_limits<std::size_t>::max())) fail_negative_row();
  }
  return static_cast<std::size_t>(v);
}

// A dense column of n values from CSC row indices and values; a later entry for the same row
// wins. A row at or past n fails the request.
template <class V>
std::vector<V> scatter_column(const IntArray& indices, const std::vector<V>& values, std::size_t n) {
  std::vector<V> out(n, V{});
  std::visit(
      [&](const auto& rows) {
        const std::size_t pairs = std::min(rows.size(), values.size());
        for (std::size_t k = 0; k < pairs; ++k) {
          const std::size_t row = row_index(rows[k]);
          if (row >= n) fail_index(n, row);
          out[row] = values[k];
        }
      },
      indices.values());
  return out;
}

// Checks the offsets of one CSR row block (or of one CSC column) before they are used: none
// negative, never decreasing, none past `entries`, the number of stored entries.
void check_offsets(const IntArray& offsets, uint64_t entries, const std::string& path) {
  uint64_t previous = 0;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const uint64_t offset = offsets.offset_at(i);
    if (offset < previous) {
      fail("Sparse matrix offsets (indptr) at \"" + path + "\" must be non-decreasing, but " +
           std::to_string(offset) + " follows " + std::to_string(previous));
    }
    if (offset > entries) {
      fail("Sparse matrix offsets (indptr) at \"" + path + "\" must not exceed the " + std::to_string(entries) +
           " stored entries, found " + std::to_string(offset));
    }
    previous = offset;
  }
}

// The number of rows of a sparse matrix: the first element of its shape.
uint64_t rows_of(const std::vector<uint64_t>& shape) {
  if (shape.empty()) fail_index(0, 0);
  return shape[0];
}

// The CSR offsets array must hold one offset more than the matrix has rows.
void check_offsets_length(const zarrlib::Array& indptr, uint64_t n_obs) {
  const uint64_t len = length_1d(indptr);
  if (len == 0 || len - 1 != n_obs) {
    fail("Sparse matrix offsets (indptr) at \"" + indptr.path() + "\" must have n_obs + 1 = " +
         (n_obs == std::numeric_limits<uint64_t>::max() ? std::string("18446744073709551616")
                                                        : std::to_string(n_obs + 1)) +
         " entries, found " + std::to_string(len));
  }
}

// Entries both the indices and the values arrays hold.
uint64_t stored_entries(const zarrlib::Array& indices, const zarrlib::Array& values) {
  return std::min(length_1d(indices), length_1d(values));
}

// Calls f(T{}) with the value element type of the matrix's values array (the ten numeric types).
template <class F>
void visit_value_type(const zarrlib::Array& values, F&& f) {
  if (!visit_numeric_type(values.data_type().name, std::forward<F>(f))) fail_value_dtype(values);
}

// The CSC column of an opened matrix whose value type is V.
template <class V>
Task<NumericData> csc_column(const zarrlib::Array& indices_array, const zarrlib::Array& values_array, uint64_t n_obs,
                             uint64_t start, uint64_t end) {
  if (start == end) co_return NumericData(std::vector<V>(n_obs, V{}));
  const IntArray indices = co_await read_int_range(indices_array, start, end);
  const std::vector<V> values = co_await read_subset<V>(values_array, range_subset(start, end));
  co_return NumericData(scatter_column(indices, values, n_obs));
}

// The end of the entry chunk that starts at `start`: at most `block` entries and not past `last`,
// ending on a chunk boundary of the stored indices (of `grain` entries) when that leaves the chunk
// some entries, so that no stored chunk is read for two entry chunks.
uint64_t entry_chunk_end(uint64_t start, uint64_t last, uint64_t block, uint64_t grain) {
  const uint64_t end = start + std::min(block, last - start);
  if (end == last || grain == 0) return end;
  const uint64_t aligned = end - end % grain;
  return aligned > start ? aligned : end;
}

// The CSR scan for value type V (see read_csr_columns_numeric): one walk over the blocks of rows
// and the chunks of entries serves every requested column. Entries are written in ascending
// position, so a row holding a column twice keeps its later entry.
template <class V>
Task<std::vector<NumericData>> csr_columns(const zarrlib::Array& indptr, const zarrlib::Array& indices_array,
                                           const zarrlib::Array& values_array, uint64_t n_obs,
                                           std::vector<uint64_t> columns, uint64_t block) {
  const uint64_t entries = stored_entries(indices_array, values_array);
  const uint64_t grain = indices_array.chunk_shape().empty() ? 0 : indices_array.chunk_shape()[0];
  const ColumnLookup lookup(columns);
  std::vector<std::vector<V>> out(columns.size(), std::vector<V>(n_obs, V{}));
  std::vector<ColumnHit> hits;
  for (uint64_t block_start = 0; block_start < n_obs; block_start += std::min(block, n_obs - block_start)) {
    const uint64_t block_len = std::min(block, n_obs - block_start);
    const IntArray offsets = co_await read_int_range(indptr, block_start, block_start + block_len + 1);
    check_offsets(offsets, entries, indptr.path());
    const uint64_t first = offsets.offset_at(0);
    const uint64_t last = offsets.offset_at(block_len);
    for (uint64_t chunk_start = first; chunk_start < last;) {
      const uint64_t chunk_end = entry_chunk_end(chunk_start, last, block, grain);
      hits.clear();
      {
        const IntArray indices = co_await read_int_range(indices_array, chunk_start, chunk_end);
        find_requested_entries(indices, lookup, hits);
      }
      if (!hits.empty()) {
        find_hit_rows(offsets, chunk_start, hits);
        const std::vector<V> values = co_await read_subset<V>(values_array, range_subset(chunk_start, chunk_end));
        for (const ColumnHit& hit : hits) out[hit.output][block_start + hit.row] = values[hit.position];
      }
      chunk_start = chunk_end;
    }
  }
  // A column listed twice was filled at its first output.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const uint32_t first = lookup.output_of(columns[i]);
    if (first != i) out[i] = out[first];
  }
  std::vector<NumericData> result;
  result.reserve(out.size());
  for (std::vector<V>& column : out) result.emplace_back(std::move(column));
  co_return result;
}

std::size_t first_dimension(const zarrlib::Array& array) {
  if (array.shape().empty()) fail("AnnData expression array \"" + array.path() + "\" has no dimensions");
  return array.shape()[0];
}

// One CSC column of an opened matrix whose value type is V: its two offsets, checked, then its
// entries.
template <class V>
Task<NumericData> csc_column_at(const zarrlib::Array& indptr, const zarrlib::Array& indices,
                                const zarrlib::Array& values, uint64_t n_obs, uint64_t column) {
  const uint64_t past = column > std::numeric_limits<uint64_t>::max() - 2 ? std::numeric_limits<uint64_t>::max()
                                                                          : column + 2;
  const IntArray offsets = co_await read_int_range(indptr, column, past);
  const uint64_t start = offsets.offset_at(0);
  const uint64_t end = offsets.offset_at(1);
  check_offsets(offsets, stored_entries(indices, values), indptr.path());
  co_return co_await csc_column<V>(indices, values, n_obs, start, end);
}

// Receives column i of a request, as its stored value type.
using NumericSink = std::function<void(std::size_t, NumericData)>;

// One CSC column handed to `sink` as output i.
template <class V>
Task<bool> csc_column_to(const zarrlib::Array& indptr, const zarrlib::Array& indices, const zarrlib::Array& values,
                         uint64_t n_obs, uint64_t column, std::size_t i, const NumericSink& sink) {
  sink(i, co_await csc_column_at<V>(indptr, indices, values, n_obs, column));
  co_return true;
}

// Reads the CSC columns side by side and hands each to `sink` as it arrives.
Task<void> csc_columns_each(StoreHandle store, std::string path, std::vector<uint64_t> columns, NumericSink sink) {
  const uint64_t n_obs = rows_of(co_await read_sparse_matrix_shape(store, path));
  const zarrlib::Array indptr = co_await open_array(store, path + "/indptr");
  check_int_array(indptr);
  const zarrlib::Array indices = co_await open_array(store, path + "/indices");
  check_int_array(indices);
  const zarrlib::Array values = co_await open_array(store, path + "/data");
  std::vector<Task<bool>> reads;
  reads.reserve(columns.size());
  visit_value_type(values, [&](auto tag) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      reads.push_back(csc_column_to<decltype(tag)>(indptr, indices, values, n_obs, columns[i], i, sink));
    }
  });
  co_await varnu::runtime::when_all(std::move(reads));
}

// The shape of a matrix as the obs column and the var names require it: one row per cell, one
// column per var name.
void check_matrix_shape(const std::string& path, const std::vector<uint64_t>& shape, const MatrixShape& expected) {
  if (shape.size() != 2) {
    fail("The expression matrix at \"" + path + "\" must have 2 dimensions, found " + std::to_string(shape.size()));
  }
  check_matrix_rows(path, shape[0], expected.rows);
  if (shape[1] != expected.columns) {
    fail("The expression matrix at \"" + path + "\" has " + std::to_string(shape[1]) + " columns, but there are " +
         std::to_string(expected.columns) + " var names");
  }
}

// Rows per read of the dense column reader: whole chunks of rows, as many as keep one read of
// `width` columns within a block of entries (at least one chunk).
uint64_t dense_band_rows(uint64_t chunk_rows, uint64_t width) {
  const uint64_t chunks = kCsrBlockSize / std::max<uint64_t>(width, 1) / chunk_rows;
  return chunk_rows * std::max<uint64_t>(chunks, 1);
}

// Columns of an opened dense matrix of element type T, as f32 (float64 rounded to nearest). The
// requested columns are taken by chunk column: each band of rows of a chunk column that holds
// requested columns is read once and gives all of them, so every stored chunk is decoded at most
// once and a read holds at most a band. A column past the matrix's width is an ArrayReadError.
template <class T>
Task<std::vector<std::vector<float>>> dense_columns_f32(const zarrlib::Array& array, uint64_t rows,
                                                       std::vector<uint64_t> columns) {
  const std::vector<uint64_t>& chunks = array.chunk_shape();
  const uint64_t chunk_rows = std::max<uint64_t>(chunks.empty() ? 1 : chunks[0], 1);
  const uint64_t chunk_cols = std::max<uint64_t>(chunks.size() < 2 ? 1 : chunks[1], 1);
  const uint64_t width_all = array.shape().size() < 2 ? 0 : array.shape()[1];
  // Outputs by chunk column, in ascending order.
  std::map<uint64_t, std::vector<std::size_t>> by_chunk;
  for (std::size_t i = 0; i < columns.size(); ++i) by_chunk[columns[i] / chunk_cols].push_back(i);
  for (const uint64_t column : columns) {
    // Past the width: the one-column read fails as the array library reports it.
    if (column >= width_all) {
      zarrlib::Subset past;
      past.start = {0, column};
      past.shape = {rows, 1};
      co_await read_subset<T>(array, std::move(past));
    }
  }
  std::vector<std::vector<float>> out(columns.size(), std::vector<float>(rows));
  for (const auto& [chunk, outputs] : by_chunk) {
    const uint64_t col0 = chunk * chunk_cols;
    const uint64_t width = std::min(chunk_cols, width_all - col0);
    const uint64_t band = dense_band_rows(chunk_rows, width);
    for (uint64_t row0 = 0; row0 < rows; row0 += std::min(band, rows - row0)) {
      const uint64_t n = std::min(band, rows - row0);
      zarrlib::Subset subset;
      subset.start = {row0, col0};
      subset.shape = {n, width};
      const std::vector<T> values = co_await read_subset<T>(array, std::move(subset));
      for (const std::size_t i : outputs) {
        const uint64_t offset = columns[i] - col0;
        float* column = out[i].data() + row0;
        for (uint64_t r = 0; r < n; ++r) {
          if constexpr (std::is_same_v<T, float>) {
            column[r] = values[r * width + offset];
          } else {
            column[r] = varnu::narrow_to_f32(values[r * width + offset]);
          }
        }
      }
    }
  }
  co_return out;
}

// Columns of the dense float32 or float64 matrix at `path`, as f32.
Task<std::vector<std::vector<float>>> dense_matrix_columns_f32(StoreHandle store, std::string path,
                                                              std::vector<uint64_t> columns,
                                                              std::optional<MatrixShape> expected) {
  const zarrlib::Array array = co_await open_array(std::move(store), path);
  if (expected) check_matrix_shape(path, array.shape(), *expected);
  const uint64_t rows = first_dimension(array);
  const std::string& type = array.data_type().name;
  if (type == "float32") co_return co_await dense_columns_f32<float>(array, rows, std::move(columns));
  if (type != "float64") fail_dense_dtype(array);
  co_return co_await dense_columns_f32<double>(array, rows, std::move(columns));
}

// The categories of a categorical must each have a code: an integer code type of b bits names at
// most 2^b categories (2^(b-1) when signed, negative codes marking missing values), and never
// more than 2^31, as codes are taken as 32-bit signed integers. Checked before the categories,
// whose stored length a few bytes of metadata can set, are read.
void check_category_count(const zarrlib::Array& categories, const zarrlib::Array& codes) {
  uint64_t addressable = 0;
  visit_int_type(codes.data_type().name, [&](auto tag) {
    using T = decltype(tag);
    const int bits = std::min(std::numeric_limits<T>::digits, 31);
    addressable = uint64_t{1} << bits;
  });
  if (addressable == 0) return;  // codes of another type fail when they are read
  const uint64_t count = categories.whole().num_elements();
  if (count > addressable) {
    fail("The categorical at \"" + codes.path().substr(0, codes.path().rfind('/')) + "\" has " + std::to_string(count) +
         " categories, more than its " + codes.data_type().name + " codes can name (" + std::to_string(addressable) +
         ")");
  }
}

}  // namespace

Task<AnnDataEncoding> read_encoding(StoreHandle store, std::string path) {
  std::optional<docread::Json> attributes;
  std::string group_error;
  try {
    const zarrlib::Group group = co_await zarrlib::Group::open(store, path);
    attributes = group.attributes();
  } catch (const zarrlib::NoNode&) {
  } catch (const zarrlib::Error& e) {
    // A group is there, but its metadata or attributes do not read.
    group_error = e.what();
  }
  if (!group_error.empty()) fail_open_element(path, group_error);
  if (!attributes) {
    std::string error;
    try {
      const zarrlib::Array array = co_await zarrlib::Array::open(store, path);
      attributes = array.attributes();
    } catch (const zarrlib::Error& e) {
      error = e.what();
    }
    if (!attributes) fail_open_element(path, error);
  }
  std::string error;
  try {
    co_return AnnDataEncoding::read(*attributes);
  } catch (const docread::Error& e) {
    error = e.what();
  }
  fail_encoding(path, error);
}

Task<std::vector<std::string>> read_string_array(StoreHandle store, std::string path) {
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(path));
  co_return co_await read_whole_strings(array);
}

Task<std::vector<std::string>> read_categories(StoreHandle store, std::string path) {
  const zarrlib::Array codes = co_await open_array(store, path + "/codes");
  const zarrlib::Array categories = co_await open_array(std::move(store), path + "/categories");
  check_category_count(categories, codes);
  co_return co_await read_whole_strings(categories);
}

Task<std::vector<uint64_t>> read_sparse_matrix_shape(StoreHandle store, std::string path) {
  const AnnDataEncoding encoding = co_await read_encoding(std::move(store), path);
  if (const auto* csr = std::get_if<CsrMatrix>(&encoding.value)) co_return csr->shape;
  if (const auto* csc = std::get_if<CscMatrix>(&encoding.value)) co_return csc->shape;
  fail_got("Expected a csr_matrix or csc_matrix encoding", path, encoding);
}

std::size_t IntArray::size() const {
  return std::visit([](const auto& v) { return v.size(); }, values_);
}

uint64_t IntArray::offset_at(std::size_t i) const {
  return std::visit(
      [i](const auto& v) -> uint64_t {
        if (i >= v.size()) fail_index(v.size(), i);
        if constexpr (std::is_signed_v<typename std::decay_t<decltype(v)>::value_type>) {
          if (v[i] < 0) fail_negative_offset();
        }
        return static_cast<uint64_t>(v[i]);
      },
      values_);
}

Task<IntArray> read_int_array_range(StoreHandle store, std::string path, uint64_t start, uint64_t end) {
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(path));
  co_return co_await read_int_range(array, start, end);
}

Task<std::vector<NumericData>> read_csc_columns_numeric(StoreHandle store, std::string path,
                                                       std::vector<uint64_t> columns) {
  std::vector<NumericData> out(columns.size());
  co_await csc_columns_each(std::move(store), std::move(path), std::move(columns),
                            [&out](std::size_t i, NumericData column) { out[i] = std::move(column); });
  co_return out;
}

Task<NumericData> read_csc_column_numeric(StoreHandle store, std::string path, uint64_t column) {
  std::vector<NumericData> read =
      co_await read_csc_columns_numeric(std::move(store), std::move(path), std::vector<uint64_t>(1, column));
  co_return std::move(read.front());
}

Task<std::vector<NumericData>> read_csr_columns_numeric(StoreHandle store, std::string path,
                                                       std::vector<uint64_t> columns, uint64_t block_size) {
  const uint64_t n_obs = rows_of(co_await read_sparse_matrix_shape(store, path));
  const zarrlib::Array values = co_await open_array(store, path + "/data");
  visit_value_type(values, [](auto) {});
  const zarrlib::Array indptr = co_await open_array(store, path + "/indptr");
  check_int_array(indptr);
  check_offsets_length(indptr, n_obs);
  const zarrlib::Array indices = co_await open_array(store, path + "/indices");
  check_int_array(indices);
  const uint64_t block = std::max<uint64_t>(block_size, 1);
  Task<std::vector<NumericData>> read;
  visit_value_type(values, [&](auto tag) {
    read = csr_columns<decltype(tag)>(indptr, indices, values, n_obs, std::move(columns), block);
  });
  co_return co_await std::move(read);
}

Task<NumericData> read_csr_column_numeric(StoreHandle store, std::string path, uint64_t column, uint64_t block_size) {
  std::vector<NumericData> read = co_await read_csr_columns_numeric(std::move(store), std::move(path),
                                                                   std::vector<uint64_t>(1, column), block_size);
  co_return std::move(read.front());
}

Task<std::vector<std::string>> read_string_column(StoreHandle store, std::string path, std::string what) {
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  std::string texts_path = path;
  if (std::holds_alternative<NullableStringArray>(encoding.value)) {
    texts_path += "/values";
  } else if (!std::holds_alternative<StringArray>(encoding.value)) {
    fail_unsupported(what, path, encoding);
  }
  co_return co_await read_string_array(std::move(store), std::move(texts_path));
}

Task<std::vector<std::string>> read_dataframe_index(StoreHandle store, std::string path) {
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  const auto* frame = std::get_if<DataFrame>(&encoding.value);
  if (!frame) fail_got("Expected a dataframe encoding", path, encoding);
  co_return co_await read_string_column(std::move(store), path + "/" + frame->index, "dataframe index encoding");
}

Task<std::vector<float>> read_dense_column_f32(StoreHandle store, std::string path, uint64_t column) {
  std::vector<std::vector<float>> read = co_await dense_matrix_columns_f32(
      std::move(store), std::move(path), std::vector<uint64_t>(1, column), std::nullopt);
  co_return std::move(read.front());
}

void check_matrix_rows(const std::string& path, uint64_t rows, uint64_t cells) {
  if (rows != cells) {
    fail("The expression matrix at \"" + path + "\" has " + std::to_string(rows) + " rows, but the obs column has " +
         std::to_string(cells) + " cells");
  }
}

Task<void> for_each_matrix_column_f32(StoreHandle store, std::string path, std::vector<uint64_t> columns,
                                     std::optional<MatrixShape> expected, ColumnSink sink) {
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  if (std::holds_alternative<Array>(encoding.value)) {
    std::vector<std::vector<float>> read =
        co_await dense_matrix_columns_f32(std::move(store), std::move(path), std::move(columns), expected);
    for (std::size_t i = 0; i < read.size(); ++i) sink(i, std::move(read[i]));
    co_return;
  }
  if (const auto* csc = std::get_if<CscMatrix>(&encoding.value)) {
    if (expected) check_matrix_shape(path, csc->shape, *expected);
    co_await csc_columns_each(std::move(store), std::move(path), std::move(columns),
                              [&sink](std::size_t i, NumericData column) { sink(i, column.as_f32()); });
    co_return;
  }
  const auto* csr = std::get_if<CsrMatrix>(&encoding.value);
  if (!csr) fail_unsupported("AnnData expression matrix encoding", path, encoding);
  if (expected) check_matrix_shape(path, csr->shape, *expected);
  std::vector<NumericData> read =
      co_await read_csr_columns_numeric(std::move(store), std::move(path), std::move(columns));
  for (std::size_t i = 0; i < read.size(); ++i) {
    std::vector<float> column = read[i].as_f32();
    read[i] = NumericData();
    sink(i, std::move(column));
  }
}

Task<std::vector<std::vector<float>>> read_matrix_columns_f32(StoreHandle store, std::string path,
                                                             std::vector<uint64_t> columns,
                                                             std::optional<MatrixShape> expected) {
  std::vector<std::vector<float>> out(columns.size());
  co_await for_each_matrix_column_f32(std::move(store), std::move(path), std::move(columns), expected,
                                      [&out](std::size_t i, std::vector<float> column) { out[i] = std::move(column); });
  co_return out;
}

Task<std::vector<float>> read_matrix_column_f32(StoreHandle store, std::string path, uint64_t column) {
  std::vector<std::vector<float>> read = co_await read_matrix_columns_f32(
      std::move(store), std::move(path), std::vector<uint64_t>(1, column), std::nullopt);
  co_return std::move(read.front());
}

}  // namespace varnu_zarr::adata
