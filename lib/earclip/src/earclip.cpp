#include "earclip/earclip.hpp"

#include <algorithm>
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

// The vertices still in the ring by position: a uniform grid over the ring's bounding box, about
// one vertex per cell, each cell listing its vertices still in the ring. A box query looks at the
// cells under the box only; a clipped vertex leaves its cell.
class Grid {
 public:
  explicit Grid(const std::vector<P>& pts) : cell_of_(pts.size()), slot_(pts.size()) {
    const std::size_t n = pts.size();
    double x1 = pts[0].x, y1 = pts[0].y;
    x0_ = x1;
    y0_ = y1;
    for (const P& p : pts) {
      x0_ = std::min(x0_, p.x);
      x1 = std::max(x1, p.x);
      y0_ = std::min(y0_, p.y);
      y1 = std::max(y1, p.y);
    }
    side_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(double(n)))));
    scale_x_ = x1 > x0_ ? double(side_) / (x1 - x0_) : 0.0;
    scale_y_ = y1 > y0_ ? double(side_) / (y1 - y0_) : 0.0;
    // Counting sort of the vertices by cell.
    start_.assign(side_ * side_ + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      cell_of_[i] = static_cast<uint32_t>(row(pts[i].y) * side_ + column(pts[i].x));
      ++start_[cell_of_[i] + 1];
    }
    for (std::size_t c = 0; c < side_ * side_; ++c) start_[c + 1] += start_[c];
    end_.assign(start_.begin(), start_.end() - 1);
    items_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      slot_[i] = end_[cell_of_[i]]++;
      items_[slot_[i]] = static_cast<uint32_t>(i);
    }
  }

  // Takes vertex i out of its cell (the cell's last vertex takes its slot).
  void remove(uint32_t i) {
    const uint32_t last = --end_[cell_of_[i]];
    const uint32_t moved = items_[last];
    items_[slot_[i]] = moved;
    slot_[moved] = slot_[i];
  }

  // Calls `f` with every vertex listed in the cells under [x0, x1] x [y0, y1] (every vertex still
  // in the ring inside the box among them) until `f` returns true; returns whether it did.
  template <class F>
  bool any_near(double x0, double x1, double y0, double y1, F f) const {
    const std::size_t cx0 = column(x0), cx1 = column(x1), cy0 = row(y0), cy1 = row(y1);
    for (std::size_t cy = cy0; cy <= cy1; ++cy) {
      for (std::size_t cx = cx0; cx <= cx1; ++cx) {
        const std::size_t c = cy * side_ + cx;
        for (uint32_t k = start_[c]; k < end_[c]; ++k) {
          if (f(items_[k])) return true;
        }
      }
    }
    return false;
  }

 private:
  // Cell coordinates grow with the position, so the cells of a box's corners bound the cells of
  // every point in it; positions beyond the ring's box fall into the border cells.
  std::size_t index(double v, double origin, double scale) const {
    const double c = std::floor((v - origin) * scale);
    if (!(c > 0)) return 0;
    return std::min(static_cast<std::size_t>(std::min(c, double(side_))), side_ - 1);
  }
  std::size_t column(double x) const { return index(x, x0_, scale_x_); }
  std::size_t row(double y) const { return index(y, y0_, scale_y_); }

  std::size_t side_ = 1;
  double x0_ = 0, y0_ = 0, scale_x_ = 0, scale_y_ = 0;
  std::vector<uint32_t> start_, end_;  // cell c lists items_[start_[c]] to items_[end_[c] - 1]
  std::vector<uint32_t> items_;
  std::vector<uint32_t> cell_of_, slot_;  // vertex i is items_[slot_[i]] in cell cell_of_[i]
};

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
  Grid by_position(pts);

  // An ear: a convex corner whose triangle holds no other vertex of the ring. Such a vertex lies
  // in the triangle's bounding box, widened by the reach of the in-triangle test's rounding: a
  // point that far outside a corner can be taken for inside. The reach grows as the triangle's
  // smallest angle (at least area2 / longest2 in sine) narrows.
  const auto is_ear = [&](uint32_t i) {
    const uint32_t a = prev[i], c = next[i];
    const P &pa = pts[a], &pb = pts[i], &pc = pts[c];
    const double area2 = sign * cross(pa, pb, pc);
    if (area2 <= 0) return false;
    const auto holds = [&](uint32_t j) {
      if (j == a || j == i || j == c) return false;
      const P& p = pts[j];
      if (same(p, pa) || same(p, pb) || same(p, pc)) return false;
      return in_triangle(pa, pb, pc, p, sign);
    };
    const auto length2 = [](const P& u, const P& v) { return (u.x - v.x) * (u.x - v.x) + (u.y - v.y) * (u.y - v.y); };
    const double longest2 = std::max({length2(pa, pb), length2(pb, pc), length2(pc, pa)});
    const double margin = std::sqrt(longest2) * (1e-9 + 1e-12 * longest2 / area2);
    return !by_position.any_near(std::min({pa.x, pb.x, pc.x}) - margin, std::max({pa.x, pb.x, pc.x}) + margin,
                                 std::min({pa.y, pb.y, pc.y}) - margin, std::max({pa.y, pb.y, pc.y}) + margin, holds);
  };
  const auto remove = [&](uint32_t i) {
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
    by_position.remove(i);
    --remaining;
  };
  const auto emit = [&](uint32_t i) {
    out.push_back(prev[i]);
    out.push_back(i);
    out.push_back(next[i]);
    remove(i);
  };

  // Vertices of the ring as given that are collinear with their neighbours (repeats included)
  // add no area: they go first, without a triangle. Dropping one may leave a neighbour collinear.
  uint32_t current = 0;
  for (std::size_t steady = 0; remaining > 2 && steady < remaining;) {
    if (cross(pts[prev[current]], pts[current], pts[next[current]]) == 0) {
      const uint32_t back = prev[current];
      remove(current);
      current = back;
      steady = 0;
    } else {
      current = next[current];
      ++steady;
    }
  }
  // While clipping, a vertex that a clip leaves collinear is dropped only when the ring doubles
  // back there (a spike or a repeat, which only rings that are not simple produce). One the ring
  // passes straight through stays: it is a corner of later triangles, as dropping it would leave
  // it in the middle of another triangle's side and cost the ring one of its n - 2 triangles.
  const auto doubles_back = [&](uint32_t a, uint32_t b, uint32_t c) {
    return (pts[a].x - pts[b].x) * (pts[c].x - pts[b].x) + (pts[a].y - pts[b].y) * (pts[c].y - pts[b].y) >= 0;
  };
  std::size_t stalled = 0;  // vertices visited since the last removal
  while (remaining > 2) {
    const uint32_t a = prev[current], c = next[current];
    if (cross(pts[a], pts[current], pts[c]) == 0 && doubles_back(a, current, c)) {
      // A spike or a repeat: no area to cover.
      remove(current);
      current = c;
      stalled = 0;
    } else if (is_ear(current)) {
      // Go on past the next vertex: clipping every other ear keeps the triangles small, where
      // clipping the next one each time would fan out from one vertex, with triangles (and ear
      // tests) spanning ever more of the ring: quadratic on finely sampled curves.
      emit(current);
      current = next[c];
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
      if (cross(pts[prev[pick]], pts[pick], pts[next[pick]]) == 0) remove(pick);
      else emit(pick);
      stalled = 0;
    } else {
      current = c;
    }
  }
  return out;
}

}  // namespace earclip
