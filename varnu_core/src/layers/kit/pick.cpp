/*
 * Turns a pick's screen point into answers about a layer: whether it lies in the plot area, where
 * it falls in the layer's space, how far marks are from it and which image pixel it hits.
 * PickPlace::locate comes first, since it builds the placement and the ScreenDistance that the
 * other steps read. ScreenDistance inverts the placement once, so each mark then costs only a
 * small linear map.
 */
#include "layers/kit/pick.hpp"

#include <algorithm>
#include <cmath>

#include "emphasis_mode.hpp"
#include "picking_geometry.hpp"

namespace varnu::layers::kit {

ScreenDistance::ScreenDistance(const Placement& place, float plot_x, float plot_y) {
  const auto [ox, oy] = place.position(0.0f, 0.0f);
  // The images of the two unit steps are the columns of the linear part: (xx, yx) for x and (xy,
  // yy) for y.
  const auto [xx, yx] = place.extents(1.0f, 0.0f);
  const auto [xy, yy] = place.extents(0.0f, 1.0f);
  // The screen point less the placement's origin, solved for the layer's space in double precision.
  const double wx = double(plot_x) - double(ox), wy = double(plot_y) - double(oy);
  const double det = double(xx) * double(yy) - double(xy) * double(yx);
  double scale = 1;
  if (det != 0 && std::isfinite(det)) {
    // Cramer's rule: with xx = 2, yy = 3, no cross terms and w = (4, 9), det is 6 and the point is
    // (12 / 6, 18 / 6) = (2, 3).
    qx_ = float((double(yy) * wx - double(xy) * wy) / det);
    qy_ = float((double(xx) * wy - double(yx) * wx) / det);
    // Exact for a placement that scales both axes by the same float: sqrt(s * s) is s.
    scale = std::sqrt(std::fabs(det));
    solved_ = true;
  } else {
    // With no inverse, qx_ and qy_ stay 0 and this remainder carries the screen point, so offset()
    // still gives mark minus point; scale stays 1, leaving distances in pixels.
    rx_ = float(-wx);
    ry_ = float(-wy);
  }
  xx_ = float(xx / scale);
  xy_ = float(xy / scale);
  yx_ = float(yx / scale);
  yy_ = float(yy / scale);
}

float ScreenDistance::to_segment(float ax, float ay, float bx, float by) const {
  const auto [sx, sy] = offset(ax, ay);
  const auto [tx, ty] = offset(bx, by);
  // Both ends are offsets from the pick, which is therefore the origin here.
  return picking_geometry::dist_sq_to_segment(0.0f, 0.0f, sx, sy, tx, ty);
}

std::optional<PickPlace> PickPlace::locate(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                           UnitsMode x_units, UnitsMode y_units,
                                           const std::optional<positioning::Mat4>& model, float screen_x,
                                           float screen_y) {
  const PlotArea area = plot_area(bounds, view);
  const float x = screen_x - area.margins.left, y = screen_y - area.margins.bottom;
  // Written so that a NaN coordinate lies outside.
  if (!(x >= 0 && x <= area.width && y >= 0 && y <= area.height)) return std::nullopt;
  PickPlace place(Placement(view, area, x_units, y_units, model), x, y);
  // With other units the place is still returned, so callers must expect layer_point() to be
  // empty.
  if (x_units == UnitsMode::Data && y_units == UnitsMode::Data && !place.layer_point()) return std::nullopt;
  return place;
}

std::optional<std::pair<uint32_t, uint32_t>> image_pixel(const PickPlace& place, uint32_t width, uint32_t height,
                                                         const std::optional<std::array<uint32_t, 2>>& offset) {
  const auto point = place.layer_point();
  if (!point || width == 0 || height == 0) return std::nullopt;
  const double u = double(point->first) - (offset ? (*offset)[0] : 0);
  const double v = double(point->second) - (offset ? (*offset)[1] : 0);
  // Written so that a NaN position lies outside.
  if (!(u >= 0 && u <= width) || !(v >= 0 && v <= height)) return std::nullopt;
  // v grows upward but rows count down. For a 4 x 3 image, u = 4 is held to column 3, v = 3 gives
  // row 0, and v = 0 gives 3, held to row 2.
  return std::pair{uint32_t(std::min(std::floor(u), double(width) - 1)),
                   uint32_t(std::min(std::floor(double(height) - v), double(height) - 1))};
}

picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index) {
  picking::LayerPickingResult result;
  result.layer_id = layer_id;
  result.info["index"] = std::to_string(index);
  return result;
}

}  // namespace varnu::layers::kit
