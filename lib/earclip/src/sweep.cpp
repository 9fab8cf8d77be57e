// The fill of a ring that does not cross itself, by one sweep over its vertices in order of x,
// then y (a line slightly turned from the vertical, so that no two vertices lie on it at once).
//
// The sweep keeps the edges it cuts in a balanced tree, ordered along the line. At each distinct
// point it takes out the edges that end there or pass through it (an edge with a vertex of the
// ring inside it is cut there, so that edges meet only at their ends), and puts in the edges that
// start there, those from one point along one line as one bundle (its edges' ends in a heap, the
// smaller heap poured into the larger when two bundles meet, so that a ring running back and forth
// along a line costs no more than n log n either). Two edges whose insides cross are found the way
// Shamos and Hoey found them: the first such crossing along the sweep is between two edges that
// are neighbours in the tree before the sweep gets there (or at a vertex, inside both edges cut
// there), so testing each new pair of neighbours finds one if there is one, and the sweep stops.
//
// Meanwhile the gaps between neighbouring edges are the faces of the fill, each with its winding
// number (that of the gap below plus one for an edge running with the sweep, minus one against
// it). Every gap with a non-zero winding keeps the chain of its vertices not yet covered by
// triangles, as the triangulation of a monotone polygon does: a vertex on the same side as the
// chain's last clips the corners it makes convex, one on the other side sees the whole chain. A
// vertex inside a gap (no edge ending there) splits it, joined to the gap's last vertex; where two
// gaps join (edges only ending there) the vertex is joined to the next vertex the joined gap
// meets, the two chains kept apart until then. These are the diagonals that cut the fill into
// pieces monotone along the sweep, so the chains cover each piece exactly: n log n for n vertices
// whatever the ring's shape, with n - 2 triangles for a simple ring without collinear corners.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "earclip/earclip.hpp"
#include "exact.hpp"
#include "pace.hpp"

