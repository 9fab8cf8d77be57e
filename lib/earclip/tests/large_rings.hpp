#pragma once
// Large rings that do not cross themselves, of shapes that cost ear clipping and many sweeps time
// out of proportion to their size, in a square of 1024 units: for the tests and the benchmarks.

#include <earclip/earclip.hpp>

#include <cmath>
#include <string_view>
#include <vector>

namespace earclip::shapes {

using Ring = std::vector<Point>;

// About n vertices of the named shape:
//  - "comb": n / 4 teeth, each 700 high and half its pitch wide, hanging from a bar;
//  - "spiral": a band of 12 turns, its outer and inner sides n / 2 vertices each;
//  - "collinear": a square whose sides zigzag by 1e-4 (nearly collinear vertices);
//  - "star": n spikes' worth of vertices alternating between radii 480 and 200;
//  - "diamonds": a chain of n / 4 diamonds touching at their tips (each tip visited twice);
//  - "holes": a disc of n / 2 vertices with eight round holes, each joined to the rim by a
//    bridge whose two sides run along one another both ways (one ring, touching itself).
inline Ring large_ring(std::string_view name, int n) {
  Ring r;
  const auto add = [&](double x, double y) { r.push_back({float(x), float(y)}); };
  const double pi = M_PI;
  if (name == "comb") {
    const int teeth = std::max(2, n / 4);
    const double x0 = 32, x1 = 992, pitch = (x1 - x0) / teeth, base = 200, top = 900;
    add(x0, 32), add(x1, 32), add(x1, base);
    for (int t = teeth - 1; t >= 0; --t) {
      const double x = x0 + pitch * t;
      add(x + pitch / 2, base), add(x + pitch / 2, top), add(x, top), add(x, base);
    }
  } else if (name == "spiral") {
    const int m = n / 2, turns = 12;
    const double b = 470 / (turns * 2 * pi);
    std::vector<double> theta(m);
    for (int k = 0; k < m; ++k) theta[k] = 2 * pi + (turns - 1) * 2 * pi * k / (m - 1);
    for (int k = 0; k < m; ++k) add(512 + (12 + b * theta[k]) * std::cos(theta[k]), 512 + (12 + b * theta[k]) * std::sin(theta[k]));
    for (int k = m - 1; k >= 0; --k) {
      const double inner = 12 + b * theta[k] - b * 2 * pi * 0.45;
      add(512 + inner * std::cos(theta[k]), 512 + inner * std::sin(theta[k]));
    }
  } else if (name == "collinear") {
    const int k = n / 4;
    const double a = 100, b = 900;
    const auto jitter = [](int i) { return i % 2 ? 1e-4 : -1e-4; };
    for (int i = 0; i < k; ++i) add(a + (b - a) * i / k, a + jitter(i));
    for (int i = 0; i < k; ++i) add(b + jitter(i), a + (b - a) * i / k);
    for (int i = 0; i < k; ++i) add(b - (b - a) * i / k, b + jitter(i));
    for (int i = 0; i < k; ++i) add(a + jitter(i), b - (b - a) * i / k);
  } else if (name == "star") {
    for (int k = 0; k < n; ++k) {
      const double radius = k % 2 == 0 ? 480 : 200, t = 2 * pi * k / n;
      add(512 + radius * std::cos(t), 512 + radius * std::sin(t));
    }
  } else if (name == "diamonds") {
    const int k = std::max(2, n / 4);
    const double c = 512, h = 300;
    const auto x = [&](int i) { return 32 + 960.0 * i / k; };
    for (int i = 0; i < k; ++i) add(x(i), c), add((x(i) + x(i + 1)) / 2, c + h);
    add(x(k), c);
    for (int i = k - 1; i >= 0; --i) {
      add((x(i) + x(i + 1)) / 2, c - h);
      if (i > 0) add(x(i), c);
    }
  } else if (name == "holes") {
    const int holes = 8, rim = n / 2, per_hole = std::max(3, (n - rim) / holes);
    const auto rim_point = [&](int k) {
      const double t = 2 * pi * k / rim;
      add(512 + 480 * std::cos(t), 512 + 480 * std::sin(t));
    };
    int last = 0;
    for (int i = 0; i < holes; ++i) {
      const double a = 2 * pi * (i + 0.5) / holes;
      const int k = int(std::lround(a / (2 * pi) * rim)) % rim;
      for (int j = last; j <= k; ++j) rim_point(j);
      const double cx = 512 + 260 * std::cos(a), cy = 512 + 260 * std::sin(a);
      for (int j = 0; j <= per_hole; ++j) {  // clockwise, back to its first point
        const double t = a - 2 * pi * (j % per_hole) / per_hole;
        add(cx + 70 * std::cos(t), cy + 70 * std::sin(t));
      }
      rim_point(k);
      last = k + 1;
    }
    for (int j = last; j < rim; ++j) rim_point(j);
  }
  return r;
}

inline constexpr const char* kLargeRingNames[] = {"comb", "spiral", "collinear", "star", "diamonds", "holes"};

}  // namespace earclip::shapes
