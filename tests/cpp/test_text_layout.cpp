// Glyph layout and the glyph atlas of the text layer.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "layers/text/fonts.hpp"
#include "layers/text/layout.hpp"

using namespace varnu::text;

namespace {

// Nimbus Sans advance widths in font units (1000 per em).
constexpr double kAdvanceA = 667, kAdvanceV = 667, kAdvanceSpace = 278;

// Label i gets the anchor (i, 10 * i), so label 3 sits at (3, 30), and an index slip or a swap of
// x and y shows in the anchors read back.
struct Labels {
  std::vector<std::string> text;
  std::vector<float> xs, ys;
  explicit Labels(std::vector<std::string> t) : text(std::move(t)) {
    for (size_t i = 0; i < text.size(); ++i) {
      xs.push_back(float(i));
      ys.push_back(float(10 * i));
    }
  }
  CachedInternalTextLayerData build(float size = 12.0f, TextAlignMode align = TextAlignMode::Start,
                                    TextBaselineMode baseline = TextBaselineMode::Alphabetic,
                                    uint32_t max_side = kMaxAtlasSide) const {
    return build_internal_text_layer_data(fallback_font(), {text, xs, ys, size, align, baseline}, max_side);
  }
};

bool is_whole(double v) { return std::abs(v - std::round(v)) < 1e-4; }

// The atlas rectangle of an instance in texels: x0, y0, x1, y1.
std::array<uint32_t, 4> texel_rect(const GlyphInstance& g, const AtlasPage& page) {
  // Texture coordinates are fractions of the page, so multiplying by the side can land a hair
  // beside the whole texel. Rounding to nearest brings it back, where a plain cast would turn
  // 6.9999 into 6.
  return {uint32_t(std::lround(g.u0 * page.atlas_width)), uint32_t(std::lround(g.v0 * page.atlas_height)),
          uint32_t(std::lround(g.u1 * page.atlas_width)), uint32_t(std::lround(g.v1 * page.atlas_height))};
}

// Scans half-open ranges, so a page without instances matches nothing. The reference points into
// data.pages: callers use its address to get the page's index, and it is good only while data
// lives unchanged.
const AtlasPage& page_of(const CachedInternalTextLayerData& data, size_t instance) {
  for (const AtlasPage& p : data.pages) {
    if (instance >= p.first_instance && instance < p.first_instance + p.instance_count) return p;
  }
  throw std::logic_error("instance on no page");
}

}  // namespace

TEST(TextLayout, AdvancesAreUnroundedAndBearingsRoundedDown) {
  const auto data = Labels({"AV"}).build();
  ASSERT_EQ(data.instance_data.size(), 2u);
  const GlyphInstance& a = data.instance_data[0];
  const GlyphInstance& v = data.instance_data[1];
  // Laid out at 24 px: A advances 667 * 24 / 1000 = 16.008 px; offsets are halved.
  const double advance_a = kAdvanceA * 24 / 1000;
  // Doubling an offset takes it back to the 24 px layout. With the pen at 0, A's offset there is
  // its bearing alone, which has to be whole.
  EXPECT_TRUE(is_whole(2.0 * a.left));
  // V's offset is A's advance of 16.008 plus a whole bearing, so taking the advance away leaves a
  // whole number. The check after it would fail if the pen were rounded to 16.
  EXPECT_TRUE(is_whole(2.0 * v.left - advance_a)) << v.left;
  EXPECT_FALSE(is_whole(2.0 * v.left));
  // Quads are the coverage bitmaps at half size; A is about 0.72 em tall, 0.67 em wide.
  for (const GlyphInstance& g : data.instance_data) {
    EXPECT_TRUE(is_whole(2.0 * g.width) && is_whole(2.0 * g.height));
    EXPECT_NEAR(g.height, 0.72 * 12, 1.0);
    EXPECT_NEAR(g.width, 0.67 * 12, 1.0);
    EXPECT_EQ(g.anchor_x, 0.0f);
    EXPECT_EQ(g.label_index, 0u);
  }
  // A stands on the baseline, which the alphabetic baseline puts on the anchor.
  EXPECT_EQ(a.bottom, 0.0f);
}

