// Inputs shared by the round-trip tests and the comparison with the reference implementation.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace lzstring_test {

struct NamedInput {
  std::string name;
  std::u16string text;
  // The reference keeps its dictionary in a plain JavaScript object, where the key "__proto__"
  // cannot be stored, so it never reuses that entry. Its output for such input differs from the
  // format's (ours), while each side still decodes the other's.
  bool same_units_as_reference = true;
};

inline std::u16string random_units(std::size_t n, char16_t low, char16_t high, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<unsigned> dist(low, high);
  std::u16string s(n, u'\0');
  for (char16_t& c : s) c = static_cast<char16_t>(dist(rng));
  return s;
}

// Random BMP characters, surrogates excluded.
inline std::u16string random_bmp(std::size_t n, std::uint32_t seed) {
  std::u16string s = random_units(n, 0, 0xFFFF, seed);
  for (char16_t& c : s) {
    if (c >= 0xD800 && c <= 0xDFFF) c = static_cast<char16_t>(c - 0x1000);
  }
  return s;
}

inline std::u16string random_astral(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> dist(0x10000, 0x10FFFF);
  std::u16string s;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = dist(rng) - 0x10000;
    s.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    s.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
  return s;
}

// Roughly what the SVG printer produces: repetitive markup with varying numbers and a few
// non-ASCII labels.
inline std::u16string svg_like(std::size_t min_units, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> coord(0.0, 800.0);
  std::uniform_int_distribution<int> colour(0, 255);
  std::u16string s =
      u"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"800\" height=\"600\"><g>";
  auto num = [&](double v) {
    const std::string t = std::to_string(v);
    return std::u16string(t.begin(), t.end());
  };
  for (int i = 0; s.size() < min_units; ++i) {
    if (i % 25 == 0) {
      s += u"<text x=\"" + num(coord(rng)) + u"\" y=\"" + num(coord(rng)) +
           u"\">Länge in µm — \U0001F600</text>";
    }
    s += u"<circle cx=\"" + num(coord(rng)) + u"\" cy=\"" + num(coord(rng)) +
         u"\" r=\"3\" fill=\"rgb(" + num(colour(rng)) + u"," + num(colour(rng)) +
         u",0)\" fill-opacity=\"0.8\"/>";
  }
  return s + u"</g></svg>";
}

inline std::u16string repeated(std::u16string_view part, std::size_t n) {
  std::u16string s;
  for (std::size_t i = 0; i < n; ++i) s += part;
  return s;
}

inline std::vector<NamedInput> sample_inputs() {
  std::u16string all_units(0x10000, u'\0');
  for (std::size_t i = 0; i < all_units.size(); ++i) all_units[i] = static_cast<char16_t>(i);
  std::u16string lone_surrogates = u"x";
  lone_surrogates += char16_t{0xD800};
  lone_surrogates += u"y";
  lone_surrogates += char16_t{0xDFFF};
  lone_surrogates += char16_t{0xDC00};
  lone_surrogates += char16_t{0xD83D};
  lone_surrogates += lone_surrogates;
  std::u16string abab;
  for (int i = 0; i < 500; ++i) abab += u"ab";

  return {
      {"empty", u""},
      {"one char", u"a"},
      {"one wide char", u"\u20AC"},
      {"one astral char", u"\U0001F600"},
      {"repeated", std::u16string(6, u'a')},
      {"long repeated", std::u16string(100000, u'z')},
      {"alternating", abab},
      {"random ASCII", random_units(30000, 0x20, 0x7E, 1)},
      {"random BMP", random_bmp(20000, 2)},
      {"astral", random_astral(5000, 3)},
      {"lone surrogates", lone_surrogates},
      {"random units with surrogates", random_units(5000, 0xD700, 0xE000, 4)},
      {"every unit value", all_units},
      // Enough distinct entries for codes wider than 16 bits.
      {"wide codes", random_bmp(200000, 5)},
      {"svg", svg_like(50000, 6)},
      {"entry named __proto__", repeated(u"__proto__", 300), false},
  };
}

}  // namespace lzstring_test
