#pragma once
// The orientation of three points, exact for coordinates read from floats: the one predicate the
// simplicity test, the crossing count and the sweep decide everything with.

#include <cmath>
#include <tuple>

namespace earclip::detail {

struct XY {
  double x, y;
};

// a + b exactly as hi + lo.
inline void two_sum(double a, double b, double& hi, double& lo) {
  hi = a + b;
  const double bv = hi - a;
  lo = (a - (hi - bv)) + (b - bv);
}

// The sign of (b - a) x (c - a): 1 when c lies left of the line from a to b, -1 right of it, 0 on
// it. The double evaluation decides when it is clear of its rounding error; otherwise the
// determinant is summed exactly from the coordinate differences (each exactly hi + lo) and their
// products (each exactly through a fused multiply-add), as an expansion of non-overlapping parts
// whose largest gives the sign.
inline int orient(const XY& a, const XY& b, const XY& c) {
  const double l = (b.x - a.x) * (c.y - a.y), r = (b.y - a.y) * (c.x - a.x);
  const double det = l - r;
  const double bound = 3.3306690738754716e-16 * (std::fabs(l) + std::fabs(r));
  if (det > bound) return 1;
  if (det < -bound) return -1;
  double d[4][2];  // b.x - a.x, c.y - a.y, b.y - a.y, c.x - a.x
  two_sum(b.x, -a.x, d[0][0], d[0][1]);
  two_sum(c.y, -a.y, d[1][0], d[1][1]);
  two_sum(b.y, -a.y, d[2][0], d[2][1]);
  two_sum(c.x, -a.x, d[3][0], d[3][1]);
  double parts[40];
  int size = 0;
  const auto add = [&](double v) {
    // Grows the expansion by v: the parts stay non-overlapping, smallest first; zeros are dropped.
    int kept = 0;
    for (int i = 0; i < size; ++i) {
      double hi, lo;
      two_sum(v, parts[i], hi, lo);
      v = hi;
      if (lo != 0) parts[kept++] = lo;
    }
    if (v != 0) parts[kept++] = v;
    size = kept;
  };
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      for (const auto& [u, w, s] : {std::tuple{d[0][i], d[1][j], 1.0}, std::tuple{d[2][i], d[3][j], -1.0}}) {
        const double p = u * w;
        add(s * p);
        add(s * std::fma(u, w, -p));
      }
    }
  }
  return size == 0 ? 0 : (parts[size - 1] > 0 ? 1 : -1);
}

}  // namespace earclip::detail
