// Continuous colormaps (stop tables and the smoothstep formula on the CPU) and categorical
// palettes. The GPU side of the colormaps is compared with `sample` in test_shader_builder.cpp.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "colormaps.hpp"

using namespace varnu::colormaps;

namespace {

// Takes channels on the 0..255 scale as floats, so halfway values such as 127.5 can be expected
// too; alpha is fixed at 1.
Rgba bytes(float r, float g, float b) { return {r / 255.0f, g / 255.0f, b / 255.0f, 1.0f}; }

// Splits 0xRRGGBB into its channels: 0x7fc97f gives 127, 201, 127. Red is shifted but not masked,
// so the value must fit in 24 bits or red exceeds 1.
Rgba hex(uint32_t rgb) { return bytes(float(rgb >> 16), float((rgb >> 8) & 0xff), float(rgb & 0xff)); }

// Alpha is compared like the other components, so opaque black and transparent black count as
// different. A NaN component fails, because its difference is never within the tolerance.
void expect_color(const Rgba& got, const Rgba& want, float tolerance = 1e-6f) {
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Spot checks pin some exact spellings, then the loops send every enumerator through its name and
// back. Two maps sharing a name would fail there, since a lookup can return only one of them.
TEST(ColormapNames, EnumerationOrderAndLookup) {
  EXPECT_EQ(name(QuantitativeColormap::Plasma), "Plasma");
  EXPECT_EQ(name(QuantitativeColormap::Jet), "Jet");
  EXPECT_EQ(name(QuantitativeColormap::Reds), "Reds");
  EXPECT_EQ(name(CategoricalColormap::Accent), "Accent");
  EXPECT_EQ(name(CategoricalColormap::Observable10), "Observable10");
  EXPECT_EQ(name(CategoricalColormap::Tableau20), "Tableau20");
  for (auto map : kAllQuantitativeColormaps) {
    EXPECT_EQ(quantitative_from_name(name(map)), map);
    // The function name has to be the display name in lower case and nothing else; a prefix or
    // separator would fail here.
    EXPECT_EQ(function_name(map), lower(name(map)));
  }
  for (auto map : kAllCategoricalColormaps) EXPECT_EQ(categorical_from_name(name(map)), map);
  // Letter case counts, and the two name sets do not mix.
  EXPECT_FALSE(quantitative_from_name("viridis"));
  EXPECT_FALSE(quantitative_from_name("Set1"));
  EXPECT_FALSE(categorical_from_name("tableau10"));
  EXPECT_FALSE(categorical_from_name(""));
}

// Checks the shape that interpolation relies on: at least two stops, ends exactly at 0 and 1, and
// strictly rising positions, so no interval has zero width.
TEST(ColormapStops, TablesRunFromZeroToOneInIncreasingOrder) {
  struct Count {
    QuantitativeColormap map;
    size_t stops;
  };
  for (auto [map, count] : {Count{QuantitativeColormap::Plasma, 9}, Count{QuantitativeColormap::Greys, 2},
                            Count{QuantitativeColormap::Jet, 6}, Count{QuantitativeColormap::Bone, 4},
                            Count{QuantitativeColormap::Copper, 3}, Count{QuantitativeColormap::Hot, 4},
                            Count{QuantitativeColormap::Winter, 2}, Count{QuantitativeColormap::Reds, 9}}) {
    EXPECT_EQ(stops(map).size(), count) << name(map);
  }
  for (auto map : kAllQuantitativeColormaps) {
    SCOPED_TRACE(std::string(name(map)));
    const auto s = stops(map);
    // This must be an ASSERT: front() and back() below are undefined on an empty table.
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.front().position, 0.0f);
    EXPECT_EQ(s.back().position, 1.0f);
    // Writing k + 1 < size() rather than k < size() - 1 avoids unsigned wrap-around when the table
    // is empty.
    for (size_t k = 0; k + 1 < s.size(); ++k) EXPECT_LT(s[k].position, s[k + 1].position);
  }
}

// At every stop the map gives that stop's colour (at an inner stop both neighbouring terms do).
TEST(ColormapSample, EveryStopGivesItsOwnColour) {
  for (auto map : kAllQuantitativeColormaps) {
    for (const auto& stop : stops(map)) {
      SCOPED_TRACE(std::string(name(map)) + " at " + std::to_string(stop.position));
      // The stop's own stored position is passed back in, so no rounding of a typed decimal can
      // move x off the stop.
      expect_color(sample(map, stop.position), stop.color());
    }
  }
}

// The expected colours come from s = t * t * (3 - 2 * t), with t the fraction of the way between
// two stops. For t = 0.25 that is 0.0625 * 2.5 = 0.15625. Halfway cases give 0.5 under linear
// blending as well, so only the quarter points tell the two formulas apart.
TEST(ColormapSample, ValuesBetweenStopsFollowSmoothstep) {
  struct Case {
    QuantitativeColormap map;
    float x;
    Rgba expected;
  };
  const Case cases[] = {
      // Between 0.375 and 0.625: t = 0.5, s = 0.5.
      {QuantitativeColormap::Jet, 0.5f, bytes(130.0f, 255.0f, 127.5f)},
      // Smoothstep of 0.25 is 0.15625, not 0.25.
      {QuantitativeColormap::Greys, 0.25f, {0.15625f, 0.15625f, 0.15625f, 1.0f}},
      {QuantitativeColormap::Greys, 0.75f, {0.84375f, 0.84375f, 0.84375f, 1.0f}},
      // Hot, halfway between 0 and 0.3.
      {QuantitativeColormap::Hot, 0.15f, bytes(115.0f, 0.0f, 0.0f)},
      // Copper, halfway between 0.804 and 1: (255,160,102) .. (255,199,127).
      {QuantitativeColormap::Copper, 0.902f, bytes(255.0f, 179.5f, 114.5f)},
      // Viridis at a stop and at its end.
      {QuantitativeColormap::Viridis, 0.13f, bytes(71.0f, 44.0f, 122.0f)},
      {QuantitativeColormap::Viridis, 1.0f, bytes(253.0f, 231.0f, 37.0f)},
      // Spring at a quarter: smoothstep 0.15625 of the green channel 0 .. 255.
      {QuantitativeColormap::Spring, 0.25f, bytes(255.0f, 0.15625f * 255.0f, 255.0f - 0.15625f * 255.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.map)) + " at " + std::to_string(c.x));
    // The tolerance is ten times the default because positions such as 0.902 and 0.804 are not
    // exact in float, so t = 0.098 / 0.196 only comes close to 0.5.
    expect_color(sample(c.map, c.x), c.expected, 1e-5f);
  }
}

