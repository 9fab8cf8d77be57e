// Path commands, subpaths, flattening, triangulation and polygon rings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include <earclip/earclip.hpp>

#include "curve_and_polygon_utils.hpp"
#include "read_test_util.hpp"

namespace varnu {
namespace {

namespace cpu = curve_and_polygon_utils;
using testing::ErrorCase;
using testing::expect_read_errors;
using testing::read_text;

std::vector<cpu::PathCommand> commands(const std::string& text) { return read_text<std::vector<cpu::PathCommand>>(text); }

std::vector<cpu::Subpath> subpaths(const std::string& text) { return cpu::commands_to_subpaths(commands(text)); }

void expect_straight(const cpu::CubicSegment& s, cpu::Point a, cpu::Point b) {
  EXPECT_EQ(s.p0, a);
  EXPECT_EQ(s.p1, a);
  EXPECT_EQ(s.p2, b);
  EXPECT_EQ(s.p3, b);
}

TEST(PathCommands, ObjectAndArrayFormsReadAlike) {
  const auto object = commands(
      R"([{"x": 1, "type": "move_to", "y": 2}, {"type": "arc_to", "rx": 1, "ry": 2, "large_arc": true,
          "sweep": false, "x": 3, "y": 4, "extra": "ignored"}, {"type": "close", "x": 5}])");
  const auto array = commands(R"([["move_to", 1, 2], ["arc_to", 1, 2, 0, true, false, 3, 4], ["close"]])");
  ASSERT_EQ(object.size(), 3u);
  ASSERT_EQ(array.size(), 3u);
  for (const auto* list : {&object, &array}) {
    const auto& arc = std::get<cpu::ArcTo>((*list)[1].value);
    EXPECT_EQ(arc.x_axis_rotation, 0.0f);
    EXPECT_TRUE(arc.large_arc);
    EXPECT_FALSE(arc.sweep);
    EXPECT_EQ(arc.y, 4.0f);
    EXPECT_TRUE(std::holds_alternative<cpu::Close>((*list)[2].value));
  }
  const auto q = std::get<cpu::QuadraticTo>(commands(R"([["quadratic_to", 1, 2, 3, 4.5]])")[0].value);
  EXPECT_EQ(q.y, 4.5f);
}

TEST(PathCommands, ReadingErrors) {
  expect_read_errors<cpu::PathCommand>({
      {R"({"x": 1, "y": 2})", "missing field `type`"},
      {R"({"type": "arc_to", "rx": 1, "ry": 1, "large_arc": true, "x": 0, "y": 0})", "missing field `sweep`"},
      {R"({"type": "line_to", "x": 1})", "missing field `y`"},
      {R"({"type": "curve_to"})",
       "unknown variant `curve_to`, expected one of `move_to`, `line_to`, `cubic_to`, `quadratic_to`, `arc_to`, "
       "`close`"},
      {R"({"type": "line_to", "x": "1", "y": 2})", "invalid type: string \"1\", expected f32"},
      {R"({"type": "arc_to", "rx": 1, "ry": 1, "large_arc": 1, "sweep": true, "x": 0, "y": 0})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["arc_to", 1, 1])", "invalid length 3, expected struct variant PathCommand::ArcTo with 7 elements"},
      {R"(["cubic_to", 1])", "invalid length 1, expected struct variant PathCommand::CubicTo with 6 elements"},
      {R"(["move_to"])", "invalid length 0, expected struct variant PathCommand::MoveTo with 2 elements"},
      {R"(["line_to", 1, 2, 3])", "invalid length 3, expected 2 elements in sequence"},
      {"5", "invalid type: integer `5`, expected internally tagged enum PathCommand"},
      {R"("move_to")", "invalid type: string \"move_to\", expected internally tagged enum PathCommand"},
  });
  // The defaulted rotation may be left out of the array form only when nothing follows it.
  EXPECT_EQ(testing::read_error<cpu::PathCommand>(R"(["arc_to", 1, 1])"),
            "invalid length 3, expected struct variant PathCommand::ArcTo with 7 elements");
  EXPECT_EQ(testing::error_of([] {
              (void)docread::read<cpu::PathCommand>(testing::with_entries({{"type", "line_to"}, {"x", 1}, {"x", 2}}));
            }),
            "duplicate field `x`");
  EXPECT_EQ(testing::error_of([] {
              (void)docread::read<cpu::PathCommand>(testing::with_entries({{"type", "close"}, {"type", "close"}}));
            }),
            "duplicate field `type`");
}

