#pragma once
// What a view shows of the unit data square, and the data point under a screen point.

#include <optional>

#include "layer.hpp"

namespace varnu::viewport {

// The rectangle of the unit data square (before any layer's model matrix) that the plot area
// shows: where the layers' placement puts the plot area's edges. Only the camera's x/y scale and
// translation are taken into account.
struct Bounds {
  double x0, x1, y0, y1;
};
Bounds get_bounds(const ViewParams& view);

// The data point under the screen point (sx, sy) (canvas pixels, origin bottom left, y up), or
// none when it lies outside the plot area (its edges belong to it). `margins` replace the view's
// when given. Throws when the view cannot be inverted.
std::optional<DataCoord> unproject(const ViewParams& view, const std::optional<MarginParams>& margins, float sx,
                                   float sy);

}  // namespace varnu::viewport
