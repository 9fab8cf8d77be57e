#pragma once
// The pick rules the layers share: the nearest element, the query in the layer's data space and
// the result naming the element.

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "emphasis_criteria.hpp"
#include "layer.hpp"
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

// The element whose (xs[i], ys[i]) lies nearest to (qx, qy) among the first n that pass the filter
// and `drawn` (a predicate of the index). Elements whose position is not finite never win.
template <class Drawn>
std::optional<size_t> nearest_point(const NumericData& xs, const NumericData& ys, size_t n,
                                    const CriteriaList& filtering, float qx, float qy, Drawn&& drawn) {
  Nearest nearest;
  for (size_t i = 0; i < n; ++i) {
    if (!passes_all(filtering, i) || !drawn(i)) continue;
    const float dx = xs.get_f32(i) - qx;
    const float dy = ys.get_f32(i) - qy;
    nearest.offer(i, dy * dy + dx * dx);
  }
  return nearest.index();
}

inline std::optional<size_t> nearest_point(const NumericData& xs, const NumericData& ys, size_t n,
                                           const CriteriaList& filtering, float qx, float qy) {
  return nearest_point(xs, ys, n, filtering, qx, qy, [](size_t) { return true; });
}

// A pick result of the layer naming the element's index; the layer adds its other values.
picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index);

}  // namespace varnu::layers::kit
