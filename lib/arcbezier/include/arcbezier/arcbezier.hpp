#pragma once
// Elliptical arcs in SVG endpoint form, converted to chains of cubic Bézier segments.
//
// The arc runs from `from` to `to` on an ellipse with radii (rx, ry) whose x axis is rotated by
// `x_axis_rotation_deg` degrees; `large_arc` and `sweep` pick one of the four candidate arcs as in
// SVG. Radii too small for the two end points are scaled up uniformly until the ellipse passes
// through both (the SVG radius correction). Each piece spans at most a quarter turn of the
// ellipse's parameter in the usual case, with control arms of length (4/3) tan(step / 4).

#include <array>
#include <cstddef>
#include <vector>

namespace arcbezier {

using Point = std::array<double, 2>;

struct Cubic {
  Point p0, p1, p2, p3;
};

struct Arc {
  Point from;
  double rx = 0.0;
  double ry = 0.0;
  double x_axis_rotation_deg = 0.0;
  bool large_arc = false;
  bool sweep = false;
  Point to;
};

// The centre parametrisation of an arc: centre, corrected radii (a, b), start angle and signed
// sweep angle in radians, and the rotation in radians.
struct CenterArc {
  Point center;
  double a = 0.0;
  double b = 0.0;
  double theta1 = 0.0;
  double delta_theta = 0.0;
  double phi = 0.0;
};

// Upper bound on the number of pieces of one arc. Radii that the correction enlarges by many
// orders of magnitude would otherwise ask for millions of pieces.
inline constexpr std::size_t kMaxPieces = 1024;

// True when the arc degenerates to a straight line: a radius of at most 1e-5 in magnitude, or
// equal end points.
bool is_straight(const Arc& arc);

// The centre parametrisation of a non-straight arc.
CenterArc to_center(const Arc& arc);

// The pieces of the arc in drawing order. A straight arc gives one segment whose controls lie on
// its end points. The first piece starts exactly at `from`; each next piece starts at the previous
// end; the last ends exactly at `to`. Arcs whose angles are not finite give no piece.
std::vector<Cubic> to_cubics(const Arc& arc);

}  // namespace arcbezier
