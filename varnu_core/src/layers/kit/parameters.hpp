#pragma once
// Reading and checking a layer's parameter record: the reading failure every registered layer
// type reports, and the construction checks the mark layers share.

#include <docread/docread.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "numeric_data.hpp"
#include "params.hpp"
#include "vocabulary.hpp"

namespace varnu::layers::kit {

// "called `Result::unwrap()` on an `Err` value: Error(\"{message}\", line: 0, column: 0)".
std::string unwrap_error_text(std::string_view message);

// Reads a layer's parameter record; a reading error fails the request with the reader's
// description of it, the way every registered layer type reports unreadable parameters. The
// error keeps the reader's path to the failing key, which the request's message names.
template <typename Params>
Params read_params(const params::Json& json) {
  try {
    return docread::read<Params>(json);
  } catch (const docread::Error& e) {
    throw docread::Error(unwrap_error_text(e.what()), e.path());
  }
}

// A list read whole into a shared vector that sub-layers hold without copying it. A list of
// floats is a column: null reads as NaN in it (docread::read_float_column).
template <typename T>
std::shared_ptr<const std::vector<T>> read_shared_list(const docread::Json& json) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::make_shared<const std::vector<T>>(docread::read_float_column<T>(json));
  } else {
    return std::make_shared<const std::vector<T>>(docread::read<std::vector<T>>(json));
  }
}

// "{key} cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'": a size in data units
// needs both axes in data units.
void check_size_unit(const char* key, UnitsMode unit, UnitsMode x_units, UnitsMode y_units);

// "{key} has length {len} but {reference} has length {n}", for each column in turn.
void check_same_length(const char* reference, uint64_t n,
                       std::initializer_list<std::pair<const char*, const NumericData*>> columns);

// "{} has length {} but position_x has length {}" for a column that must match position_x.
void check_matches_position_x(const char* key, uint64_t len, uint64_t n);

}  // namespace varnu::layers::kit
