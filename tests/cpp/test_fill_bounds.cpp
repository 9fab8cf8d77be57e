// What filling rings may cost: the sweep of a ring that crosses itself is bounded before it runs,
// the crossing counts of a layer share its steps, and the fill stops for the request's
// cancellation and time-out, before every ring and within long ones.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "curve_and_polygon_utils.hpp"
#include "layer.hpp"
#include "registry.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"

namespace varnu {
namespace {

namespace cpu = curve_and_polygon_utils;
using namespace std::chrono_literals;
using testing::failure_of;

// A ring of n vertices zigzagging up a strip, (0, 0), (1, 1), (0, 2), ..., then down a return
// edge beside it with one twist: one crossing, and every zigzag edge across the sweep.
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

// Simple, and long edges through the middle: many pairs of boxes for the simplicity test.
cpu::Ring sunburst(int n) {
  cpu::Ring ring;
  for (int k = 0; k < n; ++k) {
    const double a = 2 * M_PI * k / n, r = k % 2 == 0 ? 0.05 : 1.0;
    ring.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  return ring;
}

// The rings as the polygon layer's columns.
std::pair<NumericData, NumericData> columns(const std::vector<cpu::Ring>& rings) {
  std::vector<float> flat;
  std::vector<uint32_t> offsets{0};
  for (const cpu::Ring& ring : rings) {
    for (const auto& p : ring) flat.insert(flat.end(), p.begin(), p.end());
    offsets.push_back(offsets.back() + uint32_t(ring.size()));
  }
  return {NumericData(std::move(flat)), NumericData(std::move(offsets))};
}

std::string fill_failure(const std::vector<cpu::Ring>& rings) {
  const auto [coordinates, offsets] = columns(rings);
  cpu::FillBudget budget("polygon layer \"p\"");
  return failure_of([&] { cpu::triangulate_polygon_rings(coordinates, offsets, budget); });
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

TEST(FillBounds, ASweepTooCostlyForOneRingIsRefusedBeforeItRuns) {
  // A few thousand vertices zigzagging across the sweep, one crossing: the crossings pass, the
  // sweep would walk every edge at every vertex.
  std::vector<float> filled;
  cpu::append_ring_fill(zigzag(1000), 0, filled);
  EXPECT_GE(filled.size(), 6u * 1000);
  const std::string refused = fill_failure({{{0, 0}, {1, 0}, {0, 1}}, zigzag(6000)});
  EXPECT_TRUE(
      starts_with(refused, "polygon layer \"p\": polygon ring 1 crosses itself, and filling it would take some "))
      << refused;
  EXPECT_NE(refused.find(" steps, more than the 67108864 one filled ring may"), std::string::npos) << refused;
}

TEST(FillBounds, TheSweepsOfOneLayerShareOneBudget) {
  // Each zigzag of 3,000 vertices alone is within one ring's limit; ten of them are not within
  // the layer's.
  EXPECT_EQ(fill_failure({zigzag(3000)}), "<no error>");
  const std::string refused = fill_failure(std::vector<cpu::Ring>(10, zigzag(3000)));
  EXPECT_TRUE(starts_with(refused, "polygon layer \"p\": its filled rings that cross themselves would take more than "))
      << refused;
  EXPECT_NE(refused.find(" steps in all to fill, the most the rings of one layer may (passed at polygon ring "),
            std::string::npos)
      << refused;
}

// A ring that crosses itself once: two of its vertices swapped, vertex 1 with vertex 3.
cpu::Ring twisted(cpu::Ring ring) {
  std::swap(ring[1], ring[3]);
  return ring;
}

TEST(FillBounds, CrossingCountsShareTheLayersSteps) {
  // A star of 30,000 random radii: it does not cross itself, and is filled whatever the pairs of
  // its edges' boxes that overlap. Twisted, its count runs out of the steps the ring may take, and
  // the refusal names the ring and says what it has.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(0.2, 1.2);
  cpu::Ring star;
  for (int k = 0; k < 30000; ++k) {
    const double a = 2 * M_PI * k / 30000, r = unit(rng);
    star.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  EXPECT_EQ(fill_failure({star}), "<no error>");
  const std::string alone = fill_failure({twisted(star)});
  EXPECT_TRUE(starts_with(alone, "polygon layer \"p\": polygon ring 0 crosses itself, with too many edges close "
                                 "together to count its crossings within "))
      << alone;
  // One twisted sunburst of 2,000 vertices is filled; its count takes some 250 steps a vertex,
  // more than the layer grows its steps by, so that twenty of them are refused together. Untwisted
  // they are simple, and filled however many.
  std::vector<float> filled;
  cpu::append_ring_fill(twisted(sunburst(2000)), 0, filled);
  EXPECT_GT(filled.size(), 6u * 1900);
  const std::string refused = fill_failure(std::vector<cpu::Ring>(20, twisted(sunburst(2000))));
  EXPECT_TRUE(starts_with(refused, "polygon layer \"p\": its filled rings that cross themselves have too many edges "
                                   "close together to count their crossings within "))
      << refused;
  EXPECT_NE(refused.find(" steps in all (passed at polygon ring "), std::string::npos) << refused;
  EXPECT_EQ(fill_failure(std::vector<cpu::Ring>(20, sunburst(2000))), "<no error>");
}

TEST(FillBounds, TheFillIsInterruptedBeforeEveryRingEverySweepAndWithinLongRings) {
  // A square, a bow tie and a triangle: asked before each ring and before the bow tie's sweep.
  const auto [coordinates, offsets] =
      columns({{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, {{0, 0}, {1, 0}, {0, 1}}});
  int asked = 0;
  cpu::FillBudget counting("polygon layer \"p\"", [&] { ++asked; });
  cpu::triangulate_polygon_rings(coordinates, offsets, counting);
  EXPECT_EQ(asked, 4);
  // What it throws stops the fill there.
  for (int stop = 1; stop <= 4; ++stop) {
    asked = 0;
    cpu::FillBudget stopping("polygon layer \"p\"", [&] {
      if (++asked == stop) throw std::runtime_error("stopped");
    });
    EXPECT_EQ(failure_of([&] { cpu::triangulate_polygon_rings(coordinates, offsets, stopping); }), "stopped");
    EXPECT_EQ(asked, stop);
  }
  // A simple ring of 100,000 vertices is asked all along its sweep (every 16,384 steps).
  cpu::Ring outline;
  for (int k = 0; k < 100000; ++k) {
    const double a = 2 * M_PI * k / 100000, r = 0.3 + 0.15 * std::sin(37 * a) + 0.03 * std::sin(1001 * a);
    outline.push_back({float(r * std::cos(a)), float(r * std::sin(a))});
  }
  asked = 0;
  cpu::FillBudget long_ring("polygon layer \"p\"", [&] { ++asked; });
  std::vector<float> filled;
  cpu::append_ring_fill(outline, 0, filled, long_ring);
  EXPECT_EQ(filled.size(), 6u * 99998);
  EXPECT_GT(asked, 15);
}

// A document's polygon layer "p" of `rings`, filled only.
params::LayerParams polygon_layer(const std::vector<cpu::Ring>& rings) {
  params::Json flat = params::Json::array(), offsets = params::Json::array({0});
  for (const cpu::Ring& ring : rings) {
    for (const auto& p : ring) {
      flat.push_back(p[0]);
      flat.push_back(p[1]);
    }
    offsets.push_back(offsets.back().get<uint32_t>() + ring.size());
  }
  params::Json layer = {{"layer_id", "p"},
                        {"filled", true},
                        {"stroked", false},
                        {"polygons", {{"dtype", "Float32"}, {"values", flat}}},
                        {"polygon_offsets", {{"dtype", "Uint32"}, {"values", offsets}}}};
  return {"PolygonLayer", std::move(layer)};
}

std::string build_failure(std::vector<params::LayerParams> layers, const ViewParams& view) {
  registry::register_builtin_layers();
  return failure_of([&] { registry::create_layers(std::move(layers), view); });
}

TEST(FillBounds, TheLayersOfARequestShareOneDeadline) {
  const cpu::Ring triangle{{0, 0}, {1, 0}, {0, 1}};
  ViewParams view;
  view.timeout = 100;
  view.building_started = std::chrono::steady_clock::now();
  EXPECT_EQ(build_failure({polygon_layer({triangle}), polygon_layer({triangle})}, view), "<no error>");
  // The request began building its layers longer ago than its time-out: however little a
  // layer's own fill takes, it is past the request's deadline, simple rings as well.
  view.building_started = std::chrono::steady_clock::now() - 150ms;
  EXPECT_EQ(build_failure({polygon_layer({triangle})}, view),
            "layers[0] (PolygonLayer): polygon layer \"p_filled\": filling its rings took longer than the request's "
            "time-out of 100 ms");
}

TEST(FillBounds, ACancelledRequestStopsFillingAsCancelled) {
  auto locals = std::make_shared<runtime::TaskLocals>();
  locals->cancelled = true;
  runtime::detail::LocalsScope scope(locals);
  registry::register_builtin_layers();
  std::vector<params::LayerParams> layers{polygon_layer({{{0, 0}, {1, 0}, {0, 1}}})};
  EXPECT_THROW(registry::create_layers(std::move(layers), ViewParams{}), runtime::Cancelled);
}

}  // namespace
}  // namespace varnu
