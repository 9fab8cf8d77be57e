// Whether a ring is simple: every pair of edges that do not follow each other is tested for a
// shared point, pairs whose boxes are apart being skipped through a tree of boxes over the edges
// in ring order (neighbouring edges lie near each other, so its nodes' boxes stay small). How
// many such pairs share a point, found through a grid. And what a sweep over the ring costs.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "earclip/earclip.hpp"
#include "exact.hpp"
#include "pace.hpp"

// Its own namespace: a unity build compiles this file together with the clipping.
namespace earclip::simplicity {
namespace {

using P = detail::XY;
using detail::orient;

bool within(double v, double a, double b) { return std::min(a, b) <= v && v <= std::max(a, b); }

// p on the closed segment ab, given that it lies on ab's line.
bool on_segment(const P& p, const P& a, const P& b) { return within(p.x, a.x, b.x) && within(p.y, a.y, b.y); }

// Closed segments ab and cd share a point.
bool touch(const P& a, const P& b, const P& c, const P& d) {
  const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  if (o1 * o2 < 0 && o3 * o4 < 0) return true;
  return (o1 == 0 && on_segment(c, a, b)) || (o2 == 0 && on_segment(d, a, b)) || (o3 == 0 && on_segment(a, c, d)) ||
         (o4 == 0 && on_segment(b, c, d));
}

// A point that closed segments ab and cd, which touch, share: an end of one on the other, or
// where they cross.
P shared_point(const P& a, const P& b, const P& c, const P& d) {
  if (orient(a, b, c) == 0 && on_segment(c, a, b)) return c;
  if (orient(a, b, d) == 0 && on_segment(d, a, b)) return d;
  if (orient(c, d, a) == 0 && on_segment(a, c, d)) return a;
  if (orient(c, d, b) == 0 && on_segment(b, c, d)) return b;
  const double ex = b.x - a.x, ey = b.y - a.y, fx = d.x - c.x, fy = d.y - c.y;
  const double t = ((c.x - a.x) * fy - (c.y - a.y) * fx) / (ex * fy - ey * fx);
  const P p{a.x + t * ex, a.y + t * ey};
  return std::isfinite(p.x) && std::isfinite(p.y) ? p : a;
}

struct Box {
  double x0, x1, y0, y1;
  bool apart(const Box& o) const { return o.x1 < x0 || o.x0 > x1 || o.y1 < y0 || o.y0 > y1; }
};

class Check {
 public:
  Check(std::vector<P> pts, uint64_t budget, const Interrupt& interrupt)
      : pts_(std::move(pts)), budget_(budget), pace_(interrupt) {
    const std::size_t n = pts_.size();
    for (std::size_t largest = n; largest > kLeaf; largest = (largest + 1) / 2) ++depth_;
    box_.resize(std::size_t{2} << depth_);
    build(1, 0, n, 0);
  }

  // True when two edges that do not follow each other touch, or the budget runs out (every pair
  // of nodes or edges looked at takes one step).
  bool touches() { return among(Node{1, 0, pts_.size(), 0}); }
  uint64_t steps() const { return taken_; }
  // Whether touches() ended for want of a step.
  bool exhausted() const { return exhausted_; }

 private:
  static constexpr std::size_t kLeaf = 8;
  struct Node {
    std::size_t id, lo, hi;
    unsigned depth;
    Node child(int k) const {
      const std::size_t mid = lo + (hi - lo) / 2;
      return k == 0 ? Node{2 * id, lo, mid, depth + 1} : Node{2 * id + 1, mid, hi, depth + 1};
    }
  };

  // Edge i runs from vertex i to vertex i + 1 (the last one back to vertex 0).
  const P& from(std::size_t i) const { return pts_[i]; }
  const P& to(std::size_t i) const { return pts_[i + 1 == pts_.size() ? 0 : i + 1]; }

