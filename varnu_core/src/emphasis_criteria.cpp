/*
 * Tests elements of a layer on the CPU against lists of criteria and sorts them into filtered out,
 * background or foreground. A categorical test turns both the element and the listed codes into
 * int64_t codes by the rule of the column's dtype, then compares them; a quantitative test reads
 * the element as f32 and checks its bounds. Lengths are checked apart from this, by validate_len;
 * the tests themselves throw on an index past the column.
 */
#include "emphasis_criteria.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "key_meanings.hpp"
#include "tagged_mode.hpp"

namespace varnu {

const docread::Record<CategoricalCriteriaParams>& CategoricalCriteriaParams::docread_spec() {
  using P = CategoricalCriteriaParams;
  static const docread::Record<P> record("CategoricalCriteriaParams",
                                         {docread::required("codes", &P::codes).means(varnu::meaning::category_codes),
                                          docread::required("included_codes", &P::included_codes)
                                              .means(varnu::meaning::included_codes)});
  return record;
}

const docread::Record<QuantitativeCriteriaParams>& QuantitativeCriteriaParams::docread_spec() {
  using P = QuantitativeCriteriaParams;
  // The fields are listed in the order of the record's array form, so a new one belongs at the
  // end: put earlier, it would shift the meaning of arrays already written.
  static const docread::Record<P> record(
      "QuantitativeCriteriaParams",
      {docread::required("values", &P::values).means("Value of each element"),
       docread::optional("min", &P::min).means("Lower bound; null: none"),
       docread::optional("max", &P::max).means("Upper bound; null: none"),
       docread::defaulted("min_exclusive", &P::min_exclusive).means("true: a value equal to `min` fails"),
       docread::defaulted("max_exclusive", &P::max_exclusive).means("true: a value equal to `max` fails")});
  return record;
}

const docread::TaggedEnum<EmphasisCriteria>& EmphasisCriteria::docread_spec() {
  // The names follow the order of the variant's alternatives, as Kind must too, because kind() is
  // a plain cast of the variant's index.
  static const auto e =
      tagged_mode<EmphasisCriteria>("EmphasisCriteria", "criteria_mode", "criteria_params", kVariantNames);
  return e;
}

int64_t category_code(float value) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  constexpr float kTwo63 = 9223372036854775808.0f;  // 2^63, exact in f32
  // 2^63 itself is one past the largest int64_t, hence >=; -2^63 is representable, hence the
  // strict < below.
  if (value >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwo63) return std::numeric_limits<int64_t>::min();
  // Now -2^63 <= value < 2^63: the truncated value is representable.
  return static_cast<int64_t>(value);
}

int64_t category_code_at(const NumericData& column, std::size_t i) {
  return std::visit(
      [i, &column](const auto& list) -> int64_t {
        using T = typename std::decay_t<decltype(*list)>::value_type;
        if (i >= list->size()) index_out_of_bounds(list->size(), i);
        if constexpr (std::is_floating_point_v<T>) {
          // A Float64 element is rounded to f32 before it is truncated: 16777217.0 has the code
          // 16777216.
          return category_code(column.get_f32(i));
        } else {
          // Widening a signed element extends its sign, so an Int8 -1 still has all of its low 32
          // bits set and gives -1.
          return integer_category_code(static_cast<uint64_t>((*list)[i]));
        }
      },
      column.values());
}

std::string IncludedCode::to_string() const {
  // Without the cast, -1 would print as 18446744073709551615.
  return negative ? std::to_string(static_cast<int64_t>(bits)) : std::to_string(bits);
}

int64_t category_code_of(const NumericData& column, IncludedCode code) {
  const NumericDtype dtype = column.dtype();
  // The sign flag plays no part here, as just the low 32 bits count: 4294967301 (2^32 + 5) is code
  // 5.
  if (dtype != NumericDtype::Float32 && dtype != NumericDtype::Float64) return integer_category_code(code.bits);
  if (code.negative) return static_cast<int64_t>(code.bits);
  // Capped just as category_code caps floats, so a listed 2^64 - 1 matches an element of 1e19.
  return static_cast<int64_t>(std::min<uint64_t>(code.bits, std::numeric_limits<int64_t>::max()));
}

std::vector<int64_t> category_codes_of(const NumericData& column, const std::vector<IncludedCode>& included) {
  std::vector<int64_t> out;
  out.reserve(included.size());
  for (const IncludedCode code : included) out.push_back(category_code_of(column, code));
  return out;
}

// With min 1, max 2.5 and max_exclusive set, 1 passes and 2.5 fails. A min above max is not
// rejected; it lets nothing pass.
bool within_bounds(float value, const QuantitativeCriteriaParams& params) {
  // Each test is written so that NaN on either side fails it.
  if (params.min) {
    const float lo = *params.min;
    if (std::isnan(lo) || std::isnan(value)) return false;
    if (params.min_exclusive.value_or(false) ? !(value > lo) : !(value >= lo)) return false;
  }
  if (params.max) {
    const float hi = *params.max;
    if (std::isnan(hi) || std::isnan(value)) return false;
    if (params.max_exclusive.value_or(false) ? !(value < hi) : !(value <= hi)) return false;
  }
  return true;
}

// The reference points into this criterion and is good only while the criterion lives and holds
// the same alternative.
const NumericData& EmphasisCriteria::column() const {
  if (const auto* c = std::get_if<CategoricalCriteriaParams>(&value)) return c->codes;
  return std::get<QuantitativeCriteriaParams>(value).values;
}

bool EmphasisCriteria::passes(std::size_t i) const {
  if (const auto* c = std::get_if<CategoricalCriteriaParams>(&value)) {
    const int64_t code = category_code_at(c->codes, i);
    return std::any_of(c->included_codes.begin(), c->included_codes.end(),
                       [&](IncludedCode k) { return category_code_of(c->codes, k) == code; });
  }
  const auto& q = std::get<QuantitativeCriteriaParams>(value);
  return within_bounds(q.values.get_f32(i), q);
}

void EmphasisCriteria::validate_len(uint64_t n) const {
  const std::string_view key = kind() == Categorical ? "codes" : "values";
  const uint64_t len = column().len();
  check_len(len, n,
            "EmphasisCriteria " + std::string(key) + " has length " + std::to_string(len) + " but layer has " +
                std::to_string(n) + " elements");
}

bool passes_all(const CriteriaList& criteria, std::size_t i) {
  // Stops at the first criterion that fails, so the columns of later ones are not read for that
  // element.
  return std::all_of(criteria.begin(), criteria.end(), [i](const EmphasisCriteria& c) { return c.passes(i); });
}

void validate_len(const CriteriaList& criteria, uint64_t n) {
  for (const auto& c : criteria) c.validate_len(n);
}

Emphasis emphasis_of(const CriteriaList& filtering, const CriteriaList& selection, std::size_t i) {
  // Filtering is decided first: an element that fails it is FilteredOut even if it would pass the
  // selection. With an empty selection list, each element kept is Foreground.
  if (!passes_all(filtering, i)) return Emphasis::FilteredOut;
  return passes_all(selection, i) ? Emphasis::Foreground : Emphasis::Background;
}

}  // namespace varnu

varnu::IncludedCode docread::Reader<varnu::IncludedCode>::read(const Json& value) {
  // The unsigned test comes first because a value from 2^63 up, read as int64_t, would not keep
  // its value.
  if (value.is_number_unsigned()) return varnu::IncludedCode::of_unsigned(value.get<uint64_t>());
  if (value.is_number_integer()) return varnu::IncludedCode(value.get<int64_t>());
  throw invalid_type_of(value, "i64 or u64");
}
