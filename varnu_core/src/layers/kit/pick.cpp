#include "layers/kit/pick.hpp"

#include <cmath>

#include "emphasis_mode.hpp"
#include "picking_geometry.hpp"

namespace varnu::layers::kit {

std::optional<std::pair<float, float>> data_query(const std::optional<DataCoord>& data_coord,
                                                  const std::optional<positioning::Mat4>& model) {
  if (!data_coord) return std::nullopt;
  const auto* point = std::get_if<DataCoord::TwoD>(&data_coord->value);
  if (point == nullptr) return std::nullopt;
  return picking_geometry::unapply_model_matrix(model, point->x, point->y);
}

ScreenDistance::ScreenDistance(const Placement& place, float plot_x, float plot_y) {
  const auto [ox, oy] = place.position(0.0f, 0.0f);
  const auto [xx, yx] = place.extents(1.0f, 0.0f);
  const auto [xy, yy] = place.extents(0.0f, 1.0f);
  // The screen point less the placement's origin, solved for the layer's space in double precision.
  const double wx = double(plot_x) - double(ox), wy = double(plot_y) - double(oy);
  const double det = double(xx) * double(yy) - double(xy) * double(yx);
  double scale = 1;
  if (det != 0 && std::isfinite(det)) {
    qx_ = float((double(yy) * wx - double(xy) * wy) / det);
    qy_ = float((double(xx) * wy - double(yx) * wx) / det);
    // Exact for a placement that scales both axes by the same float: sqrt(s * s) is s.
    scale = std::sqrt(std::fabs(det));
  } else {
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
  return picking_geometry::dist_sq_to_segment(0.0f, 0.0f, sx, sy, tx, ty);
}

std::optional<ScreenDistance> screen_distance(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                              UnitsMode x_units, UnitsMode y_units,
                                              const std::optional<positioning::Mat4>& model,
                                              const std::optional<DataCoord>& data_coord, float screen_x,
                                              float screen_y) {
  const PlotArea area = plot_area(bounds, view);
  const float x = screen_x - area.margins.left, y = screen_y - area.margins.bottom;
  if (x_units == UnitsMode::Data && y_units == UnitsMode::Data) {
    if (!data_query(data_coord, model)) return std::nullopt;
  } else if (!(x >= 0 && x <= area.width && y >= 0 && y <= area.height)) {
    return std::nullopt;
  }
  return ScreenDistance(Placement(view, area, x_units, y_units, model), x, y);
}

picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index) {
  picking::LayerPickingResult result;
  result.layer_id = layer_id;
  result.info["index"] = std::to_string(index);
  return result;
}

}  // namespace varnu::layers::kit
