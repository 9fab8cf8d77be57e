/*
 * Stateless helpers that classify characters and assemble strings, plus a guard that passes a
 * document through only if it is a JSON object.
 */
#pragma once
// Text pieces shared by the value printers (render_script.cpp) and the snippet formats
// (snippet_formats.cpp).

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "render_script.hpp"

namespace varnu::render_script::text {

// Plain range tests, unlike isalpha: the locale plays no part and a negative char is simply false.
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

inline std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // No separator leads or trails: no pieces give an empty string, one piece comes back
    // unchanged.
    if (i != 0) out += separator;
    out += pieces[i];
  }
  return out;
}

inline constexpr const char* kNotObject = "RenderParams serializes to an object";

// Returns the reference it was given, not a copy, so the result must not outlive the caller's
// document.
inline const Json& require_object(const Json& document, const char* message) {
  if (!document.is_object()) throw std::runtime_error(message);
  return document;
}

// `plot_params.layers` when present, else an empty list.
Json layer_list(const Json& document);

}  // namespace varnu::render_script::text