  const Box& build(std::size_t id, std::size_t lo, std::size_t hi, unsigned d) {
    Box& b = box_[id];
    if (d == depth_) {
      b = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
      for (std::size_t i = lo; i < hi; ++i) {
        for (const P* p : {&from(i), &to(i)}) {
          b = {std::min(b.x0, p->x), std::max(b.x1, p->x), std::min(b.y0, p->y), std::max(b.y1, p->y)};
        }
      }
      return b;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    const Box l = build(2 * id, lo, mid, d + 1);
    const Box& r = build(2 * id + 1, mid, hi, d + 1);
    b = {std::min(l.x0, r.x0), std::max(l.x1, r.x1), std::min(l.y0, r.y0), std::max(l.y1, r.y1)};
    return b;
  }

  bool adjacent(std::size_t i, std::size_t j) const {
    const std::size_t n = pts_.size();
    return j == i + 1 || i == j + 1 || (i == 0 && j == n - 1) || (j == 0 && i == n - 1);
  }

  // Takes one step of work from the budget; false when none is left.
  bool spend() {
    if (budget_ == 0) {
      exhausted_ = true;
      return false;
    }
    --budget_;
    ++taken_;
    pace_.step();
    return true;
  }

  bool test(std::size_t i, std::size_t j) {
    if (adjacent(i, j)) return false;
    if (!spend()) return true;
    const P &a = from(i), &b = to(i), &c = from(j), &d = to(j);
    if (std::max(a.x, b.x) < std::min(c.x, d.x) || std::max(c.x, d.x) < std::min(a.x, b.x) ||
        std::max(a.y, b.y) < std::min(c.y, d.y) || std::max(c.y, d.y) < std::min(a.y, b.y)) {
      return false;
    }
    return touch(a, b, c, d);
  }

  // Two edges of one node.
  bool among(const Node& node) {
    if (node.depth == depth_) {
      for (std::size_t i = node.lo; i < node.hi; ++i) {
        for (std::size_t j = i + 2; j < node.hi; ++j) {
          if (test(i, j)) return true;
        }
      }
      return false;
    }
    const Node l = node.child(0), r = node.child(1);
    return among(l) || among(r) || between(l, r);
  }

  // An edge of node a and one of node b.
  bool between(const Node& a, const Node& b) {
    if (!spend()) return true;
    if (box_[a.id].apart(box_[b.id])) return false;
    if (a.depth == depth_ && b.depth == depth_) {
      for (std::size_t i = a.lo; i < a.hi; ++i) {
        for (std::size_t j = b.lo; j < b.hi; ++j) {
          if (test(i, j)) return true;
        }
      }
      return false;
    }
    // All leaves lie at one depth: split the node higher up (either, at equal depths).
    if (a.depth <= b.depth) return between(a.child(0), b) || between(a.child(1), b);
    return between(a, b.child(0)) || between(a, b.child(1));
  }

  std::vector<P> pts_;
  uint64_t budget_;
  uint64_t taken_ = 0;
  bool exhausted_ = false;
  detail::Pace pace_;
  unsigned depth_ = 0;
  std::vector<Box> box_;  // node k's children are 2k and 2k + 1; the root is 1
};

}  // namespace
}  // namespace earclip::simplicity

namespace earclip::simplicity {
namespace {

// The ring's points with repeated consecutive ones (and a closing repeat of the first) merged;
// false when a coordinate is not finite.
bool distinct_points(std::span<const Point> ring, std::vector<P>& pts) {
  pts.reserve(ring.size());
  for (const Point& q : ring) {
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return false;
    const P p{q[0], q[1]};
    if (pts.empty() || p.x != pts.back().x || p.y != pts.back().y) pts.push_back(p);
  }
  while (pts.size() > 1 && pts.back().x == pts.front().x && pts.back().y == pts.front().y) pts.pop_back();
  return true;
}

// Counts touching pairs of edges through a uniform grid of about one cell per edge over the
// ring's box: each edge is entered in every cell it passes through (with a little slack, so that
// rounding loses no cell), and only edges sharing a cell are tested. A pair that shares several
// cells is counted once.
class CrossingCounter {
 public:
  CrossingCounter(std::vector<P> pts, uint64_t limit, uint64_t budget, const Interrupt& interrupt)
      : pts_(std::move(pts)), limit_(limit), budget_(budget), pace_(interrupt) {}

