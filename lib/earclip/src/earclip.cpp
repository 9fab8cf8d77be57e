#include "earclip/earclip.hpp"

#include "pace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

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

// The vertices still in the ring by position: a k-d tree over the ring's vertices, split at the
// median across the wider side of each node's box, so every leaf holds a handful of vertices
// however they are spread (a uniform grid gets about sqrt(n) vertices a cell when they lie on a
// curve, say a thin ellipse). Every node keeps the box of all its vertices and the count of those
// still in the ring; an ear's query descends only into nodes that still hold some and may hold
// one the in-triangle test takes for inside. A clipped vertex leaves its leaf and the counts on
// the way there.
class Tree {
 public:
  explicit Tree(const std::vector<P>& pts) : pts_(pts), items_(pts.size()), slot_(pts.size()) {
    const std::size_t n = pts.size();
    // Every leaf lies at depth depth_ and holds at most kLeaf vertices.
    for (std::size_t largest = n; largest > kLeaf; largest = (largest + 1) / 2) ++depth_;
    const std::size_t nodes = std::size_t{2} << depth_;
    box_.resize(nodes);
    count_.assign(nodes, 0);
    for (std::size_t i = 0; i < n; ++i) items_[i] = static_cast<uint32_t>(i);
    build(1, 0, static_cast<uint32_t>(n), 0);
    for (std::size_t k = 0; k < n; ++k) slot_[items_[k]] = static_cast<uint32_t>(k);
  }

  // Takes vertex i out of its leaf (the leaf's last vertex still in the ring takes its slot).
  void remove(uint32_t i) {
    std::size_t node = 1;
    uint32_t lo = 0, hi = static_cast<uint32_t>(items_.size());
    for (unsigned d = 0; d < depth_; ++d) {
      --count_[node];
      const uint32_t mid = lo + (hi - lo) / 2;
      if (slot_[i] < mid) {
        node = 2 * node;
        hi = mid;
      } else {
        node = 2 * node + 1;
        lo = mid;
      }
    }
    const uint32_t last = lo + --count_[node];
    const uint32_t moved = items_[last];
    items_[last] = i;
    items_[slot_[i]] = moved;
    slot_[moved] = slot_[i];
    slot_[i] = last;
  }

  // Calls `f` with vertices still in the ring until `f` returns true; returns whether it did.
  // Among them is every vertex that in_triangle(a, b, c, p, sign), with its rounding, may take
  // for inside, given that those lie within `reach` of the triangle. Every node and vertex
  // looked at is a step of `pace`.
  template <class F>
  bool any_near(const P& a, const P& b, const P& c, double sign, double reach, detail::Pace& pace, F f) const {
    const Near near(a, b, c, sign, reach);
    // Depth first, the nodes still to visit on a stack: at most one a level besides the root.
    struct Todo {
      uint32_t node, lo, hi, depth;
    } todo[64];
    int size = 0;
    todo[size++] = {1, 0, static_cast<uint32_t>(items_.size()), 0};
    while (size > 0) {
      const Todo t = todo[--size];
      pace.step();
      if (count_[t.node] == 0 || near.misses(box_[t.node])) continue;
      if (t.depth == depth_) {
        pace.step(count_[t.node]);
        for (uint32_t k = t.lo, end = t.lo + count_[t.node]; k < end; ++k) {
          const P& p = pts_[items_[k]];
          if (!near.box.misses(p.x, p.y) && f(items_[k])) return true;
        }
        continue;
      }
      const uint32_t mid = t.lo + (t.hi - t.lo) / 2;
      todo[size++] = {2 * t.node + 1, mid, t.hi, t.depth + 1};
      todo[size++] = {2 * t.node, t.lo, mid, t.depth + 1};
    }
    return false;
  }

