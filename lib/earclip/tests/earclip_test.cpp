#include <earclip/earclip.hpp>
#include <gtest/gtest.h>

#include "large_rings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace {

using earclip::Point;
using Ring = std::vector<Point>;
// The triangles of the ear test that looks at every vertex left: the index must find the same.
const auto testing_every_vertex = earclip::detail::triangulate_testing_every_vertex;

double tri_area2(const Ring& r, uint32_t a, uint32_t b, uint32_t c) {
  return (double(r[b][0]) - r[a][0]) * (double(r[c][1]) - r[a][1]) -
         (double(r[b][1]) - r[a][1]) * (double(r[c][0]) - r[a][0]);
}

bool inside(const Ring& r, double x, double y) {
  bool in = false;
  for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++) {
    if ((r[i][1] > y) != (r[j][1] > y) &&
        x < (r[j][0] - r[i][0]) * (y - r[i][1]) / (double(r[j][1]) - r[i][1]) + r[i][0]) {
      in = !in;
    }
  }
  return in;
}

// A valid triangulation of a simple ring: triangles wind like the ring, lie inside it and add
// up to its area.
void expect_covers(const Ring& ring, std::size_t triangles) {
  const auto idx = earclip::triangulate(ring);
  EXPECT_EQ(idx, testing_every_vertex(ring));
  ASSERT_EQ(idx.size(), 3 * triangles);
  const double total = earclip::signed_area2(ring);
  double sum = 0;
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    for (int k = 0; k < 3; ++k) ASSERT_LT(idx[t + k], ring.size());
    const double a = tri_area2(ring, idx[t], idx[t + 1], idx[t + 2]);
    EXPECT_GT(a * total, 0) << "triangle " << t / 3 << " winds against the ring";
    sum += a;
    const double cx = (ring[idx[t]][0] + ring[idx[t + 1]][0] + ring[idx[t + 2]][0]) / 3.0;
    const double cy = (ring[idx[t]][1] + ring[idx[t + 1]][1] + ring[idx[t + 2]][1]) / 3.0;
    EXPECT_TRUE(inside(ring, cx, cy)) << "triangle " << t / 3 << " lies outside";
  }
  EXPECT_NEAR(sum, total, 1e-9 * std::fabs(total) + 1e-9);
}

TEST(EarClip, ConvexAndConcaveRingsEitherWinding) {
  const Ring square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  expect_covers(square, 2);
  expect_covers(Ring(square.rbegin(), square.rend()), 2);
  const Ring ell{{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  expect_covers(ell, 4);
  expect_covers(Ring(ell.rbegin(), ell.rend()), 4);
  // A comb: many reflex vertices whose neighbours' triangles would swallow other teeth.
  Ring comb{{0, 0}, {10, 0}};
  for (int k = 4; k >= 0; --k) {
    comb.push_back({float(2 * k + 2), 5});
    comb.push_back({float(2 * k + 1), 1});
  }
  comb.push_back({0, 5});
  expect_covers(comb, comb.size() - 2);
  // Clipping the top ear leaves (0, 0) on the straight line from (115, 0) to (-42, 0): it stays a
  // corner, so no triangle has it in the middle of a side and the ring keeps its n - 2 triangles.
  expect_covers(Ring{{39, 116}, {0, 0}, {-42, 0}, {96, -3}, {115, 0}}, 3);
}

TEST(EarClip, CollinearAndRepeatedVerticesAreDropped) {
  // A square with a midpoint on each of two sides and a repeated corner.
  const Ring ring{{0, 0}, {0.5f, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0.5f}};
  const auto idx = earclip::triangulate(ring);
  double sum = 0;
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    const double a = tri_area2(ring, idx[t], idx[t + 1], idx[t + 2]);
    EXPECT_GT(a, 0);  // no triangle without area
    sum += a;
  }
  EXPECT_DOUBLE_EQ(sum, 2.0);
}

TEST(EarClip, RingsWithoutAreaOrNumbersGiveNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Ring& ring : {Ring{}, Ring{{0, 0}, {1, 1}}, Ring{{0, 0}, {1, 1}, {2, 2}, {3, 3}},
                           Ring{{0, 0}, {1, 0}, {0, 0}, {1, 0}}, Ring{{0, 0}, {1, 0}, {nan, 1}},
                           Ring{{0, 0}, {inf, 0}, {0, 1}}}) {
    EXPECT_TRUE(earclip::triangulate(ring).empty());
  }
}

TEST(EarClip, SelfIntersectingRingStillEnds) {
  // A bow tie and a pentagram: not simple, but every vertex is consumed.
  const Ring bowtie{{0, 0}, {2, 2}, {2, 0}, {0, 2}, {-1, 1}};
  const auto idx = earclip::triangulate(bowtie);
  EXPECT_LE(idx.size(), 9u);
  Ring star;
  for (int k = 0; k < 5; ++k) {
    const double a = k * 4 * M_PI / 5;
    star.push_back({float(std::cos(a)), float(std::sin(a))});
  }
  EXPECT_LE(earclip::triangulate(star).size(), 9u);
}

