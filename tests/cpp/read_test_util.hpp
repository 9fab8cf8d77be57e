#pragma once
// Helpers for tables of JSON inputs and the exact reading errors they give.

#include <docread/docread.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "numeric_data.hpp"

namespace varnu::testing {

// The special values of the tables.
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The error text of `f`, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const docread::Error& e) {
    return e.what();
  } catch (const LengthMismatch& e) {
    return e.message();
  }
  return "<no error>";
}

template <class T>
T read_text(const std::string& text) {
  return docread::read<T>(docread::Json::parse(text));
}

template <class T>
std::string read_error(const std::string& text) {
  return error_of([&] { (void)read_text<T>(text); });
}

// An object whose keys may repeat (JSON text cannot express that once parsed).
inline docread::Json with_entries(std::vector<std::pair<std::string, docread::Json>> entries) {
  docread::Json j = docread::Json::object();
  for (auto& e : entries) j.get_ref<docread::Json::object_t&>().push_back(std::move(e));
  return j;
}

struct ErrorCase {
  std::string input;
  std::string message;
};

template <class T>
void expect_read_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.input), c.message) << "input: " << c.input;
}

}  // namespace varnu::testing