TEST(Subpaths, CommandSequences) {
  // Commands before the first move_to start at the origin.
  auto s = subpaths(R"([["line_to", 10, 0]])");
  ASSERT_EQ(s.size(), 1u);
  expect_straight(s[0][0], {0, 0}, {10, 0});
  // close returns to the start; later commands continue the same subpath from there.
  s = subpaths(R"([["move_to", 0, 0], ["line_to", 1, 0], ["close"], ["line_to", 0, 1]])");
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].size(), 3u);
  expect_straight(s[0][1], {1, 0}, {0, 0});
  expect_straight(s[0][2], {0, 0}, {0, 1});
  // Repeated and trailing move_to leave no empty subpath; close at the start adds nothing.
  s = subpaths(R"([["move_to", 5, 5], ["move_to", 1, 1], ["close"], ["line_to", 2, 1], ["move_to", 9, 9]])");
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(s[0].size(), 1u);
  expect_straight(s[0][0], {1, 1}, {2, 1});
  EXPECT_TRUE(subpaths(R"([["move_to", 1, 1], ["move_to", 2, 2]])").empty());
  // Two move_to with segments give two subpaths.
  EXPECT_EQ(subpaths(R"([["move_to", 0, 0], ["line_to", 1, 0], ["move_to", 5, 5], ["line_to", 6, 5]])").size(), 2u);
  // A quadratic is raised to a cubic with controls two thirds towards its control point.
  s = subpaths(R"([["move_to", 0, 0], ["quadratic_to", 3, 3, 6, 0]])");
  EXPECT_NEAR(s[0][0].p1[0], 2, 1e-12);
  EXPECT_NEAR(s[0][0].p1[1], 2, 1e-12);
  EXPECT_NEAR(s[0][0].p2[0], 4, 1e-12);
  EXPECT_NEAR(s[0][0].p2[1], 2, 1e-12);
}

TEST(Subpaths, ArcsJoinTheirNeighbours) {
  // A semicircle of two pieces; the next segment starts at the command's own end point.
  auto s = subpaths(R"([["move_to", 0, 0], ["arc_to", 0.5, 0.5, 0, false, true, 2, 0], ["line_to", 2, 5]])");
  ASSERT_EQ(s[0].size(), 3u);
  EXPECT_EQ(s[0][0].p0, (cpu::Point{0, 0}));
  EXPECT_NEAR(s[0][0].p3[1], -1, 1e-9);
  EXPECT_EQ(s[0][2].p0, (cpu::Point{2, 0}));
  // Every segment, the next arc's first piece included, starts exactly where the previous ended.
  s = subpaths(R"([["move_to",0,0],["arc_to",1,1,0,false,true,2,0],["arc_to",1,1,0,true,false,0,0],["close"]])");
  ASSERT_EQ(s.size(), 1u);
  for (std::size_t i = 1; i < s[0].size(); ++i) EXPECT_EQ(s[0][i].p0, s[0][i - 1].p3) << i;
  // Radii not above 1e-5 and equal end points give straight segments.
  s = subpaths(R"([["move_to", 0, 0], ["arc_to", 0.00001, 1, 0, false, true, 1, 0], ["arc_to", 1, 1, 0, false, true, 1, 0]])");
  ASSERT_EQ(s[0].size(), 2u);
  expect_straight(s[0][0], {0, 0}, {1, 0});
  expect_straight(s[0][1], {1, 0}, {1, 0});
  const auto arc = subpaths(R"([["move_to", 0, 0], ["arc_to", 0.00002, 1, 0, false, true, 1, 0]])")[0][0];
  EXPECT_NE(arc.p1, arc.p0);
  // An arc towards a point that is not a number adds nothing and does not hang.
  s = cpu::commands_to_subpaths({{cpu::MoveTo{0, 0}},
                                 {cpu::ArcTo{1, 1, 0, false, true, std::numeric_limits<float>::quiet_NaN(), 0}},
                                 {cpu::LineTo{1, 1}}});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].size(), 1u);
}

