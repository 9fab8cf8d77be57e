// LZ-String: arbitrary units decompress without reading outside them (or are refused); any text
// compresses into units that decompress to exactly that text. The first input byte picks the mode.

#include <lzstring/lzstring.hpp>

#include <string>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  std::span<const uint8_t> rest(data + 1, size - 1);
  std::u16string text;
  switch (mode) {
    case 0: {  // stored units: decompression with an output bound
      auto units = lzstring::from_big_endian(rest);
      if (!units) {
        FUZZ_CHECK(rest.size() % 2 == 1, "even byte count refused");
        return 0;
      }
      auto out = lzstring::decompress(*units, 1 << 16);
      if (out) {
        FUZZ_CHECK(out->size() <= (1u << 16), "output bound exceeded: %zu", out->size());
        // What decompresses is a stream `compress` could have written for that text, or an
        // equivalent one: compressing the text again reproduces the text.
        auto again = lzstring::decompress(lzstring::compress(*out));
        FUZZ_CHECK(again && *again == *out, "round trip of a decompressed text changed it");
      }
      return 0;
    }
    case 1:  // any UTF-16 units, lone surrogates included
      for (size_t i = 0; i + 1 < rest.size(); i += 2) text.push_back(char16_t(rest[i] << 8 | rest[i + 1]));
      break;
    default: {  // UTF-8 text, ill-formed sequences replaced
      std::string_view utf8 = fuzz::text(rest.data(), rest.size());
      text = lzstring::utf8_to_utf16(utf8);
      auto strict = lzstring::utf8_to_utf16_strict(utf8);
      FUZZ_CHECK(!strict || *strict == text, "strict and replacing conversions differ on well-formed input");
      FUZZ_CHECK(strict || text.find(u'\uFFFD') != std::u16string::npos, "ill-formed input without a replacement");
      break;
    }
  }
  std::vector<uint16_t> packed = lzstring::compress(text);
  std::vector<uint8_t> bytes = lzstring::to_big_endian(packed);
  auto units = lzstring::from_big_endian(bytes);
  FUZZ_CHECK(units && *units == packed, "big-endian transport changed the units");
  auto back = lzstring::decompress(*units);
  FUZZ_CHECK(back && *back == text, "round trip changed a text of %zu units", text.size());
  // A bound below the text's length refuses it; one at its length admits it.
  if (!text.empty()) {
    FUZZ_CHECK(!lzstring::decompress(*units, text.size() - 1), "output bound not enforced");
    FUZZ_CHECK(lzstring::decompress(*units, text.size()), "exact output bound refused");
  }
  // A cut stream is refused or gives a prefix-free text, never a read past its end.
  if (packed.size() > 1) {
    std::vector<uint16_t> cut(packed.begin(), packed.end() - 1);
    (void)lzstring::decompress(cut);
  }
  return 0;
}
