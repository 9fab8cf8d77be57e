#include <arcbezier/arcbezier.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using arcbezier::Arc;
using arcbezier::Cubic;
using arcbezier::Point;

Point eval(const Cubic& c, double t) {
  const double u = 1 - t;
  Point p{};
  for (int i = 0; i < 2; ++i) {
    p[i] = u * u * u * c.p0[i] + 3 * u * u * t * c.p1[i] + 3 * u * t * t * c.p2[i] + t * t * t * c.p3[i];
  }
  return p;
}

// Largest deviation of the pieces from the ellipse (cx, cy, a, b, rotation phi), sampled.
double max_deviation(const std::vector<Cubic>& pieces, Point center, double a, double b, double phi) {
  double worst = 0;
  for (const Cubic& c : pieces) {
    for (int k = 0; k <= 16; ++k) {
      const Point p = eval(c, k / 16.0);
      const double dx = p[0] - center[0], dy = p[1] - center[1];
      const double x = std::cos(phi) * dx + std::sin(phi) * dy, y = -std::sin(phi) * dx + std::cos(phi) * dy;
      worst = std::max(worst, std::fabs(std::hypot(x / a, y / b) - 1.0));
    }
  }
  return worst;
}

TEST(ArcBezier, SemicircleInTwoChainedPiecesThroughTheSweepSide) {
  for (double r : {1.0, 0.5}) {  // 0.5 is too small and is raised to 1
    const Arc arc{{0, 0}, r, r, 0, false, true, {2, 0}};
    const auto center = arcbezier::to_center(arc);
    EXPECT_NEAR(center.center[0], 1, 1e-12);
    EXPECT_NEAR(center.center[1], 0, 1e-12);
    EXPECT_NEAR(center.a, 1, 1e-12);
    EXPECT_NEAR(std::fabs(center.delta_theta), M_PI, 1e-12);
    const auto pieces = arcbezier::to_cubics(arc);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].p0, (Point{0, 0}));  // the exact start point
    EXPECT_EQ(pieces[1].p0, pieces[0].p3);
    EXPECT_NEAR(pieces[0].p3[0], 1, 1e-12);
    EXPECT_NEAR(pieces[0].p3[1], -1, 1e-12);  // sweep set: through y = -1
    EXPECT_NEAR(pieces[1].p3[0], 2, 1e-12);
    EXPECT_LT(max_deviation(pieces, {1, 0}, 1, 1, 0), 3e-4);
  }
  // Clearing sweep mirrors the arc to the other side.
  const auto other = arcbezier::to_cubics(Arc{{0, 0}, 1, 1, 0, false, false, {2, 0}});
  ASSERT_EQ(other.size(), 2u);
  EXPECT_NEAR(other[0].p3[1], 1, 1e-12);
}

TEST(ArcBezier, FlagsChooseAmongTheFourArcs) {
  // Radius 2 between points 2 apart: the small arc spans 60 degrees, the large one 300.
  struct Case {
    bool large, sweep;
    std::size_t pieces;
    double delta;
  };
  for (const Case& c : {Case{false, true, 1, M_PI / 3}, Case{false, false, 1, -M_PI / 3},
                        Case{true, true, 4, 5 * M_PI / 3}, Case{true, false, 4, -5 * M_PI / 3}}) {
    const Arc arc{{0, 0}, 2, 2, 0, c.large, c.sweep, {2, 0}};
    const auto center = arcbezier::to_center(arc);
    EXPECT_NEAR(center.delta_theta, c.delta, 1e-12);
    const auto pieces = arcbezier::to_cubics(arc);
    ASSERT_EQ(pieces.size(), c.pieces);
    EXPECT_LT(max_deviation(pieces, center.center, 2, 2, 0), 3e-4);
    EXPECT_NEAR(pieces.back().p3[0], 2, 1e-9);
    EXPECT_NEAR(pieces.back().p3[1], 0, 1e-9);
  }
}

