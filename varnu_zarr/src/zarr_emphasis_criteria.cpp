/*
 * Describes emphasis criteria that name their columns by array key, and turns them into inline
 * criteria. The docread_spec functions define the accepted input; resolve_zarr_emphasis_criteria
 * then loads one column per criterion concurrently and pairs each with its codes or bounds by list
 * position. to_compact_json writes the same list as text fit for a memo key, without loading
 * anything.
 */
#include "zarr_emphasis_criteria.hpp"

#include <cmath>
#include <memory>

#include "key_meanings.hpp"
#include "tagged_mode.hpp"
#include "zarr_numeric_data.hpp"

namespace varnu_zarr {
namespace {

using Column = std::shared_ptr<const varnu::NumericData>;

// One criterion's load, its failure kept instead of thrown so that every load runs to its end.
Task<std::exception_ptr> load_criterion_column(Column& out, StoreHandle store, std::string store_name,
                                               std::string key, bool cache_enabled) {
  // Only ArrayReadError becomes a return value. An ArrayOpenError or an unsupported data type
  // leaves the task as an exception.
  try {
    out = co_await load_arr_as_numeric_data_memoized(std::move(store), std::move(store_name), std::move(key),
                                                     cache_enabled);
  } catch (const ArrayReadError&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The JSON library does the quoting and escaping, so a quote or backslash in a key cannot break
// the surrounding text. The replace handler substitutes invalid UTF-8 instead of throwing.
void append_json_string(std::string& out, const std::string& text) {
  out += docread::Json(text).dump(-1, ' ', false, docread::Json::error_handler_t::replace);
}

// A bound that overflowed f32 keeps a text of its own ("inf", "-inf"), so that it never shares a
// memo key with an absent bound: the two select different elements.
void append_optional_f32(std::string& out, const std::optional<float>& value) {
  if (!value) {
    out += "null";
  } else if (std::isnan(*value)) {
    // JSON has no number for NaN, so it is written as a quoted string, which also keeps it apart
    // from null.
    out += "\"NaN\"";
  } else if (std::isinf(*value)) {
    out += *value > 0 ? "\"inf\"" : "\"-inf\"";
  } else {
    out += varnu::format_f32_json(*value);
  }
}

// An absent flag is written as null, not false, so leaving a flag out and setting it to false give
// different texts.
void append_optional_bool(std::string& out, const std::optional<bool>& value) {
  out += value ? (*value ? "true" : "false") : "null";
}

}  // namespace

const docread::Record<ZarrCategoricalCriteriaParams>& ZarrCategoricalCriteriaParams::docread_spec() {
  using P = ZarrCategoricalCriteriaParams;
  // Built on the first call and shared afterwards; initialisation of a local static is
  // thread-safe.
  static const docread::Record<P> record("ZarrCategoricalCriteriaParams",
                                         {docread::required("codes_key", &P::codes_key)
                                              .means("Path of the array of category codes, one per element"),
                                          docread::required("included_codes", &P::included_codes)
                                              .means(varnu::meaning::included_codes)});
  return record;
}

const docread::Record<ZarrQuantitativeCriteriaParams>& ZarrQuantitativeCriteriaParams::docread_spec() {
  using P = ZarrQuantitativeCriteriaParams;
  // The order of the entries matters for the array form: ["/obs/n_genes", 100, null] sets a lower
  // bound, no upper bound, and leaves out both trailing flags.
  static const docread::Record<P> record(
      "ZarrQuantitativeCriteriaParams",
      {docread::required("values_key", &P::values_key).means("Path of the array of values, one per element"),
       docread::optional("min", &P::min).means("Lower bound; null: none"),
       docread::optional("max", &P::max).means("Upper bound; null: none"),
       docread::defaulted("min_exclusive", &P::min_exclusive).means("true: a value equal to `min` fails"),
       docread::defaulted("max_exclusive", &P::max_exclusive).means("true: a value equal to `max` fails")});
  return record;
}

const docread::TaggedEnum<ZarrEmphasisCriteria>& ZarrEmphasisCriteria::docread_spec() {
  // kVariantNames must list its names in the order of the variant's alternatives, because
  // to_compact_json looks a name up by the variant's index.
  static const auto e = varnu::tagged_mode<ZarrEmphasisCriteria>("ZarrEmphasisCriteria", "criteria_mode",
                                                                  "criteria_params", kVariantNames);
  return e;
}

// The returned reference points into this criterion and is valid only as long as it is. With a
// third alternative, the std::get below would throw for it.
const std::string& ZarrEmphasisCriteria::key() const {
  if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&value)) return c->codes_key;
  return std::get<ZarrQuantitativeCriteriaParams>(value).values_key;
}

Task<varnu::CriteriaList> resolve_zarr_emphasis_criteria(const ZarrCriteriaList& criteria, StoreHandle store,
                                                         std::string store_name, bool cache_enabled) {
  if (criteria.empty()) co_return varnu::CriteriaList{};
  // Sized once and never grown, because each load holds a reference to its own element; a
  // reallocation would leave those references dangling.
  std::vector<Column> columns(criteria.size());
  std::vector<Task<std::exception_ptr>> loads;
  loads.reserve(criteria.size());
  for (size_t i = 0; i < criteria.size(); ++i) {
    // `store` and `store_name` are copied, not moved, since every iteration needs them.
    loads.push_back(load_criterion_column(columns[i], store, store_name, criteria[i].key(), cache_enabled));
  }
  const std::vector<std::exception_ptr> failures = co_await varnu::runtime::when_all(std::move(loads));
  // Checked only after the join, so no load that returned its failure is still writing into
  // `columns` when the exception unwinds this frame.
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  varnu::CriteriaList resolved;
  resolved.reserve(criteria.size());
  for (size_t i = 0; i < criteria.size(); ++i) {
    // Index i ties a criterion to its column, so `columns` and `criteria` must keep the same
    // order.
    if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&criteria[i].value)) {
      resolved.push_back({varnu::CategoricalCriteriaParams{*columns[i], c->included_codes}});
    } else {
      const auto& q = std::get<ZarrQuantitativeCriteriaParams>(criteria[i].value);
      resolved.push_back(
          {varnu::QuantitativeCriteriaParams{*columns[i], q.min, q.max, q.min_exclusive, q.max_exclusive}});
    }
  }
  co_return resolved;
}

