#pragma once
// The pick rules the layers share: the nearest element, measured on screen, the query in the
// layer's data space and the result naming the element.

#include <cstddef>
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

// The query of a pick in data coordinates, in the layer's own data space: the 2-D data coordinate
// with the model matrix undone. None without a 2-D coordinate or when the matrix has no inverse.
std::optional<std::pair<float, float>> data_query(const std::optional<DataCoord>& data_coord,
                                                  const std::optional<positioning::Mat4>& model);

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

 private:
  std::pair<float, float> offset(float x, float y) const {
    const float dx = x - qx_, dy = y - qy_;
    return {xx_ * dx + xy_ * dy + rx_, yx_ * dx + yy_ * dy + ry_};
  }

  // The screen point in the layer's space, and the part of it that a placement flattening the
  // plane onto a line or a point cannot reach (0 otherwise).
  float qx_ = 0, qy_ = 0, rx_ = 0, ry_ = 0;
  // The linear part of the placement, row by row, scaled by the common factor.
  float xx_ = 1, xy_ = 0, yx_ = 0, yy_ = 1;
};

// Where a layer's pick measures from, or none when the layer answers nothing: with data units on
// both axes the request must have a 2-D data point (a point in the view's margins has none) and the
// model matrix an inverse; with pixel or normalized units on an axis the screen point must lie in
// the layer's own plot area. Measures through the layer's placement, with its `bounds`.
std::optional<ScreenDistance> screen_distance(const ViewParams& view, const std::optional<MarginParams>& bounds,
                                              UnitsMode x_units, UnitsMode y_units,
                                              const std::optional<positioning::Mat4>& model,
                                              const std::optional<DataCoord>& data_coord, float screen_x,
                                              float screen_y);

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
