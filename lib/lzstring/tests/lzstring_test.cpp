/*
 * Exercises the codec in a single process, with no outside reference. Fixed vectors pin the bit
 * layout of the compressed units, round trips take text through compress, the byte form and
 * decompress, and cut or damaged streams probe how decompress fails. The UTF-8 table goes through
 * both the replacing and the strict converter. The tests share no state, so each can run alone,
 * and SCOPED_TRACE names the failing entry where a table or sample list drives the checks.
 */
#include "lzstring/lzstring.hpp"

#include <gtest/gtest.h>

#include <random>

#include "test_inputs.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<std::uint16_t>;

// For "aaaaaa" the stream is a literal 'a' (code 0 in two bits, then 0x61 in eight), code 4 for
// "aa", code 5 for "aaa" and end code 2, the last three in three bits each. Of those 19 bits the
// final three, 010, spill into a second unit: 0x218D, 0x4000.
TEST(LzStringCompress, KnownOutputs) {
  const struct {
    std::u16string input;
    Bytes bytes;
  } cases[] = {
      // The empty input still carries the end marker.
      {u"", {0x40, 0x00}},
      {u"aaaaaa", {0x21, 0x8d, 0x40, 0x00}},
      {u"a\U0001F600a", {0x21, 0xa5, 0xe0, 0xdc, 0x00, 0x7b, 0xc4, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(lzstring::to_big_endian(lzstring::compress(c.input)), c.bytes);
  }
}

TEST(LzStringCompress, RoundTrips) {
  for (const auto& [name, text, same_as_reference] : lzstring_test::sample_inputs()) {
    SCOPED_TRACE(name);
    const Units units = lzstring::compress(text);
    const auto bytes = lzstring::to_big_endian(units);
    ASSERT_EQ(bytes.size(), 2 * units.size());
    const auto back = lzstring::from_big_endian(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, units);
    const auto decoded = lzstring::decompress(units);
    ASSERT_TRUE(decoded.has_value());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts; the size is reported
    // instead.
    EXPECT_TRUE(*decoded == text) << "decoded " << decoded->size() << " units";
  }
}

TEST(LzStringCompress, CompressesRepetitiveText) {
  const std::u16string svg = lzstring_test::svg_like(50000, 7);
  EXPECT_LT(lzstring::compress(svg).size(), svg.size() / 3);
}

TEST(LzStringBytes, AppendsHighByteFirst) {
  Bytes out{0x7f};
  lzstring::append_big_endian(Units{0x1234, 0xff00}, out);
  EXPECT_EQ(out, (Bytes{0x7f, 0x12, 0x34, 0xff, 0x00}));
  // An odd byte count is malformed, whereas no bytes at all is a valid, empty list of units.
  EXPECT_EQ(lzstring::from_big_endian(Bytes{0x12, 0x34, 0xff}), std::nullopt);
  EXPECT_EQ(lzstring::from_big_endian(Bytes{}), Units{});
}

TEST(LzStringDecompress, RejectsMalformedStreams) {
  const struct {
    const char* name;
    Units units;
  } cases[] = {
      {"no units", {}},
      {"first code 3", {0xC000}},
      // Literal 'a', then code 7 while the dictionary only holds codes 0 to 3.
      {"code past the dictionary", {0x21B8, 0x0000}},
      {"no end marker", {0x2180}},
      {"literal cut off", {0x2000}},
  };
  // In 0x2180 the six bits after 'a' are zero: three read as code 0, and the literal it announces
  // needs eight bits where three remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lzstring::decompress(c.units), std::nullopt);
  }
}

TEST(LzStringDecompress, TruncatedStreamsFailOrDecodeInFull) {
  const std::u16string text = lzstring_test::svg_like(3000, 8);
  const Units units = lzstring::compress(text);
  // Stops one short of the full stream; n = 0 covers the empty span.
  for (std::size_t n = 0; n < units.size(); ++n) {
    const auto decoded = lzstring::decompress(std::span(units).first(n));
    // Dropping only the zero padding unit leaves a complete stream.
    if (decoded) {
      EXPECT_TRUE(*decoded == text) << "prefix of " << n << " units";
    }
  }
}

TEST(LzStringDecompress, SurvivesGarbage) {
  // Random and corrupted streams must end without reading out of bounds (run under a sanitizer
  // to see it); any output they give must respect the size limit.
  std::mt19937 rng(9);
  const Units valid = lzstring::compress(lzstring_test::random_units(2000, 'a', 'e', 10));
  for (int round = 0; round < 3000; ++round) {
    Units units;
    // Even rounds use 0 to 63 random units, odd rounds flip one bit of a valid stream.
    if (round % 2 == 0) {
      units = Units(rng() % 64);
      for (auto& u : units) u = static_cast<std::uint16_t>(rng());
    } else {
      units = valid;
      units[rng() % units.size()] ^= static_cast<std::uint16_t>(1u << (rng() % 16));
    }
    const auto decoded = lzstring::decompress(units, 5000);
    if (decoded) {
      EXPECT_LE(decoded->size(), 5000u);
    }
  }
}

TEST(LzStringDecompress, EnforcesOutputLimit) {
  const std::u16string text(100000, u'q');
  const Units units = lzstring::compress(text);
  EXPECT_EQ(lzstring::decompress(units, text.size() - 1), std::nullopt);
  // The second literal hits the limit here, while the run of 'q' above exceeds it through a
  // dictionary entry, so both checks in decompress are covered.
  EXPECT_EQ(lzstring::decompress(lzstring::compress(u"ab"), 1), std::nullopt);
  const auto exact = lzstring::decompress(units, text.size());
  ASSERT_TRUE(exact.has_value());
  EXPECT_TRUE(*exact == text);
}

TEST(Utf8ToUtf16, ConvertsAndReplaces) {
  const struct {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"ascii", "svg <g/>", u"svg <g/>"},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00E9\u20AC\U0001F600"},
      {"largest scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"stray continuation", "a\x80" "b", u"a\uFFFDb"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      // A truncated sequence is one replacement, and the byte that broke it is kept.
      {"truncated at end", "x\xF0\x9F\x98", u"x\uFFFD"},
      {"truncated before ASCII", "\xE2\x82x", u"\uFFFDx"},
      {"truncated before lead", "\xE2\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(lzstring::utf8_to_utf16(c.utf8) == c.utf16);
    // Deriving validity from the expected text works only while no case contains a correctly
    // encoded U+FFFD; such a case would need its own flag.
    const bool valid = c.utf16.find(u'\uFFFD') == std::u16string::npos;
    const auto strict = lzstring::utf8_to_utf16_strict(c.utf8);
    EXPECT_EQ(strict.has_value(), valid);
    if (strict) {
      EXPECT_TRUE(*strict == c.utf16);
    }
  }
}

}  // namespace
