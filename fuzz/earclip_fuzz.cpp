// Ear clipping: every index lies in the ring, is_simple agrees with testing every pair of edges
// (given all the steps it needs), and a simple ring of n distinct vertices with no
// three consecutive ones collinear gives n - 2 triangles that wind like the ring, lie inside it
// and cover exactly its area. The sweep: it tells a ring that crosses itself as testing every
// pair of edges does; otherwise each triangle lies where the ring winds around it, winding the
// same way, and for a simple ring they cover exactly its area. Coordinates are small integers, so every test here is exact;
// one mode feeds raw floats (NaN, infinities, huge values) for crash-freedom alone.

#include <earclip/earclip.hpp>

#include <cmath>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using earclip::Point;

// Twice the signed area of triangle abc, exact for small integer coordinates.
double orient(const Point& a, const Point& b, const Point& c) {
  return (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
}

bool on_segment(const Point& p, const Point& a, const Point& b) {
  return orient(a, b, p) == 0 && std::min(a[0], b[0]) <= p[0] && p[0] <= std::max(a[0], b[0]) &&
         std::min(a[1], b[1]) <= p[1] && p[1] <= std::max(a[1], b[1]);
}

// Closed segments ab and cd share a point.
bool touch(const Point& a, const Point& b, const Point& c, const Point& d) {
  double o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  if (((o1 > 0 && o2 < 0) || (o1 < 0 && o2 > 0)) && ((o3 > 0 && o4 < 0) || (o3 < 0 && o4 > 0))) return true;
  return on_segment(c, a, b) || on_segment(d, a, b) || on_segment(a, c, d) || on_segment(b, c, d);
}

// Once repeated consecutive vertices are merged, no two edges that do not follow each other touch.
bool simple(const std::vector<Point>& ring) {
  std::vector<Point> r;
  for (const Point& p : ring) {
    if (r.empty() || p != r.back()) r.push_back(p);
  }
  while (r.size() > 1 && r.back() == r.front()) r.pop_back();
  const size_t n = r.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 2; j < n; ++j) {
      if (!(i == 0 && j == n - 1) && touch(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) return false;
    }
  }
  return true;
}

bool simple_without_collinear(const std::vector<Point>& r) {
  const size_t n = r.size();
  for (size_t i = 0; i < n; ++i) {
    if (orient(r[(i + n - 1) % n], r[i], r[(i + 1) % n]) == 0) return false;  // collinear or repeated
    for (size_t j = i + 1; j < n; ++j) {
      if (r[i] == r[j]) return false;
      const bool adjacent = j == i + 1 || (i == 0 && j == n - 1);
      if (!adjacent && touch(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) return false;
    }
  }
  return true;
}

// Point p strictly inside the ring (scaled by 3 so that triangle centroids stay integral).
bool strictly_inside(double px, double py, const std::vector<Point>& r) {
  bool in = false;
  for (size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
    double xi = 3.0 * r[i][0], yi = 3.0 * r[i][1], xj = 3.0 * r[j][0], yj = 3.0 * r[j][1];
    double cross = (xj - xi) * (py - yi) - (yj - yi) * (px - xi);
    if (cross == 0 && std::min(xi, xj) <= px && px <= std::max(xi, xj) && std::min(yi, yj) <= py &&
        py <= std::max(yi, yj))
      return false;  // on the boundary
    if ((yi > py) != (yj > py) && (cross > 0) == (yj > yi)) in = !in;
  }
  return in;
}

// How many times the ring winds around (x, y) scaled by 3 (a triangle's centroid), a point on
// none of its edges.
int winding3(double px, double py, const std::vector<Point>& r) {
  int w = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    const Point &a = r[i], &b = r[(i + 1) % r.size()];
    const double ax = 3.0 * a[0], ay = 3.0 * a[1], bx = 3.0 * b[0], by = 3.0 * b[1];
    const double side = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
    if (ay <= py && by > py && side > 0) ++w;
    if (ay > py && by <= py && side < 0) --w;
  }
  return w;
}