TEST(Flattening, PointsAtEvenParametersWithRepeatsDropped) {
  const cpu::Subpath line{{{0, 0}, {0, 0}, {8, 0}, {8, 0}}};
  const cpu::Polyline four = cpu::flatten_subpath(line, 4);
  // t = 1/4 of a cubic with doubled end points is not a quarter of the way.
  ASSERT_EQ(four.size(), 5u);
  EXPECT_FLOAT_EQ(four[1][0], 8 * (3 * 0.25 * 0.75 * 0.75 * 0 + 3 * 0.75 * 0.25 * 0.25 + 0.25 * 0.25 * 0.25));
  EXPECT_EQ(four[4], (cpu::PolylinePoint{8, 0}));
  EXPECT_EQ(cpu::flatten_subpath(line, 0).size(), 1u);
  // A zero-length segment adds nothing.
  const cpu::Subpath dot{{{3, 3}, {3, 3}, {3, 3}, {3, 3}}};
  EXPECT_EQ(cpu::flatten_subpath(dot, 32).size(), 1u);
  EXPECT_TRUE(cpu::flatten_subpath({}, 4).empty());
  EXPECT_EQ(cpu::effective_subdivisions(0), 1u);
  EXPECT_EQ(cpu::effective_subdivisions(4294967295u), cpu::kMaxSubdivisions);
}

TEST(Triangulation, SubpathsFillEachOnItsOwn) {
  const auto square = subpaths(R"([["move_to", 0, 0], ["line_to", 1, 0], ["line_to", 1, 1], ["line_to", 0, 1], ["close"]])");
  EXPECT_EQ(cpu::triangulate_subpaths(square, 1).size(), 12u);  // closing point removed: 2 triangles
  EXPECT_TRUE(cpu::triangulate_subpaths(subpaths(R"([["move_to", 0, 0], ["line_to", 1, 1], ["line_to", 2, 2]])"), 1).empty());
  // A curved subpath: the fill covers the area of the flattened outline.
  const auto circle = subpaths(R"([["move_to", 0, 0], ["arc_to", 1, 1, 0, false, true, 2, 0], ["arc_to", 1, 1, 0, false, true, 0, 0]])");
  const auto tri = cpu::triangulate_subpaths(circle, 16);
  ASSERT_FALSE(tri.empty());
  double area = 0;
  for (size_t i = 0; i < tri.size(); i += 6) {
    area += std::fabs((tri[i + 2] - tri[i]) * (tri[i + 5] - tri[i + 1]) - (tri[i + 3] - tri[i + 1]) * (tri[i + 4] - tri[i])) / 2;
  }
  EXPECT_NEAR(area, M_PI, 1e-2);
  // Half discs of single arcs from (0, 0), with radii corrected up to reach the end point:
  // - to (1e6, 0) from radii 2e-5: 83 pieces at 255 points each. Fanning out from one vertex, its
  //   fill took half a second (1e35 wide, 1024 pieces: over a minute);
  // - to (1e36, 0) from radii 2e5 and 2e-5: a half ellipse 1e10 times as wide as high, 1024
  //   pieces at 254 points each. With a uniform grid under the ear test, about sqrt(n) of its
  //   points shared each cell: seconds to fill.
  const struct {
    const char* commands;
    uint32_t subdivisions;
    double area;
  } arcs[] = {{R"([["arc_to", 2e-05, 2e-05, 0, false, true, 1e6, 0]])", 255, M_PI * 5e5 * 5e5 / 2},
              {R"([["arc_to", 2e05, 2e-05, 0, false, true, 1e+36, 0]])", 254, M_PI * 5e35 * 5e25 / 2}};
  for (const auto& arc : arcs) {
    const auto half = subpaths(arc.commands);
    const auto fan = cpu::triangulate_subpaths(half, arc.subdivisions);
    ASSERT_FALSE(fan.empty()) << arc.commands;
    double half_area = 0;
    for (size_t i = 0; i < fan.size(); i += 6) {
      half_area += std::fabs((double(fan[i + 2]) - fan[i]) * (double(fan[i + 5]) - fan[i + 1]) -
                             (double(fan[i + 3]) - fan[i + 1]) * (double(fan[i + 4]) - fan[i])) / 2;
    }
    EXPECT_NEAR(half_area, arc.area, 1e-4 * arc.area) << arc.commands;
  }
  // Two subpaths: triangles of both, in order.
  auto both = square;
  both.push_back(both[0]);
  EXPECT_EQ(cpu::triangulate_subpaths(both, 1).size(), 24u);
}

