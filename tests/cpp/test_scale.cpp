#include "d3/scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_test_util.hpp"

namespace varnu::d3 {
namespace {

using testing::expect_read_errors;
using testing::read_text;
using testing::with_entries;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct LinearCase {
  ScaleLinear scale;
  double in;
  double out;
};

TEST(ScaleLinear, ScalesThroughAscendingDescendingClampedAndDegenerateDomains) {
  const std::vector<LinearCase> cases = {
      {{{0, 10}, {0, 100}, false}, 5, 50},
      {{{0, 10}, {0, 100}, false}, 20, 200},   // extrapolates
      {{{0, 10}, {0, 100}, false}, -5, -50},
      {{{0, 10}, {0, 100}, true}, 20, 100},
      {{{0, 10}, {0, 100}, true}, -3, 0},
      {{{10, 0}, {0, 100}, false}, 10, 0},
      {{{10, 0}, {0, 100}, false}, 0, 100},
      {{{10, 0}, {0, 100}, true}, 12, 0},      // clamped into the descending domain
      {{{0, 10}, {100, 0}, false}, 2, 80},
      {{{3, 3}, {0, 100}, false}, 1e9, 50},    // zero span: middle of the range
      {{{3, 3}, {20, 10}, true}, -4, 15},
      {{{0, kInf}, {20, 10}, false}, 7, 15},   // a span that is not finite: the middle too
      {{{-kInf, 0}, {0, 100}, false}, 7, 50},
      {{{kNan, 1}, {0, 100}, false}, 0.5, 50},
      {{{0, 1}, {0, 100}, false}, kNan, kNan},  // an input that is not a number stays one
  };
  for (const auto& c : cases) {
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(c.scale.scale(c.in)));
      continue;
    }
    EXPECT_DOUBLE_EQ(c.scale.scale(c.in), c.out)
        << "domain [" << c.scale.domain[0] << ", " << c.scale.domain[1] << "] range [" << c.scale.range[0] << ", "
        << c.scale.range[1] << "] clamp " << c.scale.clamp << " x " << c.in;
  }
}

TEST(ScaleLinear, InvertsWithDomainAndRangeExchanged) {
  const std::vector<LinearCase> cases = {
      {{{10, 0}, {0, 100}, false}, 25, 7.5},
      {{{0, 10}, {0, 100}, false}, 50, 5},
      {{{0, 10}, {0, 100}, false}, 150, 15},
      {{{0, 10}, {0, 100}, true}, 150, 10},   // y clamped into the range
      {{{0, 10}, {100, 0}, true}, -20, 10},
      {{{2, 4}, {5, 5}, false}, 123, 3},      // zero range span: middle of the domain
      {{{2, 4}, {5, kInf}, false}, 123, 3},   // a range span that is not finite: the middle too
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.scale.invert(c.in), c.out) << "y " << c.in;
  const ScaleLinear s{{-3, 7}, {40, 360}, false};
  for (double x : {-3.0, 0.5, 7.0, 12.0}) EXPECT_NEAR(s.invert(s.scale(x)), x, 1e-12);
}

// Spans far narrower than a pixel's worth of data, near zero and far from it, map and invert as
// the straight line through their ends does in extended precision (the reference).
TEST(ScaleLinear, NarrowSpansMapLinearlyBothWays) {
  using Wide = long double;
  for (const double start : {0.0, -3e-9, 2.5e-6, 1e6}) {
    for (const double span : {1e-6, 1e-9, 1e-12, 1e-30}) {
      const double end = start + span;
      if (end == start) continue;  // 1e6 + 1e-12 is 1e6 again in doubles
      SCOPED_TRACE("domain [" + std::to_string(start) + ", +" + std::to_string(span) + "]");
      for (const std::array<double, 2> range : {std::array<double, 2>{20, 280}, std::array<double, 2>{280, 20}}) {
        for (const std::array<double, 2> domain : {std::array<double, 2>{start, end}, std::array<double, 2>{end, start}}) {
          const ScaleLinear s{domain, range, false};
          for (const double k : {-1.0, 0.0, 1.0, 2.0, 3.0, 4.0, 6.0}) {
            const double x = start + k / 4 * span;
            const Wide t = (Wide(x) - domain[0]) / (Wide(domain[1]) - domain[0]);
            const auto y = static_cast<double>(range[0] + (Wide(range[1]) - range[0]) * t);
            EXPECT_NEAR(s.scale(x), y, 1e-9) << "k " << k;
            // Back to x, up to the doubles' spacing there.
            const double spacing = std::nextafter(std::abs(x), kInf) - std::abs(x);
            EXPECT_NEAR(s.invert(y), x, 1e-9 * span + 2 * spacing) << "k " << k;
          }
          EXPECT_NE(s.scale(start), s.scale(end));
        }
      }
    }
  }
  // A narrow range inverts as linearly.
  const ScaleLinear s{{0, 100}, {5, 5 + 1e-9}, false};
  EXPECT_NEAR(s.invert(5 + 0.25e-9), 25, 1e-5);
  EXPECT_NEAR(s.scale(75), 5 + 0.75e-9, 1e-15);
}

