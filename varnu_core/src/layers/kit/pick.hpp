#pragma once
// The pick rules the layers share: where the layer's placement puts the picked point, the nearest
// element measured on screen, and the result naming the element.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/placement.hpp"
#include "numeric_data.hpp"
#include "picking.hpp"
#include "positioning.hpp"

namespace varnu::layers::kit {

// The nearest-element rule: the best starts at the largest finite f32; an element replaces it
// only when strictly nearer, so the first of equal distances wins and a distance that is NaN or
// infinite never wins.
class Nearest {
 public:
  void offer(size_t index, float dist_sq) {
    if (dist_sq < best_) {  // false for NaN
      best_ = dist_sq;
      index_ = index;
    }
  }
  std::optional<size_t> index() const { return index_; }

 private:
  float best_ = std::numeric_limits<float>::max();
  std::optional<size_t> index_;
};

// Squared distances on screen from a pick's screen point to marks placed by a layer's placement,
// which is affine in the layer's values: the screen point is taken back into the layer's space
// once, and a mark's offset from it goes through the placement's linear part, so no mark is placed
// whole. The unit is the output pixel divided by one factor common to all marks (the square root
// of the placement's area scale), so that under a placement that scales both axes by the same
// number (mirrored or not) a point measures its raw distance in the layer's space, bit for bit,
// and a segment its distance up to rounding. Marks that are not finite measure NaN or infinity.
class ScreenDistance {
 public:
  // (plot_x, plot_y): the screen point in pixels of the layer's plot area (from its bottom-left
  // corner, y up), inside the area or not.
  ScreenDistance(const Placement& place, float plot_x, float plot_y);

  float to_point(float x, float y) const {
    const auto [ex, ey] = offset(x, y);
    return ey * ey + ex * ex;
  }
  // To the nearest point of the segment a-b (to a when it has no length).
  float to_segment(float ax, float ay, float bx, float by) const;
  // The screen point in the layer's space; none when the placement flattens the plane.
  std::optional<std::pair<float, float>> layer_point() const {
    if (!solved_) return std::nullopt;
    return std::pair{qx_, qy_};
  }

 private:
  std::pair<float, float> offset(float x, float y) const {
    const float dx = x - qx_, dy = y - qy_;
    return {xx_ * dx + xy_ * dy + rx_, yx_ * dx + yy_ * dy + ry_};
  }

  // The screen point in the layer's space, and the part of it that a placement flattening the
  // plane onto a line or a point cannot reach (0 otherwise).
  float qx_ = 0, qy_ = 0, rx_ = 0, ry_ = 0;
  bool solved_ = false;
  // The linear part of the placement, row by row, scaled by the common factor.
  float xx_ = 1, xy_ = 0, yx_ = 0, yy_ = 1;
};

// Where a layer's plot area and placement put a pick's screen point. Every layer answers a pick
// through its own placement: the plot area of its `bounds` (else the view's margins) and the maps
// that its raster and SVG draw with, whatever the request's data point (which follows the view's
// margins). The raster clips a layer to its plot area, so outside it (its edges belong to it) the
// layer draws nothing and answers nothing.
class PickPlace {
 public:
  // None outside the layer's plot area, and, with data units on both axes, when the placement has
  // no inverse (a model matrix without one).
  static std::optional<PickPlace> locate(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                         UnitsMode x_units, UnitsMode y_units,
                                         const std::optional<positioning::Mat4>& model, float screen_x,
                                         float screen_y);

  const Placement& placement() const { return place_; }
  // The screen point in pixels of the plot area, from its bottom-left corner, y up.
  float x() const { return x_; }
  float y() const { return y_; }
  // The screen point in the layer's own space (the values of its columns, before the model matrix),
  // or none when the placement flattens the plane (the layer covers no area then).
  std::optional<std::pair<float, float>> layer_point() const { return distance_.layer_point(); }
  // Distances on screen from the point to the layer's marks.
  const ScreenDistance& distance() const { return distance_; }

 private:
  PickPlace(const Placement& place, float x, float y) : place_(place), x_(x), y_(y), distance_(place, x, y) {}

  Placement place_;
  float x_, y_;
  ScreenDistance distance_;
};

// The image pixel under a pick of an image of width x height pixels whose bottom-left corner lies at
// `offset` (image pixels, before the model matrix) and whose row 0 is drawn at the top: (column,
// row). None outside the image; its right and top edges belong to the last column and the first row.
std::optional<std::pair<uint32_t, uint32_t>> image_pixel(const PickPlace& place, uint32_t width, uint32_t height,
                                                         const std::optional<std::array<uint32_t, 2>>& offset);

// The element whose (xs[i], ys[i]) lies nearest on screen among the first n that pass the filter
// and `drawn` (a predicate of the index). Elements whose position is not finite never win.
template <class Drawn>
std::optional<size_t> nearest_point(const NumericData& xs, const NumericData& ys, size_t n,
                                    const CriteriaList& filtering, const ScreenDistance& distance, Drawn&& drawn) {
  Nearest nearest;
  for (size_t i = 0; i < n; ++i) {
    if (!passes_all(filtering, i) || !drawn(i)) continue;
    nearest.offer(i, distance.to_point(xs.get_f32(i), ys.get_f32(i)));
  }
  return nearest.index();
}

inline std::optional<size_t> nearest_point(const NumericData& xs, const NumericData& ys, size_t n,
                                           const CriteriaList& filtering, const ScreenDistance& distance) {
  return nearest_point(xs, ys, n, filtering, distance, [](size_t) { return true; });
}

// A pick result of the layer naming the element's index; the layer adds its other values.
picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index);

}  // namespace varnu::layers::kit
