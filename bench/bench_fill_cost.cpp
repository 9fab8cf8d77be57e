// What filling one ring costs now, by shape and size: the time from the ring's points to its
// triangles, or to its refusal, through the fill of a polygon layer (ear clipping for small
// simple rings; else the sweep, which fills rings that do not cross themselves and finds a
// crossing in the others; for those the crossing count, GLU's estimate, then GLU's sweep).
//   bench_fill_cost
// Prints, per ring: vertices, crossings, the outcome and the median of 5 fills (3 past 0.1 s).
// The shapes: zigzags across the sweep with one twist, random scribbles, stars of random radii
// (simple), the same with a twist, lobed outlines traced once and twice round, round rings
// crossing themselves once, long arcs crossed by short spikes, and rings that do not cross
// themselves but cost ear clipping or a sweep keeping its edges in a list dear (combs, spiral
// bands, nearly collinear sides, stars, diamonds touching at their tips, discs with holes joined
// by bridges). No goal: it tells what a ring of N vertices with K crossings may cost.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <earclip/earclip.hpp>

#include "../lib/earclip/tests/large_rings.hpp"
#include "curve_and_polygon_utils.hpp"

using namespace varnu;
namespace cpu = curve_and_polygon_utils;

namespace {

cpu::Ring zigzag(int n) {
  cpu::Ring ring;
  for (int i = 0; i < n; ++i) ring.push_back({float(i % 2), float(i)});
  const float h = float(n / 2);
  for (const cpu::PolylinePoint& p : {cpu::PolylinePoint{-1, float(n - 1)}, cpu::PolylinePoint{-1, h + 1},
                                      cpu::PolylinePoint{-1.5f, h - 1}, cpu::PolylinePoint{-1.5f, h + 1},
                                      cpu::PolylinePoint{-1, h - 1}, cpu::PolylinePoint{-1, 0}}) {
    ring.push_back(p);
  }
  return ring;
}

cpu::Ring scribble(int n, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  cpu::Ring ring(n);
  for (auto& p : ring) p = {unit(rng), unit(rng)};
  return ring;
}

cpu::Ring star(int n, std::mt19937& rng, bool twisted) {
  std::uniform_real_distribution<double> unit(0.5, 1.0);
  cpu::Ring ring;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n, r = unit(rng);
    ring.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  if (twisted) std::swap(ring[5], ring[7]);
  return ring;
}

cpu::Ring lobed(int n, int turns) {
  cpu::Ring ring;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * turns * k / n;
    const double r = 0.3 + 0.15 * std::sin(37.0 / turns * a + 0.3 * (turns - 1)) + 0.03 * std::sin(1001 * a);
    ring.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  return ring;
}

cpu::Ring round_twisted(int n) {
  cpu::Ring ring;
  for (int k = 0; k < n; ++k) ring.push_back({float(std::cos(2 * M_PI * k / n)), float(std::sin(2 * M_PI * k / n))});
  ring.push_back({0.5f, -1.2f});
  ring.push_back({1.2f, -0.5f});
  return ring;
}

// Three quarters of a circle, then `spikes` short strokes out and in across its first part.
cpu::Ring spiked_arc(int n, int spikes) {
  cpu::Ring ring;
  const int arc = n - 2 * spikes;
  for (int k = 0; k < arc; ++k) {
    const double a = 1.5 * M_PI * k / arc;
    ring.push_back({float(std::cos(a)), float(std::sin(a))});
  }
  for (int s = 0; s < spikes; ++s) {
    const double b = 0.05 + 0.4 * M_PI * (s + 0.5) / spikes;
    ring.push_back({float(0.8 * std::cos(b)), float(0.8 * std::sin(b))});
    ring.push_back({float(1.2 * std::cos(b + 0.001)), float(1.2 * std::sin(b + 0.001))});
  }
  return ring;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void row(const std::string& name, const cpu::Ring& ring) {
  const bool crosses = earclip::sweep_fill(ring).crosses;
  const uint64_t crossings = crosses ? earclip::count_crossings(ring, UINT64_MAX, 1ull << 32).count : 0;
  std::string outcome = "filled";
  std::vector<double> times;
  for (int rep = 0; rep < 5 && (rep < 3 || times.back() < 0.1); ++rep) {
    std::vector<float> out;
    cpu::FillBudget budget("polygon layer \"bench\"");
    const auto t0 = std::chrono::steady_clock::now();
    try {
      cpu::append_ring_fill(ring, 0, out, budget);
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      outcome = what.find("steps, more than") != std::string::npos    ? "refused: sweep"
                : what.find("times, the most") != std::string::npos   ? "refused: crossings"
                : what.find("count its crossings") != std::string::npos ? "refused: count's steps"
                                                                        : "refused: " + what;
    }
    times.push_back(seconds_since(t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("%-28s %9zu %9llu  %-22s %10.2f ms\n", name.c_str(), ring.size(), (unsigned long long)crossings,
              outcome.c_str(), 1e3 * times[times.size() / 2]);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::mt19937 rng(5);
  std::printf("%-28s %9s %9s  %-22s %13s\n", "ring", "vertices", "crossings", "outcome", "median");
  for (int n : {1000, 3000, 3600, 20000, 80000}) row("zigzag", zigzag(n));
  for (int n : {100, 200, 250, 300, 2000}) row("random scribble", scribble(n, rng));
  for (int n : {1400, 10000, 100000}) row("star of random radii", star(n, rng, false));
  for (int n : {1400, 4000, 10000}) row("star of random radii, twist", star(n, rng, true));
  for (int n : {10000, 100000}) row("lobed outline", lobed(n, 1));
  for (int n : {1000, 10000, 100000}) row("lobed outline, twice round", lobed(n, 2));
  for (int n : {10000, 80000, 400000}) row("round ring, one twist", round_twisted(n));
  for (int n : {5000, 10000, 20000}) row("arc crossed by spikes", spiked_arc(n, n / 20));
  for (const char* shape : earclip::shapes::kLargeRingNames) {
    for (int n : {100000, 200000, 1000000}) row(shape, earclip::shapes::large_ring(shape, n));
  }
}