TEST(TextLayout, AlignmentAndBaselineShiftWholeLabels) {
  const Labels labels({"AV"});
  const auto start = labels.build();
  // Both advances at 24 px come to 32.016, and halving gives 16.008, the label's full width in the
  // units of the offsets. Middle therefore moves it by half of that, 8.004, and End by all of it.
  const double half_width = (kAdvanceA + kAdvanceV) * 24 / 1000 / 2;
  // Nimbus Sans's ascent, descent and x-height (hhea and OS/2), font units of 1000 per em.
  constexpr double kAscent = 729, kDescent = 271, kXHeight = 516;
  struct Case {
    TextAlignMode align;
    TextBaselineMode baseline;
    double dx, dy;
  };
  // Offsets grow upwards, so Top lowers the text by the ascent, 729 * 12 / 1000 = 8.748, and
  // Bottom raises it by the descent, 3.252. Middle lowers it by half the x-height, 3.096, not by
  // half the ascent.
  const Case cases[] = {
      {TextAlignMode::Middle, TextBaselineMode::Alphabetic, -half_width / 2, 0},
      {TextAlignMode::End, TextBaselineMode::Alphabetic, -half_width, 0},
      {TextAlignMode::Start, TextBaselineMode::Top, 0, -kAscent * 12 / 1000},
      {TextAlignMode::Start, TextBaselineMode::Middle, 0, -kXHeight / 2 * 12 / 1000},
      {TextAlignMode::Start, TextBaselineMode::Bottom, 0, kDescent * 12 / 1000},
  };
  for (const Case& c : cases) {
    const auto moved = labels.build(12.0f, c.align, c.baseline);
    ASSERT_EQ(moved.instance_data.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_NEAR(moved.instance_data[i].left - start.instance_data[i].left, c.dx, 1e-4);
      EXPECT_NEAR(moved.instance_data[i].bottom - start.instance_data[i].bottom, c.dy, 1e-4);
    }
  }
}

TEST(TextLayout, SpacesTakeACellButNoInstance) {
  const auto space = Labels({" "}).build();
  // empty() goes by the quads to draw, not by the pages: a space yields a page without instances,
  // whereas labels without characters yield no page at all.
  EXPECT_TRUE(space.empty());
  ASSERT_EQ(space.pages.size(), 1u);
  EXPECT_EQ(space.pages[0].atlas_width, 3u);
  EXPECT_EQ(space.pages[0].atlas_height, 3u);
  EXPECT_EQ(space.pages[0].instance_count, 0u);

  // A space still advances the pen, and label indices skip labels without glyph quads.
  const auto data = Labels({"A", "", " ", "A A"}).build();
  ASSERT_EQ(data.instance_data.size(), 3u);
  EXPECT_EQ(data.instance_data[0].label_index, 0u);
  EXPECT_EQ(data.instance_data[1].label_index, 3u);
  EXPECT_EQ(data.instance_data[2].label_index, 3u);
  EXPECT_EQ(data.instance_data[1].anchor_x, 3.0f);
  EXPECT_EQ(data.instance_data[1].anchor_y, 30.0f);
  // Both instances are the same letter in one label, so their bearings cancel and the distance is
  // A's advance plus the space's: 945 * 24 / 1000 = 22.68 px.
  const double pen = (kAdvanceA + kAdvanceSpace) * 24 / 1000;
  EXPECT_NEAR(2.0 * (data.instance_data[2].left - data.instance_data[1].left), pen, 1e-3);
}