TEST(ArcBezier, RotatedEllipseStaysOnItsEllipse) {
  const Arc arc{{0, 0}, 3, 1, 30, false, true, {2, 1}};
  const auto center = arcbezier::to_center(arc);
  const auto pieces = arcbezier::to_cubics(arc);
  ASSERT_FALSE(pieces.empty());
  EXPECT_LT(max_deviation(pieces, center.center, center.a, center.b, 30 * M_PI / 180), 1e-3);
  // Negative radii act as their magnitudes.
  const auto mirrored = arcbezier::to_cubics(Arc{{0, 0}, -3, -1, 30, false, true, {2, 1}});
  ASSERT_EQ(mirrored.size(), pieces.size());
  EXPECT_EQ(mirrored.back().p3, pieces.back().p3);
}

TEST(ArcBezier, LastPieceEndsExactlyOnTheEndPoint) {
  // A path goes on from `to`, so the last piece ends there exactly, and the pieces follow the
  // ellipse found for the reduced rotation: with the unreduced one, a rotation of 4.1e13 degrees
  // ended the unit circle's arc 3e-5 away from `to` (1e15 degrees: 7e-4).
  for (double rotation : {30.0, 3.6e12, 4.1255400998277516e13, 1e15}) {
    for (const Arc& arc : {Arc{{0, 0}, 1, 1, rotation, false, true, {2, 0}}, Arc{{0, 0}, 3, 1, rotation, false, true, {2, 1}}}) {
      const auto pieces = arcbezier::to_cubics(arc);
      ASSERT_FALSE(pieces.empty()) << rotation;
      EXPECT_EQ(pieces.back().p3, arc.to) << rotation;
      const auto center = arcbezier::to_center(arc);
      EXPECT_LT(max_deviation(pieces, center.center, center.a, center.b, center.phi), 1e-3) << rotation;
    }
  }
  // A hair-thin ellipse: its rounding (radii corrected to 2e15 and 8e34) missed `to` by 8.6e20.
  const Arc thin{{4081387162304512.0, 0}, 1e-4, 4111561279807894.5, 1000000.00048143, false, true, {0, 1e-323}};
  EXPECT_EQ(arcbezier::to_cubics(thin).back().p3, thin.to);
}

TEST(ArcBezier, DegenerateArcsAreStraightOrEmpty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Radii at most 1e-5, and equal end points, are straight.
  for (const Arc& arc : {Arc{{0, 0}, 1e-5, 1, 0, false, true, {1, 0}}, Arc{{0, 0}, 1, -1e-5, 0, false, true, {1, 0}},
                         Arc{{1, 1}, 5, 5, 0, true, true, {1, 1}}}) {
    EXPECT_TRUE(arcbezier::is_straight(arc));
    const auto pieces = arcbezier::to_cubics(arc);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].p1, arc.from);
    EXPECT_EQ(pieces[0].p2, arc.to);
  }
  EXPECT_FALSE(arcbezier::is_straight(Arc{{0, 0}, 2e-5, 1, 0, false, true, {1, 0}}));
  // Angles that are not numbers give no piece.
  EXPECT_TRUE(arcbezier::to_cubics(Arc{{0, 0}, 1, 1, 0, false, true, {nan, 0}}).empty());
  EXPECT_TRUE(arcbezier::to_cubics(Arc{{0, 0}, 1, 1, nan, false, true, {1, 0}}).empty());
}

TEST(ArcBezier, HugeCorrectionIsBoundedInPieces) {
  // Tiny radii between far points: the correction scales them by ~1e40.
  const auto pieces = arcbezier::to_cubics(Arc{{0, 0}, 2e-5, 2e-5, 0, false, true, {1e35, 0}});
  EXPECT_EQ(pieces.size(), arcbezier::kMaxPieces);
  // A moderate correction raises the count above four per turn but stays small.
  const auto moderate = arcbezier::to_cubics(Arc{{0, 0}, 1e-4, 1e-4, 0, false, true, {1e6, 0}});
  EXPECT_GT(moderate.size(), 2u);
  EXPECT_LT(moderate.size(), 200u);
}

}  // namespace
