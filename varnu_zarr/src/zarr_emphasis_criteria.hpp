#pragma once
// Emphasis criteria whose columns are named by array keys of the layer's store instead of being
// given inline. The JSON form is that of the inline criteria, with "codes_key" / "values_key":
//   {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/obs/cell_type", "included_codes": [0, 2]}}
//   {"criteria_mode": "Quantitative", "criteria_params": {"values_key": "/obs/n_genes", "min": 100}}
// Record array forms: [codes_key, included_codes] and
// [values_key, min, max(, min_exclusive(, max_exclusive))] with min and max present (null allowed).

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emphasis_criteria.hpp"
#include "zarr_array.hpp"

namespace varnu_zarr {

struct ZarrCategoricalCriteriaParams {
  std::string codes_key;                            // array of one code per element
  std::vector<varnu::IncludedCode> included_codes;  // codes that pass; empty lets nothing pass
  static const docread::Record<ZarrCategoricalCriteriaParams>& docread_spec();
};

struct ZarrQuantitativeCriteriaParams {
  std::string values_key;  // array of one value per element
  std::optional<float> min;
  std::optional<float> max;
  std::optional<bool> min_exclusive;
  std::optional<bool> max_exclusive;
  static const docread::Record<ZarrQuantitativeCriteriaParams>& docread_spec();
};

struct ZarrEmphasisCriteria {
  static constexpr std::array<std::string_view, 2> kVariantNames{"Categorical", "Quantitative"};
  std::variant<ZarrCategoricalCriteriaParams, ZarrQuantitativeCriteriaParams> value;

  // The array key of the tested column.
  const std::string& key() const;

  static const docread::TaggedEnum<ZarrEmphasisCriteria>& docread_spec();
};

using ZarrCriteriaList = std::vector<ZarrEmphasisCriteria>;

// Loads every criterion's column (all at once, through the numeric-column memo) and returns the
// inline criteria, in list order, sharing the loaded columns. Resolution waits for every load;
// then the first failed criterion in list order decides (its ArrayReadError is rethrown).
// An empty list resolves to an empty list without touching the store.
Task<varnu::CriteriaList> resolve_zarr_emphasis_criteria(const ZarrCriteriaList& criteria, StoreHandle store,
                                                         std::string store_name, bool cache_enabled);

// The list as JSON text without white space, members in declaration order; bounds as the shortest
// text that reads back as the same f32 (always with a fraction or an exponent), bounds beyond the
// f32 range as the strings "inf" and "-inf", absent bounds and absent flags as null. Equal lists
// give equal text, different lists different text.
std::string to_compact_json(const ZarrCriteriaList& criteria);

}  // namespace varnu_zarr
