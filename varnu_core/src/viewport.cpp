#include "viewport.hpp"

#include <stdexcept>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "positioning.hpp"

namespace varnu::viewport {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;

Bounds get_bounds(const ViewParams& view) {
  const PlotArea area = plot_area(std::nullopt, view);
  // Reciprocal scales of the aspect correction.
  float q = 1, p = 1;
  if (view.aspect_ratio_mode != AspectRatioMode::Ignore) {
    const float r = area.width / area.height;
    const bool contain = view.aspect_ratio_mode == AspectRatioMode::Contain;
    if (r > 1) {
      if (contain) q = r;
      else p = 1 / r;
    } else if (r < 1) {
      if (contain) p = 1 / r;
      else q = r;
    }
  }
  float ax = 0, ay = 0;
  if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::Start) {
    ax = q - 1;
    ay = p - 1;
  } else if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::End) {
    ax = 1 - q;
    ay = 1 - p;
  }
  const positioning::Mat4 camera = positioning::camera_of(view);
  const float sx = camera[0], sy = camera[5], tx = camera[12], ty = camera[13];
  Bounds b;
  b.x0 = ((((-1 - tx) - (q - 1)) + ax) / sx + 1) * 0.5f;
  b.x1 = ((((1 - tx) + (q - 1)) + ax) / sx + 1) * 0.5f;
  b.y0 = ((((-1 - ty) - (p - 1)) + ay) / sy + 1) * 0.5f;
  b.y1 = ((((1 - ty) + (p - 1)) + ay) / sy + 1) * 0.5f;
  return b;
}

std::optional<DataCoord> unproject(const ViewParams& view, const std::optional<MarginParams>& margins, float sx,
                                   float sy) {
  const PlotArea area = plot_area(margins, view);
  // Written so that a NaN coordinate counts as outside, not as a point of the area.
  const float v = sy - area.margins.bottom;
  if (!(v >= 0 && v <= area.height)) return std::nullopt;
  const float u = sx - area.margins.left;
  if (!(u >= 0 && u <= area.width)) return std::nullopt;
  const positioning::Mat4 f = positioning::data_to_plot_matrix(
      positioning::camera_of(view), view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, area.width, area.height);
  const glm::mat4 forward = glm::make_mat4(f.data());
  if (glm::determinant(forward) == 0.0f) throw std::runtime_error("Forward projection matrix is not invertible");
  const glm::vec4 q = glm::inverse(forward) * glm::vec4(u / area.width, v / area.height, 0.0f, 1.0f);
  return DataCoord{DataCoord::TwoD{q.x, q.y}};
}

}  // namespace varnu::viewport