TEST(TextLayout, NoGlyphsGiveTheEmptyResult) {
  for (const auto& text : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    const auto data = Labels(text).build();
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(data.pages.empty());
  }
  // A size of zero counts as nothing to lay out even for a visible letter, while NaN is an error
  // and must not pass as an empty result.
  EXPECT_TRUE(Labels({"A"}).build(0.0f).pages.empty());
  EXPECT_THROW(Labels({"A"}).build(NAN), std::runtime_error);
}

TEST(TextLayout, TooFewAnchorsFail) {
  std::vector<std::string> text{"a", "b"};
  std::vector<float> one{0.0f};
  std::vector<float> two{0.0f, 1.0f};
  EXPECT_THROW(build_internal_text_layer_data(fallback_font(), {text, one, two}), std::out_of_range);
  EXPECT_THROW(build_internal_text_layer_data(fallback_font(), {text, two, one}), std::out_of_range);
}

TEST(TextLayout, UnmappedAndMalformedCharactersAreOneGlyphEach) {
  // U+4E00 is not in the font, 0xFF is no UTF-8 and E4 B8 is a cut sequence (two bad bytes): each
  // character is one missing glyph (no outline, advance 278), pushing the A along.
  struct Case {
    std::string text;
    int missing;
  };
  // The literals are split before the A because a hex escape takes every hex digit that follows,
  // and A is one. Each missing glyph moves the A by 278 * 24 / 1000 = 6.672 px, so the cut
  // sequence gives 13.344; the case with none shows that A's own offset is 0.
  for (const Case& c : {Case{"A", 0}, Case{"\xe4\xb8\x80" "A", 1}, Case{"\xff" "A", 1}, Case{"\xe4\xb8" "A", 2}}) {
    const auto data = Labels({c.text}).build();
    ASSERT_EQ(data.instance_data.size(), 1u);
    EXPECT_NEAR(2.0 * data.instance_data[0].left, c.missing * kAdvanceSpace * 24 / 1000, 1e-3) << c.missing;
  }
}

