#pragma once
// Emphasis criteria: per-element tests against a column. A layer's `filtering_criteria` decide
// which elements exist for it; its `selection_criteria` decide which of those are selected
// (foreground) and which are drawn with the background styling.
//
// JSON form of one criterion (keys in either order, other keys ignored, or ["Variant", record]):
//   {"criteria_mode": "Categorical", "criteria_params": {"codes": <col>, "included_codes": [0, 2]}}
//   {"criteria_mode": "Quantitative", "criteria_params": {"values": <col>, "min": 1, "max": 2.5,
//                                                          "min_exclusive": false, "max_exclusive": true}}
// Record array forms: [codes, included_codes] and [values, min, max(, min_exclusive(, max_exclusive))]
// with min and max present (null allowed). A criteria list is a JSON array of criteria.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "numeric_data.hpp"

namespace varnu {

// A code of `included_codes` as written: any integer of 64 bits, signed or not (-2^63 to
// 2^64 - 1), so that a code of a Uint64 column can be written as stored. It becomes a code only
// beside a column (category_code_of). JSON: an integer; others fail with "expected i64 or u64".
struct IncludedCode {
  uint64_t bits = 0;      // the value's two's complement
  bool negative = false;  // whether the value is below 0 (bits then read as i64)

  constexpr IncludedCode() = default;
  constexpr IncludedCode(int64_t value) : bits(static_cast<uint64_t>(value)), negative(value < 0) {}
  static constexpr IncludedCode of_unsigned(uint64_t value) {
    IncludedCode code;
    code.bits = value;
    return code;
  }
  // The integer in decimal, as written.
  std::string to_string() const;
  bool operator==(const IncludedCode&) const = default;
};

struct CategoricalCriteriaParams {
  NumericData codes;                        // one category code per element
  std::vector<IncludedCode> included_codes;  // codes that pass; empty lets nothing pass
  static const docread::Record<CategoricalCriteriaParams>& docread_spec();
};

struct QuantitativeCriteriaParams {
  NumericData values;  // one value per element
  std::optional<float> min;  // absent: no lower bound
  std::optional<float> max;  // absent: no upper bound
  std::optional<bool> min_exclusive;  // true: v > min; false or absent: v >= min
  std::optional<bool> max_exclusive;  // true: v < max; false or absent: v <= max
  static const docread::Record<QuantitativeCriteriaParams>& docread_spec();
};

// The code of a float value: truncated toward zero to i64, saturating at the ends of the i64
// range; NaN gives 0.
int64_t category_code(float value);

// The category code of element i of a column, the same on the CPU and in shaders: for integer
// columns of every width the i32 of the element's low 32 bits (Uint32 4294967295 is -1, as its
// code texture holds it, NumericData::create_code_texture), for float columns category_code of
// the f32 value. Throws std::out_of_range when i >= len().
int64_t category_code_at(const NumericData& column, std::size_t i);

// The code an included code stands for beside `column`, by the rule of the column's own codes
// (category_code_at): over an integer column the i32 of its low 32 bits, so that 4294967295 and
// -1 are one code; over a float column the integer itself, saturated at the ends of the i64 range.
int64_t category_code_of(const NumericData& column, IncludedCode code);

// The codes of `included` beside `column` (category_code_of), in order.
std::vector<int64_t> category_codes_of(const NumericData& column, const std::vector<IncludedCode>& included);

// Whether a value passes every bound that is present. NaN values fail any present bound, and a
// NaN bound fails every value; with no bounds every value (NaN included) passes.
bool within_bounds(float value, const QuantitativeCriteriaParams& params);

struct EmphasisCriteria {
  enum Kind : std::size_t { Categorical = 0, Quantitative = 1 };
  static constexpr std::array<std::string_view, 2> kVariantNames{"Categorical", "Quantitative"};

  std::variant<CategoricalCriteriaParams, QuantitativeCriteriaParams> value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The tested column (`codes` or `values`).
  const NumericData& column() const;

  // Whether element i passes (i < column().len(); std::out_of_range otherwise).
  bool passes(std::size_t i) const;

  // Throws LengthMismatch ("EmphasisCriteria codes|values has length {} but layer has {} elements")
  // unless the column holds n entries. Bounds and codes are not checked.
  void validate_len(uint64_t n) const;

  static const docread::TaggedEnum<EmphasisCriteria>& docread_spec();
};

using CriteriaList = std::vector<EmphasisCriteria>;

// Logical and over the list; an empty list passes every element.
bool passes_all(const CriteriaList& criteria, std::size_t i);

// validate_len on every criterion, in order.
void validate_len(const CriteriaList& criteria, uint64_t n);

// How a layer treats element i given its two lists.
enum class Emphasis : uint8_t {
  FilteredOut,  // fails the filtering list: not drawn, not picked, not counted
  Background,   // passes the filtering list only: background styling where enabled
  Foreground,   // passes both lists
};
Emphasis emphasis_of(const CriteriaList& filtering, const CriteriaList& selection, std::size_t i);

}  // namespace varnu

template <>
struct docread::Reader<varnu::IncludedCode> {
  static varnu::IncludedCode read(const Json& value);
  static std::string json_type(Glossary&) { return "integer"; }
};
