/*
 * Describes the size and opacity modes to docread and gives uniform and per-element values the
 * same access. Both modes hold either one float or a column. A layer checks the column's length
 * with validate_len, and get then reads the value for one element.
 */
#include "vocabulary.hpp"

#include "tagged_mode.hpp"

namespace varnu {

namespace {

template <class Params>
float scalar_at(const std::variant<float, Params>& value, std::size_t i) {
  // A uniform value ignores i. For a column, i is passed on unchecked, so it must be below the
  // length that validate_len compares.
  if (const auto* uniform = std::get_if<float>(&value)) return *uniform;
  return std::get<Params>(value).values.get_f32(i);
}

}  // namespace

const docread::Record<InstancedSizeParams>& InstancedSizeParams::docread_spec() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const docread::Record<InstancedSizeParams> record(
      "InstancedSizeParams", {docread::required("values", &InstancedSizeParams::values).means("Size of each element")});
  return record;
}

const docread::Record<InstancedOpacityParams>& InstancedOpacityParams::docread_spec() {
  static const docread::Record<InstancedOpacityParams> record(
      "InstancedOpacityParams", {docread::required("values", &InstancedOpacityParams::values)
                                     .means("Opacity of each element, 0 to 1")});
  return record;
}

const docread::TaggedEnum<SizeMode>& SizeMode::docread_spec() {
  // The names stand in the order of Kind and of the variant's alternatives, float first, so all
  // three must change together.
  static const auto e = tagged_mode<SizeMode>("SizeMode", "size_mode", "size_params",
                                              std::array<std::string_view, 2>{"UniformSize", "InstancedSize"});
  return e;
}

const docread::TaggedEnum<OpacityMode>& OpacityMode::docread_spec() {
  static const auto e =
      tagged_mode<OpacityMode>("OpacityMode", "opacity_mode", "opacity_params",
                               std::array<std::string_view, 2>{"UniformOpacity", "InstancedOpacity"});
  return e;
}

void SizeMode::validate_len(uint64_t n) const {
  // A uniform size fits any number of elements, including none.
  if (const auto* instanced = std::get_if<InstancedSizeParams>(&value)) {
    const uint64_t len = instanced->values.len();
    check_len(len, n, "SizeMode values has length " + std::to_string(len) + " but layer has " +
                          std::to_string(n) + " elements");
  }
}

void OpacityMode::validate_len(uint64_t n) const {
  if (const auto* instanced = std::get_if<InstancedOpacityParams>(&value)) {
    const uint64_t len = instanced->values.len();
    check_len(len, n, "OpacityMode values has length " + std::to_string(len) + " but layer has " +
                          std::to_string(n) + " elements");
  }
}

float SizeMode::get(std::size_t i) const { return scalar_at(value, i); }
float OpacityMode::get(std::size_t i) const { return scalar_at(value, i); }

}  // namespace varnu