TEST(TextLayout, AtlasCellsDoNotOverlapAndHoldOnlyTheirGlyphs) {
  std::vector<std::string> text;
  for (int i = 0; i < 60; ++i) text.push_back("Label " + std::to_string(i * 37) + (i % 3 ? " gy" : " W@"));
  const Labels labels(text);
  const auto whole = labels.build();
  // A side of 64 texels forces the same labels over several pages, so the checks below cover page
  // breaks as well as a single page.
  const auto split = labels.build(12.0f, TextAlignMode::Start, TextBaselineMode::Alphabetic, 64);
  ASSERT_EQ(whole.pages.size(), 1u);
  ASSERT_GT(split.pages.size(), 3u);
  ASSERT_EQ(split.instance_data.size(), whole.instance_data.size());

  // Page ranges cover the instances in order.
  uint32_t next = 0;
  for (const AtlasPage& p : split.pages) {
    EXPECT_LE(p.atlas_width, 64u);
    EXPECT_LE(p.atlas_height, 64u);
    EXPECT_EQ(p.atlas_data.size(), size_t(p.atlas_width) * p.atlas_height);
    EXPECT_EQ(p.first_instance, next);
    next += p.instance_count;
  }
  EXPECT_EQ(next, split.instance_data.size());

  for (const auto* data : {&whole, &split}) {
    // One map per page, with an entry per texel that names the instance owning it, or -1 while it
    // is free. Each instance claims its own cell, so a glyph repeated in another label must not
    // share texels with its first appearance.
    std::vector<std::vector<int>> owner;
    for (const AtlasPage& p : data->pages) owner.emplace_back(p.atlas_data.size(), -1);
    for (size_t i = 0; i < data->instance_data.size(); ++i) {
      const GlyphInstance& g = data->instance_data[i];
      const AtlasPage& page = page_of(*data, i);
      const size_t page_index = &page - data->pages.data();
      const auto [x0, y0, x1, y1] = texel_rect(g, page);
      ASSERT_LE(x1, page.atlas_width);
      ASSERT_LE(y1, page.atlas_height);
      EXPECT_EQ(x1 - x0, uint32_t(2 * g.width));
      EXPECT_EQ(y1 - y0, uint32_t(2 * g.height));
      // The rectangle with its empty border row above and below and two columns to the right.
      for (uint32_t y = y0 - 1; y < y1 + 1; ++y) {
        // Columns are cut at the page's edge because an index past the end of a row would fall on
        // the first texels of the next. Rows rely on a free row above the rectangle: y0 - 1 is
        // unsigned, and at y0 = 0 it would wrap round and the loop would claim nothing.
        for (uint32_t x = x0; x < std::min(x1 + 2, page.atlas_width); ++x) {
          int& cell = owner[page_index][size_t(y) * page.atlas_width + x];
          ASSERT_EQ(cell, -1) << "instances " << cell << " and " << i << " overlap";
          cell = int(i);
        }
      }
    }
    // Coverage lies only inside instance rectangles (not in their borders).
    for (size_t p = 0; p < data->pages.size(); ++p) {
      const AtlasPage& page = data->pages[p];
      for (size_t t = 0; t < page.atlas_data.size(); ++t) {
        if (page.atlas_data[t] == 0) continue;
        const int i = owner[p][t];
        ASSERT_GE(i, 0);
        const auto [x0, y0, x1, y1] = texel_rect(data->instance_data[i], page);
        const uint32_t x = t % page.atlas_width, y = uint32_t(t / page.atlas_width);
        // A border texel has an owner too, so finding one is not enough: a texel in column x1
        // belongs to the instance but has to be empty.
        ASSERT_TRUE(x >= x0 && x < x1 && y >= y0 && y < y1);
      }
    }
  }

  // Splitting changes where glyphs sit in the atlas, not the glyphs or their quads.
  for (size_t i = 0; i < whole.instance_data.size(); ++i) {
    const GlyphInstance& a = whole.instance_data[i];
    const GlyphInstance& b = split.instance_data[i];
    ASSERT_EQ(a.label_index, b.label_index);
    ASSERT_EQ(a.left, b.left);
    ASSERT_EQ(a.bottom, b.bottom);
    const AtlasPage& pa = page_of(whole, i);
    const AtlasPage& pb = page_of(split, i);
    const auto ra = texel_rect(a, pa);
    const auto rb = texel_rect(b, pb);
    for (uint32_t y = 0; y < ra[3] - ra[1]; ++y) {
      for (uint32_t x = 0; x < ra[2] - ra[0]; ++x) {
        // Each side is read from its own rectangle's corner with its own page width as the stride,
        // since the same glyph sits elsewhere on another page.
        ASSERT_EQ(pa.atlas_data[size_t(ra[1] + y) * pa.atlas_width + ra[0] + x],
                  pb.atlas_data[size_t(rb[1] + y) * pb.atlas_width + rb[0] + x]);
      }
    }
  }
}

TEST(TextLayout, RowsWrapAtThePageWidth) {
  std::vector<std::string> text(400, "MWMWMWMWMW");
  const auto data = Labels(text).build(40.0f);
  ASSERT_EQ(data.pages.size(), 1u);
  EXPECT_LE(data.pages[0].atlas_width, kMaxAtlasSide);
  // A row ends only when the next cell does not fit, so the widest row falls short of the side by
  // less than one cell. The height shows that the 4000 glyphs went into many rows.
  EXPECT_GT(data.pages[0].atlas_width, kMaxAtlasSide - 200);
  EXPECT_GT(data.pages[0].atlas_height, 1000u);
}

