#include "arcbezier/arcbezier.hpp"

#include <algorithm>
#include <cmath>

namespace arcbezier {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kInvTwoPi = 0.15915494309189535;

// max that ignores a NaN operand.
double max_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

bool is_straight(const Arc& arc) {
  return std::fabs(arc.rx) <= 1e-5 || std::fabs(arc.ry) <= 1e-5 ||
         (arc.from[0] == arc.to[0] && arc.from[1] == arc.to[1]);
}

CenterArc to_center(const Arc& arc) {
  const auto [x0, y0] = arc.from;
  const auto [x, y] = arc.to;
  // The rotation reduced once, and used as reduced everywhere: the pieces must turn the ellipse by
  // exactly the angle its centre was found with (for rotations of many turns, sin(phi) and
  // sin(fmod(phi, 2 pi)) differ visibly, since the 2 pi here is not exact).
  const double phi = std::fmod(arc.x_axis_rotation_deg * kDegToRad, kTwoPi);
  const double s = std::sin(phi), c = std::cos(phi);

  const double dx = (x0 - x) / 2.0, dy = (y0 - y) / 2.0;
  const double x1p = c * dx + s * dy;
  const double y1p = -s * dx + c * dy;

  double a = std::fabs(arc.rx), b = std::fabs(arc.ry);
  const double lambda = (x1p * x1p) / (a * a) + (y1p * y1p) / (b * b);
  if (lambda > 1.0) {
    const double k = std::sqrt(lambda);
    a *= k;
    b *= k;
  }

  const double sum = (a * y1p) * (a * y1p) + (b * x1p) * (b * x1p);
  double f = std::sqrt(std::fabs(((a * b) * (a * b) - sum) / sum));
  if (arc.large_arc == arc.sweep) f = -f;
  const double cxp = f * a * y1p / b;
  const double cyp = -f * b * x1p / a;

  CenterArc out;
  out.center = {c * cxp - s * cyp + (x0 + x) / 2.0, s * cxp + c * cyp + (y0 + y) / 2.0};
  out.a = a;
  out.b = b;
  out.phi = phi;
  out.theta1 = std::atan2((y1p - cyp) / b, (x1p - cxp) / a);
  double delta = std::fmod(std::atan2((-y1p - cyp) / b, (-x1p - cxp) / a) - out.theta1, kTwoPi);
  if (arc.sweep && delta < 0) delta += kTwoPi;
  if (!arc.sweep && delta > 0) delta -= kTwoPi;
  out.delta_theta = delta;
  return out;
}

std::vector<Cubic> to_cubics(const Arc& arc) {
  if (is_straight(arc)) return {Cubic{arc.from, arc.from, arc.to, arc.to}};

  const CenterArc ca = to_center(arc);
  const double tolerance = std::max(0.001 * std::sqrt(arc.rx * arc.rx + arc.ry * arc.ry), 1e-9);
  const double density = max_ignoring_nan(std::pow(1.1163 * std::max(ca.a, ca.b) / tolerance, 1.0 / 6.0), 3.999999);
  const double pieces = std::ceil(std::fabs(ca.delta_theta) * density * kInvTwoPi);
  // Not a number gives no piece; the count is bounded so that no input asks for unbounded memory.
  const std::size_t n =
      std::isnan(pieces) || pieces <= 0 ? 0 : static_cast<std::size_t>(std::min(pieces, double(kMaxPieces)));
  if (n == 0) return {};

  const double delta = ca.delta_theta / double(n);
  const double k = (delta < 0 ? -1.0 : 1.0) * 1.3333333333333333 * std::tan(std::fabs(delta) / 4.0);
  const double sp = std::sin(ca.phi), cp = std::cos(ca.phi);
  const auto on_ellipse = [&](double alpha) {
    return Point{cp * ca.a * std::cos(alpha) - sp * ca.b * std::sin(alpha),
                 sp * ca.a * std::cos(alpha) + cp * ca.b * std::sin(alpha)};
  };

  std::vector<Cubic> out;
  out.reserve(n);
  Point start = arc.from;
  double alpha0 = ca.theta1;
  for (std::size_t i = 0; i < n; ++i) {
    const double alpha1 = alpha0 + delta;
    const Point e0 = on_ellipse(alpha0), t0 = on_ellipse(alpha0 + kHalfPi);
    const Point e1 = on_ellipse(alpha1), t1 = on_ellipse(alpha1 + kHalfPi);
    Cubic piece;
    piece.p0 = start;
    piece.p1 = {ca.center[0] + e0[0] + k * t0[0], ca.center[1] + e0[1] + k * t0[1]};
    piece.p2 = {ca.center[0] + e1[0] - k * t1[0], ca.center[1] + e1[1] - k * t1[1]};
    piece.p3 = {ca.center[0] + e1[0], ca.center[1] + e1[1]};
    out.push_back(piece);
    start = piece.p3;
    alpha0 = alpha1;
  }
  // The last piece ends on `to` itself, not on the ellipse's rounding of it: a path goes on from
  // there, and on a long thin ellipse that rounding can be far larger than the path.
  out.back().p3 = arc.to;
  return out;
}

}  // namespace arcbezier
