// Arc-to-Bézier: any arc gives at most kMaxPieces pieces, the first starting exactly at `from`,
// each next one at the previous end, the last ending exactly on `to`; nothing crashes, whatever
// the numbers.

#include <arcbezier/arcbezier.hpp>

#include <cmath>

#include "fuzz_support.hpp"

namespace {
bool finite(const arcbezier::Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t flags = in.take<uint8_t>();
  arcbezier::Arc arc;
  // Flag bit 2 reads coordinates as small integers (where exact checks hold), else as raw doubles.
  auto value = [&] { return (flags & 4) ? double(in.take<int16_t>()) / 16 : in.take<double>(); };
  arc.from = {value(), value()};
  arc.rx = value();
  arc.ry = value();
  arc.x_axis_rotation_deg = value();
  arc.to = {value(), value()};
  arc.large_arc = flags & 1;
  arc.sweep = flags & 2;

  const bool straight = arcbezier::is_straight(arc);
  const auto pieces = arcbezier::to_cubics(arc);
  FUZZ_CHECK(pieces.size() <= arcbezier::kMaxPieces, "%zu pieces", pieces.size());
  if (straight) FUZZ_CHECK(pieces.size() == 1, "a straight arc gave %zu pieces", pieces.size());
  if (pieces.empty()) return 0;
  FUZZ_CHECK(pieces.front().p0 == arc.from || !finite(arc.from), "the first piece does not start at `from`");
  for (size_t i = 1; i < pieces.size(); ++i)
    FUZZ_CHECK(pieces[i].p0 == pieces[i - 1].p3, "piece %zu does not start where piece %zu ends", i, i - 1);

  FUZZ_CHECK(pieces.back().p3 == arc.to || !finite(arc.to), "the last piece ends at (%.17g, %.17g), not at `to` (%.17g, %.17g)",
             pieces.back().p3[0], pieces.back().p3[1], arc.to[0], arc.to[1]);
  // With small integer inputs, the other piece ends lie on the ellipse the arc was found on.
  if (!(flags & 4) || straight) return 0;
  const arcbezier::CenterArc ca = arcbezier::to_center(arc);
  const double sp = std::sin(ca.phi), cp = std::cos(ca.phi);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    const double dx = pieces[i].p3[0] - ca.center[0], dy = pieces[i].p3[1] - ca.center[1];
    const double x = cp * dx + sp * dy, y = -sp * dx + cp * dy;
    const double r = std::hypot(x / ca.a, y / ca.b);
    FUZZ_CHECK(std::abs(r - 1) < 1e-9, "piece %zu ends off the ellipse (radius ratio %.17g)", i, r);
  }
  return 0;
}
