#include "composite_layers/axis_linear_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "read_test_util.hpp"

namespace varnu::composite_layers {
namespace {

using testing::with_entries;

AxisLinearLayer axis_with(AxisLinearLayerParams params = {}) { return AxisLinearLayer(ViewParams{}, std::move(params)); }

struct TickCase {
  double a, b;
  std::vector<double> ticks;
};

TEST(AxisLinearLayer, ComputesRoundTicksForTheDomain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<TickCase> cases = {
      {0, 100, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}},
      {0, 50, {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50}},
      {10, 0, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {0, 0.04, {0, 0.005, 0.01, 0.015, 0.02, 0.025, 0.03, 0.035, 0.04}},  // r = 4: step 0.005
      {0, 7, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7}},  // r = 7 < sqrt 50: step 0.5
      {0, 7.1, {0, 1, 2, 3, 4, 5, 6, 7}},  // r = 7.1: step 1
      {-1.2, 2.7, {-1, -0.5, 0, 0.5, 1, 1.5, 2, 2.5}},
      {3, 4.5, {3, 3.2, 3.4, 3.6, 3.8, 4, 4.2, 4.4}},
      {5, 5, {}},
      {0, nan, {}},
      {nan, 1, {}},
      {0, std::numeric_limits<double>::infinity(), {}},
      {-2e-323, 3e-323, {}},  // the power of ten underflows to 0
      {-1e308, 1e308, {}},    // the span overflows to infinity
  };
  const AxisLinearLayer axis = axis_with();
  for (const auto& c : cases) {
    const std::vector<double> ticks = axis.resolve_ticks(c.a, c.b);
    ASSERT_EQ(ticks.size(), c.ticks.size()) << "[" << c.a << ", " << c.b << "]";
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_NEAR(ticks[i], c.ticks[i], 1e-12) << c.a << " " << c.b;
  }
  const std::vector<double> tenths = axis.resolve_ticks(0, 1);
  ASSERT_EQ(tenths.size(), 11u);
  EXPECT_EQ(tenths[3], 0.1 * 3);  // step x index, not accumulated
}

// However narrow the domain, near zero or far from it: about ten evenly spaced round ticks that
// cover it, each labelled so that its label reads back within half a step and no two labels match.
TEST(AxisLinearLayer, NarrowDomainsGetEvenTicksWithLabelsThatReadThem) {
  const AxisLinearLayer axis = axis_with();
  for (const auto& [a, b] : std::vector<std::pair<double, double>>{
           {0, 4e-7}, {0, 4e-9}, {-3e-9, 5e-9}, {0, 1e-12}, {0, 1e-30}, {2.5e-6, 2.5e-6 + 3e-10}, {1e6, 1e6 + 1e-3},
           {1e6 + 1e-3, 1e6}}) {
    SCOPED_TRACE(std::to_string(a) + " .. " + std::to_string(b));
    const std::vector<double> ticks = axis.resolve_ticks(a, b);
    ASSERT_GE(ticks.size(), 5u);
    ASSERT_LE(ticks.size(), 16u);
    const double step = (ticks.back() - ticks.front()) / static_cast<double>(ticks.size() - 1);
    EXPECT_LT(std::abs(ticks.front() - a), std::abs(step));
    EXPECT_LT(std::abs(ticks.back() - b), std::abs(step));
    const std::vector<std::string> labels = axis.resolve_tick_labels(ticks);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_NEAR(ticks[i], ticks.front() + step * static_cast<double>(i), 1e-3 * std::abs(step));
      EXPECT_NEAR(std::stod(labels[i]), ticks[i], std::abs(step) / 2) << labels[i];
      if (i > 0) {
        EXPECT_NE(labels[i], labels[i - 1]);
      }
    }
  }
}

TEST(AxisLinearLayer, GivenTicksAndLabelsWinByIndex) {
  AxisLinearLayerParams p;
  p.tick_values = std::vector<double>{0, 2.5, 1e7, -40};
  p.tick_labels = std::vector<std::string>{"a"};
  const AxisLinearLayer axis = axis_with(p);
  EXPECT_EQ(axis.resolve_ticks(0, 1), *p.tick_values);  // kept even outside the domain
  EXPECT_EQ(axis.resolve_tick_labels(*p.tick_values), (std::vector<std::string>{"a", "2.50", "1.00e7", "-40"}));
}