// Values outside 0..1 are not clamped to the end colours: they give all zeros, alpha included. NaN
// has to end up there too, although it compares false with both bounds.
TEST(ColormapSample, EndsAndOutsideTheUnitRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto map : kAllQuantitativeColormaps) {
    SCOPED_TRACE(std::string(name(map)));
    expect_color(sample(map, 0.0f), stops(map).front().color());
    expect_color(sample(map, 1.0f), stops(map).back().color());
    for (float x : {-0.1f, 1.1f, -1e30f, 1e30f, nan}) {
      const Rgba c = sample(map, x);
      for (float v : c) EXPECT_EQ(v, 0.0f) << "x = " << x;
    }
    // Inside 0..1 the colour is opaque and every channel stays in 0..1.
    for (int i = 0; i <= 100; ++i) {
      // The 101 samples include both ends exactly, and can land on inner stops, such as 0.13 in
      // Viridis.
      const Rgba c = sample(map, float(i) / 100.0f);
      // Exact equality matters at a stop shared by two intervals: counting both contributions
      // would give an alpha of 2.
      EXPECT_EQ(c[3], 1.0f);
      for (float v : c) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
      }
    }
  }
}

// The arguments are the two colours, the start and end of the range, then x. Both bounds belong to
// the range, and 0.4 lies halfway between 0.2 and 0.6, where smoothstep is 0.5.
TEST(ColormapSegment, IsZeroOutsideItsInclusiveRange) {
  const Rgba a = bytes(0, 0, 0);
  const Rgba b = bytes(255, 255, 255);
  expect_color(segment(a, b, 0.2f, 0.6f, 0.2f), a);
  expect_color(segment(a, b, 0.2f, 0.6f, 0.6f), b);
  expect_color(segment(a, b, 0.2f, 0.6f, 0.4f), {0.5f, 0.5f, 0.5f, 1.0f});
  // Just below the range only alpha shows the difference: colour a is black with alpha 1, while
  // the expected result is black with alpha 0.
  expect_color(segment(a, b, 0.2f, 0.6f, 0.1999f), {0, 0, 0, 0});
  expect_color(segment(a, b, 0.2f, 0.6f, 0.6001f), {0, 0, 0, 0});
}