namespace earclip::sweep {
namespace {

// A slot of `slots` given back earlier (listed in `given_back`), or a new one at its end.
template <class T>
uint32_t take_slot(std::vector<T>& slots, std::vector<uint32_t>& given_back) {
  if (given_back.empty()) {
    slots.emplace_back();
    return uint32_t(slots.size() - 1);
  }
  const uint32_t k = given_back.back();
  given_back.pop_back();
  return k;
}

using detail::orient;
using detail::XY;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

bool before(const XY& a, const XY& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

// One edge the sweep cuts, or a part of one, from the point `l` the sweep meets first to `r`; or
// a bundle of edges along one another from `l`, whose ends the sweep has not yet met are listed
// in `bundle`, `r` the nearest of them.
struct Edge {
  uint32_t l, r;
  uint32_t ring_edge;  // which edge of the ring it is (part of): orders edges along one another
  int32_t delta;       // +1 when the ring runs from l to r, -1 when from r to l; a bundle's sum
  int64_t wind;        // the winding number of the gap above it
  uint32_t region;     // that gap's chains, kNone when the gap is outside the fill
  uint32_t bundle;     // kNone for one edge
};

// An edge of a bundle: where it ends, and which way the ring runs along it.
struct Member {
  uint32_t end;
  int32_t delta;
  bool operator<(const Member& o) const { return end > o.end; }  // the nearest end on top of a heap
};

// A vertex of a chain, and the side of its gap it lies on.
struct Link {
  uint32_t point;
  bool upper;
};

// The vertices of a gap not yet covered, as one chain, or as two from the vertex where two gaps
// joined until the next vertex the joined gap meets.
struct Region {
  std::vector<Link> low, high;  // `high` only while joined
  bool joined = false;
  int sign = 1;  // of the gap's winding: the triangles wind so
};

class Sweep {
 public:
  Sweep(std::vector<XY> pts, std::vector<uint32_t> seq, std::vector<uint32_t> ring_index, const Interrupt& interrupt)
      : pts_(std::move(pts)),
        ring_index_(std::move(ring_index)),
        seq_(std::move(seq)),
        pace_(interrupt),
        status_(Below{this}) {}

  SweepFill run() {
    const std::size_t m = seq_.size();
    // The edges of the ring by the point they start from.
    std::vector<uint32_t> count(pts_.size() + 1, 0);
    edges_.reserve(m + m / 8 + 16);
    for (std::size_t k = 0; k < m; ++k) {
      const uint32_t a = seq_[k], b = seq_[k + 1 == m ? 0 : k + 1];
      const bool forward = before(pts_[a], pts_[b]);
      edges_.push_back({forward ? a : b, forward ? b : a, uint32_t(k), forward ? 1 : -1, 0, kNone, kNone});
      ++count[edges_.back().l + 1];
    }
    for (std::size_t p = 1; p < count.size(); ++p) count[p] += count[p - 1];
    starting_.resize(m);
    {
      std::vector<uint32_t> next(count.begin(), count.end() - 1);
      for (uint32_t e = 0; e < m; ++e) starting_[next[edges_[e].l]++] = e;
    }
    for (uint32_t p = 0; p < pts_.size(); ++p) {
      pace_.step();
      ++steps_;
      right_.assign(starting_.begin() + count[p], starting_.begin() + count[p + 1]);
      if (at(p) == Outcome::kCrosses) return result(true);
    }
    return result(false);
  }

 private:
  enum class Outcome { kGoesOn, kCrosses };

  // Orders the edges in the tree from below to above, and a point (by its index, wrapped) among
  // them. Only edges that the line through the point being swept cuts are compared.
  struct At {
    uint32_t p;
  };
  struct Below {
    using is_transparent = void;
    const Sweep* s;
    bool operator()(uint32_t a, uint32_t b) const { return s->below(a, b); }
    bool operator()(uint32_t e, At p) const { return s->side(e, p.p) > 0; }
    bool operator()(At p, uint32_t e) const { return s->side(e, p.p) < 0; }
  };

  // 1 when point p lies above edge e, -1 below it, 0 on it.
  int side(uint32_t e, uint32_t p) const { return orient(pts_[edges_[e].l], pts_[edges_[e].r], pts_[p]); }

  bool below(uint32_t a, uint32_t b) const {
    if (a == b) return false;
    const Edge &ea = edges_[a], &eb = edges_[b];
    if (ea.l != eb.l) {
      // Where the later-starting edge starts, against the other edge's line (then its other end).
      const bool b_later = before(pts_[ea.l], pts_[eb.l]);
      const uint32_t base = b_later ? a : b, other = b_later ? b : a;
      int o = side(base, edges_[other].l);
      if (o == 0) o = side(base, edges_[other].r);
      if (o != 0) return b_later ? o > 0 : o < 0;
    } else {
      const int o = orient(pts_[ea.l], pts_[ea.r], pts_[eb.r]);
      if (o != 0) return o > 0;
    }
    return ea.ring_edge < eb.ring_edge;  // along one another
  }

  SweepFill result(bool crosses) {
    if (crosses) out_.clear();
    // Three points are simple, as is_simple has it, even on one line.
    return {crosses, touches_ && !crosses && seq_.size() > 3, steps_, std::move(out_)};
  }

  // Whether edges a and b cross where neither ends.
  bool cross(uint32_t a, uint32_t b) const {
    const Edge &ea = edges_[a], &eb = edges_[b];
    return side(a, eb.l) * side(a, eb.r) < 0 && side(b, ea.l) * side(b, ea.r) < 0;
  }

  Outcome at(uint32_t p) {
    // The edges through p: those it lies on, next to each other in the tree.
    auto lo = status_.lower_bound(At{p});
    auto hi = lo;
    left_.clear();
    while (hi != status_.end() && side(*hi, p) == 0) left_.push_back(*hi++);
    steps_ += left_.size() + right_.size();
    const uint32_t under = lo == status_.begin() ? kNone : *std::prev(lo);
    const uint32_t over = hi == status_.end() ? kNone : *hi;
    // An edge with p inside it goes on from p as a new edge, and so do the edges of a bundle that
    // do not end at p; two that go on along different lines cross at p.
    uint32_t through = kNone;
    for (const uint32_t e : left_) {
      const uint32_t rest = go_on(e, p);
      if (rest == kNone) continue;
      if (through == kNone) {
        through = rest;
      } else if (side(through, edges_[rest].r) != 0) {
        return Outcome::kCrosses;
      }
      right_.push_back(rest);
    }
    std::sort(right_.begin(), right_.end(), [&](uint32_t a, uint32_t b) { return below(a, b); });
    // A point where more than two edges meet, or with an edge passing through it.
    if (left_.size() + right_.size() > 2 || through != kNone) touches_ = true;
    // Edges from p along one another make one bundle.
    std::size_t kept = 0;
    for (std::size_t j = 0; j < right_.size(); ++j) {
      if (kept > 0 && side(right_[kept - 1], edges_[right_[j]].r) == 0) {
        right_[kept - 1] = bundle(right_[kept - 1], right_[j]);
      } else {
        right_[kept++] = right_[j];
      }
    }
    right_.resize(kept);

    // The gaps: below p's edges, between those ending at p, above them; then between those
    // starting at p.
    const std::size_t a = left_.size(), b = right_.size();
    const int64_t wind_under = under == kNone ? 0 : edges_[under].wind;
    const uint32_t region_under = under == kNone ? kNone : edges_[under].region;
    uint32_t region_over = region_under;  // the gap above p's edges, while p has no edge ending there
    if (a > 0) {
      if (region_under != kNone) add(region_under, p, true);
      for (std::size_t i = 0; i + 1 < a; ++i) {
        if (edges_[left_[i]].region != kNone) close(edges_[left_[i]].region, p);
      }
      region_over = edges_[left_[a - 1]].region;
      if (region_over != kNone) add(region_over, p, false);
      if (b == 0 && region_under != kNone && region_over != kNone) join(region_under, region_over);
    } else if (region_under != kNone && b > 0) {
      region_over = split(region_under, p);
    }
    int64_t wind = wind_under;
    for (std::size_t j = 0; j < b; ++j) {
      Edge& e = edges_[right_[j]];
      wind += e.delta;
      e.wind = wind;
      if (j + 1 == b) {
        e.region = region_over;
      } else if (wind != 0) {
        e.region = open(p, wind > 0 ? 1 : -1);
      } else {
        e.region = kNone;
      }
    }

    status_.erase(lo, hi);
    for (const uint32_t e : right_) status_.insert(hi, e);
    // The new neighbours.
    if (b == 0) return crosses(under, over) ? Outcome::kCrosses : Outcome::kGoesOn;
    return crosses(under, right_.front()) || crosses(right_.back(), over) ? Outcome::kCrosses : Outcome::kGoesOn;
  }

  // What of edge e goes on past p (which lies on it), as a new edge from p; kNone if nothing.
  uint32_t go_on(uint32_t e, uint32_t p) {
    const Edge cut = edges_[e];
    if (cut.bundle == kNone) {
      if (cut.r == p) return kNone;
      edges_.push_back({p, cut.r, cut.ring_edge, cut.delta, 0, kNone, kNone});
      return uint32_t(edges_.size() - 1);
    }
    std::vector<Member>& members = bundles_[cut.bundle];
    int32_t delta = cut.delta;
    while (!members.empty() && members.front().end == p) {
      delta -= members.front().delta;
      std::pop_heap(members.begin(), members.end());
      members.pop_back();
      ++steps_;
    }
    if (members.empty()) {
      free_bundles_.push_back(cut.bundle);
      return kNone;
    }
    edges_.push_back({p, members.front().end, cut.ring_edge, delta, 0, kNone, cut.bundle});
    if (members.size() == 1) {
      // One edge again.
      edges_.back().bundle = kNone;
      members.clear();
      free_bundles_.push_back(cut.bundle);
    }
    return uint32_t(edges_.size() - 1);
  }

  // Edges a and b, from one point along one line, as one bundle (the smaller list of ends joins
  // the larger, so that an end moves some log n times at most).
  uint32_t bundle(uint32_t a, uint32_t b) {
    touches_ = true;
    for (const uint32_t e : {a, b}) {
      if (edges_[e].bundle != kNone) continue;
      const uint32_t k = take_slot(bundles_, free_bundles_);
      bundles_[k].assign({{edges_[e].r, edges_[e].delta}});
      edges_[e].bundle = k;
    }
    if (bundles_[edges_[a].bundle].size() < bundles_[edges_[b].bundle].size()) std::swap(a, b);
    std::vector<Member>& into = bundles_[edges_[a].bundle];
    std::vector<Member>& from = bundles_[edges_[b].bundle];
    for (const Member& m : from) {
      into.push_back(m);
      std::push_heap(into.begin(), into.end());
    }
    steps_ += from.size();
    from.clear();
    free_bundles_.push_back(edges_[b].bundle);
    Edge& e = edges_[a];
    e.delta += edges_[b].delta;
    e.r = into.front().end;
    e.ring_edge = std::min(e.ring_edge, edges_[b].ring_edge);
    return a;
  }

  bool crosses(uint32_t a, uint32_t b) const { return a != kNone && b != kNone && cross(a, b); }

  // ---- the chains ----

  void emit(const Link& a, const Link& b, uint32_t c, int sign) {
    const int o = orient(pts_[a.point], pts_[b.point], pts_[c]);
    if (o == 0) return;
    out_.push_back(ring_index_[a.point]);
    out_.push_back(ring_index_[o == sign ? b.point : c]);
    out_.push_back(ring_index_[o == sign ? c : b.point]);
  }

  // Vertex u, on the given side of the gap, comes to the chain.
  void extend(std::vector<Link>& chain, uint32_t u, bool upper, int sign) {
    pace_.step();
    if (chain.size() >= 2 && chain.back().upper != upper) {
      // The other side: u sees the whole chain.
      for (std::size_t i = 0; i + 1 < chain.size(); ++i) emit(chain[i], chain[i + 1], u, sign);
      pace_.step(chain.size());
      const Link last = chain.back();
      chain.assign({last, {u, upper}});
      return;
    }
    // The same side: clip the corners u makes convex.
    while (chain.size() >= 2) {
      const Link &s = chain[chain.size() - 2], &t = chain.back();
      const int o = orient(pts_[s.point], pts_[t.point], pts_[u]);
      if (upper ? o >= 0 : o <= 0) break;
      emit(s, t, u, sign);
      chain.pop_back();
    }
    chain.push_back({u, upper});
  }

  // The gap ends at u.
  void finish(std::vector<Link>& chain, uint32_t u, int sign) {
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) emit(chain[i], chain[i + 1], u, sign);
    pace_.step(chain.size());
    chain.clear();
  }

  uint32_t open(uint32_t p, int sign) {
    const uint32_t r = take_slot(regions_, free_);
    Region& g = regions_[r];
    g.low.assign({{p, false}});
    g.high.clear();
    g.joined = false;
    g.sign = sign;
    return r;
  }

  void add(uint32_t r, uint32_t u, bool upper) {
    Region& g = regions_[r];
    if (g.joined) {
      // The vertex the two chains wait for: the one on u's side ends at the diagonal to u.
      g.joined = false;
      if (upper) {
        finish(g.high, u, g.sign);
      } else {
        finish(g.low, u, g.sign);
        std::swap(g.low, g.high);
      }
    }
    extend(g.low, u, upper, g.sign);
  }

  void close(uint32_t r, uint32_t u) {
    Region& g = regions_[r];
    finish(g.low, u, g.sign);
    if (g.joined) finish(g.high, u, g.sign);
    free_.push_back(r);
  }

  // u lies inside gap r, which its edges cut in two: r keeps the part below, the part above is
  // returned. The diagonal runs from u to the gap's last vertex.
  uint32_t split(uint32_t r, uint32_t u) {
    const uint32_t h = open(u, regions_[r].sign);
    Region &g = regions_[r], &above = regions_[h];
    if (g.joined) {
      g.joined = false;
      above.low = std::move(g.high);
      g.high.clear();
      extend(g.low, u, true, g.sign);
      extend(above.low, u, false, g.sign);
      return h;
    }
    // The part that holds the chain gets u on the chain's side; the other only the diagonal's ends.
    const Link last = g.low.back();
    if (g.low.size() >= 2 && last.upper) {
      extend(g.low, u, true, g.sign);
      above.low.assign({last, {u, false}});
    } else {
      std::swap(g.low, above.low);
      extend(above.low, u, false, g.sign);
      g.low.assign({last, {u, true}});
    }
    return h;
  }

  // Gaps `low` and `high` (each given u already) join above u into `low`.
  void join(uint32_t low, uint32_t high) {
    Region &g = regions_[low], &h = regions_[high];
    g.high = std::move(h.low);
    h.low.clear();
    g.joined = true;
    free_.push_back(high);
  }

  std::vector<XY> pts_;              // distinct points, in the sweep's order
  std::vector<uint32_t> ring_index_;  // of each point, a vertex of the ring there
  std::vector<uint32_t> seq_;         // the ring as points, repeats merged
  uint64_t steps_ = 0;
  bool touches_ = false;
  detail::Pace pace_;
  std::vector<Edge> edges_;
  std::vector<uint32_t> starting_;  // the ring's edges by the point they start from
  std::set<uint32_t, Below> status_;
  std::vector<Region> regions_;
  std::vector<uint32_t> free_;  // regions to use again
  std::vector<std::vector<Member>> bundles_;  // the ends of each bundle's edges, as a heap
  std::vector<uint32_t> free_bundles_;
  std::vector<uint32_t> left_, right_;
  std::vector<uint32_t> out_;
};

}  // namespace
}  // namespace earclip::sweep