TEST(AxisLinearLayer, FormatsTickValues) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},           {5e-11, "0"},        {-5e-11, "0"},         {100, "100"},       {-3, "-3"},
      {2.5, "2.50"},      {0.1 * 3, "0.30"},   {-0.125, "-0.12"},     {999999, "999999"}, {999999.5, "999999.50"},
      {2500000, "2.50e6"}, {-2500000, "-2.50e6"}, {0.0005, "5.00e-4"}, {1e-3, "0.00"},     {9.999e6, "1.00e7"},
      {1e100, "1.00e100"}, {2e-9, "2.00e-9"}, {1e-300, "0"}, {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_tick_value(v), text) << v;
}

TEST(AxisLinearLayer, BinEdgesFollowTheTickRuleWithTheirDecimals) {
  // The same exponent form as ticks at every magnitude; zero and whole numbers keep their decimals.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0.00"},          {-0.0, "0.00"},      {5e-11, "0.00"},         {3, "3.00"},
      {-1.5, "-1.50"},      {999999, "999999.00"}, {1e6, "1.00e6"},        {3.3333e29, "3.33e29"},
      {-2.5e300, "-2.50e300"}, {0.0005, "5.00e-4"}, {1e-300, "0.00"}, {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_bin_edge(v), text) << v;
  // Below the noise tolerance, a finer one (as readable_labels takes for tiny edges) keeps the value.
  EXPECT_EQ(format_bin_edge(3.33e-26, 2, 1e-32), "3.33e-26");
}

TEST(AxisLinearLayer, ReadableLabelsTakeOnlyTheDigitsTheValuesNeed) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    std::optional<double> step;
    NumberFormat format;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases = {
      {{0, 0.5, 1}, std::nullopt, format_tick_value, {"0", "0.50", "1"}},          // two decimals read them
      {{2.5, 2.5, 7}, std::nullopt, format_tick_value, {"2.50", "2.50", "7"}},     // equal values print alike
      {{0.0021, nan, 0.0022, inf}, std::nullopt, format_tick_value, {"0.0021", "NaN", "0.0022", "inf"}},
      {{0.0005, 0.001}, std::nullopt, format_tick_value, {"5.000e-4", "0.001"}},  // "0.00" reads 0.001 as 0
      {{5e-11}, std::nullopt, format_tick_value, {"0"}},                          // no step: as they are
      // Values finer than the noise two decimals allow print with the digits they have.
      {{-1e-11, -5e-12, 0, 5e-12}, std::nullopt, format_tick_value, {"-1.00e-11", "-5.00e-12", "0", "5.00e-12"}},
      {{1e6, 1e6 + 0.5}, std::nullopt, format_tick_value, {"1.0000000e6", "1.0000005e6"}},
      // Bin edges: the high edge of one bin and the low edge of the next may print alike.
      {{0.001, 0.00175, 0.00175, 0.0025}, 0.00075, format_bin_edge, {"0.0010", "0.0018", "0.0018", "0.0025"}},
      {{0, 2.5, 2.5, 5}, 2.5, format_bin_edge, {"0.00", "2.50", "2.50", "5.00"}},
      {{nan, nan}, inf, format_bin_edge, {"NaN", "NaN"}},
      // Edges far below the noise tolerance print with their exponent, zero with its decimals.
      {{0, 5e-26, 5e-26, 1e-25}, 5e-26, format_bin_edge, {"0.00", "5.00e-26", "5.00e-26", "1.00e-25"}},
      {{1e-20, 1.1e-20, 1.2e-20}, 1e-21, format_bin_edge, {"1.00e-20", "1.10e-20", "1.20e-20"}},
  };
  for (const Case& c : cases) EXPECT_EQ(readable_labels(c.values, c.format, c.step), c.labels) << c.labels[0];
}

TEST(AxisLinearLayer, ReadsParameters) {
  const auto p = testing::read_text<AxisLinearLayerParams>(
      R"({"layer_id": "x", "position": "Left", "tick_values": null, "domain": [2, 1], "other": 1})");
  EXPECT_EQ(p.layer_id, "x");
  EXPECT_EQ(p.position, AxisPosition::Left);
  EXPECT_FALSE(p.tick_values.has_value());
  EXPECT_EQ(p.domain, (std::array<double, 2>{2, 1}));
  EXPECT_EQ(testing::read_text<AxisLinearLayerParams>("{}").position, AxisPosition::Bottom);
  EXPECT_EQ(testing::read_text<AxisLinearLayerParams>(R"(["y", "Top"])").position, AxisPosition::Top);
  EXPECT_EQ(testing::error_of([] {
              (void)docread::read<AxisLinearLayerParams>(with_entries({{"position", "Top"}, {"position", "Left"}}));
            }),
            "duplicate field `position`");
}

}  // namespace
}  // namespace varnu::composite_layers
