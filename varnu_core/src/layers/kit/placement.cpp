#include "layers/kit/placement.hpp"

#include <cmath>

namespace varnu::layers::kit {

Placement::Placement(const ViewParams& view, const PlotArea& area, UnitsMode x_units, UnitsMode y_units,
                     const std::optional<positioning::Mat4>& model)
    : camera_(positioning::camera_of(view)),
      aspect_(view.aspect_ratio_mode),
      alignment_(view.aspect_ratio_alignment_mode),
      width_(area.width),
      height_(area.height),
      x_units_(x_units),
      y_units_(y_units),
      model_(model) {}

std::pair<float, float> Placement::position(float x, float y) const {
  return positioning::get_point_position(camera_, x_units_, y_units_, aspect_, x, y, width_, height_, alignment_,
                                         model_);
}

std::pair<float, float> Placement::extents(float dx, float dy) const {
  return positioning::get_point_size(camera_, x_units_, y_units_, aspect_, dx, dy, width_, height_, alignment_, model_);
}

std::pair<float, float> Placement::data_extents(float size) const {
  return positioning::get_point_size(camera_, UnitsMode::Data, UnitsMode::Data, aspect_, size, size, width_, height_,
                                     alignment_, model_);
}

float Placement::pixel_length(UnitsMode unit, float length) const {
  switch (unit) {
    case UnitsMode::Data: {
      const auto [ex, ey] = data_extents(length);
      return (std::fabs(ex) + std::fabs(ey)) / 2.0f;
    }
    case UnitsMode::Normalized: return height_ * length;
    case UnitsMode::Pixels: break;
  }
  return length;
}

}  // namespace varnu::layers::kit
