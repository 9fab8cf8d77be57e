#pragma once
// Reading the elements of an AnnData store: node encodings, string arrays, sparse-matrix shapes,
// ranges of integer arrays in their stored width, and single gene columns of the expression
// matrix, stored dense or as CSR or CSC.
//
// Two kinds of failure, as everywhere in varnu_zarr: a failed retrieval of array elements is an
// ArrayReadError returned to the caller (it may only mean that the data is not ready yet); a node
// that cannot be opened, attributes that are no valid encoding, an element type a reader does not
// take and a malformed sparse matrix fail the request at once (std::runtime_error, or
// std::out_of_range for an index past the end).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "adata_metadata.hpp"
#include "numeric_data.hpp"
#include "zarr_array.hpp"

namespace varnu_zarr::adata {

// Entries per row block and per entry chunk of the CSR column scan.
inline constexpr uint64_t kCsrBlockSize = 4'718'592;

// The encoding attributes of the node at `path`, a group or an array: "Failed to open AnnData
// element at \"{}\": {}" when it opens as neither (with the array open's error) or when a group
// is there whose metadata or attributes do not read (with that error), "Invalid AnnData encoding
// attributes at \"{}\": {}" when its attributes are no valid encoding.
Task<AnnDataEncoding> read_encoding(StoreHandle store, std::string path);

// Every element of the string array at `path`, in storage order.
Task<std::vector<std::string>> read_string_array(StoreHandle store, std::string path);

// The categories of the categorical group at `path` (its "categories" string array), after
// checking that its "codes" can name them all: more categories than the codes' integer type
// holds fail with "The categorical at \"{}\" has {} categories, more than its {} codes can name
// ({})" before anything is read.
Task<std::vector<std::string>> read_categories(StoreHandle store, std::string path);

// The stored `shape` of the CSR or CSC matrix group at `path` (any length); another encoding
// fails with "Expected a csr_matrix or csc_matrix encoding at \"{}\", got {}".
Task<std::vector<uint64_t>> read_sparse_matrix_shape(StoreHandle store, std::string path);

// A run of integers in the element type they have on disk.
class IntArray {
 public:
  using Values = std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                              std::vector<uint64_t>, std::vector<int8_t>, std::vector<int16_t>,
                              std::vector<int32_t>, std::vector<int64_t>>;

  IntArray() = default;
  explicit IntArray(Values values) : values_(std::move(values)) {}

  const Values& values() const { return values_; }
  std::size_t size() const;

  // Element i as an offset: std::out_of_range past the end; a negative element fails with
  // "Sparse matrix offsets (indptr) must be non-negative".
  uint64_t offset_at(std::size_t i) const;

 private:
  Values values_;
};

// Elements [start, end) of the one-dimensional integer array at `path` in one read (an end at or
// below the start reads nothing). A non-integer array fails with "Unsupported dtype \"{}\" for
// sparse matrix index array \"{}\" (expected an integer type)", even for an empty range; a range
// past the end of the array is an ArrayReadError.
Task<IntArray> read_int_array_range(StoreHandle store, std::string path, uint64_t start, uint64_t end);

// Columns `columns` of the CSC matrix group at `path`, one NumericData each, in order,
// as read_csc_column_numeric gives them; the columns are read side by side.
Task<std::vector<varnu::NumericData>> read_csc_columns_numeric(StoreHandle store, std::string path,
                                                              std::vector<uint64_t> columns);

// Column `column` of the CSC matrix group at `path`: n_obs values of the stored value type (one of
// the ten numeric types, kept bit for bit), 0 where nothing is stored. Reads only the column's two
// offsets, indices and values. Offsets that decrease or reach past the stored entries, and row
// indices that are negative or not below n_obs, fail the request.
Task<varnu::NumericData> read_csc_column_numeric(StoreHandle store, std::string path, uint64_t column);

// Column `column` of the CSR matrix group at `path`, scanned in row blocks of `block_size` rows
// and, within a block, entry chunks of at most `block_size` entries that end on the stored chunk
// boundaries of the indices where they can; a chunk's values are read only when the chunk holds
// an entry of the column. The offsets must have n_obs + 1 entries, never decrease
// and stay within the stored entries; otherwise the request fails before anything is written.
Task<varnu::NumericData> read_csr_column_numeric(StoreHandle store, std::string path, uint64_t column,
                                                 uint64_t block_size = kCsrBlockSize);

// Columns `columns` of the CSR matrix group at `path`, one NumericData each, in order,
// bit for bit as read_csr_column_numeric gives them, from one scan: each chunk of indices is read
// once and searched for every requested column at once, and its values are read when it holds an
// entry of any of them. Memory: one block of offsets, one chunk of indices and of values, and the
// output columns.
Task<std::vector<varnu::NumericData>> read_csr_columns_numeric(StoreHandle store, std::string path,
                                                              std::vector<uint64_t> columns,
                                                              uint64_t block_size = kCsrBlockSize);

// The texts of a string column: a "string-array" at `path`, or the "values" of a
// "nullable-string-array" there; any other encoding fails with "Unsupported {what} at \"{}\": {}"
// (the path and the encoding's debug text).
Task<std::vector<std::string>> read_string_column(StoreHandle store, std::string path, std::string what);

// The texts of the index column of the dataframe group at `path` (a "string-array" or the
// "values" of a "nullable-string-array").
Task<std::vector<std::string>> read_dataframe_index(StoreHandle store, std::string path);

// Column `column` of the dense float32 or float64 matrix at `path` as f32 (float64 rounded to
// nearest).
Task<std::vector<float>> read_dense_column_f32(StoreHandle store, std::string path, uint64_t column);

// Column `column` of the expression matrix at `path`, dense, CSR or CSC, as f32.
Task<std::vector<float>> read_matrix_column_f32(StoreHandle store, std::string path, uint64_t column);

// The shape an expression matrix must have: a row per cell of the obs column, a column per var
// name.
struct MatrixShape {
  uint64_t rows = 0;
  uint64_t columns = 0;
};

// Receives column i of a request (its position in the request's list) once it is complete.
using ColumnSink = std::function<void(std::size_t, std::vector<float>)>;

// Columns `columns` of the expression matrix at `path`, each as read_matrix_column_f32 gives it,
// read together: a CSR matrix in one scan, a dense one by the chunks that hold the columns, each
// chunk read once, both handed to `sink` when the read is done; CSC columns side by side, each
// handed to `sink` as it arrives. With `expected`, a matrix of another shape fails the request
// before anything is read or allocated for it.
Task<void> for_each_matrix_column_f32(StoreHandle store, std::string path, std::vector<uint64_t> columns,
                                     std::optional<MatrixShape> expected, ColumnSink sink);

// The columns of for_each_matrix_column_f32, in the order of `columns`.
Task<std::vector<std::vector<float>>> read_matrix_columns_f32(StoreHandle store, std::string path,
                                                             std::vector<uint64_t> columns,
                                                             std::optional<MatrixShape> expected);

// Fails the request unless the expression matrix at `path` has as many rows as the obs column
// has cells.
void check_matrix_rows(const std::string& path, uint64_t rows, uint64_t cells);

}  // namespace varnu_zarr::adata
