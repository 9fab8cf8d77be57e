#pragma once
// SipHash (Aumasson and Bernstein): a keyed hash of 64 bits that no one without the key can make
// collide or predict. SipHash-c-d runs c rounds per 8-byte word and d at the end; 2-4 is the
// original, 1-3 the lighter variant that hash tables (Rust's and Python's among them) use where
// speed matters.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace varnu::siphash {

struct Key {
  uint64_t k0;
  uint64_t k1;
};

// Hashes 8-byte words (then a last, partial word) as the standard algorithm hashes the bytes of a
// little-endian message.
template <int C, int D>
class SipHash {
 public:
  explicit SipHash(Key key)
      : v0_(key.k0 ^ 0x736f6d6570736575ULL),
        v1_(key.k1 ^ 0x646f72616e646f6dULL),
        v2_(key.k0 ^ 0x6c7967656e657261ULL),
        v3_(key.k1 ^ 0x7465646279746573ULL) {}

  void word(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  // Ends the message of `length` bytes whose last `length % 8` bytes (low first) are `tail`.
  uint64_t finish(uint64_t tail, uint64_t length) {
    word(tail | (length << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13) ^ v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16) ^ v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21) ^ v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17) ^ v2_;
    v2_ = std::rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
};

// SipHash-c-d of a byte string (read as on a little-endian machine, which is what this builds for).
template <int C, int D>
uint64_t hash_bytes(Key key, std::span<const uint8_t> bytes) {
  static_assert(std::endian::native == std::endian::little);
  SipHash<C, D> h(key);
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m;
    std::memcpy(&m, bytes.data() + i, 8);
    h.word(m);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  return h.finish(tail, bytes.size());
}

}  // namespace varnu::siphash