namespace earclip {

SweepFill sweep_fill(std::span<const Point> ring, const Interrupt& interrupt) {
  const std::size_t n = ring.size();
  if (n < 3 || n > std::numeric_limits<uint32_t>::max() / 2) return {false, false, 0, {}};
  for (const Point& q : ring) {
    if (!std::isfinite(q[0]) || !std::isfinite(q[1])) return {false, false, 0, {}};
  }
  // The distinct points in the sweep's order, and the ring as a sequence of them.
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return ring[a][0] < ring[b][0] || (ring[a][0] == ring[b][0] && ring[a][1] < ring[b][1]);
  });
  std::vector<detail::XY> pts;
  std::vector<uint32_t> ring_index, point_of(n);
  for (const uint32_t i : order) {
    const detail::XY p{ring[i][0], ring[i][1]};
    if (pts.empty() || pts.back().x != p.x || pts.back().y != p.y) {
      pts.push_back(p);
      ring_index.push_back(i);
    }
    point_of[i] = uint32_t(pts.size() - 1);
  }
  std::vector<uint32_t> seq;
  seq.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (seq.empty() || seq.back() != point_of[i]) seq.push_back(point_of[i]);
  }
  while (seq.size() > 1 && seq.back() == seq.front()) seq.pop_back();
  if (seq.size() < 3) return {false, false, 0, {}};
  return sweep::Sweep(std::move(pts), std::move(seq), std::move(ring_index), interrupt).run();
}

}  // namespace earclip
