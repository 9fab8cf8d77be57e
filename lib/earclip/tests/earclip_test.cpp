#include <earclip/earclip.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using earclip::Point;
using Ring = std::vector<Point>;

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

}  // namespace
