/*
 * Turns layer coordinates and sizes into plot pixels with 4x4 matrices. Data units pass through
 * the model matrix, go to NDC for the camera and then the aspect correction, and return to the
 * unit square before being scaled by the plot's width and height. Pixel and normalized units take
 * the model matrix only. The free functions build a temporary Placer per call, so single values
 * and batches share the same arithmetic.
 */
#include "positioning.hpp"

#include <cmath>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

namespace varnu::positioning {
namespace {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;

glm::mat4 to_glm(const Mat4& m) { return glm::make_mat4(m.data()); }

Mat4 from_glm(const glm::mat4& m) {
  Mat4 out;
  const float* p = glm::value_ptr(m);
  for (size_t i = 0; i < 16; ++i) out[i] = p[i];
  return out;
}

// glm indexes a matrix as m[column][row], so column 3 holds the translation. The scale applies
// first: x becomes sx * x + tx.
glm::mat4 translate_scale(float tx, float ty, float sx, float sy) {
  glm::mat4 m(1.0f);
  m[0][0] = sx;
  m[1][1] = sy;
  m[3][0] = tx;
  m[3][1] = ty;
  return m;
}

// NDC [-1, 1] to the unit square and back.
const glm::mat4 kNormToNdc = translate_scale(-1, -1, 2, 2);
const glm::mat4 kNdcToNorm = translate_scale(0.5f, 0.5f, 0.5f, 0.5f);

glm::mat4 forward(const Mat4& camera, AspectRatioMode mode, AspectRatioAlignmentMode alignment, float w, float h) {
  const glm::mat4 aspect = to_glm(get_aspect_ratio_mat(mode, alignment, w / h));
  // Rightmost applies first: unit square to NDC, camera, aspect, then back. Placer and
  // data_to_plot_matrix both come through here, so the grouping, which affects float rounding, is
  // the same for both.
  return (kNdcToNorm * (aspect * to_glm(camera))) * kNormToNdc;
}

}  // namespace

Mat4 identity() { return from_glm(glm::mat4(1.0f)); }

Mat4 multiply(const Mat4& a, const Mat4& b) { return from_glm(to_glm(a) * to_glm(b)); }

Mat4 get_aspect_ratio_mat(AspectRatioMode mode, AspectRatioAlignmentMode alignment, float ratio) {
  float sx = 1, sy = 1;
  // For an 800 by 400 plot the ratio is 2: Contain halves x, making the unit square 400 by 400
  // pixels, while Cover doubles y, making it 800 by 800. Any other mode, or a ratio of 1, leaves
  // both scales at 1.
  if (mode == AspectRatioMode::Contain) {
    if (ratio > 1) sx = 1 / ratio;
    else if (ratio < 1) sy = ratio;
  } else if (mode == AspectRatioMode::Cover) {
    if (ratio > 1) sy = ratio;
    else if (ratio < 1) sx = 1 / ratio;
  }
  float tx = 0, ty = 0;
  if (alignment == AspectRatioAlignmentMode::Start) {
    // Start pins the left and bottom edges at NDC -1. With sx = 0.5, tx is -0.5, so x = -1 maps to
    // -0.5 - 0.5 = -1. End mirrors this at +1, and any other alignment stays centred.
    tx = sx - 1;
    ty = sy - 1;
  } else if (alignment == AspectRatioAlignmentMode::End) {
    tx = 1 - sx;
    ty = 1 - sy;
  }
  return from_glm(translate_scale(tx, ty, sx, sy));
}

Mat4 data_to_plot_matrix(const Mat4& camera, AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                         float plot_width, float plot_height) {
  return from_glm(forward(camera, mode, alignment, plot_width, plot_height));
}

// data_ is computed from model_, so model_ must stay declared before it in the class: members
// initialize in declaration order.
Placer::Placer(const Mat4& camera, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode, float plot_width,
               float plot_height, AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model)
    : model_(model ? *model : identity()),
      data_(from_glm(forward(camera, mode, alignment, plot_width, plot_height) * to_glm(model_))),
      x_units_(x_units),
      y_units_(y_units),
      width_(plot_width),
      height_(plot_height) {}

std::pair<float, float> Placer::place(float x, float y, float w_component) const {
  const glm::vec4 v(x, y, 0.0f, w_component);
  float out_x = 0, out_y = 0;
  if (x_units_ != UnitsMode::Data || y_units_ != UnitsMode::Data) {
    const glm::vec4 p = to_glm(model_) * v;
    out_x = x_units_ == UnitsMode::Normalized ? width_ * p.x : p.x;
    out_y = y_units_ == UnitsMode::Normalized ? height_ * p.y : p.y;
  }
  if (x_units_ == UnitsMode::Data || y_units_ == UnitsMode::Data) {
    // With an 800 by 400 plot, Contain, centred alignment and identity matrices, x = 0.25 gives
    // NDC -0.5, then -0.25, then 0.375, so 300 pixels. As an extent (w = 0) the translations
    // vanish and it gives 100.
    const glm::vec4 n = to_glm(data_) * v;
    // Only the data axes are overwritten, so an axis in other units keeps the value from the block
    // above.
    if (x_units_ == UnitsMode::Data) out_x = width_ * n.x;
    if (y_units_ == UnitsMode::Data) out_y = height_ * n.y;
  }
  return {out_x, out_y};
}

std::pair<float, float> get_point_position(const Mat4& camera, UnitsMode x_units, UnitsMode y_units,
                                           AspectRatioMode mode, float x, float y, float plot_width,
                                           float plot_height, AspectRatioAlignmentMode alignment,
                                           const std::optional<Mat4>& model) {
  return Placer(camera, x_units, y_units, mode, plot_width, plot_height, alignment, model).position(x, y);
}

std::pair<float, float> get_point_size(const Mat4& camera, UnitsMode x_units, UnitsMode y_units,
                                       AspectRatioMode mode, float size_x, float size_y, float plot_width,
                                       float plot_height, AspectRatioAlignmentMode alignment,
                                       const std::optional<Mat4>& model) {
  return Placer(camera, x_units, y_units, mode, plot_width, plot_height, alignment, model).extent(size_x, size_y);
}

Mat4 camera_of(const ViewParams& view) { return view.camera_view ? *view.camera_view : identity(); }

}  // namespace varnu::positioning
