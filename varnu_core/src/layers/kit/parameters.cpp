/*
 * Words the errors for unreadable parameter records and checks that size units and column lengths
 * fit together; both length checks share one helper, so they differ only in the reference they
 * name.
 */
#include "layers/kit/parameters.hpp"

namespace varnu::layers::kit {

std::string unwrap_error_text(std::string_view message) {
  std::string escaped;
  for (char c : message) {
    // Keeps the text readable as one quoted string: a"b becomes a\"b, and characters without a
    // case pass through unchanged.
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      default: escaped += c;
    }
  }
  return "called `Result::unwrap()` on an `Err` value: Error(\"" + escaped + "\", line: 0, column: 0)";
}

void check_size_unit(const char* key, UnitsMode unit, UnitsMode x_units, UnitsMode y_units) {
  // One axis outside data units is enough to throw; a size in another unit passes whatever the
  // axes are.
  if (unit == UnitsMode::Data && (x_units != UnitsMode::Data || y_units != UnitsMode::Data)) {
    throw std::runtime_error(std::string(key) + " cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
  }
}

namespace {

void check_matches(const char* key, uint64_t len, const char* reference, uint64_t n) {
  check_len(len, n,
            std::string(key) + " has length " + std::to_string(len) + " but " + reference + " has length " +
                std::to_string(n));
}

}  // namespace

void check_same_length(const char* reference, uint64_t n,
                       std::initializer_list<std::pair<const char*, const NumericData*>> columns) {
  // Each pointer is dereferenced unchecked, so an absent column must be left out of the list.
  for (const auto& [key, column] : columns) check_matches(key, column->len(), reference, n);
}

void check_matches_position_x(const char* key, uint64_t len, uint64_t n) { check_matches(key, len, "position_x", n); }

}  // namespace varnu::layers::kit