  Crossings run() {
    if (!enter_edges()) return result(false);
    for (std::size_t cell = 0; cell + 1 < start_.size(); ++cell) {
      const uint32_t* edges = edges_.data() + start_[cell];
      const std::size_t k = start_[cell + 1] - start_[cell];
      for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = a + 1; b < k; ++b) {
          if (!spend()) return result(false);
          if (!test(edges[a], edges[b])) continue;
          const uint32_t i = std::min(edges[a], edges[b]), j = std::max(edges[a], edges[b]);
          if (!found_.insert(uint64_t{i} << 32 | j).second) continue;
          const P p = shared_point(from(i), to(i), from(j), to(j));
          at_.push_back({p.x, p.y});
          if (found_.size() > limit_) return result(false);
        }
      }
    }
    return result(true);
  }

 private:
  static constexpr double kSlack = 1e-6;  // in cells

  const P& from(std::size_t i) const { return pts_[i]; }
  const P& to(std::size_t i) const { return pts_[i + 1 == pts_.size() ? 0 : i + 1]; }

  bool spend() {
    if (budget_ == 0) return false;
    --budget_;
    ++taken_;
    pace_.step();
    return true;
  }

  Crossings result(bool complete) { return {found_.size(), complete, taken_, std::move(at_)}; }

  bool test(std::size_t i, std::size_t j) const {
    const std::size_t n = pts_.size();
    if (j == i + 1 || i == j + 1 || (i == 0 && j == n - 1) || (j == 0 && i == n - 1)) return false;
    const P &a = from(i), &b = to(i), &c = from(j), &d = to(j);
    if (std::max(a.x, b.x) < std::min(c.x, d.x) || std::max(c.x, d.x) < std::min(a.x, b.x) ||
        std::max(a.y, b.y) < std::min(c.y, d.y) || std::max(c.y, d.y) < std::min(a.y, b.y)) {
      return false;
    }
    return touch(a, b, c, d);
  }

  // Cell range [0, count) index of grid coordinate v.
  static std::size_t cell(double v, std::size_t count) {
    // Compared as doubles first: converting a double beyond size_t's range is undefined.
    if (!(v > 0)) return 0;
    return v >= double(count - 1) ? count - 1 : static_cast<std::size_t>(v);
  }

  // Lists the edges of each cell (edges_[start_[c]] up to edges_[start_[c + 1]]): a first pass
  // counts them, within the steps, so that memory follows the steps taken.
  bool enter_edges() {
    const std::size_t n = pts_.size();
    double x0 = pts_[0].x, x1 = x0, y0 = pts_[0].y, y1 = y0;
    for (const P& p : pts_) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    const double w = x1 - x0, h = y1 - y0;
    const std::size_t cells = std::min<std::size_t>(n, std::size_t{1} << 30);
    std::size_t gx = 1, gy = 1;
    if (h <= 0) {
      gx = cells;
    } else if (w <= 0) {
      gy = cells;
    } else {
      // Clamped as a double: a ring far wider than tall asks for more columns than size_t holds.
      gx = static_cast<std::size_t>(std::clamp(std::sqrt(double(cells) * w / h), 1.0, double(cells)));
      gy = std::clamp<std::size_t>(cells / gx, 1, cells);
    }
    const double sx = w > 0 ? double(gx) / w : 0, sy = h > 0 ? double(gy) / h : 0;
    // Calls f(cell) for every cell edge i passes through; false when the steps run out. Only the
    // first pass spends steps: the second retraces it (and gives the interrupt its chances again).
    bool retracing = false;
    const auto each_cell = [&](std::size_t i, auto&& f) {
      const double ax = (from(i).x - x0) * sx, ay = (from(i).y - y0) * sy;
      const double bx = (to(i).x - x0) * sx, by = (to(i).y - y0) * sy;
      const double lo_x = std::min(ax, bx), hi_x = std::max(ax, bx);
      const double lo_y = std::min(ay, by), hi_y = std::max(ay, by);
      for (std::size_t c = cell(lo_x - kSlack, gx), c1 = cell(hi_x + kSlack, gx); c <= c1; ++c) {
        // The edge's y range over column c.
        double ylo = lo_y, yhi = hi_y;
        if (ax != bx) {
          const double xl = std::max(double(c), lo_x), xr = std::min(double(c + 1), hi_x);
          const double yl = ay + (xl - ax) * (by - ay) / (bx - ax), yr = ay + (xr - ax) * (by - ay) / (bx - ax);
          ylo = std::max(lo_y, std::min(yl, yr)), yhi = std::min(hi_y, std::max(yl, yr));
        }
        for (std::size_t r = cell(ylo - kSlack, gy), r1 = cell(yhi + kSlack, gy); r <= r1; ++r) {
          if (retracing) {
            pace_.step();
          } else if (!spend()) {
            return false;
          }
          f(r * gx + c);
        }
      }
      return true;
    };
    start_.assign(gx * gy + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!each_cell(i, [&](std::size_t c) { ++start_[c + 1]; })) return false;
    }
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    edges_.resize(start_.back());
    std::vector<uint64_t> next(start_.begin(), start_.end() - 1);
    retracing = true;
    for (std::size_t i = 0; i < n; ++i) {
      each_cell(i, [&](std::size_t c) { edges_[next[c]++] = uint32_t(i); });
    }
    return true;
  }