// The winding number of the ring around (x, y), by brute force in double precision.
int winding(const cpu::Ring& ring, double x, double y) {
  int w = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto& a = ring[i];
    const auto& b = ring[(i + 1) % ring.size()];
    const double cross = (double(b[0]) - a[0]) * (y - a[1]) - (x - a[0]) * (double(b[1]) - a[1]);
    if (a[1] <= y && b[1] > y && cross > 0) ++w;
    if (b[1] <= y && a[1] > y && cross < 0) --w;
  }
  return w;
}

double distance_to_ring(const cpu::Ring& ring, double x, double y) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const auto& a = ring[i];
    const auto& b = ring[(i + 1) % ring.size()];
    const double dx = double(b[0]) - a[0], dy = double(b[1]) - a[1];
    const double t = std::clamp(((x - a[0]) * dx + (y - a[1]) * dy) / std::max(dx * dx + dy * dy, 1e-300), 0.0, 1.0);
    best = std::min(best, std::hypot(x - (a[0] + t * dx), y - (a[1] + t * dy)));
  }
  return best;
}

// How many of the triangles (x, y per vertex) hold (x, y) strictly inside.
int coverage(const std::vector<float>& tri, double x, double y) {
  int count = 0;
  for (std::size_t i = 0; i + 5 < tri.size(); i += 6) {
    const auto side = [&](std::size_t p, std::size_t q) {
      return (double(tri[q]) - tri[p]) * (y - tri[p + 1]) - (x - tri[p]) * (double(tri[q + 1]) - tri[p + 1]);
    };
    const double s0 = side(i, i + 2), s1 = side(i + 2, i + 4), s2 = side(i + 4, i);
    if ((s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0)) ++count;
  }
  return count;
}

// Rings that cross or touch themselves in the unit square.
std::vector<cpu::Ring> tangled_rings() {
  std::vector<cpu::Ring> rings{
      {{0.1f, 0.1f}, {0.9f, 0.9f}, {0.9f, 0.1f}, {0.1f, 0.9f}},  // bow tie
      {{0.1f, 0.1f}, {0.5f, 0.5f}, {0.9f, 0.9f}, {0.9f, 0.1f}, {0.5f, 0.5f}, {0.1f, 0.9f}},  // touching lobes
      {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}, {0.1f, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.8f},
       {0.2f, 0.8f}, {0.2f, 0.1f}},  // round twice: winding 2 inside
      {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.5f, 0.9f}, {0.5f, 0.7f}, {0.3f, 0.7f}, {0.3f, 0.3f},
       {0.7f, 0.3f}, {0.7f, 0.7f}, {0.5f, 0.7f}, {0.5f, 0.9f}, {0.1f, 0.9f}},  // keyhole: a hole of winding 0
      // Touching in decimals, crossing by a rounding step in single precision.
      {{0.1f, 0.1f}, {0.1f, 0.9f}, {0.9f, 0.5f}, {0.1f, 0.1f}, {0.5f, 0.7f}, {0.1f, 0.3f}},
      {{0.9f, 0.1f}, {0.5f, 0.9f}, {0.9f, 0.5f}, {0.7f, 0.5f}, {0.1f, 0.5f}},  // a vertex a hair off the first edge
  };
  cpu::Ring star;
  for (int k = 0; k < 5; ++k) {
    const double a = M_PI / 2 + k * 4 * M_PI / 5;
    star.push_back({float(0.5 + 0.4 * std::cos(a)), float(0.5 + 0.4 * std::sin(a))});
  }
  rings.push_back(star);
  std::mt19937 rng(33);
  std::uniform_real_distribution<float> unit(0.05f, 0.95f);
  for (int r = 0; r < 40; ++r) {
    cpu::Ring scribble(4 + r % 17);
    for (auto& p : scribble) p = {unit(rng), unit(rng)};
    rings.push_back(scribble);
  }
  return rings;
}