 private:
  static constexpr std::size_t kLeaf = 16;
  struct Box {
    double x0, x1, y0, y1;
    bool misses(double x, double y) const { return x < x0 || x > x1 || y < y0 || y > y1; }
    bool misses(const Box& o) const { return o.x1 < x0 || o.x0 > x1 || o.y1 < y0 || o.y0 > y1; }
  };
  // Where the in-triangle test can hold: the triangle's box widened by the reach, less what lies
  // outside one of its sides by more than that side's cross product can be off by rounding.
  struct Near {
    Box box;
    struct Side {
      P from;
      double dx, dy;  // to the side's other end, turned by the orientation
    } side[3];
    Near(const P& a, const P& b, const P& c, double sign, double reach)
        : box{std::min({a.x, b.x, c.x}) - reach, std::max({a.x, b.x, c.x}) + reach,
              std::min({a.y, b.y, c.y}) - reach, std::max({a.y, b.y, c.y}) + reach},
          side{{a, sign * (b.x - a.x), sign * (b.y - a.y)},
               {b, sign * (c.x - b.x), sign * (c.y - b.y)},
               {c, sign * (a.x - c.x), sign * (a.y - c.y)}} {}
    bool misses(const Box& o) const {
      if (box.misses(o)) return true;
      for (const Side& s : side) {
        // The cross product is linear in the point: its largest value on the box is at the corner
        // picked by the side's direction. Computed from float coordinates in double, it is off
        // by at most 4 units of rounding (2^-53) times |dx| |py| + |dy| |px|, here and in the
        // test alike; the slack, 1e-14 times the largest such sum on the box, covers both.
        const double x0 = o.x0 - s.from.x, x1 = o.x1 - s.from.x, y0 = o.y0 - s.from.y, y1 = o.y1 - s.from.y;
        const double most = s.dx * (s.dx >= 0 ? y1 : y0) - s.dy * (s.dy >= 0 ? x0 : x1);
        const double slack = 1e-14 * (std::fabs(s.dx) * std::max(std::fabs(y0), std::fabs(y1)) +
                                      std::fabs(s.dy) * std::max(std::fabs(x0), std::fabs(x1)));
        if (most < -slack) return true;
      }
      return false;
    }
  };

  void build(std::size_t node, uint32_t lo, uint32_t hi, unsigned d) {
    count_[node] = hi - lo;
    Box& b = box_[node];
    b = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
         std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (uint32_t k = lo; k < hi; ++k) {
      const P& p = pts_[items_[k]];
      b = {std::min(b.x0, p.x), std::max(b.x1, p.x), std::min(b.y0, p.y), std::max(b.y1, p.y)};
    }
    if (d == depth_) return;
    const uint32_t mid = lo + (hi - lo) / 2;
    const bool by_x = b.x1 - b.x0 >= b.y1 - b.y0;
    std::nth_element(items_.begin() + lo, items_.begin() + mid, items_.begin() + hi, [&](uint32_t u, uint32_t v) {
      return by_x ? pts_[u].x < pts_[v].x : pts_[u].y < pts_[v].y;
    });
    build(2 * node, lo, mid, d + 1);
    build(2 * node + 1, mid, hi, d + 1);
  }

  const std::vector<P>& pts_;
  unsigned depth_ = 0;
  std::vector<Box> box_;           // node k's children are 2k and 2k + 1; the root is 1
  std::vector<uint32_t> count_;    // vertices of node k still in the ring
  std::vector<uint32_t> items_;    // leaf k lists items_[lo] to items_[lo + count_[k] - 1]
  std::vector<uint32_t> slot_;     // vertex i is items_[slot_[i]]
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

namespace {

std::vector<uint32_t> clip(std::span<const Point> ring, bool every_vertex, const Interrupt& interrupt) {
  detail::Pace pace(interrupt);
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
  std::optional<Tree> by_position;
  if (!every_vertex) by_position.emplace(pts);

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
    if (!by_position) {
      for (uint32_t j = next[c]; j != a; j = next[j]) {
        pace.step();
        if (holds(j)) return false;
      }
      return true;
    }
    const double longest2 = std::max({length2(pa, pb), length2(pb, pc), length2(pc, pa)});
    const double margin = std::sqrt(longest2) * (1e-9 + 1e-12 * longest2 / area2);
    return !by_position->any_near(pa, pb, pc, sign, margin, pace, holds);
  };
  const auto remove = [&](uint32_t i) {
    next[prev[i]] = next[i];
    prev[next[i]] = prev[i];
    if (by_position) by_position->remove(i);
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
    pace.step();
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
    pace.step();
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
        pace.step();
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

}  // namespace

std::vector<uint32_t> triangulate(std::span<const Point> ring, const Interrupt& interrupt) {
  return clip(ring, false, interrupt);
}

namespace detail {
std::vector<uint32_t> triangulate_testing_every_vertex(std::span<const Point> ring) { return clip(ring, true, {}); }
}  // namespace detail

}  // namespace earclip
