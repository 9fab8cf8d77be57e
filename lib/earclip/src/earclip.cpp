#include "earclip/earclip.hpp"

#include <cmath>
#include <limits>

namespace earclip {
namespace {

struct P {
  double x, y;
};

double cross(const P& a, const P& b, const P& c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// p inside triangle abc (oriented by `sign`) or on its boundary.
bool in_triangle(const P& a, const P& b, const P& c, const P& p, double sign) {
  return sign * cross(a, b, p) >= 0 && sign * cross(b, c, p) >= 0 && sign * cross(c, a, p) >= 0;
}

bool same(const P& a, const P& b) { return a.x == b.x && a.y == b.y; }

}  // namespace

double signed_area2(std::span<const Point> ring) {
  double sum = 0;
  const std::size_t n = ring.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point& a = ring[i];
    const Point& b = ring[(i + 1) % n];
    sum += double(a[0]) * double(b[1]) - double(b[0]) * double(a[1]);
  }
  return sum;
}

std::vector<uint32_t> triangulate(std::span<const Point> ring) {
  std::vector<uint32_t> out;
  const std::size_t n = ring.size();
  if (n < 3 || n > std::numeric_limits<uint32_t>::max()) return out;
  std::vector<P> pts(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(ring[i][0]) || !std::isfinite(ring[i][1])) return out;
    pts[i] = {ring[i][0], ring[i][1]};
  }
  const double area = signed_area2(ring);
  if (!(area != 0)) return out;
  const double sign = area > 0 ? 1.0 : -1.0;

  // Circular doubly linked list of the vertices still in the ring.
  std::vector<uint32_t> prev(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<uint32_t>((i + n - 1) % n);
    next[i] = static_cast<uint32_t>((i + 1) % n);
  }
  std::size_t remaining = n;
  out.reserve(3 * (n - 2));

  const auto is_ear = [&](uint32_t i) {
    const uint32_t a = prev[i], c = next[i];
    const P &pa = pts[a], &pb = pts[i], &pc = pts[c];
    if (sign * cross(pa, pb, pc) <= 0) return false;
    for (uint32_t j = next[c]; j != a; j = next[j]) {
      const P& p = pts[j];
      if (same(p, pa) || same(p, pb) || same(p, pc)) continue;
      if (in_triangle(pa, pb, pc, p, sign)) return false;
    }
    return true;
  };
  const auto remove = [&](uint32_t i) {
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
    --remaining;
  };
  const auto emit = [&](uint32_t i) {
    out.push_back(prev[i]);
    out.push_back(i);
    out.push_back(next[i]);
    remove(i);
  };

  uint32_t current = 0;
  std::size_t stalled = 0;  // vertices visited since the last removal
  while (remaining > 2) {
    const uint32_t a = prev[current], c = next[current];
    if (cross(pts[a], pts[current], pts[c]) == 0) {
      // Collinear with its neighbours (or a repeat): no area to cover.
      remove(current);
      current = c;
      stalled = 0;
    } else if (is_ear(current)) {
      emit(current);
      current = c;
      stalled = 0;
    } else if (++stalled > remaining) {
      // No ear in a full turn: the ring is not simple. Clip a convex vertex if there is one, else
      // this one, so the loop always ends.
      uint32_t pick = current;
      for (uint32_t j = next[current]; j != current; j = next[j]) {
        if (sign * cross(pts[prev[j]], pts[j], pts[next[j]]) > 0) {
          pick = j;
          break;
        }
      }
      current = next[pick];
      emit(pick);
      stalled = 0;
    } else {
      current = c;
    }
  }
  return out;
}

}  // namespace earclip
