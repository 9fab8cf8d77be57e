/*
 * Checks the arithmetic that takes data points to plot pixels and back, and the picking and
 * brushing built on it, against worked numbers and brute-force results. Views are put together
 * with a chainable builder and passed by value or const reference to the functions under test, so
 * the tests share no mutable state. Small adapters turn bounds, unprojected points and polygon
 * hits into one optional list of floats, which lets a single table compare them all. Later tests
 * go from fixed tables to round trips and seeded random samples. Screen coordinates count from the
 * bottom-left corner of the canvas, while placed positions count from that of the plot area, so
 * margins are added or subtracted between the two.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brushing.hpp"
#include "layers/kit/pick.hpp"
#include "picking_geometry.hpp"
#include "positioning.hpp"
#include "viewport.hpp"

using namespace varnu;
using positioning::Mat4;
using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;

namespace {

// Camera scaling x and y by s and translating by (tx, ty) in NDC.
Mat4 camera(float sx, float sy, float tx = 0, float ty = 0) {
  // Matrices are column-major: elements 12 and 13 hold the translation, so NDC x becomes sx * x +
  // tx. Writing them by rows would put the translation in elements 3 and 7.
  return Mat4{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1};
}

// A view built step by step; Ignore, centred, no camera, no margins, 100 x 100 to begin with.
struct TestView {
  // The initialiser sets the mode and margins explicitly, so the expected numbers below do not
  // depend on the defaults ViewParams has for them.
  ViewParams view = [] {
    ViewParams v;
    v.aspect_ratio_mode = AspectRatioMode::Ignore;
    v.margins = MarginParams{};
    return v;
  }();
  // The setters return the object itself by reference. A chain that starts on a temporary has to
  // be copied, or its `view` taken by value, within the same expression; a reference kept to the
  // result would dangle.
  TestView& size(uint32_t w, uint32_t h) {
    view.width = w;
    view.height = h;
    return *this;
  }
  TestView& aspect(AspectRatioMode m, AspectRatioAlignmentMode a = AspectRatioAlignmentMode::Center) {
    view.aspect_ratio_mode = m;
    view.aspect_ratio_alignment_mode = a;
    return *this;
  }
  TestView& cam(const Mat4& c) {
    view.camera_view = c;
    return *this;
  }
  TestView& margins(float left, float right = 0, float top = 0, float bottom = 0) {
    view.margins = MarginParams{left, right, top, bottom};
    return *this;
  }
};

using Values = std::optional<std::vector<float>>;

// This result is engaged every time; the optional is there so that bounds fit the same table
// column as points that may be missing.
Values bounds(const TestView& test_view) {
  const auto b = viewport::get_bounds(test_view.view);
  return std::vector<float>{float(b.x0), float(b.x1), float(b.y0), float(b.y1)};
}

// Empty means the point lies outside the plot area. Margins passed here replace those of the view,
// while nullopt leaves the view's in force. A failed inversion is not turned into an empty result:
// its exception passes through.
Values unproject(const TestView& test_view, float x, float y, std::optional<MarginParams> margins = std::nullopt) {
  const auto p = viewport::unproject(test_view.view, margins, x, y);
  if (!p) return std::nullopt;
  const auto& q = std::get<DataCoord::TwoD>(p->value);
  return std::vector<float>{q.x, q.y};
}

using Ring = std::vector<std::array<float, 2>>;

// The yes or no answer becomes 1 or 0 so that polygon rows share the numeric comparison of the
// other rows.
Values inside(const Ring& ring, float x, float y) {
  return std::vector<float>{picking_geometry::point_in_polygon(ring, x, y) ? 1.0f : 0.0f};
}

// The ring is left open; the edge from the last vertex back to the first is implied. A table row
// repeats the first vertex to show that closing it explicitly changes nothing.
const Ring kSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// A five-pointed star drawn in one stroke: its centre is covered twice.
Ring pentagram() {
  Ring ring;
  // Taking every second of five points spaced 72 degrees apart makes the edges cross and the path
  // wind twice round the centre. An even-odd crossing count would call the centre outside, so the
  // expected kIn pins a nonzero winding rule.
  for (int k : {0, 2, 4, 1, 3}) {
    const double a = M_PI / 2 + k * 2 * M_PI / 5;
    ring.push_back({float(std::cos(a)), float(std::sin(a))});
  }
  return ring;
}

constexpr Values kNone = std::nullopt;
constexpr float kIn = 1, kOut = 0;


}  // namespace

TEST(Placement, BoundsUnprojectAndPolygonTable) {
  const TestView plain;
  const TestView zoom = TestView().cam(camera(2, 2));
  struct Row {
    std::string what;
    std::function<Values()> compute;
    // An empty value means that the computation must return no result, which differs from
    // returning an empty list.
    Values expected;
  };
  // Without a camera, data 0..1 covers NDC -1..1. With x scale 2, the visible NDC edges come from
  // -0.5 and 0.5 before the camera, hence data 0.25..0.75. With translation 0.5 they come from
  // -1.5 and 0.5, hence -0.25..0.75. The polygon rows fix half-open edges: left and bottom count
  // as inside, right and top do not, so two squares side by side do not both claim a point on
  // their common edge.
  const std::vector<Row> rows{
      {"bounds of a plain view", [&] { return bounds(plain); }, std::vector<float>{0, 1, 0, 1}},
      {"bounds with camera x scale 2", [&] { return bounds(TestView().cam(camera(2, 1))); },
       std::vector<float>{0.25f, 0.75f, 0, 1}},
      {"bounds with camera translation", [&] { return bounds(TestView().cam(camera(1, 1, 0.5f, -1))); },
       std::vector<float>{-0.25f, 0.75f, 0.5f, 1.5f}},
      {"bounds Contain 2:1 centred", [&] { return bounds(TestView().size(200, 100).aspect(AspectRatioMode::Contain)); },
       std::vector<float>{-0.5f, 1.5f, 0, 1}},
      {"bounds Contain 2:1 at start",
       [&] {
         // Start keeps data 0 at the left edge, so the extra width of the 2:1 area all appears on
         // the right, as 1..2.
         return bounds(TestView().size(200, 100).aspect(AspectRatioMode::Contain, AspectRatioAlignmentMode::Start));
       },
       std::vector<float>{0, 2, 0, 1}},
      {"bounds Cover 1:2 at end",
       [&] {
         // Cover doubles x in a 1:2 area and End pins the right edge, so the left half of the data
         // is cut off and 0.5..1 remains.
         return bounds(TestView().size(100, 200).aspect(AspectRatioMode::Cover, AspectRatioAlignmentMode::End));
       },
       std::vector<float>{0.5f, 1, 0, 1}},
      {"bounds use the plot area, not the canvas",
       [&] { return bounds(TestView().size(120, 100).aspect(AspectRatioMode::Contain).margins(20)); },
       std::vector<float>{0, 1, 0, 1}},
      {"unproject bottom-left corner", [&] { return unproject(plain, 0, 0); }, std::vector<float>{0, 0}},
      {"unproject top-right corner", [&] { return unproject(plain, 100, 100); }, std::vector<float>{1, 1}},
      {"unproject one pixel left of the plot area",
       [&] { return unproject(TestView().margins(10), 9, 50); }, kNone},
      {"unproject above the top", [&] { return unproject(plain, 50, 100.5f); }, kNone},
      {"unproject right of the canvas", [&] { return unproject(plain, 101, 50); }, kNone},
      {"unproject of a NaN point", [&] { return unproject(plain, NAN, 50); }, kNone},
      {"unproject of an infinite point", [&] { return unproject(plain, 50, -INFINITY); }, kNone},
      {"unproject with margins", [&] { return unproject(TestView().margins(20), 60, 25); },
       std::vector<float>{0.5f, 0.25f}},
      {"unproject zoomed centre", [&] { return unproject(zoom, 50, 50); }, std::vector<float>{0.5f, 0.5f}},
      {"unproject zoomed corner", [&] { return unproject(zoom, 0, 0); }, std::vector<float>{0.25f, 0.25f}},
      {"unproject with margins given in place of the view's",
       [&] { return unproject(TestView().margins(50), 10, 50, MarginParams{}); },
       std::vector<float>{0.1f, 0.5f}},
      {"polygon left edge", [&] { return inside(kSquare, 0, 0.5f); }, std::vector<float>{kIn}},
      {"polygon bottom edge", [&] { return inside(kSquare, 0.5f, 0); }, std::vector<float>{kIn}},
      {"polygon right edge", [&] { return inside(kSquare, 1, 0.5f); }, std::vector<float>{kOut}},
      {"polygon top edge", [&] { return inside(kSquare, 0.5f, 1); }, std::vector<float>{kOut}},
      {"polygon outside", [&] { return inside(kSquare, 1.5f, 0.5f); }, std::vector<float>{kOut}},
      {"polygon with repeated closing vertex",
       [&] { return inside(Ring{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, 0.5f, 0.5f); }, std::vector<float>{kIn}},
      {"polygon of two vertices", [&] { return inside(Ring{{0, 0}, {1, 1}}, 0.5f, 0.5f); }, std::vector<float>{kOut}},
      {"pentagram centre is covered twice", [&] { return inside(pentagram(), 0, 0); }, std::vector<float>{kIn}},
      {"pentagram tip", [&] { return inside(pentagram(), 0, 0.9f); }, std::vector<float>{kIn}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Values got = row.compute();
    // Presence has to match before either optional is dereferenced. A failed ASSERT leaves the
    // whole test, so the rows after it do not run, whereas a wrong element below is reported and
    // the loop goes on.
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (!got) continue;
    // Equal sizes keep the element loop within both vectors.
    ASSERT_EQ(got->size(), row.expected->size());
    for (size_t i = 0; i < got->size(); ++i) EXPECT_NEAR((*got)[i], (*row.expected)[i], 1e-6) << "element " << i;
  }
}

TEST(Placement, AspectRatioMatrix) {
  struct Row {
    AspectRatioMode mode;
    AspectRatioAlignmentMode alignment;
    // Width over height of the plot area.
    float ratio;
    float sx, sy, tx, ty;
  };
  using M = AspectRatioMode;
  using A = AspectRatioAlignmentMode;
  // Contain shrinks the longer axis and Cover stretches the shorter one: ratio 2 gives x scale 0.5
  // or y scale 2. For a scale s on that axis, Start translates by s - 1 and End by 1 - s, which
  // keeps one NDC edge in place: Cover at Start with ratio 2 has y scale 2 and shift 1, so -1 maps
  // to -2 + 1 = -1. A NaN ratio falls back to the identity.
  for (const Row& r : {Row{M::Contain, A::Center, 2, 0.5f, 1, 0, 0}, Row{M::Contain, A::Start, 2, 0.5f, 1, -0.5f, 0},
                       Row{M::Contain, A::End, 2, 0.5f, 1, 0.5f, 0}, Row{M::Contain, A::Center, 0.5f, 1, 0.5f, 0, 0},
                       Row{M::Cover, A::Start, 2, 1, 2, 0, 1}, Row{M::Cover, A::End, 0.5f, 2, 1, -1, 0},
                       Row{M::Ignore, A::Start, 3, 1, 1, 0, 0}, Row{M::Contain, A::End, NAN, 1, 1, 0, 0}}) {
    const Mat4 m = positioning::get_aspect_ratio_mat(r.mode, r.alignment, r.ratio);
    const Mat4 expected{r.sx, 0, 0, 0, 0, r.sy, 0, 0, 0, 0, 1, 0, r.tx, r.ty, 0, 1};
    for (size_t i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(m[i], expected[i]) << "ratio " << r.ratio << " element " << i;
  }
}

TEST(Placement, PointPositionFollowsEachAxisUnits) {
  const Mat4 cam = camera(2, 2, 0.5f, 0);
  const Mat4 model{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 0.25f, 0, 1};  // translate (10, 0.25)
  using U = UnitsMode;
  // Ignore keeps the 2:1 plot area from adding a scale of its own to the numbers below.
  const auto c = AspectRatioMode::Ignore;
  const auto a = AspectRatioAlignmentMode::Center;
  // Pixels and Normalized only see the model matrix.
  auto p = positioning::get_point_position(cam, U::Pixels, U::Normalized, c, 5, 0.5f, 200, 100, a, model);
  // 5 plus the model's 10; neither the camera nor the 200-pixel width enters.
  EXPECT_FLOAT_EQ(p.first, 15);
  // (0.5 + 0.25) of the 100-pixel height.
  EXPECT_FLOAT_EQ(p.second, 75);
  // Data goes through model, camera and aspect: y = 0.5 + 0.25 -> NDC 0.5, zoomed 1 -> top.
  p = positioning::get_point_position(cam, U::Pixels, U::Data, c, 5, 0.5f, 200, 100, a, model);
  EXPECT_FLOAT_EQ(p.first, 15);
  EXPECT_FLOAT_EQ(p.second, 100);
  // x: (0.25 + 10) -> NDC 19.5, zoomed and shifted 39.5 -> norm 20.25 -> 4050 px.
  p = positioning::get_point_position(cam, U::Data, U::Data, c, 0.25f, 0.5f, 200, 100, a, model);
  EXPECT_FLOAT_EQ(p.first, 4050);
  EXPECT_FLOAT_EQ(p.second, 100);

  // Sizes drop every translation and keep the sign of a mirror.
  const Mat4 mirror{-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 3, 0, 1};
  auto s = positioning::get_point_size(cam, U::Data, U::Pixels, c, 0.1f, 7, 200, 100, a, model);
  // Leaving the model out must give the same size as a model that merely translates.
  auto s0 = positioning::get_point_size(cam, U::Data, U::Pixels, c, 0.1f, 7, 200, 100, a);
  EXPECT_FLOAT_EQ(s.first, s0.first);
  EXPECT_FLOAT_EQ(s.first, 40);  // 0.1 of the data square, zoomed by 2, on 200 px
  EXPECT_FLOAT_EQ(s.second, 7);
  s = positioning::get_point_size(positioning::identity(), U::Normalized, U::Data, c, 0.5f, 0.5f, 200, 100, a, mirror);
  // 0.5 of 200 pixels, negated by the mirror; its translation of 3 leaves no trace.
  EXPECT_FLOAT_EQ(s.first, -100);
  EXPECT_FLOAT_EQ(s.second, 50);
}

TEST(Placement, UnprojectInvertsDataPlacementAndMeetsTheBounds) {
  const std::vector<TestView> views{
      TestView()
          .size(300, 120)
          .aspect(AspectRatioMode::Contain, AspectRatioAlignmentMode::Start)
          .cam(camera(1.5f, 1.5f, 0.2f, -0.3f))
          .margins(10, 20, 5, 15),
      TestView().size(90, 160).aspect(AspectRatioMode::Cover, AspectRatioAlignmentMode::End).cam(camera(0.5f, 3, -0.4f, 0.1f)),
      TestView().size(64, 64).cam(camera(4, 2, 1, 1)).margins(8, 8, 8, 8),
  };
  for (size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE("view " + std::to_string(v));
    const ViewParams& view = views[v].view;
    // With nullopt for the layer's bounds, the plot area follows from the view's own margins.
    const PlotArea area = plot_area(std::nullopt, view);
    for (auto [fx, fy] : {std::pair{0.0f, 0.0f}, {1.0f, 1.0f}, {0.3f, 0.8f}, {0.5f, 0.5f}}) {
      // The fractions run over the plot area, and the margins shift them into canvas coordinates.
      // In the first view the area is 270 x 100, so fx = 0.3 gives 10 + 81 = 91 and fy = 0.8 gives
      // 15 + 80 = 95.
      const float sx = area.margins.left + fx * area.width, sy = area.margins.bottom + fy * area.height;
      const auto p = viewport::unproject(view, std::nullopt, sx, sy);
      ASSERT_TRUE(p.has_value());
      const auto d = std::get<DataCoord::TwoD>(p->value);
      // The camera is dereferenced unchecked, so every view in the list has to set one. The
      // position returned is relative to the plot area, which is why the margins are absent from
      // the comparison below: 81 is expected for the sx of 91 above.
      const auto back = positioning::get_point_position(*view.camera_view, UnitsMode::Data, UnitsMode::Data,
                                                        view.aspect_ratio_mode, d.x, d.y, area.width, area.height,
                                                        view.aspect_ratio_alignment_mode);
      EXPECT_NEAR(back.first, fx * area.width, 1e-3);
      EXPECT_NEAR(back.second, fy * area.height, 1e-3);
      // The plot area's corners are the corners of the visible data range.
      const auto b = viewport::get_bounds(view);
      // Pairing bottom-left with x0, y0 holds because the cameras above have positive scales; a
      // mirroring camera would swap the ends.
      if (fx == 0 && fy == 0) {
        EXPECT_NEAR(d.x, b.x0, 1e-5);
        EXPECT_NEAR(d.y, b.y0, 1e-5);
      } else if (fx == 1 && fy == 1) {
        EXPECT_NEAR(d.x, b.x1, 1e-5);
        EXPECT_NEAR(d.y, b.y1, 1e-5);
      }
    }
  }
}

TEST(Placement, SingularViewFailsOnlyInsideThePlotArea) {
  // An x scale of 0 sends all x to one place, so the matrix has no inverse.
  const ViewParams flat = TestView().cam(camera(0, 1)).margins(10).view;
  try {
    viewport::unproject(flat, std::nullopt, 50, 50);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Forward projection matrix is not invertible");
  }
  // x = 5 is left of the margin of 10, so the answer is empty before any inversion is tried.
  EXPECT_FALSE(viewport::unproject(flat, std::nullopt, 5, 50).has_value());
  // A plot area without height under Contain.
  const ViewParams squeezed = TestView().aspect(AspectRatioMode::Contain).margins(0, 0, 60, 40).view;
  // y = 40 lies exactly on the collapsed area, where both edges coincide. The point therefore
  // passes the inside check and reaches the inversion, which throws.
  EXPECT_THROW(viewport::unproject(squeezed, std::nullopt, 50, 40), std::runtime_error);
}

TEST(Placement, BrushVerticesMapAllOrNothing) {
  const ViewParams view = TestView().margins(20).view;
  // The margin of 20 leaves x 20..100, so the middle vertex maps to (60 - 20) / 80 = 0.5. The
  // other two lie on corners, which count as inside.
  auto mapped = brushing::data_vertices(view, {{20, 0}, {60, 50}, {100, 100}});
  ASSERT_TRUE(mapped.has_value());
  ASSERT_EQ(mapped->size(), 3u);
  const auto mid = std::get<DataCoord::TwoD>((*mapped)[1].value);
  EXPECT_FLOAT_EQ(mid.x, 0.5f);
  EXPECT_FLOAT_EQ(mid.y, 0.5f);
  // The first vertex could be mapped, but x = 10 of the second falls in the margin, so the whole
  // result is dropped.
  EXPECT_FALSE(brushing::data_vertices(view, {{60, 50}, {10, 50}}).has_value());
  // No vertices is a success with an empty list, distinct from the missing result above.
  const auto empty = brushing::data_vertices(view, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Mapping stops at the first vertex outside, before a singular view is inverted.
  const ViewParams flat = TestView().cam(camera(0, 1)).margins(20).view;
  EXPECT_FALSE(brushing::data_vertices(flat, {{10, 50}, {60, 50}}).has_value());
  // The same vertices in reverse order: the first one is now inside, so the inversion is attempted
  // and throws before the outside vertex is looked at.
  EXPECT_THROW(brushing::data_vertices(flat, {{60, 50}, {10, 50}}), std::runtime_error);
}

TEST(PickingGeometry, UnapplyModelMatrix) {
  const Mat4 model{2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 1, 2, 0, 1};  // scale (2, 4), then translate (1, 2)
  // Undoes the translation first and the scale second: (3 - 1) / 2 = 1 and (6 - 2) / 4 = 1.
  auto p = picking_geometry::unapply_model_matrix(model, 3, 6);
  ASSERT_TRUE(p.has_value());
  EXPECT_FLOAT_EQ(p->first, 1);
  EXPECT_FLOAT_EQ(p->second, 1);
  p = picking_geometry::unapply_model_matrix(std::nullopt, 0.1f, -7);
  ASSERT_TRUE(p.has_value());
  // Exact equality: without a model the point must come back unchanged, not rounded by an identity
  // inversion.
  EXPECT_EQ(p->first, 0.1f);
  EXPECT_EQ(p->second, -7.0f);
  // The second column is all zero, so every y collapses to 0 and cannot be recovered.
  const Mat4 flat{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(picking_geometry::unapply_model_matrix(flat, 1, 1).has_value());
}

TEST(PickingGeometry, DistanceToSegment) {
  struct Row {
    float px, py, ax, ay, bx, by, expected;
  };
  // Expected values are squared distances: from (-3, 4) to the end at (0, 0) is 9 + 16 = 25.
  // Beyond an end the nearest point is that end, not the foot on the extended line. The segment
  // without length must not divide by its zero length.
  for (const Row& r : {Row{1, 1, 0, 0, 2, 0, 1},      // above the middle
                       Row{-3, 4, 0, 0, 2, 0, 25},    // before the start
                       Row{5, 4, 0, 0, 2, 0, 25},     // past the end
                       Row{3, 4, 0, 0, 0, 0, 25},     // a segment without length
                       Row{1, 1, 0, 0, 2, 2, 0}}) {  // on the segment
    EXPECT_FLOAT_EQ(picking_geometry::dist_sq_to_segment(r.px, r.py, r.ax, r.ay, r.bx, r.by), r.expected)
        << r.px << "," << r.py;
  }
}

// Screen distances rank marks exactly as the brute force does that places every mark (and both ends
// of every segment) with the layer's placement and measures in plot pixels: for each unit mode,
// with views and model matrices that scale the axes differently, rotate, mirror or flatten.
TEST(PickingGeometry, ScreenDistanceRanksAsPlacedMarks) {
  using U = UnitsMode;
  struct Case {
    TestView view;
    U x_units, y_units;
    std::optional<Mat4> model;
  };
  // Placed x is 0.002x - 0.03y + 0.1 and placed y is 0.001x + 0.05y + 0.2. The small factors bring
  // marks of up to 300 by 10 to roughly the unit square.
  const Mat4 rotate_shear{0.002f, 0.001f, 0, 0, -0.03f, 0.05f, 0, 0, 0, 0, 1, 0, 0.1f, 0.2f, 0, 1};
  const Mat4 mirror{-0.001f, 0, 0, 0, 0, 0.05f, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1};
  // Neither column has a y part, so each mark lands at y = 0.5 with x = 0.002x + 0.004y. The
  // matrix has no inverse, so distances cannot be had by taking the query point back into the
  // layer's space.
  const Mat4 flatten{0.002f, 0, 0, 0, 0.004f, 0, 0, 0, 0, 0, 1, 0, 0, 0.5f, 0, 1};  // y follows x
  const std::vector<Case> cases{
      {TestView().size(400, 400).cam(camera(0.0004f, 0.1f, -1, -1)), U::Data, U::Data, std::nullopt},
      {TestView().size(300, 200).aspect(AspectRatioMode::Contain, AspectRatioAlignmentMode::Start)
           .cam(camera(2, 0.5f, -0.5f, 0.2f)).margins(30, 5, 10, 20),
       U::Data, U::Data, rotate_shear},
      {TestView().size(250, 350).aspect(AspectRatioMode::Cover, AspectRatioAlignmentMode::End), U::Data, U::Data,
       mirror},
      {TestView().size(320, 240), U::Data, U::Normalized, mirror},
      {TestView().size(320, 240).cam(camera(3, 1)), U::Pixels, U::Data, rotate_shear},
      {TestView().size(320, 240), U::Pixels, U::Pixels, flatten},
      {TestView().size(320, 240), U::Normalized, U::Pixels, std::nullopt},
  };
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(0, 1);
  for (size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    const PlotArea area = plot_area(std::nullopt, k.view.view);
    const layers::kit::Placement place(k.view.view, area, k.x_units, k.y_units, k.model);
    // Values spread over the plot area whatever their units: sampled where the placement sends them.
    std::vector<std::array<float, 4>> marks(300);
    // The first two numbers serve as the point and as the segment's start, the last two as its
    // end.
    for (auto& m : marks) m = {unit(rng) * 300, unit(rng) * 10, unit(rng) * 300, unit(rng) * 10};
    for (int q = 0; q < 40; ++q) {
      const float u = unit(rng) * area.width, v = unit(rng) * area.height;
      const layers::kit::ScreenDistance distance(place, u, v);
      // The first two collect the distances under test, taken from raw marks; the placed pair
      // collects the brute-force distances in pixels. The two kinds may differ in scale, so their
      // winners are compared, not the distances themselves.
      layers::kit::Nearest point, segment, placed_point, placed_segment;
      for (size_t i = 0; i < marks.size(); ++i) {
        const auto [ax, ay] = place.position(marks[i][0], marks[i][1]);
        const auto [bx, by] = place.position(marks[i][2], marks[i][3]);
        point.offer(i, distance.to_point(marks[i][0], marks[i][1]));
        segment.offer(i, distance.to_segment(marks[i][0], marks[i][1], marks[i][2], marks[i][3]));
        placed_point.offer(i, (ax - u) * (ax - u) + (ay - v) * (ay - v));
        placed_segment.offer(i, picking_geometry::dist_sq_to_segment(u, v, ax, ay, bx, by));
      }
      // The same index, or one at the same placed distance within a thousandth of a pixel.
      const auto placed_distance = [&](size_t i, bool as_segment) {
        const auto [ax, ay] = place.position(marks[i][0], marks[i][1]);
        const auto [bx, by] = place.position(marks[i][2], marks[i][3]);
        // The root turns squared pixels into pixels, so the tolerance below is a length on screen.
        return std::sqrt(as_segment ? picking_geometry::dist_sq_to_segment(u, v, ax, ay, bx, by)
                                    : (ax - u) * (ax - u) + (ay - v) * (ay - v));
      };
      // Both indexes must be present before they are dereferenced below.
      ASSERT_TRUE(point.index() && segment.index()) << "case " << c;
      // Comparing how far the two winners lie from the query accepts a different index when
      // rounding decides between near ties.
      EXPECT_NEAR(placed_distance(*point.index(), false), placed_distance(*placed_point.index(), false), 1e-3)
          << "case " << c << " at " << u << "," << v;
      EXPECT_NEAR(placed_distance(*segment.index(), true), placed_distance(*placed_segment.index(), true), 1e-3)
          << "case " << c << " at " << u << "," << v;
    }
  }
}

// A view that scales both axes alike measures the raw distances of the layer's space, so its
// answers are those of a data-space nearest-point search, ties included.
TEST(PickingGeometry, ScreenDistanceIsTheDataDistanceWhereTheAxesScaleAlike) {
  // Contain fits the unit square into 300 x 300 pixels, so one data unit is 300 pixels along both
  // axes.
  const TestView view = TestView().size(400, 300).aspect(AspectRatioMode::Contain);
  const PlotArea area = plot_area(std::nullopt, view.view);
  const layers::kit::Placement place(view.view, area, UnitsMode::Data, UnitsMode::Data, std::nullopt);
  const layers::kit::ScreenDistance distance(place, 200, 150);  // the centre: data (0.5, 0.5)
  EXPECT_EQ(distance.to_point(0.5f, 0.5f), 0.0f);
  const float dx = 0.8f - 0.5f, dy = 0.9f - 0.5f;
  // About 0.3 squared plus 0.4 squared, or 0.25, in data units. The same distance in squared
  // pixels would be 22500, so this also fixes the scale of the result.
  EXPECT_EQ(distance.to_point(0.8f, 0.9f), dy * dy + dx * dx);
  // Exact equality matters here: points equally far below and above must tie, not be ordered by
  // rounding.
  EXPECT_EQ(distance.to_point(0.5f, 0.0f), distance.to_point(0.5f, 1.0f));
  // The segment runs level at y = 0.75, so the nearest point is straight above the centre, 0.25
  // away.
  EXPECT_EQ(distance.to_segment(0, 0.75f, 1, 0.75f), 0.25f * 0.25f);
}

// A pick starts where the layer's own plot area and placement put the screen point: its `bounds`
// (else the view's margins), edges included; the point taken back into the layer's space is the one
// the placement sends to it.
TEST(PickingGeometry, PickPlaceFollowsTheLayersPlotArea) {
  const auto locate = [](const ViewParams& view, std::optional<MarginParams> bounds, float x, float y,
                         UnitsMode units = UnitsMode::Data, std::optional<Mat4> model = std::nullopt) {
    return layers::kit::PickPlace::locate(view, bounds, units, units, model, x, y);
  };
  const ViewParams view = TestView().size(200, 100).margins(20, 10, 5, 15).view;  // x 20..190, y 15..95
  // Both corners are inside, a tenth of a pixel beyond an edge is not, and NaN or infinite
  // coordinates are refused.
  for (auto [x, y, inside] : {std::tuple{20.0f, 15.0f, true}, {190.0f, 95.0f, true}, {19.9f, 50.0f, false},
                              {100.0f, 95.1f, false}, {NAN, 50.0f, false}, {100.0f, INFINITY, false}}) {
    EXPECT_EQ(locate(view, std::nullopt, x, y).has_value(), inside) << x << "," << y;
  }
  // The layer's bounds replace the view's margins: x 100..200, y 0..100.
  EXPECT_FALSE(locate(view, MarginParams{100.0f, {}, {}, {}}, 60, 50).has_value());
  // Fields left empty in the bounds count as 0 and do not fall back to the view's margins: y = 98
  // would lie above the view's area, which ends at 95. The coordinates are then relative to the
  // new area, 150 - 100 = 50 and 98 - 0.
  const auto own = locate(view, MarginParams{100.0f, {}, {}, {}}, 150, 98);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->x(), 50.0f);
  EXPECT_EQ(own->y(), 98.0f);
  // Data units need the layer's space: a model matrix without inverse answers nothing there, while
  // pixel units still measure on screen.
  const Mat4 flat{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_FALSE(locate(view, std::nullopt, 100, 50, UnitsMode::Data, flat).has_value());
  const auto pixels = locate(view, std::nullopt, 100, 50, UnitsMode::Pixels, flat);
  ASSERT_TRUE(pixels.has_value());
  // The pick exists but has no layer point, so callers using pixel units have to check before
  // dereferencing it.
  EXPECT_FALSE(pixels->layer_point().has_value());

  // The layer point goes back where the placement puts it, under cameras and model matrices that
  // rotate, with bounds of the layer's own.
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> unit(0, 1);
  for (int k = 0; k < 50; ++k) {
    const float a = unit(rng) * 6.3f, s = 0.5f + unit(rng);
    // The determinant is s, at least 0.5, so this camera can be inverted for every angle.
    const Mat4 turn{s * std::cos(a), s * std::sin(a), 0, 0, -std::sin(a), std::cos(a), 0, 0, 0, 0, 1, 0,
                    unit(rng) - 0.5f, unit(rng) - 0.5f, 0, 1};
    // The margins set here differ from the bounds drawn below; using them by mistake would shift
    // the result.
    const ViewParams v = TestView()
                             .size(150, 120)
                             .aspect(k % 2 ? AspectRatioMode::Contain : AspectRatioMode::Cover)
                             .cam(turn)
                             .margins(30, 5, 10, 20)
                             .view;
    const MarginParams bounds{unit(rng) * 40, unit(rng) * 40, unit(rng) * 40, unit(rng) * 40};
    // The determinant is 6 cos² a + sin² a, at least 1, so a layer point exists for each angle.
    const Mat4 model{2 * std::cos(a), std::sin(a), 0, 0, -std::sin(a), 3 * std::cos(a), 0, 0, 0, 0, 1, 0, 0.1f, 0.2f,
                     0, 1};
    // Each bound is at most 40, so the plot area reaches at least from 40 to 110 in x and from 40
    // to 80 in y. The samples stay in that range, which is why the pick below must succeed.
    const float sx = 40 + unit(rng) * 70, sy = 40 + unit(rng) * 40;
    const auto place = locate(v, bounds, sx, sy, UnitsMode::Data, model);
    ASSERT_TRUE(place.has_value());
    const auto point = place->layer_point();
    ASSERT_TRUE(point.has_value());
    const auto [px, py] = place->placement().position(point->first, point->second);
    // Positions are relative to the plot area, so the layer's own left and bottom bounds come off
    // the screen point.
    EXPECT_NEAR(px, sx - *bounds.margin_left, 1e-3);
    EXPECT_NEAR(py, sy - *bounds.margin_bottom, 1e-3);
  }
}

// The image pixel under a pick: right and top edges belong to the last column and the first row.
TEST(PickingGeometry, ImagePixelUnderThePoint) {
  const ViewParams view = TestView().view;  // 100 x 100, no margins: plot pixels are screen pixels
  const auto texel = [&](float x, float y) {
    const auto place =
        layers::kit::PickPlace::locate(view, std::nullopt, UnitsMode::Pixels, UnitsMode::Pixels, std::nullopt, x, y);
    // The image is 4 wide and 3 high with its bottom-left corner at (10, 20), so it covers x
    // 10..14 and y 20..23. The place is dereferenced unchecked, so sample points have to lie
    // within the 100 x 100 view.
    return layers::kit::image_pixel(*place, 4, 3, std::array<uint32_t, 2>{10, 20});
  };
  using Pixel = std::optional<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(texel(10, 20), (Pixel{{0, 2}}));  // bottom-left corner: the last row
  // 14 - 10 = 4 would be one past the last column, so the edge is clamped to column 3. Rows count
  // down from the top, so y = 23 is row 0.
  EXPECT_EQ(texel(14, 23), (Pixel{{3, 0}}));  // top-right corner
  // 2.5 from the left is column 2, and 1.5 down from the top is row 1.
  EXPECT_EQ(texel(12.5f, 21.5f), (Pixel{{2, 1}}));
  // A tenth of a pixel outside the image gives no pixel; clamping applies to the edges themselves.
  EXPECT_EQ(texel(9.9f, 21), Pixel{});
  EXPECT_EQ(texel(12, 23.1f), Pixel{});
}