TEST(EarClip, LargeFinelySampledRing) {
  // A circle of 2000 points with a notch cut into it.
  Ring ring;
  for (int k = 0; k < 2000; ++k) {
    const double a = 2 * M_PI * k / 2000;
    const double r = (k > 100 && k < 200) ? 0.3 : 1.0;
    ring.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  const auto idx = earclip::triangulate(ring);
  ASSERT_FALSE(idx.empty());
  double sum = 0;
  for (std::size_t t = 0; t < idx.size(); t += 3) sum += tri_area2(ring, idx[t], idx[t + 1], idx[t + 2]);
  EXPECT_NEAR(sum, earclip::signed_area2(ring), 1e-6);
}

// Random simple rings: star-shaped ones (sorted angles, random radii, some repeated and
// collinear points) and ones walked around a random field of wiggles, both windings.
std::vector<Ring> random_rings() {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Ring> rings;
  for (int r = 0; r < 60; ++r) {
    const int n = 3 + int(unit(rng) * (r < 40 ? 60 : 3000));
    std::vector<double> angles(n);
    for (auto& a : angles) a = unit(rng) * 2 * M_PI;
    std::sort(angles.begin(), angles.end());
    Ring ring;
    for (int k = 0; k < n; ++k) {
      const double radius = 0.2 + unit(rng);
      ring.push_back({float(radius * std::cos(angles[k])), float(radius * std::sin(angles[k]))});
      if (unit(rng) < 0.05) ring.push_back(ring.back());  // a repeat
    }
    if (r % 2 == 1) std::reverse(ring.begin(), ring.end());
    rings.push_back(std::move(ring));
  }
  for (int r = 0; r < 10; ++r) {
    // Polar wiggles on a grid of integer coordinates: many collinear runs and equal coordinates.
    const int n = 200 + r * 150;
    Ring ring;
    for (int k = 0; k < n; ++k) {
      const double a = 2 * M_PI * k / n;
      const double radius = 60 + 25 * std::sin(7 * a + r) + 8 * std::sin(61 * a);
      ring.push_back({float(std::round(radius * std::cos(a))), float(std::round(radius * std::sin(a)))});
    }
    rings.push_back(std::move(ring));
  }
  return rings;
}

TEST(EarClip, SameTrianglesAsTestingEveryVertex) {
  for (const Ring& ring : random_rings()) {
    ASSERT_EQ(earclip::triangulate(ring), testing_every_vertex(ring)) << ring.size() << " vertices";
  }
  // Not simple: the clipping that never stalls must pick the same vertices too.
  const Ring bowtie{{0, 0}, {2, 2}, {2, 0}, {0, 2}, {-1, 1}};
  EXPECT_EQ(earclip::triangulate(bowtie), testing_every_vertex(bowtie));
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int r = 0; r < 20; ++r) {
    Ring scribble(5 + r * 7);
    for (auto& p : scribble) p = {unit(rng), unit(rng)};
    EXPECT_EQ(earclip::triangulate(scribble), testing_every_vertex(scribble));
  }
}

TEST(EarClip, ThinEarsAndFarApartScales) {
  // Slivers: a long thin ring whose ears are nearly flat, and vertices near the ears' corners.
  Ring sliver;
  for (int k = 0; k <= 200; ++k) sliver.push_back({float(k), float(1e-4 * std::sin(k * 0.3))});
  for (int k = 200; k >= 0; --k) sliver.push_back({float(k), float(1.0 + 1e-4 * std::cos(k * 0.7))});
  EXPECT_EQ(earclip::triangulate(sliver), testing_every_vertex(sliver));
  // A star-shaped ring whose radii span 1e-3 to 1e6.
  Ring scales;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < 500; ++k) {
    const double a = 2 * M_PI * k / 500, radius = std::pow(10.0, -3 + 9 * unit(rng));
    scales.push_back({float(radius * std::cos(a)), float(radius * std::sin(a))});
  }
  EXPECT_EQ(earclip::triangulate(scales), testing_every_vertex(scales));
  // A half ellipse 1e10 times as wide as high, closed by its long axis: its ears are slivers
  // whose rounding reaches far along the curve.
  Ring thin;
  for (int k = 0; k <= 3000; ++k) {
    const double a = M_PI * k / 3000;
    thin.push_back({float(5e35 * (1 - std::cos(a))), float(-5e25 * std::sin(a))});
  }
  EXPECT_EQ(earclip::triangulate(thin), testing_every_vertex(thin));
}

// Closed segments ab and cd share a point (exact for small integer coordinates).
bool touch(const Point& a, const Point& b, const Point& c, const Point& d) {
  const auto orient = [](const Point& p, const Point& q, const Point& r) {
    const double v = (double(q[0]) - p[0]) * (double(r[1]) - p[1]) - (double(q[1]) - p[1]) * (double(r[0]) - p[0]);
    return (v > 0) - (v < 0);
  };
  const auto on = [&](const Point& p, const Point& q, const Point& r) {
    return orient(q, r, p) == 0 && std::min(q[0], r[0]) <= p[0] && p[0] <= std::max(q[0], r[0]) &&
           std::min(q[1], r[1]) <= p[1] && p[1] <= std::max(q[1], r[1]);
  };
  if (orient(a, b, c) * orient(a, b, d) < 0 && orient(c, d, a) * orient(c, d, b) < 0) return true;
  return on(c, a, b) || on(d, a, b) || on(a, c, d) || on(b, c, d);
}

// The ring with repeated consecutive vertices (and a closing repeat of the first) merged.
Ring merged(const Ring& ring) {
  Ring r;
  for (const Point& p : ring) {
    if (r.empty() || p != r.back()) r.push_back(p);
  }
  while (r.size() > 1 && r.back() == r.front()) r.pop_back();
  return r;
}

// The pairs (i, j) of edges of the merged ring that do not follow each other and share a point,
// testing every pair (edge i runs from vertex i to the next).
std::vector<std::pair<std::size_t, std::size_t>> touching_pairs(const Ring& r) {
  const std::size_t n = r.size();
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 2; j < n; ++j) {
      if (!(i == 0 && j == n - 1) && touch(r[i], r[(i + 1) % n], r[j], r[(j + 1) % n])) pairs.emplace_back(i, j);
    }
  }
  return pairs;
}