TEST(Triangulation, RingsThatCrossThemselvesFillWhereTheyWind) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const cpu::Ring& ring : tangled_rings()) {
    std::vector<float> tri;
    cpu::append_ring_fill(ring, 0, tri);
    // Every sample point clear of the ring is covered once where the ring winds around it, else not.
    for (int k = 0; k < 2000; ++k) {
      const double x = unit(rng), y = unit(rng);
      if (distance_to_ring(ring, x, y) < 1e-4) continue;
      ASSERT_EQ(coverage(tri, x, y), winding(ring, x, y) != 0 ? 1 : 0)
          << "at " << x << ", " << y << " of a ring of " << ring.size();
    }
  }
  // Simple rings keep their ear-clipped triangles, vertex for vertex.
  const cpu::Ring concave{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.5f, 0.3f}, {0.1f, 0.9f}};
  std::vector<float> tri, clipped;
  cpu::append_ring_fill(concave, 0, tri);
  for (uint32_t i : earclip::triangulate(concave)) clipped.insert(clipped.end(), concave[i].begin(), concave[i].end());
  EXPECT_EQ(tri, clipped);
  // Polygons: polygon k's triangles carry index k.
  const cpu::Ring bowtie = tangled_rings()[0];
  std::vector<float> flat;
  for (const cpu::Ring& ring : {concave, bowtie}) {
    for (const auto& p : ring) flat.insert(flat.end(), p.begin(), p.end());
  }
  const auto [vertices, indices] =
      cpu::triangulate_polygon_rings(NumericData(std::move(flat)), NumericData(std::vector<uint32_t>{0, 5, 9}));
  ASSERT_EQ(indices.len(), vertices.len() / 2);
  EXPECT_EQ(indices.get_f64(0), 0.0);
  EXPECT_EQ(indices.get_f64(8), 0.0);
  EXPECT_EQ(indices.get_f64(9), 1.0);  // a bow tie: two triangles
  EXPECT_EQ(indices.len(), 15u);
}

// Rings each well within one ring's limit of crossings are refused together once their sum passes
// the layer's, naming the layer.
TEST(Triangulation, TheRingsOfOneLayerShareOneBudget) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> flat;
  std::vector<uint32_t> offsets{0};
  for (int r = 0; r < 24; ++r) {  // 200 random points cross some 4,500 times
    for (int k = 0; k < 400; ++k) flat.push_back(unit(rng));
    offsets.push_back(offsets.back() + 200);
  }
  const NumericData coordinates(flat);
  const std::vector<cpu::Ring> rings = cpu::polygon_rings_from_flat(coordinates, NumericData(offsets));
  uint64_t together = 0;
  for (const cpu::Ring& ring : rings) {
    const earclip::Crossings alone = earclip::count_crossings(ring, UINT64_MAX, UINT64_MAX);
    ASSERT_LT(alone.count, 10000u);
    together += alone.count;
  }
  ASSERT_GT(together, 100000u);
  std::vector<float> tri;
  EXPECT_NO_THROW(cpu::append_ring_fill(rings[0], 0, tri));
  cpu::FillBudget budget("polygon layer \"p\"");
  try {
    cpu::triangulate_polygon_rings(coordinates, NumericData(offsets), budget);
    ADD_FAILURE() << "filled";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("polygon layer \"p\": its filled rings cross themselves more than 100000 "
                                          "times in all, the most the rings of one layer may (passed at polygon ring ",
                                          0),
              0u)
        << e.what();
  }
}

TEST(Triangulation, EverySubpathThatCrossesItselfFillsOnItsOwn) {
  // A figure eight drawn as one subpath (its lobes wind opposite ways and add up to no area) and a
  // square over its right lobe as a second subpath: both lobes are filled, and the square
  // covers the right lobe a second time.
  const auto paths = subpaths(R"([["move_to", 0, 0], ["line_to", 2, 2], ["line_to", 2, 0], ["line_to", 0, 2], ["close"],
                                  ["move_to", 1, 0], ["line_to", 3, 0], ["line_to", 3, 2], ["line_to", 1, 2], ["close"]])");
  const auto tri = cpu::triangulate_subpaths(paths, 1);
  EXPECT_EQ(coverage(tri, 0.3, 1.0), 1);
  EXPECT_EQ(coverage(tri, 1.7, 1.0), 2);
  EXPECT_EQ(coverage(tri, 1.2, 0.3), 1);  // below the crossing: only the square
  EXPECT_EQ(coverage(tri, 2.5, 1.0), 1);
}

