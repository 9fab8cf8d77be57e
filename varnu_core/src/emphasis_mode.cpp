/*
 * Turns a criteria list into WGSL functions and the textures they read, so that a shader can
 * decide per element what passes_all decides on the CPU. prepare_emphasis_criteria walks the list,
 * fills an embedded template for each criterion that has something to test, and closes with one
 * function that joins the results with &&. Bounds are first reduced to comparisons with finite
 * numbers, since WGSL cannot write infinities as literals. Bindings count up from first_binding as
 * textures are added, so the two stay in step.
 */
#include "emphasis_mode.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <variant>

#include "embedded.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace varnu::emphasis_mode {

namespace {

using shader_modules::ShaderBuilder;

// Writes the exact bits, so a value with no usable decimal literal survives: 1.0 would be
// bitcast<f32>(0x3f800000u).
std::string bitcast_literal(float value) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "bitcast<f32>(0x%08xu)", std::bit_cast<uint32_t>(value));
  return buf;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  return out;
}

// The function texts are later joined with a newline; cutting their own trailing ones keeps the
// spacing the same whatever a template ends with.
std::string trim_trailing_newlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Fills the name, variable, binding and texel-type placeholders shared by the criterion templates.
ShaderBuilder with_texture(std::string_view template_name, const std::string& fn_name, const std::string& variable,
                           uint32_t binding, const DataTexture& texture) {
  // Returned before build(), so that the caller can fill the placeholders of its own template.
  return ShaderBuilder(embedded::find(template_name))
      .define("criteria_fn_name", fn_name)
      .define("criteria_data_var", variable)
      .define_bidx("criteria_data", binding)
      .inject_dtype("criteria_data", texture.format);
}

// The module text of a categorical criterion with at least one included code (as codes of the
// column, category_codes_of), each written as its 64-bit pattern vec2<u32>(low, high).
std::string categorical_wgsl(const std::vector<int64_t>& included, const std::string& fn_name,
                             const std::string& variable, uint32_t binding, const DataTexture& texture) {
  std::vector<std::string> listed;
  for (const int64_t code : included) {
    // WGSL has no 64-bit integers, so a code travels as two halves: 5 becomes (0x00000005u,
    // 0x00000000u) and -1 becomes (0xffffffffu, 0xffffffffu).
    const auto bits = static_cast<uint64_t>(code);
    char buf[48];
    std::snprintf(buf, sizeof buf, "vec2<u32>(0x%08xu, 0x%08xu)", static_cast<uint32_t>(bits),
                  static_cast<uint32_t>(bits >> 32));
    listed.emplace_back(buf);
  }
  // The helper functions get the criterion's own name as prefix, because two categorical criteria
  // end up in one module, where a function name may be declared once.
  return with_texture("emphasis_mode/categorical.wgsl", fn_name, variable, binding, texture)
      .define("criteria_category_code", shader_modules::category_code_functions(fn_name + "_"))
      .define_u32("criteria_included_len", static_cast<uint32_t>(listed.size()))
      .define("criteria_included_codes", join(listed, ", "))
      .build();
}

// One bound of a quantitative criterion as a test of a number (NaN fails every criterion with a
// bound anyway). Infinite bounds have no WGSL constant, so they become tests against the largest
// finite f32, or a test every number passes, or one none passes.
struct BoundTest {
  // Only Compare uses op and value; the other two kinds are settled before any shader text is
  // written.
  enum Kind { Compare, Always, Never } kind;
  std::string op;
  float value = 0.0f;
};

BoundTest bound_test(bool lower, float bound, bool exclusive) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // Matches within_bounds, where a NaN bound fails every value.
  if (std::isnan(bound)) return {BoundTest::Never, "", 0.0f};
  if (std::isfinite(bound)) {
    return {BoundTest::Compare, lower ? (exclusive ? ">" : ">=") : (exclusive ? "<" : "<="), bound};
  }
  const bool toward_values = lower ? bound < 0 : bound > 0;  // -inf as lower or +inf as upper bound
  if (toward_values) {
    if (!exclusive) return {BoundTest::Always, "", 0.0f};
    // v > -inf leaves out just -inf itself, which is the same as v >= the lowest finite f32; the
    // upper bound mirrors this.
    return lower ? BoundTest{BoundTest::Compare, ">=", -kMax} : BoundTest{BoundTest::Compare, "<=", kMax};
  }
  if (exclusive) return {BoundTest::Never, "", 0.0f};
  // A lower bound of +inf, inclusive, is met by +inf alone, which is v > the largest finite f32;
  // an upper bound of -inf likewise. The exclusive forms above are met by nothing.
  return lower ? BoundTest{BoundTest::Compare, ">", kMax} : BoundTest{BoundTest::Compare, "<", -kMax};
}

std::optional<BoundTest> lower_bound(const QuantitativeCriteriaParams& q) {
  if (!q.min) return std::nullopt;
  return bound_test(true, *q.min, q.min_exclusive.value_or(false));
}

std::optional<BoundTest> upper_bound(const QuantitativeCriteriaParams& q) {
  if (!q.max) return std::nullopt;
  return bound_test(false, *q.max, q.max_exclusive.value_or(false));
}

