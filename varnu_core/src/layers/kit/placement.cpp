/*
 * Converts a layer's positions, offsets and lengths to plot pixels through two placers that differ
 * only in units: one follows the layer's axes, the other always uses data units, so a size in data
 * units scales properly even when positions are in pixels.
 */
#include "layers/kit/placement.hpp"

#include <cmath>

namespace varnu::layers::kit {

Placement::Placement(const ViewParams& view, const PlotArea& area, UnitsMode x_units, UnitsMode y_units,
                     const std::optional<positioning::Mat4>& model)
    : placer_(positioning::camera_of(view), x_units, y_units, view.aspect_ratio_mode, area.width, area.height,
              view.aspect_ratio_alignment_mode, model),
      data_placer_(positioning::camera_of(view), UnitsMode::Data, UnitsMode::Data, view.aspect_ratio_mode, area.width,
                   area.height, view.aspect_ratio_alignment_mode, model),
      height_(area.height) {}

std::pair<float, float> Placement::position(float x, float y) const { return placer_.position(x, y); }

std::pair<float, float> Placement::extents(float dx, float dy) const { return placer_.extent(dx, dy); }

std::pair<float, float> Placement::data_extents(float size) const { return data_placer_.extent(size, size); }

float Placement::pixel_length(UnitsMode unit, float length) const {
  switch (unit) {
    case UnitsMode::Data: {
      const auto [ex, ey] = data_extents(length);
      // Extents are signed, so a mirrored axis must not cancel the other: 30 and -10 average to
      // 20.
      return (std::fabs(ex) + std::fabs(ey)) / 2.0f;
    }
    case UnitsMode::Normalized: return height_ * length;
    case UnitsMode::Pixels: break;
  }
  return length;
}

float Placement::stroke_width_px(UnitsMode unit, float width) const {
  // Only the vertical extent counts, so extents of 30 and -10 give a stroke of 10, where
  // pixel_length would give 20.
  if (unit == UnitsMode::Data) return std::fabs(data_extents(width).second);
  return pixel_length(unit, width);
}

}  // namespace varnu::layers::kit