TEST(PolygonRings, SplitByOffsets) {
  const NumericData coords(std::vector<float>{0, 0, 1, 0, 1, 1, 5, 5, 6, 5, 6, 6});
  const auto rings = cpu::polygon_rings_from_flat(coords, NumericData(std::vector<double>{0, 3, 3, 6}));
  ASSERT_EQ(rings.size(), 3u);
  EXPECT_EQ(rings[0].size(), 3u);
  EXPECT_TRUE(rings[1].empty());
  EXPECT_EQ(rings[2][0], (cpu::PolylinePoint{5, 5}));
  // Negative, fractional and decreasing offsets.
  const auto odd = cpu::polygon_rings_from_flat(coords, NumericData(std::vector<double>{-1, 2.7, 1, std::nan("")}));
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(odd[0].size(), 2u);
  EXPECT_TRUE(odd[1].empty());
  EXPECT_TRUE(odd[2].empty());
  EXPECT_TRUE(cpu::polygon_rings_from_flat(coords, NumericData(std::vector<uint32_t>{4})).empty());

  const NumericData quad(std::vector<float>{0, 0, 1, 0, 1, 3, 5, 5, 6, 5, 6, 6});
  const auto [vertices, indices] = cpu::triangulate_polygon_rings(quad, NumericData(std::vector<uint32_t>{0, 2, 6}));
  EXPECT_EQ(vertices.len(), 12u);  // polygon 0 has two points; polygon 1 is a quad: 2 triangles
  for (size_t i = 0; i < indices.len(); ++i) EXPECT_EQ(indices.get_f64(i), 1.0);
}