// The module text of a quantitative criterion with the given finite tests (0 to 2).
std::string quantitative_wgsl(const std::vector<BoundTest>& tests, const std::string& fn_name,
                              const std::string& variable, uint32_t binding, const DataTexture& texture) {
  // Reached when each bound present is an inclusive infinity that any number meets, such as min =
  // -inf with no max. NaN must still fail, so the column is read all the same.
  if (tests.empty()) {
    return with_texture("emphasis_mode/quantitative_not_nan.wgsl", fn_name, variable, binding, texture).build();
  }
  // The one test may be the lower or the upper bound; its operator already carries the direction.
  if (tests.size() == 1) {
    return with_texture("emphasis_mode/quantitative_one_bound.wgsl", fn_name, variable, binding, texture)
        .define("criteria_op", tests[0].op)
        .define("criteria_value", wgsl_f32_literal(tests[0].value))
        .build();
  }
  // Relies on the lower bound's test being pushed first by prepare_emphasis_criteria.
  return with_texture("emphasis_mode/quantitative_two_bounds.wgsl", fn_name, variable, binding, texture)
      .define("criteria_min_op", tests[0].op)
      .define("criteria_min_value", wgsl_f32_literal(tests[0].value))
      .define("criteria_max_op", tests[1].op)
      .define("criteria_max_value", wgsl_f32_literal(tests[1].value))
      .build();
}

std::string never_wgsl(const std::string& fn_name) {
  return ShaderBuilder(embedded::find("emphasis_mode/never.wgsl")).define("criteria_fn_name", fn_name).build();
}

}  // namespace

std::string wgsl_f32_literal(float value) {
  // to_chars would write "inf" or "nan" here, which are not WGSL literals.
  if (!std::isfinite(value)) return bitcast_literal(value);
  char buf[48];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string text(buf, result.ptr);  // such as "2.5e-01" or "1e+00"
  // The shortest text of the largest f32 reads back above it; WGSL compilers refuse such literals.
  if (std::abs(std::strtod(text.c_str(), nullptr)) > double(std::numeric_limits<float>::max())) {
    // Taken by the largest finite f32, which bound_test itself produces: its shortest text,
    // 3.4028235e+38, lies slightly above it.
    return bitcast_literal(value);
  }
  const std::size_t e = text.find('e');
  std::string out = text.substr(0, e + 1);
  // From here the exponent is rewritten without a plus sign or leading zeros, keeping at least one
  // digit: "2.5e-01" becomes "2.5e-1" and "1e+00" becomes "1e0".
  std::size_t digits = e + 1;
  if (text[digits] == '-') out += text[digits++];
  else if (text[digits] == '+') ++digits;
  while (digits + 1 < text.size() && text[digits] == '0') ++digits;
  out += text.substr(digits);
  return out;
}

// Column lengths are not compared with the layer here; validate_len does that. The bindings used
// are first_binding up to, but not including, first_binding + out.textures.size().
PreparedEmphasisCriteria prepare_emphasis_criteria(const wgpu::Device& device, const wgpu::Queue& queue,
                                                   const CriteriaList& criteria, std::string_view fn_prefix,
                                                   std::string_view data_prefix, uint32_t first_binding) {
  PreparedEmphasisCriteria out;
  std::vector<std::string> functions;
  std::vector<std::string> terms;
  uint32_t binding = first_binding;
  for (std::size_t k = 0; k < criteria.size(); ++k) {
    // Names count list positions while bindings count textures: if criterion 0 has no bounds,
    // criterion 1 keeps the suffix _1 but takes first_binding.
    const std::string fn_name = std::string(fn_prefix) + "_" + std::to_string(k);
    const std::string variable = std::string(data_prefix) + "_" + std::to_string(k);
    std::string function;
    if (const auto* c = std::get_if<CategoricalCriteriaParams>(&criteria[k].value)) {
      // Nothing can pass, so no column is uploaded and no binding is used up.
      if (c->included_codes.empty()) {
        function = never_wgsl(fn_name);
      } else {
        // Integer codes keep their low 32 bits: the shader compares the i32 of the texel.
        const DataTexture texture = c->codes.create_code_texture(device, queue, fn_name + " codes Texture");
        function = categorical_wgsl(category_codes_of(c->codes, c->included_codes), fn_name, variable, binding++,
                                    texture);
        out.textures.push_back(scalar_mode::prepared_texture(texture));
      }
    } else {
      const auto& q = std::get<QuantitativeCriteriaParams>(criteria[k].value);
      // Leaves out both function and term. This lets NaN pass too, as within_bounds does without
      // bounds.
      if (!q.min && !q.max) continue;  // passes every element
      std::vector<BoundTest> tests;
      bool never = false;
      // Lower before upper: quantitative_wgsl takes the tests by position.
      for (const auto& bound : {lower_bound(q), upper_bound(q)}) {
        if (!bound) continue;
        // Both bounds must hold, so a single one that nothing meets settles the criterion, before
        // its column would be uploaded.
        never = never || bound->kind == BoundTest::Never;
        if (bound->kind == BoundTest::Compare) tests.push_back(*bound);
      }
      if (never) {
        function = never_wgsl(fn_name);
      } else {
        const DataTexture texture = q.values.create_data_texture(device, queue, fn_name + " values Texture");
        function = quantitative_wgsl(tests, fn_name, variable, binding++, texture);
        out.textures.push_back(scalar_mode::prepared_texture(texture));
      }
    }
    functions.push_back(trim_trailing_newlines(std::move(function)));
    terms.push_back(fn_name + "(instance_index)");
  }
  // With terms for criteria 0 and 2 the body returns prefix_0(instance_index) &&
  // prefix_2(instance_index). With no terms it returns true, as an empty list passes every
  // element.
  functions.push_back("fn " + std::string(fn_prefix) + "(instance_index: u32) -> bool {\n    return " +
                      (terms.empty() ? std::string("true") : join(terms, " && ")) + ";\n}\n");
  out.wgsl = join(functions, "\n");
  return out;
}

bool cpu_is_included(const CriteriaList& criteria, std::size_t i) { return passes_all(criteria, i); }

}  // namespace varnu::emphasis_mode