uint64_t crossings_by_every_pair(const Ring& ring) { return touching_pairs(merged(ring)).size(); }

// The outline of a shape of n vertices, wiggles on lobes, traced `turns` times round with its
// lobes shifted (crossing itself a few dozen times when twice).
Ring lobed_outline(int n, int turns = 1) {
  Ring ring;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * turns * k / n;
    const double r = 0.3 + 0.15 * std::sin(37.0 / turns * a + 0.3 * (turns - 1)) + 0.03 * std::sin(1001 * a);
    ring.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  return ring;
}

// A star of n random radii (0.2 to 1.2) at jittered angles: simple, but its long edges' boxes
// overlap by the thousand.
Ring random_star(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Ring star;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * (k + unit(rng)) / n, r = 0.2 + unit(rng);
    star.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  return star;
}

// A ring of n vertices zigzagging up a strip, (0, 0), (1, 1), (0, 2), ..., then down a return
// edge beside it with one twist: one crossing, and every zigzag edge across a sweep in x.
Ring zigzag(int n) {
  Ring ring;
  for (int i = 0; i < n; ++i) ring.push_back({float(i % 2), float(i)});
  const float h = float(n / 2);
  for (const Point& p : {Point{-1, float(n - 1)}, Point{-1, h + 1}, Point{-1.5f, h - 1}, Point{-1.5f, h + 1},
                         Point{-1, h - 1}, Point{-1, 0}}) {
    ring.push_back(p);
  }
  return ring;
}

bool simple_by_every_pair(const Ring& ring) { return crossings_by_every_pair(ring) == 0; }