TEST(ScaleLinear, ReadsFromObjectOrArrayWithExactErrors) {
  const auto s = read_text<ScaleLinear>(R"({"clamp": true, "range": [1, 2], "domain": [3, 4], "other": 0})");
  EXPECT_EQ(s.domain, (std::array<double, 2>{3, 4}));
  EXPECT_EQ(s.range, (std::array<double, 2>{1, 2}));
  EXPECT_TRUE(s.clamp);
  const auto a = read_text<ScaleLinear>("[[0, 1], [10, 20], false]");
  EXPECT_DOUBLE_EQ(a.scale(0.5), 15);
  expect_read_errors<ScaleLinear>({
      {R"({"range": [0, 1], "clamp": false})", "missing field `domain`"},
      {R"({"domain": [0, 1], "clamp": false})", "missing field `range`"},
      {R"({"domain": [0, 1], "range": [0, 1]})", "missing field `clamp`"},
      {"[[0, 1], [0, 1]]", "invalid length 2, expected struct ScaleLinear with 3 elements"},
      {"7", "invalid type: integer `7`, expected struct ScaleLinear"},
  });
  EXPECT_EQ(testing::error_of([] {
              (void)docread::read<ScaleLinear>(
                  with_entries({{"domain", {0, 1}}, {"domain", {0, 1}}, {"range", {0, 1}}, {"clamp", false}}));
            }),
            "duplicate field `domain`");
}

struct BandCase {
  std::string name;
  std::vector<std::string> domain;
  std::array<double, 2> range;
  double padding_inner, padding_outer;
  bool round;
  double step, bandwidth;
  std::vector<double> positions;  // scale() of each domain entry, in order
  std::vector<double> at_index;   // position_at() of each domain entry, in order
};

TEST(ScaleBand, LaysOutBands) {
  const std::vector<BandCase> cases = {
      {"plain", {"a", "b", "c"}, {0, 300}, 0, 0, false, 100, 100, {0, 100, 200}, {0, 100, 200}},
      {"padded", {"a", "b", "c"}, {0, 350}, 0.5, 0.5, false, 100, 50, {50, 150, 250}, {50, 150, 250}},
      {"descending: upper edges", {"a", "b", "c"}, {300, 0}, 0, 0, false, 100, 100, {300, 200, 100}, {300, 200, 100}},
      {"offset range", {"a", "b"}, {40, 240}, 0, 0, false, 100, 100, {40, 140}, {40, 140}},
      // By name a repeated name keeps its last position; by index every entry has its own band.
      {"repeated name", {"a", "b", "a"}, {0, 300}, 0, 0, false, 100, 100, {200, 100, 200}, {0, 100, 200}},
      {"repeated name, descending", {"a", "a"}, {200, 0}, 0, 0, false, 100, 100, {100, 100}, {200, 100}},
      {"rounded", {"a", "b", "c"}, {0, 100}, 0, 0, true, 33, 33, {1, 34, 67}, {1, 34, 67}},
  };
  for (const auto& c : cases) {
    ScaleBand s;
    s.range = c.range;
    s.padding_inner = c.padding_inner;
    s.padding_outer = c.padding_outer;
    s.round = c.round;
    s.set_domain(c.domain);
    EXPECT_DOUBLE_EQ(s.step, c.step) << c.name;
    EXPECT_DOUBLE_EQ(s.bandwidth, c.bandwidth) << c.name;
    for (std::size_t i = 0; i < c.domain.size(); ++i) {
      EXPECT_DOUBLE_EQ(s.scale(c.domain[i]), c.positions[i]) << c.name;
      EXPECT_DOUBLE_EQ(s.position_at(i), c.at_index[i]) << c.name;
    }
    EXPECT_THROW((void)s.position_at(c.domain.size()), std::out_of_range) << c.name;
  }
}

TEST(ScaleBand, DefaultsEmptyDomainAndUnknownNames) {
  ScaleBand s;
  EXPECT_EQ(s.step, 1);
  EXPECT_EQ(s.bandwidth, 1);
  EXPECT_TRUE(s.positions.empty());
  s.range = {0, 100};
  s.padding_outer = 1;
  s.rescale();
  EXPECT_DOUBLE_EQ(s.step, 50);  // 100 / max(1, 2 * 1 - 0)
  EXPECT_TRUE(s.positions.empty());
  EXPECT_THROW((void)s.scale("a"), std::out_of_range);
  s.set_domain({"x", "y"});
  s.set_domain({"z"});  // replaces the old names
  EXPECT_EQ(s.positions.size(), 1u);
  EXPECT_THROW((void)s.scale("x"), std::out_of_range);
}

}  // namespace
}  // namespace varnu::d3
