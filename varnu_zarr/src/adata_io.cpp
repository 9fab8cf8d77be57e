#include "adata_io.hpp"

#include <algorithm>
#include <limits>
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

// The row of entry position p within a block: the last row whose start offset is not above p.
// The offsets are non-decreasing and p lies in [offsets[0], offsets.back()), so the row lies in
// the block.
std::size_t row_of_entry(const IntArray& block_offsets, uint64_t p) {
  return std::visit(
      [p](const auto& offsets) -> std::size_t {
        using T = typename std::decay_t<decltype(offsets)>::value_type;
        const auto count = std::upper_bound(offsets.begin(), offsets.end(), static_cast<T>(p)) - offsets.begin();
        return static_cast<std::size_t>(count - 1);
      },
      block_offsets.values());
}

// Whether column c can be held by an index of type T.
template <class T>
bool representable(uint64_t c) {
  return c <= static_cast<uint64_t>(std::numeric_limits<T>::max());
}

// The positions (ascending) of the entries of `indices` equal to column c.
std::vector<std::size_t> find_column_entries(const IntArray& indices, uint64_t c) {
  return std::visit(
      [c](const auto& values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        std::vector<std::size_t> hits;
        if (!representable<T>(c)) return hits;
        const T wanted = static_cast<T>(c);
        for (std::size_t k = 0; k < values.size(); ++k) {
          if (values[k] == wanted) hits.push_back(k);
        }
        return hits;
      },
      indices.values());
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

// The CSR scan for value type V (see read_csr_column_numeric).
template <class V>
Task<NumericData> csr_column(const zarrlib::Array& indptr, const zarrlib::Array& indices_array,
                             const zarrlib::Array& values_array, uint64_t n_obs, uint64_t column, uint64_t block) {
  const uint64_t entries = stored_entries(indices_array, values_array);
  const uint64_t grain = indices_array.chunk_shape().empty() ? 0 : indices_array.chunk_shape()[0];
  std::vector<V> out(n_obs, V{});
  for (uint64_t block_start = 0; block_start < n_obs; block_start += std::min(block, n_obs - block_start)) {
    const uint64_t block_len = std::min(block, n_obs - block_start);
    const IntArray offsets = co_await read_int_range(indptr, block_start, block_start + block_len + 1);
    check_offsets(offsets, entries, indptr.path());
    const uint64_t first = offsets.offset_at(0);
    const uint64_t last = offsets.offset_at(block_len);
    for (uint64_t chunk_start = first; chunk_start < last;) {
      const uint64_t chunk_end = entry_chunk_end(chunk_start, last, block, grain);
      const IntArray indices = co_await read_int_range(indices_array, chunk_start, chunk_end);
      const std::vector<std::size_t> hits = find_column_entries(indices, column);
      if (hits.empty()) {
        chunk_start = chunk_end;
        continue;
      }
      std::vector<std::size_t> rows;
      rows.reserve(hits.size());
      for (const std::size_t k : hits) rows.push_back(row_of_entry(offsets, chunk_start + k));
      const std::vector<V> values = co_await read_subset<V>(values_array, range_subset(chunk_start, chunk_end));
      for (std::size_t j = 0; j < hits.size(); ++j) out[block_start + rows[j]] = values[hits[j]];
      chunk_start = chunk_end;
    }
  }
  co_return NumericData(std::move(out));
}

template <class T>
Task<std::vector<float>> read_column_as_f32(const zarrlib::Array& array, zarrlib::Subset subset) {
  std::vector<T> values = co_await read_subset<T>(array, std::move(subset));
  if constexpr (std::is_same_v<T, float>) {
    co_return values;
  } else {
    std::vector<float> out;
    out.reserve(values.size());
    for (const double v : values) out.push_back(varnu::narrow_to_f32(v));
    co_return out;
  }
}

std::size_t first_dimension(const zarrlib::Array& array) {
  if (array.shape().empty()) fail("AnnData expression array \"" + array.path() + "\" has no dimensions");
  return array.shape()[0];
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

Task<NumericData> read_csc_column_numeric(StoreHandle store, std::string path, uint64_t column) {
  const uint64_t n_obs = rows_of(co_await read_sparse_matrix_shape(store, path));
  const zarrlib::Array indptr = co_await open_array(store, path + "/indptr");
  const uint64_t past = column > std::numeric_limits<uint64_t>::max() - 2 ? std::numeric_limits<uint64_t>::max()
                                                                          : column + 2;
  const IntArray offsets = co_await read_int_range(indptr, column, past);
  const uint64_t start = offsets.offset_at(0);
  const uint64_t end = offsets.offset_at(1);
  const zarrlib::Array indices = co_await open_array(store, path + "/indices");
  check_int_array(indices);
  const zarrlib::Array values = co_await open_array(store, path + "/data");
  Task<NumericData> read;
  visit_value_type(values, [&](auto tag) {
    read = csc_column<decltype(tag)>(indices, values, n_obs, start, end);
  });
  check_offsets(offsets, stored_entries(indices, values), indptr.path());
  co_return co_await std::move(read);
}

Task<NumericData> read_csr_column_numeric(StoreHandle store, std::string path, uint64_t column, uint64_t block_size) {
  const uint64_t n_obs = rows_of(co_await read_sparse_matrix_shape(store, path));
  const zarrlib::Array values = co_await open_array(store, path + "/data");
  visit_value_type(values, [](auto) {});
  const zarrlib::Array indptr = co_await open_array(store, path + "/indptr");
  check_int_array(indptr);
  check_offsets_length(indptr, n_obs);
  const zarrlib::Array indices = co_await open_array(store, path + "/indices");
  check_int_array(indices);
  const uint64_t block = std::max<uint64_t>(block_size, 1);
  Task<NumericData> read;
  visit_value_type(values, [&](auto tag) {
    read = csr_column<decltype(tag)>(indptr, indices, values, n_obs, column, block);
  });
  co_return co_await std::move(read);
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
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(path));
  zarrlib::Subset subset;
  subset.start = {0, column};
  subset.shape = {first_dimension(array), 1};
  const std::string& type = array.data_type().name;
  if (type == "float32") co_return co_await read_column_as_f32<float>(array, std::move(subset));
  if (type != "float64") fail_dense_dtype(array);
  co_return co_await read_column_as_f32<double>(array, std::move(subset));
}

Task<std::vector<float>> read_matrix_column_f32(StoreHandle store, std::string path, uint64_t column) {
  const AnnDataEncoding encoding = co_await read_encoding(store, path);
  if (std::holds_alternative<Array>(encoding.value)) {
    co_return co_await read_dense_column_f32(std::move(store), std::move(path), column);
  }
  if (std::holds_alternative<CsrMatrix>(encoding.value)) {
    const NumericData values = co_await read_csr_column_numeric(std::move(store), std::move(path), column);
    co_return values.as_f32();
  }
  if (!std::holds_alternative<CscMatrix>(encoding.value)) {
    fail_unsupported("AnnData expression matrix encoding", path, encoding);
  }
  const NumericData values = co_await read_csc_column_numeric(std::move(store), std::move(path), column);
  co_return values.as_f32();
}

}  // namespace varnu_zarr::adata
