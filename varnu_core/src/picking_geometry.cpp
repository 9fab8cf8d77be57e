/*
 * Works on plain coordinates without shared state: undoing a model matrix, measuring distance to a
 * segment and testing whether a ring holds a point.
 */
#include "picking_geometry.hpp"

#include <glm/glm.hpp>

namespace varnu::picking_geometry {

std::optional<std::pair<float, float>> unapply_model_matrix(const std::optional<positioning::Mat4>& model, float x,
                                                            float y) {
  glm::dmat4 m(1.0);
  if (model) {
    for (int c = 0; c < 4; ++c) {
      // The array is column-major, as glm indexes, so the x translation sits at index 12.
      for (int r = 0; r < 4; ++r) m[c][r] = static_cast<double>((*model)[static_cast<size_t>(c * 4 + r)]);
    }
  }
  if (glm::determinant(m) == 0.0) return std::nullopt;
  const glm::dvec4 p = glm::inverse(m) * glm::dvec4(x, y, 0.0, 1.0);
  return std::pair{static_cast<float>(p.x), static_cast<float>(p.y)};
}

float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax, dy = by - ay;
  const float length_sq = dy * dy + dx * dx;
  float t = 0;
  if (length_sq > 0) {
    // Projects p onto the line and clamps to the ends: p (3,4) against (0,0)-(2,0) gives t 1.5,
    // cut to 1, and returns 17.
    t = ((py - ay) * dy + (px - ax) * dx) / length_sq;
    if (t < 0) t = 0;
    if (t > 1) t = 1;
  }
  const float ex = px - (ax + dx * t), ey = py - (ay + dy * t);
  return ey * ey + ex * ex;
}

bool point_in_polygon(std::span<const std::array<float, 2>> polygon, float px, float py) {
  if (polygon.size() < 3) return false;
  // The edges the ray from p towards +x crosses, each counted by the way it runs.
  int winding = 0;
  size_t j = polygon.size() - 1;
  for (size_t i = 0; i < polygon.size(); j = i++) {
    const float xi = polygon[i][0], yi = polygon[i][1], xj = polygon[j][0], yj = polygon[j][1];
    // A horizontal edge fails the first test, so the division never sees a zero height. An edge's
    // end at exactly py counts as not above it, so a shared vertex isn't counted twice.
    if ((py < yj) != (py < yi) && px < xi + (py - yi) * (xj - xi) / (yj - yi)) winding += yi > yj ? 1 : -1;
  }
  return winding != 0;
}

}  // namespace varnu::picking_geometry