TEST(PolygonRings, RingsBeyondTheCoordinatesFailWithTheMissingIndex) {
  const NumericData coords(std::vector<float>{0, 0, 1, 0, 1});
  const auto message = [&](std::vector<double> offsets) {
    try {
      (void)cpu::polygon_rings_from_flat(coords, NumericData(std::move(offsets)));
    } catch (const std::out_of_range& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(message({0, 3}), "index out of bounds: the len is 5 but the index is 5");
  EXPECT_EQ(message({4, 6}), "index out of bounds: the len is 5 but the index is 8");
  // A ring claiming four billion points fails at once instead of allocating them.
  EXPECT_EQ(message({0, 4294967295.0}), "index out of bounds: the len is 5 but the index is 5");
  EXPECT_EQ(message({3, 1}), "<no error>");
  EXPECT_THROW(cpu::check_polygon_extents(coords, NumericData(std::vector<double>{0, 2, 9})), std::out_of_range);
}

TEST(Margins, BoundsReplaceTheViewMarginsWhole) {
  MarginParams bounds;
  bounds.margin_left = 10;
  MarginParams view{20.0f, 20.0f, 20.0f, 20.0f};
  const auto m = cpu::resolve_margins(bounds, view);
  EXPECT_EQ(std::vector<double>({m.left, m.top, m.right, m.bottom}), std::vector<double>({10, 0, 0, 0}));
  const auto v = cpu::resolve_margins(std::nullopt, view);
  EXPECT_EQ(v.bottom, 20);
  EXPECT_EQ(cpu::resolve_margins(std::nullopt, std::nullopt).left, 0);
}

TEST(SvgPathData, SampledSubpathsAndClosedRings) {
  const cpu::SvgPlacer flip = [](float x, float y) { return std::array<double, 2>{x, 10.0 - y}; };
  const cpu::Subpath line{{{0, 0}, {0, 0}, {2, 0}, {2, 0}}};
  EXPECT_EQ(cpu::subpath_path_data(line, 2, flip), "M 0 10 L 1 10 L 2 10");
  const cpu::Subpath dot{{{1, 1}, {1, 1}, {1, 1}, {1, 1}}};
  EXPECT_EQ(cpu::subpath_path_data(dot, 1, flip), "M 1 9 L 1 9");  // no point is dropped
  EXPECT_EQ(cpu::ring_path_data({{0, 0}, {0.5f, 0}, {0, 1}}, flip), "M 0 10 L 0.5 10 L 0 9 Z");
  // Positions are single precision: written as the shortest decimal that reads back as the same
  // value, not as the 17 digits of its double.
  const cpu::SvgPlacer scaled = [](float x, float y) { return std::array<double, 2>{x * 0.1f, y / 3.0f}; };
  EXPECT_EQ(cpu::ring_path_data({{1, 1}, {3, 2}, {-7, 1e-7f}}, scaled),
            "M 0.1 0.33333334 L 0.3 0.6666667 L -0.7 0.000000033333333 Z");
}

// The points of path data "M x y L x y ... Z".
cpu::Ring read_path(const std::string& d) {
  cpu::Ring ring;
  std::size_t at = 0;
  while (at < d.size() && d[at] != 'Z') {
    at = d.find_first_of("ML", at) + 2;
    std::size_t used = 0;
    const float x = std::stof(d.substr(at, 40), &used);
    at += used + 1;
    const float y = std::stof(d.substr(at, 40), &used);
    at += used + 1;
    ring.push_back({x, y});
  }
  return ring;
}

// A ring too long for one path element is written in pieces within the limit, which together
// cover what the ring winds around once each, cut only along pixel edges.
TEST(SvgPathData, ALongRingWhosePointsLieBeyondWherePixelEdgesPartThemIsWrittenWhole) {
  // Far beyond 2^24 no pixel edge a float can hold parts the points: the ring cannot be cut, and
  // comes back as the one path it is instead of being halved for ever.
  const cpu::SvgPlacer same = [](float x, float y) { return std::array<double, 2>{x, y}; };
  cpu::Ring ring;
  for (int k = 0; k < 4'000; ++k) ring.push_back({float(1e16 + (k % 2)), float(1e16 + k)});
  ring.push_back({-1e16f, 0.0f});
  const std::string whole = cpu::ring_path_data(ring, same);
  const std::vector<std::string> pieces = cpu::ring_fill_path_data(ring, same, {0.5, 0.5}, whole.size() / 8);
  ASSERT_FALSE(pieces.empty());
  std::size_t bytes = 0;
  for (const std::string& d : pieces) bytes += d.size();
  EXPECT_LE(bytes, 4 * whole.size());
}

TEST(SvgPathData, LongRingsAreWrittenInPiecesThatTileTheirFill) {
  const cpu::SvgPlacer same = [](float x, float y) { return std::array<double, 2>{x, y}; };
  // A wavy disc of 6,000 vertices and one that runs round twice (winding 2 inside), in a layer
  // placed at (10.5, 3.25) in the document.
  const std::array<double, 2> origin{10.5, 3.25};
  for (const int turns : {1, 2}) {
    cpu::Ring ring;
    const int n = 6'000;
    for (int k = 0; k < n; ++k) {
      const double a = 2 * M_PI * turns * k / n, r = 40 + 5 * std::sin(a * 37) + 10 * (turns - 1) * k / n;
      ring.push_back({float(50 + r * std::cos(a)), float(50 + r * std::sin(a))});
    }
    const std::string whole = cpu::ring_path_data(ring, same);
    ASSERT_EQ(cpu::ring_fill_path_data(ring, same, origin), std::vector<std::string>{whole});
    const std::vector<std::string> pieces = cpu::ring_fill_path_data(ring, same, origin, whole.size() / 5);
    ASSERT_GE(pieces.size(), 5u);
    std::vector<cpu::Ring> read;
    for (const std::string& d : pieces) {
      EXPECT_LE(d.size(), whole.size() / 5);
      read.push_back(read_path(d));
    }
    // Every point a cut made lies on a pixel edge of the document, on one axis or the other.
    std::size_t cut_points = 0;
    const std::set<cpu::PolylinePoint> own(ring.begin(), ring.end());
    for (const cpu::Ring& piece : read) {
      for (const auto& p : piece) {
        const bool on_edge = std::fmod(p[0] + origin[0], 1.0) == 0 || std::fmod(p[1] + origin[1], 1.0) == 0;
        if (!own.contains(p)) {
          EXPECT_TRUE(on_edge) << p[0] << ", " << p[1];
          ++cut_points;
        }
      }
    }
    EXPECT_GT(cut_points, 0u);
    std::mt19937 rng(turns);
    std::uniform_real_distribution<double> unit(0.0, 100.0);
    for (int k = 0; k < 1500; ++k) {
      const double x = unit(rng), y = unit(rng);
      if (distance_to_ring(ring, x, y) < 1e-3) continue;
      int pieces_inside = 0;
      for (const cpu::Ring& piece : read) pieces_inside += winding(piece, x, y) != 0 ? 1 : 0;
      ASSERT_EQ(pieces_inside, winding(ring, x, y) != 0 ? 1 : 0) << "at " << x << ", " << y;
    }
  }
}

// A stroked outline too long for one path element is written as open runs within the limit, each
// ending in the middle of a segment where the next begins, that together trace the outline: a
// closed one from the middle of its closing segment round to it.
TEST(SvgPathData, LongStrokedOutlinesAreWrittenInRunsCutInTheMiddleOfSegments) {
  const cpu::SvgPlacer same = [](float x, float y) { return std::array<double, 2>{x, y}; };
  cpu::Ring ring;
  for (int k = 0; k < 6'000; ++k) {
    const double a = 2 * M_PI * k / 6'000, r = 40 + 5 * std::sin(a * 37);
    ring.push_back({float(50 + r * std::cos(a)), float(50.3 + r * std::sin(a))});
  }
  const std::vector<cpu::SvgPoint> points = cpu::ring_svg_points(ring, same);
  const auto middle = [](const cpu::SvgPoint& a, const cpu::SvgPoint& b) {
    return cpu::SvgPoint{float((double(a[0]) + b[0]) / 2), float((double(a[1]) + b[1]) / 2)};
  };
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "open");
    std::string whole = cpu::ring_path_data(ring, same);
    if (!closed) whole.resize(whole.size() - 2);  // without " Z"
    ASSERT_EQ(cpu::stroke_path_data(points, closed), std::vector<std::string>{whole});
    const std::size_t limit = whole.size() / 5;
    const std::vector<std::string> pieces = cpu::stroke_path_data(points, closed, limit);
    ASSERT_GE(pieces.size(), 5u);
    // The runs, read back and joined where they meet; the points where they meet.
    cpu::Ring traced;
    std::vector<std::size_t> cuts;  // indices into `traced`
    for (const std::string& d : pieces) {
      EXPECT_LE(d.size(), limit);
      EXPECT_EQ(d.find('Z'), std::string::npos);
      const cpu::Ring run = read_path(d);
      ASSERT_GE(run.size(), 2u);
      if (!traced.empty()) {
        ASSERT_EQ(run.front(), traced.back());
        cuts.push_back(traced.size() - 1);
        traced.pop_back();
      }
      traced.insert(traced.end(), run.begin(), run.end());
    }
    EXPECT_EQ(cuts.size(), pieces.size() - 1);
    // Every cut lies in the middle of the segment between its neighbours.
    for (const std::size_t c : cuts) {
      ASSERT_TRUE(c > 0 && c + 1 < traced.size());
      EXPECT_EQ(traced[c], middle(traced[c - 1], traced[c + 1])) << "cut " << c;
    }
    // Without the cuts: the outline's own points in order, a closed one from and back to the
    // middle of its closing segment.
    cpu::Ring own;
    for (std::size_t i = 0, next_cut = 0; i < traced.size(); ++i) {
      if (next_cut < cuts.size() && cuts[next_cut] == i) {
        ++next_cut;
        continue;
      }
      own.push_back(traced[i]);
    }
    cpu::Ring expected;
    if (closed) expected.push_back(middle(points.back(), points.front()));
    expected.insert(expected.end(), points.begin(), points.end());
    if (closed) expected.push_back(expected.front());
    EXPECT_EQ(own, expected);
  }
}

}  // namespace
}  // namespace varnu
