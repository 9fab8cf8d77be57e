#include "lzstring/lzstring.hpp"

#include <unordered_map>

namespace lzstring {
namespace {

// Codes 0 and 1 introduce a literal of 8 or 16 bits, code 2 ends the stream; dictionary
// entries start at 3. Values are written least significant bit first, and the bits fill each
// output unit from its most significant bit down.
constexpr std::uint32_t kLiteral8 = 0;
constexpr std::uint32_t kLiteral16 = 1;
constexpr std::uint32_t kEndOfStream = 2;
constexpr std::uint32_t kFirstEntry = 3;

class BitWriter {
 public:
  void write(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      pending_ = (pending_ << 1) | (value & 1u);
      value >>= 1;
      if (++filled_ == 16) {
        units_.push_back(static_cast<std::uint16_t>(pending_));
        pending_ = 0;
        filled_ = 0;
      }
    }
  }

  // Pads the last unit with zero bits. Like the reference, a stream that ends on a unit
  // boundary still gets one more (all-zero) unit.
  std::vector<std::uint16_t> finish() && {
    units_.push_back(static_cast<std::uint16_t>(pending_ << (16 - filled_)));
    return std::move(units_);
  }

 private:
  std::vector<std::uint16_t> units_;
  std::uint32_t pending_ = 0;
  unsigned filled_ = 0;
};

// Reads what BitWriter wrote. A read that would go past the last unit fails: the writer pads
// only the last unit, so a complete stream never needs bits beyond it.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint16_t> units) : units_(units) {}

  std::optional<std::uint32_t> read(unsigned count) {
    if (count > 16 * units_.size() - position_) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i, ++position_) {
      const unsigned bit = (units_[position_ / 16] >> (15 - position_ % 16)) & 1u;
      value |= bit << i;
    }
    return value;
  }

 private:
  std::span<const std::uint16_t> units_;
  std::size_t position_ = 0;
};

// Code width bookkeeping shared by both directions: after `enlarge_in` more codes the width
// grows by one bit.
struct CodeWidth {
  unsigned bits;
  std::uint64_t enlarge_in;

  void count_code() {
    if (--enlarge_in == 0) {
      enlarge_in = std::uint64_t{1} << bits;
      ++bits;
    }
  }
};

}  // namespace

std::vector<std::uint16_t> compress(std::u16string_view input) {
  // The dictionary is a trie: node 0 is the empty string, every other node a dictionary entry.
  // A single character gets its code when first seen but is sent as a literal the first time
  // it is output (`literal_pending`).
  struct Node {
    std::uint32_t code;
    bool literal_pending;
  };
  std::vector<Node> nodes{{0, false}};
  std::unordered_map<std::uint64_t, std::uint32_t> children;
  nodes.reserve(2 * input.size() + 1);
  children.reserve(2 * input.size());
  auto key = [](std::uint32_t node, char16_t c) { return (std::uint64_t{node} << 16) | c; };

  BitWriter out;
  // The first entry does not count towards the width, hence 2 rather than 1.
  CodeWidth width{2, 2};
  std::uint32_t next_code = kFirstEntry;

  auto emit = [&](std::uint32_t node, char16_t first_char) {
    Node& n = nodes[node];
    if (n.literal_pending) {
      if (first_char < 256) {
        out.write(kLiteral8, width.bits);
        out.write(first_char, 8);
      } else {
        out.write(kLiteral16, width.bits);
        out.write(first_char, 16);
      }
      width.count_code();
      n.literal_pending = false;
    } else {
      out.write(n.code, width.bits);
    }
    width.count_code();
  };

  std::uint32_t w = 0;  // current match; 0 = none yet
  char16_t w_first = 0;
  for (char16_t c : input) {
    auto [single, added] = children.try_emplace(key(0, c), 0);
    if (added) {
      single->second = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back({next_code++, true});
    }
    if (w == 0) {
      w = single->second;
      w_first = c;
      continue;
    }
    auto [extended, new_entry] = children.try_emplace(key(w, c), 0);
    if (!new_entry) {
      w = extended->second;
      continue;
    }
    emit(w, w_first);
    extended->second = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({next_code++, false});
    w = single->second;
    w_first = c;
  }
  if (w != 0) emit(w, w_first);
  out.write(kEndOfStream, width.bits);
  return std::move(out).finish();
}