// Length, first and last entry together catch a palette that was cut short, extended or reversed;
// entries in between are sampled by the InnerColours test.
TEST(ColormapPalette, LengthsAndColours) {
  struct Case {
    CategoricalColormap map;
    size_t length;
    uint32_t first;
    uint32_t last;
  };
  const Case cases[] = {
      {CategoricalColormap::Accent, 8, 0x7fc97f, 0x666666},
      {CategoricalColormap::Category10, 10, 0x1f77b4, 0x17becf},
      {CategoricalColormap::Category20, 20, 0x1f77b4, 0x9edae5},
      {CategoricalColormap::Category20b, 20, 0x393b79, 0xde9ed6},
      {CategoricalColormap::Category20c, 20, 0x3182bd, 0xd9d9d9},
      {CategoricalColormap::Observable10, 10, 0x4269d0, 0x9498a0},
      {CategoricalColormap::Dark2, 8, 0x1b9e77, 0x666666},
      {CategoricalColormap::Paired, 12, 0xa6cee3, 0xb15928},
      {CategoricalColormap::Pastel1, 9, 0xfbb4ae, 0xf2f2f2},
      {CategoricalColormap::Pastel2, 8, 0xb3e2cd, 0xcccccc},
      {CategoricalColormap::Set1, 9, 0xe41a1c, 0x999999},
      {CategoricalColormap::Set2, 8, 0x66c2a5, 0xb3b3b3},
      {CategoricalColormap::Set3, 12, 0x8dd3c7, 0xffed6f},
      {CategoricalColormap::Tableau10, 10, 0x4c78a8, 0xbab0ac},
      {CategoricalColormap::Tableau20, 20, 0x4c78a8, 0xd8b5a5},
  };
  // Ties the table to the enumeration, so a new palette without a row here fails. It compares
  // counts only: a map listed twice in place of another would pass.
  ASSERT_EQ(std::size(cases), kAllCategoricalColormaps.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.map)));
    const auto p = palette(c.map);
    // Stops before front() and back() could read from an empty palette.
    ASSERT_EQ(p.size(), c.length);
    // Compared without a tolerance, so the palette must hold exactly the floats that dividing each
    // byte by 255 gives.
    EXPECT_EQ(p.front(), hex(c.first));
    EXPECT_EQ(p.back(), hex(c.last));
    // Multiplying back by 255 need not return the exact integer, which is why the colour channels
    // are compared with EXPECT_FLOAT_EQ, while alpha must be exactly 1.
    for (const auto& color : p) {
      EXPECT_EQ(color[3], 1.0f);
      // Whole multiples of 1/255.
      for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(color[i] * 255.0f, std::round(color[i] * 255.0f));
    }
  }
}

// Picks entries away from both ends, to catch swapped or mistyped colours that the first and last
// entries cannot show. Indices count from zero, so index 1 is the second colour.
TEST(ColormapPalette, InnerColours) {
  struct Case {
    CategoricalColormap map;
    size_t index;
    uint32_t rgb;
  };
  const Case cases[] = {
      {CategoricalColormap::Tableau10, 1, 0xf58518},  // not the other published Tableau 10
      {CategoricalColormap::Tableau20, 1, 0x9ecae9},    {CategoricalColormap::Tableau20, 13, 0xbab0ac},
      {CategoricalColormap::Category10, 2, 0x2ca02c},   {CategoricalColormap::Category20, 7, 0xff9896},
      {CategoricalColormap::Category20b, 10, 0xe7ba52}, {CategoricalColormap::Category20c, 4, 0xe6550d},
      {CategoricalColormap::Observable10, 1, 0xefb118}, {CategoricalColormap::Accent, 3, 0xffff99},
      {CategoricalColormap::Dark2, 3, 0xe7298a},        {CategoricalColormap::Paired, 5, 0xe31a1c},
      {CategoricalColormap::Pastel1, 4, 0xfed9a6},      {CategoricalColormap::Pastel2, 5, 0xfff2ae},
      {CategoricalColormap::Set1, 5, 0xffff33},         {CategoricalColormap::Set2, 6, 0xe5c494},
      {CategoricalColormap::Set3, 4, 0x80b1d3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.map)) + "[" + std::to_string(c.index) + "]");
    // The index is not checked here; each one in the table lies below the length that
    // LengthsAndColours asserts for its palette.
    EXPECT_EQ(palette(c.map)[c.index], hex(c.rgb));
  }
}
