#pragma once
// GPU and CPU forms of a criteria list (filtering or selection).
//
// prepare_emphasis_criteria turns a list into a WGSL module that defines
//   fn <fn_prefix>(instance_index: u32) -> bool
// true when the element passes every criterion, from one function per criterion k named
// "<fn_prefix>_<k>" reading the texture variable "<data_prefix>_<k>". Layers use the prefixes
// "is_filtered_in" / "filter_data" and "is_selected_in" / "select_data". The module needs the
// flat_texel_coord snippet in the same shader. Its textures take the bindings first_binding,
// first_binding + 1, ... in the order of `textures`; the layer passes first_binding +
// textures.size() on.
//
// The GPU test agrees with cpu_is_included element for element, NaN values and bounds, infinite
// bounds and codes of every width included:
//   - a criterion without bounds produces no function at all (but counts in the numbering);
//   - one with a NaN bound, or with no included codes, becomes a function returning false that
//     reads no texture;
//   - NaN values fail every bound; infinite bounds are rewritten as tests against the largest
//     finite f32 (WGSL has no constant infinity);
//   - codes are compared as 64-bit integers (category_code_at): integer columns by the exact
//     integer of their texel, float columns by the truncated value, including the saturated ends
//     of the i64 range and NaN counting as code 0; included codes by the same rule
//     (category_code_of).

#include <webgpu/webgpu_cpp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emphasis_criteria.hpp"
#include "prepared_texture.hpp"

namespace varnu::emphasis_mode {

struct PreparedEmphasisCriteria {
  std::vector<PreparedColorTexture> textures;  // in binding order
  std::string wgsl;                            // the finished module
};

PreparedEmphasisCriteria prepare_emphasis_criteria(const wgpu::Device& device, const wgpu::Queue& queue,
                                                   const CriteriaList& criteria, std::string_view fn_prefix,
                                                   std::string_view data_prefix, uint32_t first_binding);

// Whether element i passes every criterion of the list (an empty list passes every element).
// Throws std::out_of_range when i lies beyond a criterion's column.
bool cpu_is_included(const CriteriaList& criteria, std::size_t i);

// An f32 as WGSL text: finite values in shortest exponent notation (1e0, 2.5e-1, -3e2), the
// largest f32 (whose shortest text reads back above the f32 range) as "bitcast<f32>(0x7f7fffffu)".
// Infinities and NaN come out as bit casts too, which WGSL refuses in constant expressions.
std::string wgsl_f32_literal(float value);

}  // namespace varnu::emphasis_mode
