#pragma once
// Places a layer's data on the CPU (SVG output, picks in screen units): plot-pixel positions,
// counted from the bottom-left corner of the layer's plot area.

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

#include "layer.hpp"
#include "positioning.hpp"
#include "render_traits.hpp"
#include "vocabulary.hpp"

namespace varnu::layers::kit {

// Whether a mark can be placed: each of its positions and sizes is a finite number. The GPU draws
// nothing for a mark that cannot, so its SVG leaves it out and picks never report it.
inline bool placeable(std::initializer_list<float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The quad an image layer draws, in image pixels from the image's bottom-left corner: the whole
// w x h image, or with `shown` its first shown[0] columns and shown[1] rows from the top.
struct ImageQuad {
  std::array<float, 2> min, max;
};
inline ImageQuad shown_quad(const std::optional<std::array<double, 2>>& shown, float w, float h) {
  if (!shown) return {{0.0f, 0.0f}, {w, h}};
  const float cols = std::clamp(float((*shown)[0]), 0.0f, w), rows = std::clamp(float((*shown)[1]), 0.0f, h);
  return {{0.0f, h - rows}, {cols, h}};
}

class Placement {
 public:
  Placement(const ViewParams& view, const PlotArea& area, UnitsMode x_units, UnitsMode y_units,
            const std::optional<positioning::Mat4>& model);

  std::pair<float, float> position(float x, float y) const;
  // The signed plot-pixel extents of an offset (dx, dy) in the layer's own units.
  std::pair<float, float> extents(float dx, float dy) const;
  // The signed plot-pixel extents of a size given in data units on both axes.
  std::pair<float, float> data_extents(float size) const;
  // A length as pixels: Pixels as is, Normalized times the plot height, Data the mean of the
  // absolute data extents.
  float pixel_length(UnitsMode unit, float length) const;
  // A stroke or border width as pixels, as raster, SVG and picks all take it: Pixels as is,
  // Normalized times the plot height, Data the absolute vertical data extent (the horizontal
  // scale plays no part).
  float stroke_width_px(UnitsMode unit, float width) const;

 private:
  positioning::Placer placer_;       // in the layer's units
  positioning::Placer data_placer_;  // in data units on both axes, for sizes given in data units
  float height_;
};

}  // namespace varnu::layers::kit