TEST(Simplicity, CrossingsTouchesAndOverlapsTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    Ring ring;
    bool simple;
  } rows[] = {
      {"square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, true},
      {"square with repeats and a closing point", {{0, 0}, {0, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0}}, true},
      {"straight run through a vertex", {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {0, 1}}, true},
      {"spike that doubles back to its base", {{0, 0}, {2, 0}, {2, 2}, {3, 3}, {2, 2}, {0, 2}}, false},
      {"bow tie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, false},
      {"pentagram", {{0, 4}, {2, -3}, {-4, 1}, {4, 1}, {-2, -3}}, false},
      {"figure eight through a shared vertex", {{0, 0}, {1, 1}, {2, 2}, {2, 0}, {1, 1}, {0, 2}}, false},
      {"vertex on another edge", {{0, 0}, {4, 0}, {4, 4}, {2, 0}, {0, 4}}, false},
      {"keyhole whose bridge runs both ways", {{0, 0}, {6, 0}, {6, 6}, {3, 6}, {3, 4}, {4, 4}, {4, 2}, {2, 2}, {2, 4},
                                               {3, 4}, {3, 6}, {0, 6}}, false},
      {"spike that reaches back past its base", {{0, 0}, {4, 0}, {4, 4}, {2, 4}, {2, 6}, {2, 3}, {0, 4}}, false},
      {"triangle", {{0, 0}, {1, 0}, {0, 1}}, true},
      {"non-finite", {{0, 0}, {1, 0}, {1, nan}, {0, 1}}, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(earclip::is_simple(row.ring), row.simple) << row.what;
    if (row.what != std::string("non-finite")) {
      EXPECT_EQ(simple_by_every_pair(row.ring), row.simple) << row.what;
    }
  }
}

TEST(Simplicity, AgreesWithTestingEveryPair) {
  std::mt19937 rng(11);
  int simple = 0;
  for (int r = 0; r < 20000; ++r) {
    // Scribbles on small grids: crossings, shared vertices and collinear overlaps are common.
    const int n = 4 + int(rng() % (r % 2 == 0 ? 8 : 40)), range = 3 + int(rng() % 12);
    Ring ring(n);
    for (auto& p : ring) p = {float(int(rng() % range)), float(int(rng() % range))};
    const bool expected = simple_by_every_pair(ring);
    simple += expected;
    ASSERT_EQ(earclip::is_simple(ring), expected) << r;
  }
  EXPECT_GT(simple, 1000);  // the draw holds simple rings too, not only tangles
  // Large simple rings spread over many nodes of the box tree, and the same with two vertices
  // swapped (a crossing somewhere in the middle).
  // (The star-shaped ones are simple; rounding the wiggles onto the integer grid makes some touch.)
  const std::vector<Ring> rings = random_rings();
  // The star-shaped rings' long edges make many boxes overlap: no limit on the steps here.
  for (std::size_t k = 0; k < rings.size(); ++k) {
    Ring ring = rings[k];
    EXPECT_EQ(earclip::is_simple(ring, UINT64_MAX), k < 60 || simple_by_every_pair(ring)) << ring.size();
    if (ring.size() < 50) continue;
    std::swap(ring[ring.size() / 3], ring[ring.size() / 3 + 2]);
    EXPECT_EQ(earclip::is_simple(ring, UINT64_MAX), simple_by_every_pair(ring)) << ring.size();
  }
}

TEST(Simplicity, ExactWhereRoundingCannotTell) {
  // Vertex a lies exactly on the edge from b to c (the line y = (1 + 2^-12) x), whose coordinate
  // differences have so many bits that the orientation of b, c and a rounds to 3.6e-12 in double
  // precision, as if a lay above the edge, on the side of the rest of the ring; one float step
  // higher, it does.
  const Point a{0x1.04p+4f, 0x1.04104p+4f};
  const Point b{0x1.a8p-30f, 0x1.a81a8p-30f};
  const Point c{0x1.9cp+10f, 0x1.9c19cp+10f};
  const Point above{a[0], std::nextafter(a[1], 100.0f)};
  EXPECT_FALSE(earclip::is_simple(Ring{b, c, {c[0], 3000}, a, {-1, 3000}}));
  EXPECT_TRUE(earclip::is_simple(Ring{b, c, {c[0], 3000}, above, {-1, 3000}}));
}

TEST(Simplicity, StepsAreBounded) {
  // Too few steps to look at the pairs that need looking at answer "not simple".
  const Ring notched{{0, 0}, {3, 0}, {3, 1}, {1, 1}, {3, 3}, {0, 3}};
  EXPECT_TRUE(earclip::is_simple(notched));
  EXPECT_FALSE(earclip::is_simple(notched, 0));
  // The outline of a shape of 100,000 vertices, wiggles on lobes, fits the default steps; a
  // star of 10,000 random radii, whose long edges' boxes overlap by the thousand, does not.
  EXPECT_TRUE(earclip::is_simple(lobed_outline(100000)));
  const Ring star = random_star(10000, 2);
  EXPECT_FALSE(earclip::is_simple(star));
  EXPECT_TRUE(earclip::is_simple(star, UINT64_MAX));
}

TEST(Crossings, CountAgreesWithTestingEveryPair) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const struct {
    const char* what;
    int vertices, grid;  // grid 0: random points in the unit square; else integers in [0, grid)
  } rows[] = {
      {"few random points", 6, 0},          {"random points", 40, 0},
      {"many random points", 200, 0},       {"scribble on a small grid", 30, 4},
      {"scribble on a larger grid", 60, 12}, {"points on one line", 20, 1},
  };
  for (const auto& row : rows) {
    for (int r = 0; r < 50; ++r) {
      Ring ring(row.vertices);
      for (auto& p : ring) {
        p = row.grid == 0 ? Point{unit(rng), unit(rng)} : Point{float(rng() % row.grid), float(rng() % (row.grid + 3))};
        if (row.grid == 1) p[1] = 2 * p[1] + 1;  // a vertical line: overlaps along it
      }
      const uint64_t expected = crossings_by_every_pair(ring);
      const earclip::Crossings got = earclip::count_crossings(ring, UINT64_MAX, UINT64_MAX);
      ASSERT_TRUE(got.complete) << row.what << " " << r;
      ASSERT_EQ(got.count, expected) << row.what << " " << r;
      // Stopping at a limit: more than the limit found, or all of them within it.
      if (expected > 0) {
        const earclip::Crossings capped = earclip::count_crossings(ring, expected - 1, UINT64_MAX);
        EXPECT_FALSE(capped.complete);
        EXPECT_EQ(capped.count, expected);
      }
      EXPECT_TRUE(earclip::count_crossings(ring, expected, UINT64_MAX).complete);
    }
  }
}

TEST(Crossings, EdgeCasesAndSteps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(earclip::count_crossings(Ring{{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 10, 1000).count, 1u);  // bow tie
  EXPECT_EQ(earclip::count_crossings(Ring{{0, 0}, {1, 0}, {0, 1}}, 10, 0).count, 0u);
  EXPECT_FALSE(earclip::count_crossings(Ring{{0, 0}, {1, 0}, {1, nan}, {0, 1}}, 10, 1000).complete);
  EXPECT_FALSE(earclip::count_crossings(Ring{{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 10, 3).complete);  // out of steps
  // Bow ties of extreme proportions (finite coordinates): the grid's shape stays within its cells.
  for (const auto& [w, h] : {std::pair{1e10f, 1e-30f}, std::pair{1e-30f, 1e10f}, std::pair{3e38f, 1e-45f}}) {
    EXPECT_EQ(earclip::count_crossings(Ring{{0, 0}, {w, h}, {w, 0}, {0, h}}, 10, 1000).count, 1u) << w << " " << h;
  }
  // The outline of a shape of 100,000 vertices takes a few steps a vertex; its twice-round
  // tracing, with its lobes shifted, crosses itself a few dozen times.
  const Ring outline = lobed_outline(100000), twice = lobed_outline(100000, 2);
  const earclip::Crossings none = earclip::count_crossings(outline, 0, 10 * outline.size());
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(none.count, 0u);
  const earclip::Crossings some = earclip::count_crossings(twice, 10000, 10 * twice.size());
  EXPECT_TRUE(some.complete);
  EXPECT_GT(some.count, 10u);
  EXPECT_LT(some.count, 1000u);
}

TEST(Simplicity, TellsTheStepsItTookAndWhetherItSettled) {
  Ring sunburst;  // long edges through the middle: many pairs of boxes to look at
  for (int k = 0; k < 1000; ++k) {
    const double a = 2 * M_PI * k / 1000, r = k % 2 == 0 ? 0.05 : 1.0;
    sunburst.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  const struct {
    const char* what;
    Ring ring;
  } rows[] = {
      {"notched square", {{0, 0}, {3, 0}, {3, 1}, {1, 1}, {3, 3}, {0, 3}}},
      {"bow tie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}},
      {"star of random radii", random_star(1400, 4)},
      {"sunburst", sunburst},
      {"zigzag with a twist", zigzag(300)},
  };
  for (const auto& row : rows) {
    const earclip::Simplicity all = earclip::check_simple(row.ring, UINT64_MAX);
    EXPECT_TRUE(all.settled) << row.what;
    EXPECT_EQ(all.simple, simple_by_every_pair(row.ring)) << row.what;
    // The steps told are the steps it needs: no fewer settle it.
    const earclip::Simplicity exact = earclip::check_simple(row.ring, all.steps);
    EXPECT_TRUE(exact.settled) << row.what;
    EXPECT_EQ(exact.simple, all.simple) << row.what;
    EXPECT_EQ(exact.steps, all.steps) << row.what;
    ASSERT_GT(all.steps, 0u) << row.what;
    const earclip::Simplicity short_of_one = earclip::check_simple(row.ring, all.steps - 1);
    EXPECT_FALSE(short_of_one.settled) << row.what;
    EXPECT_FALSE(short_of_one.simple) << row.what;
    EXPECT_EQ(short_of_one.steps, all.steps - 1) << row.what;
  }
}

// Distance from p to the segment ab.
double distance_to_segment(const std::array<double, 2>& p, const Point& a, const Point& b) {
  const double dx = double(b[0]) - a[0], dy = double(b[1]) - a[1];
  const double t =
      std::clamp(((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / std::max(dx * dx + dy * dy, 1e-300), 0.0, 1.0);
  return std::hypot(p[0] - (a[0] + t * dx), p[1] - (a[1] + t * dy));
}

TEST(Crossings, TakeTheStepsTheyTellAndSayWherePairsMeet) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  Ring scribble(60), small_grid(40);
  for (auto& p : scribble) p = {unit(rng), unit(rng)};
  for (auto& p : small_grid) p = {float(rng() % 5), float(rng() % 6)};  // touches and overlaps along lines
  for (const Ring& ring : {scribble, small_grid, zigzag(300), lobed_outline(2000, 2)}) {
    const earclip::Crossings all = earclip::count_crossings(ring, UINT64_MAX, UINT64_MAX);
    ASSERT_TRUE(all.complete) << ring.size();
    // The steps told are the steps it needs (a grid's second pass over the edges is no step).
    EXPECT_TRUE(earclip::count_crossings(ring, UINT64_MAX, all.steps).complete) << ring.size();
    EXPECT_FALSE(earclip::count_crossings(ring, UINT64_MAX, all.steps - 1).complete) << ring.size();
    // One point for every pair, shared by the two edges of a pair that touch.
    const Ring r = merged(ring);
    const auto pairs = touching_pairs(r);
    ASSERT_EQ(all.at.size(), all.count) << ring.size();
    ASSERT_EQ(all.count, pairs.size()) << ring.size();
    for (const auto& p : all.at) {
      const bool on_a_pair = std::any_of(pairs.begin(), pairs.end(), [&](const auto& ij) {
        const auto [i, j] = ij;
        return distance_to_segment(p, r[i], r[(i + 1) % r.size()]) < 1e-5 &&
               distance_to_segment(p, r[j], r[(j + 1) % r.size()]) < 1e-5;
      });
      EXPECT_TRUE(on_a_pair) << p[0] << ", " << p[1] << " of a ring of " << ring.size();
    }
  }
}

// What sweep_extent tells, looking at every edge for every point.
earclip::SweepExtent sweep_by_every_edge(const Ring& ring, const std::vector<std::array<double, 2>>& also) {
  const Ring r = merged(ring);
  const auto before = [](double ax, double ay, double bx, double by) { return ax < bx || (ax == bx && ay < by); };
  earclip::SweepExtent extent{0, 0, 0};
  std::vector<std::array<double, 2>> points;
  for (const Point& p : r) points.push_back({p[0], p[1]});
  points.insert(points.end(), also.begin(), also.end());
  const std::size_t n = r.size();
  for (const auto& p : points) {
    ++extent.points;
    for (std::size_t i = 0; n > 1 && i < n; ++i) {
      const Point &a = r[i], &b = r[(i + 1) % n];
      const bool a_first = before(a[0], a[1], b[0], b[1]);
      const Point &first = a_first ? a : b, &last = a_first ? b : a;
      extent.spans += before(first[0], first[1], p[0], p[1]) && !before(last[0], last[1], p[0], p[1]);
    }
  }
  for (std::size_t i = 0; n > 1 && i < n; ++i) {
    const Point &z = r[(i + n - 1) % n], &v = r[i], &b = r[(i + 1) % n];
    extent.turns += before(z[0], z[1], v[0], v[1]) == before(b[0], b[1], v[0], v[1]);
  }
  return extent;
}

TEST(Sweep, ExtentAgreesWithLookingAtEveryEdge) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<Ring> rings = random_rings();
  rings.resize(45);  // the smaller ones
  for (int r = 0; r < 30; ++r) {
    Ring ring(4 + r * 3);  // repeats, vertical edges and points on one line
    for (auto& p : ring) p = r % 2 == 0 ? Point{unit(rng), unit(rng)} : Point{float(rng() % 4), float(rng() % 7)};
    rings.push_back(ring);
  }
  rings.push_back(zigzag(200));
  for (const Ring& ring : rings) {
    const auto also = earclip::count_crossings(ring, UINT64_MAX, UINT64_MAX).at;
    const earclip::SweepExtent got = earclip::sweep_extent(ring, also), expected = sweep_by_every_edge(ring, also);
    ASSERT_EQ(got.points, expected.points) << ring.size();
    ASSERT_EQ(got.spans, expected.spans) << ring.size();
    ASSERT_EQ(got.turns, expected.turns) << ring.size();
  }
  // A convex ring: two edges across the sweep at most, two turns. The zigzag: every edge across.
  Ring circle;
  for (int k = 0; k < 1000; ++k) {
    circle.push_back({float(std::cos(2 * M_PI * k / 1000)), float(std::sin(2 * M_PI * k / 1000))});
  }
  const earclip::SweepExtent round = earclip::sweep_extent(circle);
  EXPECT_EQ(round.points, 1000u);
  EXPECT_LE(round.spans, 2 * round.points);
  EXPECT_EQ(round.turns, 2u);
  EXPECT_GE(earclip::sweep_extent(zigzag(2000)).spans, 2000u * 2000u / 4);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const earclip::SweepExtent none = earclip::sweep_extent(Ring{{0, 0}, {1, 0}, {nan, 1}});
  EXPECT_EQ(none.points + none.spans + none.turns, 0u);
}

// ---- the sweep's fill -------------------------------------------------------------------------

// Exact for the integer coordinates of the rings it is given (below 2^20).
int orient_of(const Point& a, const Point& b, const Point& c) {
  const double d = (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
  return (d > 0) - (d < 0);
}

// Two edges cross where neither ends, along different lines.
bool crosses_by_every_pair(const Ring& r) {
  const std::size_t n = r.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const Point &a = r[i], &b = r[(i + 1) % n], &c = r[j], &d = r[(j + 1) % n];
      if (orient_of(a, b, c) * orient_of(a, b, d) < 0 && orient_of(c, d, a) * orient_of(c, d, b) < 0) return true;
    }
  }
  return false;
}

// How many times the ring winds around (x, y), a point on none of its edges.
int winding(const Ring& r, double x, double y) {
  int w = 0;
  for (std::size_t i = 0, n = r.size(); i < n; ++i) {
    const Point &a = r[i], &b = r[(i + 1) % n];
    const double side = (double(b[0]) - a[0]) * (y - a[1]) - (double(b[1]) - a[1]) * (x - a[0]);
    if (a[1] <= y && b[1] > y && side > 0) ++w;
    if (a[1] > y && b[1] <= y && side < 0) --w;
  }
  return w;
}

// The sweep's triangles against a winding-number reference: each point of a grid (offset so as to
// miss the edges) lies inside exactly one triangle where the ring winds around it and in none
// elsewhere, and each triangle winds the way the ring winds around it. For a ring that winds
// around every point of its fill once, the triangles' areas add up to the ring's.
void expect_fills(const Ring& ring, const std::vector<uint32_t>& idx, int grid, double x0, double y0, double step) {
  ASSERT_EQ(idx.size() % 3, 0u);
  std::vector<int> covered(std::size_t(grid) * grid, 0);
  double sum = 0;
  bool once = true;
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    for (int k = 0; k < 3; ++k) ASSERT_LT(idx[t + k], ring.size());
    const Point &a = ring[idx[t]], &b = ring[idx[t + 1]], &c = ring[idx[t + 2]];
    const double area = tri_area2(ring, idx[t], idx[t + 1], idx[t + 2]);
    ASSERT_NE(area, 0) << "triangle " << t / 3 << " has no area";
    const double cx = (double(a[0]) + b[0] + c[0]) / 3, cy = (double(a[1]) + b[1] + c[1]) / 3;
    const int w = winding(ring, cx, cy);
    ASSERT_NE(w, 0) << "triangle " << t / 3 << " lies outside";
    ASSERT_GT(area * w, 0) << "triangle " << t / 3 << " winds against the ring";
    once = once && std::abs(w) == 1;
    sum += area;
    // The grid points inside it.
    const double lo_x = std::min({a[0], b[0], c[0]}), hi_x = std::max({a[0], b[0], c[0]});
    const double lo_y = std::min({a[1], b[1], c[1]}), hi_y = std::max({a[1], b[1], c[1]});
    for (int i = std::max(0, int(std::ceil((lo_x - x0) / step))); i < grid && x0 + i * step <= hi_x; ++i) {
      for (int j = std::max(0, int(std::ceil((lo_y - y0) / step))); j < grid && y0 + j * step <= hi_y; ++j) {
        const double px = x0 + i * step, py = y0 + j * step;
        const auto s = [&](const Point& u, const Point& v) {
          return (double(v[0]) - u[0]) * (py - u[1]) - (double(v[1]) - u[1]) * (px - u[0]);
        };
        const double sa = s(a, b), sb = s(b, c), sc = s(c, a);
        if ((sa > 0 && sb > 0 && sc > 0) || (sa < 0 && sb < 0 && sc < 0)) ++covered[std::size_t(i) * grid + j];
      }
    }
  }
  int wrong = 0;
  for (int i = 0; i < grid; ++i) {
    for (int j = 0; j < grid; ++j) {
      const int expected = winding(ring, x0 + i * step, y0 + j * step) != 0 ? 1 : 0;
      wrong += covered[std::size_t(i) * grid + j] != expected;
    }
  }
  EXPECT_EQ(wrong, 0) << "grid points covered other than once inside, never outside";
  if (once) {
    EXPECT_NEAR(std::fabs(sum), std::fabs(earclip::signed_area2(ring)), 1e-9 * std::fabs(sum) + 1e-12);
  }
}

// Rings of a few vertices on grids of integers, most of them small: crossings, touches at vertices and along
// edges, edges along one another both ways, vertical edges, repeats, spikes.
std::vector<Ring> small_grid_rings(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Ring> rings;
  for (int r = 0; r < count; ++r) {
    // One in four spread wider, with more vertices: crossings of long edges.
    const bool wide = r % 4 == 0;
    Ring ring(3 + rng() % (wide ? 30 : 10));
    const unsigned side = wide ? 1000 : 3 + rng() % 5;
    for (auto& p : ring) p = {float(rng() % side), float(rng() % side)};
    rings.push_back(std::move(ring));
  }
  return rings;
}

TEST(SweepFill, TellsCrossingsExactlyAndFillsTheRest) {
  int crossing = 0, filled = 0;
  for (const Ring& ring : small_grid_rings(6000, 41)) {
    const earclip::SweepFill fill = earclip::sweep_fill(ring);
    ASSERT_EQ(fill.crosses, crosses_by_every_pair(ring)) << ::testing::PrintToString(ring);
    ASSERT_EQ(fill.touches, !fill.crosses && !simple_by_every_pair(ring)) << ::testing::PrintToString(ring);
    if (fill.crosses) {
      EXPECT_TRUE(fill.triangles.empty());
      ++crossing;
      continue;
    }
    ++filled;
    SCOPED_TRACE(::testing::PrintToString(ring));
    float most = 0;
    for (const Point& p : ring) most = std::max({most, p[0], p[1]});
    expect_fills(ring, fill.triangles, 16, -0.4871, -0.5113, (most + 1) * 0.06631);
    if (::testing::Test::HasFailure()) return;
  }
  // Both kinds are well represented.
  EXPECT_GT(crossing, 1000);
  EXPECT_GT(filled, 1000);
}

// Slabs fill every ring, crossing itself or not, where it winds around a point: each point of a
// grid clear of the edges lies inside exactly one triangle there, and in none elsewhere. Rings on
// grids of integers cross, touch and run along themselves exactly; the others cross or touch
// by a rounding step of single precision, which the cuts at their crossings miss by rounding.
TEST(SlabFill, CoversWhereTheRingWindsOnce) {
  std::vector<Ring> rings = small_grid_rings(300, 43);
  rings.push_back({{0.1f, 0.1f}, {0.1f, 0.9f}, {0.9f, 0.5f}, {0.1f, 0.1f}, {0.5f, 0.7f}, {0.1f, 0.3f}});
  rings.push_back({{0.9f, 0.1f}, {0.5f, 0.9f}, {0.9f, 0.5f}, {0.7f, 0.5f}, {0.1f, 0.5f}});
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int r = 0; r < 60; ++r) {
    Ring scribble(3 + r % 30);
    for (auto& p : scribble) p = {unit(rng), unit(rng)};
    rings.push_back(std::move(scribble));
  }
  for (const Ring& ring : rings) {
    SCOPED_TRACE(::testing::PrintToString(ring));
    const earclip::Crossings crossings = earclip::count_crossings(ring, UINT64_MAX, UINT64_MAX);
    std::vector<float> tri{1.0f, 2.0f};  // appended after what is there
    const uint64_t steps = earclip::slab_fill(ring, crossings.at, tri);
    ASSERT_EQ(tri.size() % 6, 2u);
    EXPECT_LE(steps, 4 * (ring.size() + crossings.at.size()) + 2 * earclip::sweep_extent(ring, crossings.at).spans);
    float most = 0;
    for (const Point& p : ring) most = std::max({most, p[0], p[1]});
    const int grid = 16;
    const double x0 = -0.0487 * most, y0 = -0.0511 * most, step = most * 0.07131;
    int wrong = 0;
    for (int i = 0; i < grid; ++i) {
      for (int j = 0; j < grid; ++j) {
        const double px = x0 + i * step, py = y0 + j * step;
        // Corners made where slabs cut edges are rounded to single precision: points on an edge
        // within that rounding may fall either side.
        bool on_edge = false;
        for (std::size_t e = 0; e < ring.size(); ++e) {
          on_edge = on_edge || distance_to_segment({px, py}, ring[e], ring[(e + 1) % ring.size()]) < 1e-6 * most;
        }
        if (on_edge) continue;
        int covered = 0;
        for (std::size_t t = 2; t + 5 < tri.size(); t += 6) {
          const auto s = [&](std::size_t u, std::size_t v) {
            return (double(tri[v]) - tri[u]) * (py - tri[u + 1]) - (double(tri[v + 1]) - tri[u + 1]) * (px - tri[u]);
          };
          const double sa = s(t, t + 2), sb = s(t + 2, t + 4), sc = s(t + 4, t);
          covered += (sa > 0 && sb > 0 && sc > 0) || (sa < 0 && sb < 0 && sc < 0);
        }
        wrong += covered != (winding(ring, px, py) != 0 ? 1 : 0);
      }
    }
    ASSERT_EQ(wrong, 0);
  }
  std::vector<float> none;
  EXPECT_EQ(earclip::slab_fill(Ring{{0, 0}, {1, NAN}, {1, 1}}, {}, none), 0u);
  EXPECT_TRUE(none.empty());
}

TEST(SweepFill, RingsThatTouchThemselvesAreFilled) {
  const struct {
    const char* what;
    Ring ring;
  } cases[] = {
      {"two squares meeting at a corner", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}},
      {"a vertex on another edge", {{0, 0}, {4, 0}, {4, 4}, {2, 0}, {0, 4}}},
      {"a square with a square hole by a bridge",
       {{0, 0}, {6, 0}, {6, 6}, {0, 6}, {0, 3}, {2, 3}, {2, 4}, {4, 4}, {4, 2}, {2, 2}, {2, 3}, {0, 3}}},
      {"a figure eight through a vertex", {{0, 0}, {2, 2}, {4, 0}, {4, 4}, {2, 2}, {0, 4}}},
      {"a square walked twice", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {"a spike out and back", {{0, 0}, {2, 0}, {2, 1}, {3, 1}, {2, 1}, {2, 2}, {0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const earclip::SweepFill fill = earclip::sweep_fill(c.ring);
    ASSERT_FALSE(fill.crosses);
    EXPECT_FALSE(fill.triangles.empty());
    expect_fills(c.ring, fill.triangles, 40, -0.0931, -0.1077, 0.1571);
  }
  // The square walked twice winds twice around its inside: covered once all the same.
  const earclip::SweepFill twice = earclip::sweep_fill(Ring{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}});
  EXPECT_EQ(twice.triangles.size(), 6u);
}

TEST(SweepFill, CrossingRingsAreToldAndGiveNothing) {
  const Ring bowtie{{0, 0}, {2, 2}, {2, 0}, {0, 2}};
  Ring pentagram;
  for (int k = 0; k < 5; ++k) pentagram.push_back({float(std::cos(k * 4 * M_PI / 5)), float(std::sin(k * 4 * M_PI / 5))});
  // Two edges crossing where a third edge ends: inside both, so a crossing all the same.
  const Ring through_a_vertex{{0, 0}, {4, 4}, {4, 0}, {0, 4}, {2, 2}, {-1, 2}};
  for (const Ring& ring : {bowtie, pentagram, zigzag(2000), through_a_vertex}) {
    const earclip::SweepFill fill = earclip::sweep_fill(ring);
    EXPECT_TRUE(fill.crosses && fill.triangles.empty()) << ring.size();
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Ring& ring : {Ring{}, Ring{{0, 0}, {1, 1}}, Ring{{0, 0}, {1, 0}, {nan, 1}}, Ring{{0, 0}, {1, 1}, {2, 2}}}) {
    const earclip::SweepFill fill = earclip::sweep_fill(ring);
    EXPECT_TRUE(!fill.crosses && fill.triangles.empty());
  }
}

TEST(SweepFill, LargeRingsOfCostlyShapes) {
  for (const char* name : earclip::shapes::kLargeRingNames) {
    SCOPED_TRACE(name);
    const Ring ring = earclip::shapes::large_ring(name, 2000);
    const earclip::SweepFill fill = earclip::sweep_fill(ring);
    ASSERT_FALSE(fill.crosses);
    EXPECT_LE(fill.steps, 4 * ring.size());
    expect_fills(ring, fill.triangles, 40, 3.1173, 2.9311, 25.0031);
    // One triangle a distinct vertex, less the two of a polygon and two for each vertex visited
    // again (the diamonds' tips, the bridges' ends).
    std::vector<Point> distinct = ring;
    std::sort(distinct.begin(), distinct.end());
    const std::size_t points = std::unique(distinct.begin(), distinct.end()) - distinct.begin();
    EXPECT_GE(fill.triangles.size() / 3 + 2 + 2 * (ring.size() - points), points) << fill.triangles.size() / 3;
  }
  // Random stars: the same fill as ear clipping, by area.
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Ring star = random_star(2000, seed);
    const earclip::SweepFill fill = earclip::sweep_fill(star);
    ASSERT_FALSE(fill.crosses);
    EXPECT_EQ(fill.triangles.size(), 3 * (star.size() - 2));
    expect_fills(star, fill.triangles, 30, -1.1931, -1.2071, 0.08011);
  }
}

TEST(SweepFill, EdgesAlongOneAnotherManyTimesTakeFewSteps) {
  // Out and back along one line from ever further in, then up to a point beside it: every vertex
  // lies inside every longer edge, some n^2 / 4 pieces were the edges cut one by one.
  Ring line;
  for (int k = 0; k < 4000; ++k) line.push_back({float(k % 2 == 0 ? k / 2 : 10000 - k / 2), 0});
  line.push_back({5000, 1});
  const earclip::SweepFill fill = earclip::sweep_fill(line);
  EXPECT_FALSE(fill.crosses);
  EXPECT_TRUE(fill.touches);
  EXPECT_LE(fill.steps, 30 * line.size());
  expect_fills(line, fill.triangles, 50, 3.1173, -0.5113, 200.0031);
  // The same along a slanted line, walked both ways, with a bump beside it.
  Ring slanted;
  for (int k = 0; k < 1000; ++k) {
    const int at = k % 2 == 0 ? k / 2 : 3000 - k / 2;
    slanted.push_back({float(at), float(2 * at)});
  }
  slanted.push_back({1600, 3000});
  const earclip::SweepFill bump = earclip::sweep_fill(slanted);
  EXPECT_FALSE(bump.crosses);
  EXPECT_LE(bump.steps, 30 * slanted.size());
  expect_fills(slanted, bump.triangles, 50, 3.1173, 5.0113, 120.0031);
}

TEST(Interrupt, LongWorkIsInterruptedEveryFewThousandStepsAndStopsWhenItThrows) {
  const Ring star = random_star(10000, 2), outline = lobed_outline(100000);
  int calls = 0;
  const earclip::Interrupt count = [&] { ++calls; };
  const earclip::Simplicity simplicity = earclip::check_simple(star, UINT64_MAX, count);
  EXPECT_TRUE(simplicity.simple);
  EXPECT_GE(uint64_t(calls), simplicity.steps / 16384);
  EXPECT_GT(calls, 10);
  calls = 0;
  const earclip::Crossings crossings = earclip::count_crossings(star, 10, UINT64_MAX, count);
  EXPECT_EQ(crossings.count, 0u);
  EXPECT_GE(uint64_t(calls), crossings.steps / 16384);
  EXPECT_GT(calls, 10);
  calls = 0;
  EXPECT_EQ(earclip::triangulate(outline, count), earclip::triangulate(outline));  // some 10^7 steps
  EXPECT_GT(calls, 100);
  calls = 0;
  EXPECT_EQ(earclip::sweep_fill(outline, count).triangles, earclip::sweep_fill(outline).triangles);
  EXPECT_GT(calls, 10);

  // The interruption's exception ends the work and reaches the caller.
  struct Stop {};
  const earclip::Interrupt stop_at_third = [&] {
    if (++calls == 3) throw Stop{};
  };
  for (const auto& work : std::vector<std::function<void()>>{
           [&] { earclip::check_simple(star, UINT64_MAX, stop_at_third); },
           [&] { earclip::count_crossings(star, 10, UINT64_MAX, stop_at_third); },
           [&] { earclip::triangulate(outline, stop_at_third); },
           [&] { earclip::sweep_fill(outline, stop_at_third); }}) {
    calls = 0;
    EXPECT_THROW(work(), Stop);
    EXPECT_EQ(calls, 3);
  }
}

}  // namespace
