#pragma once
// CPU mirror of the placement that layer vertex shaders do: from a layer's values (in pixel,
// normalized or data units) to pixels of the plot area (origin bottom left, y up).

#include <array>
#include <optional>
#include <utility>

#include "layer.hpp"
#include "render_traits.hpp"

namespace varnu::positioning {

// A 4x4 matrix stored column by column (elements 0 to 3 are the first column); points are column
// vectors multiplied on the right.
using Mat4 = std::array<float, 16>;

Mat4 identity();
Mat4 multiply(const Mat4& a, const Mat4& b);  // a times b: b applies first

// Scales x or y by the plot area's width-to-height ratio `ratio` so data keep their aspect, and
// aligns the result inside the area.
Mat4 get_aspect_ratio_mat(render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                          float ratio);

// From the unit data square (before any model matrix) to the unit square of the plot area: the
// aspect correction after the camera, both acting in NDC.
Mat4 data_to_plot_matrix(const Mat4& camera, render_traits::AspectRatioMode mode,
                         render_traits::AspectRatioAlignmentMode alignment, float plot_width, float plot_height);

// One layer's placement with its matrices multiplied out once, for placing many values: the
// results are those of get_point_position and get_point_size, bit for bit.
class Placer {
 public:
  Placer(const Mat4& camera, UnitsMode x_units, UnitsMode y_units, render_traits::AspectRatioMode mode,
         float plot_width, float plot_height, render_traits::AspectRatioAlignmentMode alignment,
         const std::optional<Mat4>& model);

  std::pair<float, float> position(float x, float y) const { return place(x, y, 1.0f); }
  std::pair<float, float> extent(float size_x, float size_y) const { return place(size_x, size_y, 0.0f); }

 private:
  // Places the vector (x, y, 0, w): w = 1 for a position, 0 for an extent.
  std::pair<float, float> place(float x, float y, float w_component) const;

  Mat4 model_;  // the model matrix, or the identity
  Mat4 data_;   // data units to the plot area's unit square: the camera and aspect after the model
  UnitsMode x_units_, y_units_;
  float width_, height_;
};

// The plot-pixel position of (x, y); each axis follows its own unit mode.
std::pair<float, float> get_point_position(const Mat4& camera, UnitsMode x_units, UnitsMode y_units,
                                           render_traits::AspectRatioMode mode, float x, float y, float plot_width,
                                           float plot_height, render_traits::AspectRatioAlignmentMode alignment,
                                           const std::optional<Mat4>& model = std::nullopt);

// The plot-pixel extents of a size pair: like get_point_position without translations. Extents
// keep their sign (a mirroring matrix gives negative ones).
std::pair<float, float> get_point_size(const Mat4& camera, UnitsMode x_units, UnitsMode y_units,
                                       render_traits::AspectRatioMode mode, float size_x, float size_y,
                                       float plot_width, float plot_height,
                                       render_traits::AspectRatioAlignmentMode alignment,
                                       const std::optional<Mat4>& model = std::nullopt);

// The view's camera, or identity without one.
Mat4 camera_of(const ViewParams& view);

}  // namespace varnu::positioning
