#include "viewport.hpp"

#include <stdexcept>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "positioning.hpp"

namespace varnu::viewport {

Bounds get_bounds(const ViewParams& view) {
  const PlotArea area = plot_area(std::nullopt, view);
  // The camera reduced to its x and y scale and translation, composed with the aspect correction
  // into the very matrix that places data on the plot area (in 32-bit floats, as drawing does).
  // Its inverse is taken in double precision: at deep zooms the camera's terms nearly cancel, and
  // the visible interval is whatever that matrix makes of them.
  const positioning::Mat4 camera = positioning::camera_of(view);
  positioning::Mat4 scale_and_translation = positioning::identity();
  for (const std::size_t i : {0, 5, 12, 13}) scale_and_translation[i] = camera[i];
  const positioning::Mat4 f = positioning::data_to_plot_matrix(
      scale_and_translation, view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, area.width, area.height);
  const double sx = f[0], sy = f[5], tx = f[12], ty = f[13];
  return Bounds{-tx / sx, (1 - tx) / sx, -ty / sy, (1 - ty) / sy};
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