std::optional<std::u16string> decompress(std::span<const std::uint16_t> units,
                                         std::size_t max_output_units) {
  BitReader in(units);
  std::u16string out;

  // Every dictionary entry is a substring of the output: a literal is output as soon as it is
  // defined, and "previous + first char of current" sits right where the previous entry was
  // output. So the dictionary holds (offset, length) pairs into `out`.
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Span> dictionary(kFirstEntry, Span{0, 0});

  auto push_literal = [&](std::uint32_t code) -> std::optional<Span> {
    const auto c = in.read(code == kLiteral8 ? 8 : 16);
    if (!c || out.size() >= max_output_units) return std::nullopt;
    out.push_back(static_cast<char16_t>(*c));
    Span s{out.size() - 1, 1};
    dictionary.push_back(s);
    return s;
  };

  const auto first = in.read(2);
  if (!first) return std::nullopt;
  if (*first == kEndOfStream) return out;
  if (*first != kLiteral8 && *first != kLiteral16) return std::nullopt;
  std::optional<Span> w = push_literal(*first);
  if (!w) return std::nullopt;

  // Every code takes at least three bits and reading stops at the last unit, so the loop ends.
  CodeWidth width{3, 4};
  for (;;) {
    if (width.bits > 32) return std::nullopt;
    const auto code = in.read(width.bits);
    if (!code) return std::nullopt;
    if (*code == kEndOfStream) return out;

    Span entry;
    if (*code == kLiteral8 || *code == kLiteral16) {
      std::optional<Span> literal = push_literal(*code);
      if (!literal) return std::nullopt;
      entry = *literal;
      width.count_code();
    } else {
      const bool repeats_previous = *code == dictionary.size();  // the "cScSc" case
      if (*code > dictionary.size()) return std::nullopt;
      const Span source = repeats_previous ? *w : dictionary[*code];
      entry = Span{out.size(), source.length + (repeats_previous ? 1 : 0)};
      if (entry.length > max_output_units - out.size()) return std::nullopt;
      out.reserve(out.size() + entry.length);  // keeps `source` valid while appending
      out.append(out.data() + source.offset, source.length);
      if (repeats_previous) out.push_back(out[source.offset]);
    }
    dictionary.push_back(Span{w->offset, w->length + 1});
    w = entry;
    width.count_code();
  }
}

void append_big_endian(std::span<const std::uint16_t> units, std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + 2 * units.size());
  for (std::uint16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u >> 8));
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
  }
}

std::vector<std::uint8_t> to_big_endian(std::span<const std::uint16_t> units) {
  std::vector<std::uint8_t> out;
  append_big_endian(units, out);
  return out;
}

std::optional<std::vector<std::uint16_t>> from_big_endian(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> units(bytes.size() / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  return units;
}

namespace {

// Decodes UTF-8, replacing each maximal ill-formed subpart by U+FFFD. Returns whether the
// input was well-formed.
bool decode_utf8(std::string_view utf8, std::u16string& out) {
  constexpr char16_t kReplacement = 0xFFFD;
  bool well_formed = true;
  out.reserve(out.size() + utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i++]);
    if (lead < 0x80) {
      out.push_back(lead);
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which excludes
    // overlong forms, surrogates and values above U+10FFFF).
    std::size_t trailing = 0;
    unsigned char low = 0x80, high = 0xBF;
    std::uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    bool complete = trailing > 0;
    for (std::size_t k = 0; k < trailing; ++k) {
      if (i >= utf8.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(utf8[i]);
      if (b < low || b > high) {
        complete = false;  // the offending byte starts the next sequence
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      ++i;
      low = 0x80;
      high = 0xBF;
    }
    if (!complete) {
      out.push_back(kReplacement);
      well_formed = false;
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return well_formed;
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  decode_utf8(utf8, out);
  return out;
}

std::optional<std::u16string> utf8_to_utf16_strict(std::string_view utf8) {
  std::u16string out;
  if (!decode_utf8(utf8, out)) return std::nullopt;
  return out;
}

}  // namespace lzstring