  std::vector<P> pts_;
  uint64_t limit_, budget_;
  uint64_t taken_ = 0;
  detail::Pace pace_;
  std::vector<std::array<double, 2>> at_;  // a shared point of every pair in found_
  std::vector<uint64_t> start_;          // per cell, where its edges start in edges_
  std::vector<uint32_t> edges_;          // the edges of every cell, cell after cell
  std::unordered_set<uint64_t> found_;   // touching pairs (i << 32 | j, i < j)
};

}  // namespace
}  // namespace earclip::simplicity

namespace earclip {

Simplicity check_simple(std::span<const Point> ring, uint64_t max_steps, const Interrupt& interrupt) {
  std::vector<simplicity::P> pts;
  if (!simplicity::distinct_points(ring, pts)) return {false, true, 0};
  if (pts.size() < 4) return {true, true, 0};
  simplicity::Check check(std::move(pts), max_steps, interrupt);
  const bool touches = check.touches();
  return {!touches, !check.exhausted(), check.steps()};
}

bool is_simple(std::span<const Point> ring, uint64_t max_steps) { return check_simple(ring, max_steps).simple; }

uint64_t default_simplicity_steps(std::size_t vertices) { return kDefaultSteps + 64 * uint64_t(vertices); }

bool is_simple(std::span<const Point> ring) { return is_simple(ring, default_simplicity_steps(ring.size())); }

Crossings count_crossings(std::span<const Point> ring, uint64_t limit, uint64_t max_steps, const Interrupt& interrupt) {
  std::vector<simplicity::P> pts;
  if (!simplicity::distinct_points(ring, pts)) return {0, false, 0};
  if (pts.size() < 4) return {0, true, 0};
  return simplicity::CrossingCounter(std::move(pts), limit, max_steps, interrupt).run();
}

SweepExtent sweep_extent(std::span<const Point> ring, std::span<const std::array<double, 2>> also) {
  using simplicity::P;
  std::vector<P> pts;
  if (!simplicity::distinct_points(ring, pts)) return {0, 0, 0};
  const std::size_t n = pts.size();
  const auto before = [](const P& a, const P& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
  // Each edge's end that the sweep meets first, and the one it meets last.
  std::vector<P> first, last;
  first.reserve(n);
  last.reserve(n);
  SweepExtent extent{0, 0, 0};
  for (std::size_t i = 0; n > 1 && i < n; ++i) {
    const P& a = pts[i];
    const P& b = pts[i + 1 == n ? 0 : i + 1];
    first.push_back(before(a, b) ? a : b);
    last.push_back(before(a, b) ? b : a);
    const P& z = pts[i == 0 ? n - 1 : i - 1];
    if (before(z, a) == before(b, a)) ++extent.turns;
  }
  std::sort(first.begin(), first.end(), before);
  std::sort(last.begin(), last.end(), before);
  const auto meet = [&](const P& p) {
    const auto started = std::lower_bound(first.begin(), first.end(), p, before) - first.begin();
    const auto ended = std::lower_bound(last.begin(), last.end(), p, before) - last.begin();
    const uint64_t cut = uint64_t(started - ended);
    ++extent.points;
    extent.spans = extent.spans > UINT64_MAX - cut ? UINT64_MAX : extent.spans + cut;
  };
  for (const P& p : pts) meet(p);
  for (const auto& p : also) meet(P{p[0], p[1]});
  return extent;
}

}  // namespace earclip
