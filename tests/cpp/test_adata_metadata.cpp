/*
 * Feeds JSON attribute text through the parser and AnnDataEncoding::read, then compares the
 * printed encoding, or the message of the error raised, with an exact string. Both tables run
 * through one helper that turns success and failure into text, so accepted and refused attributes
 * are checked in the same way. A change in the debug form or in the wording of a message therefore
 * fails a row. The tests share no state and can run in either order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adata_metadata.hpp"

using varnu_zarr::adata::AnnDataEncoding;

namespace {

// The debug text of the encoding read from `attributes`, or the reading's error message.
std::string outcome(const std::string& attributes) {
  // Parsing and reading sit in the same try, so a docread::Error from either step becomes text. An
  // exception of another type leaves the helper, and GoogleTest then fails the whole test instead
  // of one row.
  try {
    return debug_text(AnnDataEncoding::read(docread::Json::parse(attributes)));
  } catch (const docread::Error& e) {
    // The prefix keeps a message apart from debug text: `{}` comes back as "error: missing field
    // `encoding-type`".
    return std::string("error: ") + e.what();
  }
}

// One table row: the attributes to read and the exact string the helper must return for them,
// which starts with "error: " when the reading is meant to fail.
struct EncodingCase {
  std::string attributes;
  std::string outcome;
};

// Each type is paired with the one version it accepts here, 0.1.0 or 0.2.0. The printed field
// order is fixed and does not follow the JSON: the row that stores na-value first still prints it
// just before encoding_version, and `_index` prints as index after column_order. An absent
// na-value and a null one both read as None.
TEST(AnnDataEncoding, EveryTypeReadsWithItsVersionAndFields) {
  // The matrix rows show that the number of dimensions is not checked on reading: [], [100, 2000]
  // and [1, 2, 3] are all kept as given, so code that needs two dimensions has to check for them
  // itself.
  const std::vector<EncodingCase> cases = {
      {R"({"encoding-type": "anndata", "encoding-version": "0.1.0"})", "AnnData { encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "raw", "encoding-version": "0.1.0"})", "Raw { encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "dict", "encoding-version": "0.1.0"})", "Dict { encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "nullable-integer", "encoding-version": "0.1.0"})",
       "NullableInteger { encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "nullable-boolean", "encoding-version": "0.1.0"})",
       "NullableBoolean { encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0"})",
       "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0", "na-value": null})",
       "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
      {R"({"na-value": "N\"A", "encoding-type": "nullable-string-array", "encoding-version": "0.1.0"})",
       R"(NullableStringArray { na_value: Some("N\"A"), encoding_version: V0_1_0 })"},
      {R"({"encoding-type": "awkward-array", "encoding-version": "0.1.0", "form": "{}", "length": 3})",
       R"(AwkwardArray { form: "{}", length: 3, encoding_version: V0_1_0 })"},
      {R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [100, 2000]})",
       "CsrMatrix { shape: [100, 2000], encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "csc_matrix", "encoding-version": "0.1.0", "shape": []})",
       "CscMatrix { shape: [], encoding_version: V0_1_0 }"},
      {R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [1, 2, 3]})",
       "CsrMatrix { shape: [1, 2, 3], encoding_version: V0_1_0 }"},
      // Attributes of other types, and attributes outside the encoding, are ignored.
      {R"({"encoding-type": "array", "encoding-version": "0.2.0", "shape": [-1], "ordered": 3, "x": {}})",
       "Array { encoding_version: V0_2_0 }"},
      {R"({"encoding-type": "string-array", "encoding-version": "0.2.0"})", "StringArray { encoding_version: V0_2_0 }"},
      {R"({"encoding-type": "string", "encoding-version": "0.2.0"})", "String { encoding_version: V0_2_0 }"},
      {R"({"encoding-type": "numeric-scalar", "encoding-version": "0.2.0"})",
       "NumericScalar { encoding_version: V0_2_0 }"},
      {R"({"encoding-type": "rec-array", "encoding-version": "0.2.0"})", "RecArray { encoding_version: V0_2_0 }"},
      {R"({"encoding-type": "categorical", "encoding-version": "0.2.0", "ordered": false})",
       "Categorical { ordered: false, encoding_version: V0_2_0 }"},
      {R"({"_index": "_index", "column-order": [], "encoding-type": "dataframe", "encoding-version": "0.2.0"})",
       R"(DataFrame { column_order: [], index: "_index", encoding_version: V0_2_0 })"},
      {R"({"_index": "id", "column-order": ["a", "b"], "encoding-type": "dataframe", "encoding-version": "0.2.0"})",
       R"(DataFrame { column_order: ["a", "b"], index: "id", encoding_version: V0_2_0 })"},
  };
  // The attributes are added to the failure text because the rows have no names. EXPECT rather
  // than ASSERT lets the later rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.attributes), c.outcome) << c.attributes;
}

// The type is settled first: attributes that are no object, then a missing, mistyped or unknown
// `encoding-type`, fail before other fields count. Only then are the type's own values read, and
// missing fields come last in a fixed order. A dataframe lacking both fields names `column-order`
// before `_index`, and an awkward-array lacking both `length` and `encoding-version` names
// `length`.
TEST(AnnDataEncoding, FaultsAreReportedInTheirOrder) {
  // In the row with version 5 and type 7 both values are wrong and the version is stored first,
  // yet the message is about 7, because the type decides how the rest is read.
  const std::vector<EncodingCase> cases = {
      {R"([])", "error: invalid type: sequence, expected internally tagged enum AnnDataEncoding"},
      {R"({})", "error: missing field `encoding-type`"},
      {R"({"zarr": 1})", "error: missing field `encoding-type`"},
      {R"({"encoding-version": 5, "encoding-type": 7})", "error: invalid type: integer `7`, expected variant identifier"},
      {R"({"encoding-type": "CSR_MATRIX", "encoding-version": "0.1.0"})",
       "error: unknown variant `CSR_MATRIX`, expected one of `anndata`, `raw`, `dict`, `nullable-integer`, "
       "`nullable-boolean`, `nullable-string-array`, `awkward-array`, `csr_matrix`, `csc_matrix`, `array`, "
       "`string-array`, `string`, `numeric-scalar`, `rec-array`, `categorical`, `dataframe`"},
      {R"({"encoding-type": "csr-matrix"})", "error: unknown variant `csr-matrix`, expected one of `anndata`, `raw`, "
                                             "`dict`, `nullable-integer`, `nullable-boolean`, `nullable-string-array`, "
                                             "`awkward-array`, `csr_matrix`, `csc_matrix`, `array`, `string-array`, "
                                             "`string`, `numeric-scalar`, `rec-array`, `categorical`, `dataframe`"},
      {R"({"encoding-type": "csr_matrix", "encoding-version": "0.2.0", "shape": [1, 2]})",
       R"(error: expected literal "0.1.0", got "0.2.0")"},
      {R"({"encoding-type": "array", "encoding-version": "0.1.0"})", R"(error: expected literal "0.2.0", got "0.1.0")"},
      {R"({"encoding-type": "array", "encoding-version": 2})", "error: invalid type: integer `2`, expected a string"},
      {R"({"encoding-type": "array"})", "error: missing field `encoding-version`"},
      {R"({"encoding-type": "dataframe", "encoding-version": "0.2.0", "column-order": []})",
       "error: missing field `_index`"},
      {R"({"encoding-type": "dataframe", "encoding-version": "0.2.0"})", "error: missing field `column-order`"},
      {R"({"encoding-type": "categorical", "encoding-version": "0.2.0"})", "error: missing field `ordered`"},
      {R"({"encoding-type": "awkward-array", "encoding-version": "0.1.0"})", "error: missing field `form`"},
      {R"({"encoding-type": "awkward-array", "form": "f"})", "error: missing field `length`"},
      {R"({"encoding-type": "csc_matrix", "encoding-version": "0.1.0"})", "error: missing field `shape`"},
      {R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [-1, 5]})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [1.5, 5]})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"encoding-type": "categorical", "ordered": "no", "encoding-version": "0.2.0"})",
       R"(error: invalid type: string "no", expected a boolean)"},
      // A wrong value is reported before a missing field, and the first wrong one in stored order wins.
      {R"({"encoding-type": "dataframe", "_index": 1, "encoding-version": "9"})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"encoding-version": "9", "_index": 1, "encoding-type": "dataframe"})",
       R"(error: expected literal "0.2.0", got "9")"},
      {R"({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0", "na-value": 0})",
       "error: invalid type: integer `0`, expected a string"},
  };
  // Attributes that are wrongly accepted show up here too: their debug text lacks the "error: "
  // prefix, so it cannot equal an expected message.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.attributes), c.outcome) << c.attributes;
}

}  // namespace