// Written by hand so that member order and number format stay fixed. An empty list gives []; a
// quantitative criterion on key "a" without bounds or flags gives
// [{"criteria_mode":"Quantitative","criteria_params":{"values_key":"a","min":null,"max":null,"min_exclusive":null,"max_exclusive":null}}].
std::string to_compact_json(const ZarrCriteriaList& criteria) {
  std::string out = "[";
  for (size_t i = 0; i < criteria.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"criteria_mode\":\"";
    out += ZarrEmphasisCriteria::kVariantNames[criteria[i].value.index()];
    out += "\",\"criteria_params\":{";
    if (const auto* c = std::get_if<ZarrCategoricalCriteriaParams>(&criteria[i].value)) {
      out += "\"codes_key\":";
      append_json_string(out, c->codes_key);
      out += ",\"included_codes\":[";
      // Codes keep their list order, so the same codes in another order give another text.
      for (size_t k = 0; k < c->included_codes.size(); ++k) {
        if (k > 0) out += ',';
        out += c->included_codes[k].to_string();
      }
      out += ']';
    } else {
      const auto& q = std::get<ZarrQuantitativeCriteriaParams>(criteria[i].value);
      out += "\"values_key\":";
      append_json_string(out, q.values_key);
      out += ",\"min\":";
      append_optional_f32(out, q.min);
      out += ",\"max\":";
      append_optional_f32(out, q.max);
      out += ",\"min_exclusive\":";
      append_optional_bool(out, q.min_exclusive);
      out += ",\"max_exclusive\":";
      append_optional_bool(out, q.max_exclusive);
    }
    // Closes both criteria_params and the criterion around it.
    out += "}}";
  }
  return out + "]";
}

}  // namespace varnu_zarr