TEST(TextLayout, GlyphsLargerThanAPageStandAloneOnAPageOfTheirOwn) {
  struct Case {
    float size;
    uint32_t max_side;
    bool i_fits;  // "W" is always wider (and at the larger sizes taller) than a page
  };
  // Size 40 is laid out at 80 px, where W is wider than 64 texels but i is not. At 1e30 neither
  // letter fits, so all three pages are oversized.
  for (const Case c : {Case{5000.0f, kMaxAtlasSide, true}, Case{40.0f, 64, true}, Case{1e30f, kMaxAtlasSide, false}}) {
    SCOPED_TRACE(c.size);
    const auto data = Labels({"iWi"}).build(c.size, TextAlignMode::Start, TextBaselineMode::Alphabetic, c.max_side);
    ASSERT_EQ(data.instance_data.size(), 3u);
    // W cannot share a page, so it closes the page of the first i, and the last i has to open a
    // third.
    ASSERT_EQ(data.pages.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const AtlasPage& page = page_of(data, i);
      EXPECT_EQ(&page, &data.pages[i]);
      const bool fits = i != 1 && c.i_fits;
      EXPECT_EQ(page_fits(page, c.max_side), fits);
      // A page too large to draw is never filled.
      EXPECT_EQ(page.atlas_data.size(), fits ? size_t(page.atlas_width) * page.atlas_height : 0u);
    }
    // The oversized cell stands alone at the start of its row.
    const AtlasPage& big = data.pages[1];
    EXPECT_EQ(big.instance_count, 1u);
    EXPECT_EQ(data.instance_data[1].u0, 0.0f);
    EXPECT_FLOAT_EQ(data.instance_data[1].u1 * big.atlas_width, big.atlas_width - 2.0f);
    // Only a GPU draw fails on it.
    try {
      check_atlas_fits(data, c.max_side);
      FAIL() << "expected a page to be too large";
    } catch (const std::runtime_error& e) {
      // The error names the first oversized page in page order: the W page when i fits, otherwise
      // page 0.
      const AtlasPage& first_too_large = c.i_fits ? big : data.pages[0];
      EXPECT_NE(std::string(e.what()).find("glyph atlas page of " + std::to_string(first_too_large.atlas_width) + "x"),
                std::string::npos)
          << e.what();
    }
  }
  // A huge size with nothing to draw is no failure either.
  EXPECT_TRUE(Labels({"  "}).build(5000.0f).empty());
}

TEST(TextLayout, AtlasPagesAreCheckedAgainstTheDevice) {
  const auto data = Labels({"Hello"}).build(200.0f);
  ASSERT_EQ(data.pages.size(), 1u);
  // The limit is inclusive: a page exactly as wide as the limit passes, and a limit one texel
  // smaller refuses it.
  EXPECT_NO_THROW(check_atlas_fits(data, data.pages[0].atlas_width));
  try {
    check_atlas_fits(data, data.pages[0].atlas_width - 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(data.pages[0].atlas_width) + "x"), std::string::npos);
  }
}

TEST(TextLayout, MemoKeyTellsInputsApart) {
  const std::vector<std::string> ab{"a", "b"};
  const auto key = [](std::vector<std::string> labels, float size = 12.0f,
                      TextBaselineMode baseline = TextBaselineMode::Alphabetic) {
    return text_layer_data_key("layer", labels, "Float32([1.0])", "Float32([2.0])", size, TextAlignMode::Start,
                               baseline, "_default");
  };
  EXPECT_EQ(key(ab), (std::vector<std::string>{"layer", R"(["a", "b"])", "Float32([1.0])", "Float32([2.0])", "12",
                                                "Start", "Alphabetic", "_default"}));
  // This one label contains a quote, a comma and a quote, so without escaping it would print just
  // like the two labels a and b.
  EXPECT_NE(key(ab), key({"a\", \"b"}));
  EXPECT_NE(key({"a,b"}), key(ab));
  // A line break and a backslash followed by n must print apart, which needs the backslash itself
  // escaped as well.
  EXPECT_NE(key({"a\n"}), key({"a\\n"}));
  EXPECT_NE(key(ab, 12.5f), key(ab));
  EXPECT_NE(key(ab, 12.0f, TextBaselineMode::Top), key(ab));
}
