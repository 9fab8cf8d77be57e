// The fill of any ring under the non-zero rule by slabs: the plane is cut by vertical lines
// through every vertex and every point where edges cross, so that inside a slab no two edges cross
// and the edges across it keep one order along it. Going up that order, the winding number of the
// gap above an edge is that of the gap below plus or minus one, and every run of gaps with a
// non-zero winding is one trapezoid of the fill.
//
// Nothing here can fail: where a crossing's x is off by rounding, the two edges swap places a
// rounding step away from the cut, and only the sliver between them (no wider than that step) is
// filled or left out wrongly.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "earclip/earclip.hpp"
#include "pace.hpp"

namespace earclip {
namespace {

struct Span {
  double x0, y0, x1, y1;  // the edge from its end of smaller x to its other end
  int delta;              // +1 when the ring runs towards larger x, -1 otherwise
  uint32_t first, last;   // the slabs it crosses: first to last - 1
};

// Where the edge is at x, x within its extent; its ends exactly.
double y_at(const Span& s, double x) {
  if (x == s.x0) return s.y0;
  if (x == s.x1) return s.y1;
  return s.y0 + (s.y1 - s.y0) * ((x - s.x0) / (s.x1 - s.x0));
}

}  // namespace

uint64_t slab_fill(std::span<const Point> ring, std::span<const std::array<double, 2>> cuts, std::vector<float>& out,
                   const Interrupt& interrupt) {
  detail::Pace pace(interrupt);
  const std::size_t n = ring.size();
  if (n < 3) return 0;
  for (const Point& p : ring) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1])) return 0;
  }
  std::vector<double> xs;
  xs.reserve(n + cuts.size());
  for (const Point& p : ring) xs.push_back(p[0]);
  for (const auto& c : cuts) {
    if (std::isfinite(c[0])) xs.push_back(c[0]);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  pace.step(xs.size());
  const auto slab_of = [&](double x) { return uint32_t(std::lower_bound(xs.begin(), xs.end(), x) - xs.begin()); };

  // The edges that cross a slab, by the slab they start at (vertical ones cross none).
  std::vector<Span> spans;
  spans.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point& a = ring[i];
    const Point& b = ring[i + 1 == n ? 0 : i + 1];
    if (a[0] == b[0]) continue;
    const bool forward = a[0] < b[0];
    const Point& l = forward ? a : b;
    const Point& r = forward ? b : a;
    spans.push_back({l[0], l[1], r[0], r[1], forward ? 1 : -1, slab_of(l[0]), slab_of(r[0])});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& u, const Span& v) { return u.first < v.first; });
  pace.step(spans.size());

  struct Cut {
    double mid, y0, y1;
    int delta;
  };
  std::vector<uint32_t> active;
  std::vector<Cut> order;
  uint64_t steps = xs.size() + spans.size();
  std::size_t next = 0;
  for (uint32_t slab = 0; slab + 1 < xs.size(); ++slab) {
    const double x0 = xs[slab], x1 = xs[slab + 1], xm = x0 + (x1 - x0) / 2;
    std::erase_if(active, [&](uint32_t k) { return spans[k].last <= slab; });
    for (; next < spans.size() && spans[next].first == slab; ++next) active.push_back(uint32_t(next));
    order.clear();
    for (const uint32_t k : active) order.push_back({y_at(spans[k], xm), y_at(spans[k], x0), y_at(spans[k], x1), spans[k].delta});
    std::sort(order.begin(), order.end(), [](const Cut& u, const Cut& v) { return u.mid < v.mid; });
    pace.step(order.size());
    steps += order.size();
    // Runs of gaps with a non-zero winding, from the edge below the run to the edge above it.
    const float fx0 = float(x0), fx1 = float(x1);
    int64_t wind = 0;
    std::size_t bottom = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const int64_t above = wind + order[k].delta;
      if (wind == 0 && above != 0) bottom = k;
      if (wind != 0 && above == 0) {
        const float a0 = float(order[bottom].y0), a1 = float(order[bottom].y1);
        const float b0 = float(order[k].y0), b1 = float(order[k].y1);
        // A trapezoid, or the triangle it is where its sides meet at one end.
        if (a1 == b1) {
          if (a0 != b0) out.insert(out.end(), {fx0, a0, fx1, a1, fx0, b0});
        } else if (a0 == b0) {
          out.insert(out.end(), {fx0, a0, fx1, a1, fx1, b1});
        } else {
          out.insert(out.end(), {fx0, a0, fx1, a1, fx1, b1, fx0, a0, fx1, b1, fx0, b0});
        }
      }
      wind = above;
    }
  }
  return steps;
}

}  // namespace earclip
