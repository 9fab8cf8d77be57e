#pragma once
// Geometric tests that layers use to answer picks.

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "positioning.hpp"

namespace varnu::picking_geometry {

// The inverse of the model matrix (identity when absent) applied to (x, y), in double precision;
// none when the matrix is singular.
std::optional<std::pair<float, float>> unapply_model_matrix(const std::optional<positioning::Mat4>& model, float x,
                                                            float y);

// Squared distance from p to the segment a-b (to a when the segment has no length).
float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by);

// Whether the ring of `polygon` (closed implicitly; fewer than 3 vertices contain nothing) winds
// around p (the non-zero rule, as fills are drawn). Points on a left or bottom edge are inside,
// those on a right or top edge outside.
bool point_in_polygon(std::span<const std::array<float, 2>> polygon, float px, float py);

}  // namespace varnu::picking_geometry
