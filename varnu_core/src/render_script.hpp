#pragma once
// Code snippets: a render-params document printed as source text for the package's other front
// ends (native library, Python, R, JavaScript, React, web pages, command line) or as JSON.

#include <cstddef>
#include <string>
#include <string_view>

#include "params.hpp"

namespace varnu::render_script {

using params::Json;

// Settings of the curly-brace printer.
struct CurlyStyle {
  std::string_view unit;  // indentation per nesting level
  std::string_view null_text;
  std::string_view true_text;
  std::string_view false_text;
  bool quote_keys;  // false: identifier keys stay bare (script style)
};

inline constexpr CurlyStyle JS_STYLE{"  ", "null", "true", "false", false};
inline constexpr CurlyStyle PYTHON_STYLE{"    ", "None", "True", "False", true};

inline constexpr std::string_view DEFAULT_SCHEMA_VERSION = "0.1.18";

// The document as an ordered JSON value: all 25 members in declaration order, nulls included.
// Non-finite numbers (the view's floats and any inside layer parameters) become null.
Json document_value(const params::RenderParams& document);

// Replaces a null `schema_version` by the default version, in place.
void fill_schema_version(Json& document);

// "Vector" when the document's `format` is exactly "Vector", else "Raster".
std::string resolved_format(const Json& document);
// A copy with `format` set to the resolved format (kept in its place).
Json with_resolved_format(const Json& document);
// The form of the native-library formats: `plot_type` and `plot_params` removed (each removal
// moves the last member into the freed place) and the layer list appended as `layers`.
Json ergonomic_render_params(const Json& document);
// The props of the component formats.
Json jsx_props_value(const Json& document);

// Shortest round-trip digits; plain notation for decimal exponents -5 to 15, "1e+16" beyond.
std::string number_text(double value);

std::string json_pretty(const Json& value);
std::string json_compact(const Json& value);

// A JSON string literal.
std::string quoted(std::string_view text);
// The text as a raw string literal of the native library's language: r#"..."# with enough '#'.
std::string native_raw_string(std::string_view text);

std::string emit_curly(const Json& value, std::size_t depth, const CurlyStyle& style);
std::string emit_r(const Json& value, std::size_t depth);

// Prints the document as a code snippet of the given format (the emitters are in
// snippet_formats.cpp). Throws std::runtime_error.
std::string render_to_script_aux(const params::RenderParams& document, params::CodeFormat format);

}  // namespace varnu::render_script
