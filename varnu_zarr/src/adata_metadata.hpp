#pragma once
// The encoding attributes that mark every group and array of an AnnData store
// ("encoding-type", "encoding-version" and a few per type), read into one record per node. The
// version is fixed per type: "0.1.0" for the first nine types, "0.2.0" for the others. Reading
// only; nothing here writes attributes.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnu_zarr::adata {

// The variants carry the extra attributes of their type; the version marker is implied by the
// variant (encoding_version() below), since a node reads only with its type's exact version.
struct AnnData {};
struct Raw {};
struct Dict {};
struct NullableInteger {};
struct NullableBoolean {};
struct NullableStringArray {
  std::optional<std::string> na_value;  // "na-value"; absent when missing or null
};
struct AwkwardArray {
  std::string form;
  uint64_t length = 0;
};
struct CsrMatrix {
  std::vector<uint64_t> shape;  // as stored: normally [rows, columns]
};
struct CscMatrix {
  std::vector<uint64_t> shape;
};
struct Array {};
struct StringArray {};
struct String {};
struct NumericScalar {};
struct RecArray {};
struct Categorical {
  bool ordered = false;
};
struct DataFrame {
  std::vector<std::string> column_order;  // "column-order", in stored order
  std::string index;                      // "_index": the name of the index column
};

struct AnnDataEncoding {
  using Value = std::variant<AnnData, Raw, Dict, NullableInteger, NullableBoolean, NullableStringArray, AwkwardArray,
                             CsrMatrix, CscMatrix, Array, StringArray, String, NumericScalar, RecArray, Categorical,
                             DataFrame>;
  // The "encoding-type" of each variant, in variant order.
  static constexpr std::array<std::string_view, 16> kTypeNames{
      "anndata", "raw",          "dict",   "nullable-integer", "nullable-boolean", "nullable-string-array",
      "awkward-array", "csr_matrix", "csc_matrix", "array", "string-array", "string", "numeric-scalar",
      "rec-array", "categorical", "dataframe"};

  Value value;

  // "0.1.0" or "0.2.0".
  std::string_view encoding_version() const;

  // Reads the attribute object of one node. Faults are reported in this order: the value is no
  // object; "encoding-type" missing, not a string or unknown; then the first member (in stored
  // order) of the variant whose value is wrong; then the first missing field in the variant's
  // field order. Throws docread::Error with the reader's message ("missing field `_index`",
  // "expected literal \"0.1.0\", got \"0.2.0\"", ...). Members the variant does not define are
  // ignored.
  static AnnDataEncoding read(const docread::Json& attributes);
};

// The encoding as diagnostic text, e.g. CsrMatrix { shape: [100, 2000], encoding_version: V0_1_0 }.
std::string debug_text(const AnnDataEncoding& encoding);

}  // namespace varnu_zarr::adata