// Two edges cross where neither ends, along different lines.
bool crosses(const std::vector<Point>& r) {
  const size_t n = r.size();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const Point &a = r[i], &b = r[(i + 1) % n], &c = r[j], &d = r[(j + 1) % n];
      if (orient(a, b, c) * orient(a, b, d) < 0 && orient(c, d, a) * orient(c, d, b) < 0) return true;
    }
  }
  return false;
}

void check_sweep(const std::vector<Point>& ring, bool raw) {
  const earclip::SweepFill fill = earclip::sweep_fill(ring);
  FUZZ_CHECK(fill.triangles.size() % 3 == 0, "%zu indices", fill.triangles.size());
  for (uint32_t i : fill.triangles) FUZZ_CHECK(i < ring.size(), "index %u of a ring of %zu", i, ring.size());
  if (raw || ring.size() > 256) return;
  FUZZ_CHECK(fill.crosses == crosses(ring), "the sweep says %d for a ring of %zu", fill.crosses, ring.size());
  double covered = 0;
  for (size_t t = 0; t < fill.triangles.size(); t += 3) {
    const Point &a = ring[fill.triangles[t]], &b = ring[fill.triangles[t + 1]], &c = ring[fill.triangles[t + 2]];
    const double o = orient(a, b, c);
    const int w = winding3(double(a[0]) + b[0] + c[0], double(a[1]) + b[1] + c[1], ring);
    FUZZ_CHECK(o != 0 && w != 0 && (o > 0) == (w > 0), "swept triangle %zu: area %g, winding %d", t / 3, o, w);
    covered += o;
  }
  if (simple(ring)) {
    const double area = earclip::signed_area2(ring);
    FUZZ_CHECK(covered == area, "swept triangles cover %g, the ring %g", covered / 2, area / 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const bool raw = in.take<uint8_t>() & 1;
  std::vector<Point> ring;
  while (in.left() > 0 && ring.size() < 4096) {
    if (raw) ring.push_back({in.take<float>(), in.take<float>()});
    else ring.push_back({float(in.take<int8_t>()), float(in.take<int8_t>())});
  }
  const std::vector<uint32_t> tris = earclip::triangulate(ring);
  FUZZ_CHECK(tris.size() % 3 == 0, "%zu indices", tris.size());
  for (uint32_t i : tris) FUZZ_CHECK(i < ring.size(), "index %u of a ring of %zu", i, ring.size());
  if (ring.size() >= 3) FUZZ_CHECK(tris.size() <= 3 * (ring.size() - 2), "%zu indices for %zu vertices", tris.size(), ring.size());
  check_sweep(ring, raw);
  const bool is_simple = earclip::is_simple(ring, UINT64_MAX);
  if (!raw && ring.size() <= 256) {
    FUZZ_CHECK(is_simple == simple(ring), "is_simple says %d for a ring of %zu", is_simple, ring.size());
  }
  if (raw || ring.size() < 3 || ring.size() > 64 || !simple_without_collinear(ring)) return 0;

  const size_t n = ring.size();
  FUZZ_CHECK(tris.size() == 3 * (n - 2), "a simple ring of %zu vertices gave %zu triangles", n, tris.size() / 3);
  const double area = earclip::signed_area2(ring);
  double covered = 0;
  for (size_t t = 0; t < tris.size(); t += 3) {
    const Point &a = ring[tris[t]], &b = ring[tris[t + 1]], &c = ring[tris[t + 2]];
    const double o = orient(a, b, c);
    FUZZ_CHECK(o != 0 && (o > 0) == (area > 0), "triangle %zu does not wind like the ring", t / 3);
    covered += o;
    FUZZ_CHECK(strictly_inside(double(a[0]) + b[0] + c[0], double(a[1]) + b[1] + c[1], ring),
               "triangle %zu (%u %u %u) lies outside the ring", t / 3, tris[t], tris[t + 1], tris[t + 2]);
  }
  FUZZ_CHECK(covered == area, "triangles cover %g, the ring %g", covered / 2, area / 2);
  return 0;
}
