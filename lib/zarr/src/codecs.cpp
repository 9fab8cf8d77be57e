/*
 * Turns stored Zarr chunks back into array elements or strings, driven by the codec list in the
 * metadata. parse_v3_codecs reads that list into a CodecChain, and finish_chain then derives the
 * sizes each stage may have. Decoding runs the bytes codecs from last to first, after which raw
 * data is copied and byte-swapped where needed and string data is split into items. A codec
 * returns an empty optional when the output buffer is too small and throws Error when the data is
 * bad. Sizes claimed by stored headers are weighed against the stored bytes before memory is
 * allocated for them.
 */
#include "codecs.hpp"

#include <blosc.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <new>

namespace zarrlib {

// The builtin reports whether the true product was cut to 64 bits, so a wrapped size cannot go on
// into an allocation or a comparison. `what` opens the error message and should read as a noun
// phrase.
uint64_t checked_mul(uint64_t a, uint64_t b, const std::string& what) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw Error(what + " does not fit in 64 bits");
  return r;
}

uint64_t checked_add(uint64_t a, uint64_t b, const std::string& what) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw Error(what + " does not fit in 64 bits");
  return r;
}

// An empty list gives 1, which is the element count of an array without axes. Each step is
// checked, since a wrapped product could look like a small, plausible size.
uint64_t checked_product(const std::vector<uint64_t>& extents, const std::string& what) {
  uint64_t n = 1;
  for (uint64_t e : extents) n = checked_mul(n, e, what);
  return n;
}

// The IEEE half-precision bits nearest to `v` (ties to even).
uint16_t half_from_double(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  // Shifting by 48 moves the sign from bit 63 to bit 15, its place in a half.
  uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  // Infinity keeps a zero mantissa. A NaN becomes a quiet NaN with the same sign; its payload is
  // dropped, because cutting it to 10 bits could leave zero, which would read as infinity.
  if (exponent == 0x7FF) return sign | 0x7C00 | (mantissa ? 0x200 : 0);
  if (exponent == 0) return sign;  // zero, or far below the smallest half
  // Swaps the double's exponent bias of 1023 for the half's 15. 1.0 has exponent 1023 and gives e
  // = 15; an e of 31 or more is past the largest finite half, and an e of 0 or less means a
  // subnormal half.
  int e = exponent - 1023 + 15;
  if (e >= 31) return sign | 0x7C00;
  uint64_t m = mantissa | (uint64_t{1} << 52);
  // Bits to drop from the 53-bit significand: 42 for a normal half, more for a subnormal one.
  int drop = e > 0 ? 42 : 42 + 1 - e;
  // With drop at 53, kept is 0 and the whole significand is the remainder: 2^-25 is then an exact
  // tie and goes to zero, while anything above it rounds up to the smallest subnormal. One more
  // dropped bit means less than half of that subnormal, so the result is a signed zero.
  if (drop > 53) return sign;
  // For 1.0, kept is 1024 and the magnitude below becomes (14 << 10) + 1024 = 0x3C00.
  uint64_t kept = m >> drop;
  uint64_t rest = m & ((uint64_t{1} << drop) - 1);
  uint64_t half = uint64_t{1} << (drop - 1);
  // A tie goes up only when kept is odd. 65520 has e = 30 and kept = 2047 with a remainder of
  // exactly one half, so kept becomes 2048 and the magnitude (29 << 10) + 2048 = 0x7C00, which is
  // infinity.
  if (rest > half || (rest == half && (kept & 1))) ++kept;
  // For a normal half the implicit bit lands in the exponent field; a carry rounds up to the
  // next exponent (or to infinity).
  uint64_t magnitude = e > 0 ? (uint64_t(e - 1) << 10) + kept : kept;
  return sign | static_cast<uint16_t>(magnitude);
}

// Checks the limit before allocating and turns a failed allocation into Error, so that the
// decoding functions, which catch Error, can add the chunk's name. The bytes start uninitialised,
// and a size of 0 still yields a non-null pointer.
RawBuffer::RawBuffer(uint64_t size, const std::string& what) {
  if (size > kMaxChunkBytes) {
    throw Error(what + " needs " + std::to_string(size) + " bytes, more than the " + std::to_string(kMaxChunkBytes) +
                " bytes this reader decodes at once");
  }
  try {
    data_.reset(new uint8_t[size]);
  } catch (const std::bad_alloc&) {
    throw Error(what + ": cannot allocate " + std::to_string(size) + " bytes");
  }
  size_ = size;
}

namespace {

// Compressed data may be a little larger than its input; no codec here adds more than this.
std::optional<uint64_t> compressor_bound(uint64_t n) {
  // 6400 input bytes give 6400 + 100 + 1024 = 7524. The constant part covers headers on tiny
  // inputs, and an empty result means that the sum does not fit in 64 bits.
  uint64_t r;
  if (__builtin_add_overflow(n, n / 64 + 1024, &r)) return std::nullopt;
  return r;
}

// A zstd block decodes to at most 128 KiB and takes at least 4 stored bytes (a 3-byte header and
// one byte to repeat): no stored byte of zstd data, nor of the codecs blosc wraps, yields more
// than 32 KiB.
uint64_t zstd_bound(uint64_t encoded) {
  // The added 1 rounds up: 10 stored bytes count as 3 blocks, so at most 393216 decoded bytes. The
  // product saturates instead of wrapping, as a wrapped bound would reject valid data.
  uint64_t blocks = encoded / 4 + 1;
  return blocks > UINT64_MAX / ZSTD_BLOCKSIZE_MAX ? UINT64_MAX : blocks * ZSTD_BLOCKSIZE_MAX;
}

// Gives the compressing codecs one shared upper bound for their encoded size. It is a limit and
// not a prediction, so the stage that produces such data has no exact size.
class Compressor : public BytesCodec {
 public:
  std::optional<uint64_t> max_encoded_size(uint64_t decoded) const override { return compressor_bound(decoded); }
};

class BloscCodec : public Compressor {
 public:
  const char* name() const override { return "blosc"; }
  std::optional<uint64_t> declared_size(ByteSpan in) const override { return decoded_size(in); }
  uint64_t max_decoded_size(uint64_t encoded) const override { return zstd_bound(encoded); }
  std::optional<ByteSpan> decode(ByteSpan in, uint8_t* out, size_t capacity) const override {
    size_t nbytes = decoded_size(in);
    // The caller may retry with a larger buffer, so this is not an error. A malformed header has
    // already thrown in decoded_size.
    if (nbytes > capacity) return std::nullopt;
    // One thread per call: reads decode several chunks side by side instead.
    int n = blosc_decompress_ctx(in.data, out, capacity, 1);
    // The count must match the header exactly, because the span returned below is built from
    // nbytes.
    if (n < 0 || static_cast<size_t>(n) != nbytes) throw Error("blosc: decompression failed (" + std::to_string(n) + ")");
    return ByteSpan{out, nbytes};
  }

 private:
  // The decoded size the header claims, checked against what the stored bytes can hold: a
  // copied buffer holds exactly its bytes, a compressed one at least a 4-byte start per block
  // and no more than its compressor can yield.
  static size_t decoded_size(ByteSpan in) {
    size_t nbytes = 0;
    // The length test comes first: the header fields read below, and the subtractions of
    // BLOSC_MAX_OVERHEAD, need at least a full header.
    if (in.size < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(in.data, in.size, &nbytes) != 0) {
      throw Error("blosc: not a valid blosc buffer");
    }
    uint32_t blocksize;
    // The block size is a little-endian field at byte 8 of the header. It is copied out because
    // in.data need not be aligned for a 32-bit read.
    std::memcpy(&blocksize, in.data + 8, 4);
    blocksize = le32(blocksize);
    bool copied = in.data[2] & BLOSC_MEMCPYED;
    // Rounds up to count a short last block, and avoids dividing by a zero block size, which is
    // accepted for a compressed buffer only when it decodes to nothing.
    uint64_t blocks = blocksize == 0 ? 0 : nbytes / blocksize + (nbytes % blocksize != 0);
    // With 116 stored bytes, a compressed buffer has room for (116 - 16) / 4 = 25 block starts. A
    // header claiming 1000000 bytes in blocks of 32768 needs 31 and is refused.
    if (copied ? nbytes != in.size - BLOSC_MAX_OVERHEAD
               : (nbytes > 0 && blocksize == 0) || blocks > (in.size - BLOSC_MAX_OVERHEAD) / 4 ||
                     nbytes > zstd_bound(in.size)) {
      throw Error("blosc: the header claims " + std::to_string(nbytes) + " bytes, more than its " +
                  std::to_string(in.size) + " stored bytes can hold");
    }
    return nbytes;
  }
  static uint32_t le32(uint32_t v) { return std::endian::native == std::endian::little ? v : __builtin_bswap32(v); }
};

class ZstdCodec : public Compressor {
 public:
  const char* name() const override { return "zstd"; }
  uint64_t max_decoded_size(uint64_t encoded) const override { return zstd_bound(encoded); }
  // The first frame's content size, when its header tells it (more frames may follow), checked
  // against what the stored bytes can hold.
  std::optional<uint64_t> declared_size(ByteSpan in) const override {
    unsigned long long claimed = ZSTD_getFrameContentSize(in.data, in.size);
    // Both markers are among the largest values of the type, so they must be sorted out before the
    // comparison below, or a frame without a size would be refused as an absurd claim.
    if (claimed == ZSTD_CONTENTSIZE_UNKNOWN || claimed == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    if (claimed > zstd_bound(in.size)) {
      throw Error("zstd: the header claims " + std::to_string(claimed) + " bytes, more than its " +
                  std::to_string(in.size) + " stored bytes can hold");
    }
    return claimed;
  }
  std::optional<ByteSpan> decode(ByteSpan in, uint8_t* out, size_t capacity) const override {
    unsigned long long claimed = ZSTD_getFrameContentSize(in.data, in.size);
    // Saves a decoding attempt that is bound to run out of room. A frame of unknown size goes on,
    // and the decoder itself finds out whether it fits.
    if (claimed != ZSTD_CONTENTSIZE_UNKNOWN && claimed != ZSTD_CONTENTSIZE_ERROR && claimed > capacity) {
      return std::nullopt;
    }
    // One-pass decoding straight into `out`: no window buffer sized from the frame header.
    thread_local std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    // The context is made once per thread and reused by later calls, so threads decode side by
    // side without sharing one.
    if (!ctx) throw Error("zstd: cannot create a decoding context");
    size_t r = ZSTD_decompressDCtx(ctx.get(), out, capacity, in.data, in.size);
    if (ZSTD_isError(r)) {
      // Kept apart from the other errors because it is the one a larger buffer can cure. It also
      // arises when the first frame fits but the frames after it do not.
      if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return std::nullopt;
      throw Error(std::string("zstd: ") + ZSTD_getErrorName(r));
    }
    return ByteSpan{out, r};
  }
};

// zlib and gzip streams (the header tells which).
class InflateCodec : public Compressor {
 public:
  explicit InflateCodec(const char* name) : name_(name) {}
  const char* name() const override { return name_; }
  // Deflate codes at most a 258-byte match in 2 bits.
  uint64_t max_decoded_size(uint64_t encoded) const override {
    // Two bits per match make four matches a byte, and 4 * 258 = 1032. The result saturates rather
    // than wraps.
    return encoded > UINT64_MAX / 1032 ? UINT64_MAX : encoded * 1032;
  }
  std::optional<ByteSpan> decode(ByteSpan in, uint8_t* out, size_t capacity) const override {
    z_stream z{};
    // 15 allows the largest window, and adding 32 makes zlib detect a zlib or gzip header by
    // itself. The codec's name therefore matters only for messages.
    if (inflateInit2(&z, 15 + 32) != Z_OK) throw Error(std::string(name_) + ": cannot initialise");
    // Frees zlib's state on every way out of the loop, including the throws.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    z.next_in = const_cast<uint8_t*>(in.data);
    size_t consumed = 0, produced = 0;
    uint8_t probe = 0;
    while (true) {
      // zlib counts in uInt, which may be narrower than size_t, so input and output are handed
      // over in steps of at most 1 GiB.
      size_t in_step = std::min<size_t>(in.size - consumed, 1u << 30);
      // With `out` full, a one-byte probe tells a finished stream from one that needs more room.
      bool probing = produced == capacity;
      size_t out_step = probing ? 1 : std::min<size_t>(capacity - produced, 1u << 30);
      z.next_in = const_cast<uint8_t*>(in.data) + consumed;
      z.avail_in = static_cast<uInt>(in_step);
      z.next_out = probing ? &probe : out + produced;
      z.avail_out = static_cast<uInt>(out_step);
      int r = inflate(&z, Z_NO_FLUSH);
      consumed += in_step - z.avail_in;
      size_t wrote = out_step - z.avail_out;
      // A byte landing in the probe proves that the stream holds more than `capacity` bytes. That
      // byte is dropped, so a retry has to decode from the start.
      if (probing && wrote > 0) return std::nullopt;
      produced += probing ? 0 : wrote;
      if (r == Z_STREAM_END) return ByteSpan{out, produced};
      // Z_BUF_ERROR means no progress was possible in this step, which is judged below. Other
      // codes end here, including a request for a preset dictionary, which this codec does not
      // supply.
      if (r != Z_OK && r != Z_BUF_ERROR) {
        throw Error(std::string(name_) + ": invalid stream" + (z.msg ? std::string(" (") + z.msg + ")" : ""));
      }
      // Without this test a stream cut short would loop forever, as further calls would have
      // nothing to read and nothing to write.
      if (in_step - z.avail_in == 0 && wrote == 0) {
        throw Error(std::string(name_) + (consumed == in.size ? ": truncated stream" : ": invalid stream"));
      }
    }
  }

 private:
  const char* name_;
};

// numcodecs' LZ4: a little-endian 32-bit decoded size, then one LZ4 block.
class Lz4Codec : public Compressor {
 public:
  const char* name() const override { return "lz4"; }
  std::optional<uint64_t> declared_size(ByteSpan in) const override { return decoded_size(in); }
  // A block decodes to at most 255 bytes per stored byte (and its last literals).
  uint64_t max_decoded_size(uint64_t encoded) const override {
    if (encoded < 4) return 0;
    uint64_t block = encoded - 4;
    // The 4 size bytes are not part of the block. 14 stored bytes leave a block of 10, so the
    // bound is 10 * 255 + 64 = 2614.
    return block > (UINT64_MAX - 64) / 255 ? UINT64_MAX : block * 255 + 64;
  }
  std::optional<ByteSpan> decode(ByteSpan in, uint8_t* out, size_t capacity) const override {
    uint32_t size = decoded_size(in);
    const uint8_t* p = in.data;
    if (size > capacity) return std::nullopt;
    // LZ4 takes int lengths, so both sizes are limited before the casts below. in.size - 4 cannot
    // wrap, because decoded_size has refused anything shorter than 4 bytes.
    if (size > uint32_t(LZ4_MAX_INPUT_SIZE) || in.size - 4 > size_t(LZ4_MAX_INPUT_SIZE)) {
      throw Error("lz4: block too large");
    }
    // The claimed size, not the capacity, is given as the output room, so a block holding more
    // than it claims fails instead of spilling into the rest of the buffer.
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p + 4), reinterpret_cast<char*>(out),
                                static_cast<int>(in.size - 4), static_cast<int>(size));
    if (n < 0 || static_cast<uint32_t>(n) != size) throw Error("lz4: decompression failed");
    return ByteSpan{out, size};
  }

 private:
  // The decoded size the header claims, checked against what the stored block can hold.
  uint32_t decoded_size(ByteSpan in) const {
    if (in.size < 4) throw Error("lz4: buffer too short");
    const uint8_t* p = in.data;
    uint32_t size = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (size > max_decoded_size(in.size)) {
      throw Error("lz4: the header claims " + std::to_string(size) + " bytes, more than its " + std::to_string(in.size) +
                  " stored bytes can hold");
    }
    return size;
  }
};

// Checks and removes the 4-byte little-endian checksum that follows the data. Decoding copies
// nothing: the result is a view into the input, which must outlive it, and the output arguments
// are ignored. This is why strips_only is true and callers may pass a null buffer.
class Crc32cCodec : public BytesCodec {
 public:
  const char* name() const override { return "crc32c"; }
  std::optional<ByteSpan> decode(ByteSpan in, uint8_t*, size_t) const override {
    if (in.size < 4) throw Error("crc32c: buffer too short for its checksum");
    size_t n = in.size - 4;
    const uint8_t* p = in.data + n;
    uint32_t stored = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    if (crc32c(in.data, n) != stored) throw Error("crc32c: checksum mismatch");
    return ByteSpan{in.data, n};
  }
  std::optional<uint64_t> max_encoded_size(uint64_t decoded) const override {
    if (decoded > UINT64_MAX - 4) return std::nullopt;
    return decoded + 4;
  }
  uint64_t max_decoded_size(uint64_t encoded) const override { return encoded < 4 ? 0 : encoded - 4; }
  bool strips_only() const override { return true; }
};

}  // namespace

// Table-driven, one byte at a time. The table is built on the first call, and static
// initialisation makes that happen once even when several threads arrive together. An empty input
// gives 0.
uint32_t crc32c(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works from the lowest bit up, which is why the shifts go right and the polynomial constant
      // is in bit-reversed form.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Reads only the "id": settings such as the compression level matter for writing, while each
// stored buffer describes itself well enough to be decoded. Throws on an unknown id, unlike
// make_v3_bytes_codec, which leaves the error to its caller.
std::unique_ptr<BytesCodec> make_v2_compressor(const Json& config) {
  if (!config.is_object() || !config.contains("id") || !config["id"].is_string()) {
    throw Error("compressor must be an object with an \"id\": " + config.dump());
  }
  std::string id = config["id"];
  if (id == "blosc") return std::make_unique<BloscCodec>();
  if (id == "zstd") return std::make_unique<ZstdCodec>();
  if (id == "lz4") return std::make_unique<Lz4Codec>();
  if (id == "gzip") return std::make_unique<InflateCodec>("gzip");
  if (id == "zlib") return std::make_unique<InflateCodec>("zlib");
  throw Error("unsupported compressor \"" + id + "\"");
}

// A null result means that the name is unknown; parse_v3_codecs turns it into an error.
std::unique_ptr<BytesCodec> make_v3_bytes_codec(const std::string& name, const Json&) {
  if (name == "blosc") return std::make_unique<BloscCodec>();
  if (name == "zstd") return std::make_unique<ZstdCodec>();
  if (name == "gzip") return std::make_unique<InflateCodec>("gzip");
  if (name == "crc32c") return std::make_unique<Crc32cCodec>();
  return nullptr;
}

// Derives the sizes that decoding relies on, so it must run after the kind, order and bytes codecs
// are final. With 100 elements of 4 bytes and the codecs zstd then crc32c, decoded_size is {400,
// 1430}, only the first is exact, and max_encoded is 1434.
void finish_chain(CodecChain& chain, const std::vector<uint64_t>& shape, const DataType& type) {
  bool identity = true;
  for (size_t i = 0; i < chain.order.size(); ++i) identity = identity && chain.order[i] == i;
  // An empty order stands for "no transpose", so an order that changes nothing is stored the same
  // way and later code has one case to test.
  if (identity) chain.order.clear();
  chain.elements = checked_product(shape, "the element count of a chunk");
  size_t n = chain.bytes_codecs.size();
  chain.decoded_size.assign(n, 0);
  chain.decoded_exact.assign(n, false);
  // The length of string data depends on its contents, so no stage has a size to check and just
  // the general limit applies.
  if (chain.kind == CodecChain::Kind::VlenUtf8) {
    chain.decoded_size.clear();
    chain.decoded_exact.clear();
    chain.max_encoded = kMaxChunkBytes;
    return;
  }
  uint64_t size = 0;
  bool exact = true;
  if (chain.kind == CodecChain::Kind::Raw) {
    chain.raw_size = size = checked_mul(chain.elements, type.size, "the byte size of a chunk");
  } else {
    // A shard is only ever read in parts; its whole size is not needed.
    size = 0;
    exact = false;
  }
  // Walks in encoding order: the largest output of one codec is the input size of the next.
  for (size_t i = 0; i < n; ++i) {
    chain.decoded_size[i] = size;
    chain.decoded_exact[i] = exact;
    std::optional<uint64_t> encoded = chain.bytes_codecs[i]->max_encoded_size(size);
    if (!encoded) throw Error("the encoded size of a chunk does not fit in 64 bits");
    // Sizes stay exact through codecs that add a fixed tail. After the first compressor they are
    // mere upper bounds, and remain so for the rest of the chain.
    exact = exact && chain.bytes_codecs[i]->strips_only();
    size = *encoded;
  }
  chain.max_encoded = size;
}

namespace {

// Runs the bytes codecs of `chain` backwards over `encoded`. The first codec writes straight into
// the buffer `out` gives (chain.raw_size bytes); the others write into buffers kept in `temps`.
// No buffer is asked for or allocated before the bytes to decode into it are seen to be able to
// fill it. Returns the decoded bytes. `grow` is for chains whose sizes are unknown: buffers then
// grow up to kMaxChunkBytes.
ByteSpan run_bytes_codecs(const CodecChain& chain, ByteSpan encoded, const std::function<uint8_t*()>& out,
                          std::vector<RawBuffer>& temps, bool grow) {
  ByteSpan cur = encoded;
  for (size_t i = chain.bytes_codecs.size(); i-- > 0;) {
    const BytesCodec& codec = *chain.bytes_codecs[i];
    // Needs no buffer, so a chain made of such codecs alone never calls `out`, and its result
    // points into `encoded`.
    if (codec.strips_only()) {
      cur = *codec.decode(cur, nullptr, 0);
      continue;
    }
    const uint64_t most = codec.max_decoded_size(cur.size);
    if (!grow) {
      const uint64_t expected = chain.decoded_size[i];
      // An exact size above what the input could ever yield is a sure failure, reported here
      // before `out` may allocate.
      if (chain.decoded_exact[i] && most < expected) {
        throw Error(std::string(codec.name()) + ": " + std::to_string(cur.size) + " stored bytes cannot decode to the " +
                    std::to_string(expected) + " bytes expected");
      }
      uint8_t* target;
      size_t capacity;
      if (i == 0) {
        target = out();
        capacity = chain.raw_size;
      } else {
        // When the size is just a bound, the smaller of the two limits is enough room. The buffer
        // stays in `temps` because `cur` will point into it, so `temps` must outlive the returned
        // span.
        temps.emplace_back(std::min(expected, most), std::string(codec.name()) + " output");
        target = temps.back().data();
        capacity = temps.back().size();
      }
      std::optional<ByteSpan> r = codec.decode(cur, target, capacity);
      if (!r) {
        throw Error(std::string(codec.name()) + ": decoded data larger than the " + std::to_string(capacity) +
                    " bytes expected");
      }
      if (chain.decoded_exact[i] && r->size != chain.decoded_size[i]) {
        throw Error(std::string(codec.name()) + ": decoded " + std::to_string(r->size) + " bytes, expected " +
                    std::to_string(chain.decoded_size[i]));
      }
      cur = *r;
      continue;
    }
    // A size the stored header claims is checked before it is allocated; beyond it, the buffer
    // grows only when the decoder has filled it with real output.
    const uint64_t limit = std::max<uint64_t>(std::min(most, kMaxChunkBytes), 1);
    std::optional<uint64_t> claimed = codec.declared_size(cur);
    if (claimed && *claimed > limit) {
      throw Error(std::string(codec.name()) + ": the header claims " + std::to_string(*claimed) + " bytes, more than " +
                  std::to_string(limit));
    }
    // Without a claim, 2000 stored bytes start at 8000 and go on to 16000 and 32000 until the data
    // fits or the limit is reached. A claim is just a first guess, as a zstd header speaks for the
    // first frame alone.
    uint64_t capacity = claimed ? std::max<uint64_t>(*claimed, 1) : std::max<uint64_t>(4096, uint64_t{cur.size} * 4);
    while (true) {
      capacity = std::min(capacity, limit);
      RawBuffer buffer(capacity, std::string(codec.name()) + " output");
      // Each attempt decodes `cur` from its beginning into a new buffer; `cur` moves on only after
      // success.
      if (std::optional<ByteSpan> r = codec.decode(cur, buffer.data(), buffer.size())) {
        temps.push_back(std::move(buffer));
        cur = *r;
        break;
      }
      if (capacity == limit) {
        throw Error(std::string(codec.name()) + ": decoded data larger than " + std::to_string(capacity) + " bytes");
      }
      capacity *= 2;
    }
  }
  return cur;
}

// Reverses each unit in place: with a unit of 4, the bytes 01 02 03 04 become 04 03 02 01.
void swap_bytes(uint8_t* data, uint64_t count, size_t unit) {
  for (uint64_t i = 0; i < count; ++i) std::reverse(data + i * unit, data + (i + 1) * unit);
}

std::vector<std::string> decode_vlen_utf8(ByteSpan in, uint64_t count, const std::string& what) {
  auto u32 = [&](size_t pos) {
    // `pos` is compared first so that the subtraction cannot wrap.
    if (pos > in.size || in.size - pos < 4) throw Error(what + ": truncated vlen-utf8 data");
    const uint8_t* p = in.data + pos;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  // An item count, then each item's length and bytes.
  if (u32(0) != count) {
    throw Error(what + ": vlen-utf8 data holds " + std::to_string(u32(0)) + " items, expected " + std::to_string(count));
  }
  // Each item takes at least its four length bytes.
  if ((in.size - 4) / 4 < count) throw Error(what + ": truncated vlen-utf8 data");
  size_t pos = 4;
  std::vector<std::string> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t len = u32(pos);
    pos += 4;
    // u32 has just shown that four bytes were left, so pos is at most in.size here and the
    // difference cannot wrap.
    if (len > in.size - pos) throw Error(what + ": truncated vlen-utf8 data");
    out.emplace_back(reinterpret_cast<const char*>(in.data + pos), len);
    pos += len;
  }
  if (pos != in.size) throw Error(what + ": vlen-utf8 data has " + std::to_string(in.size - pos) + " extra bytes");
  return out;
}

// Decodes a Raw chunk into the buffer `out` gives, asked for at most once.
void decode_raw_into(const CodecChain& chain, ByteSpan encoded, const std::function<uint8_t*()>& out,
                     const DataType& type, const std::string& what) {
  uint8_t* target = nullptr;
  bool given = false;
  // Remembers the buffer, because run_bytes_codecs may or may not have asked for it, and a second
  // call to `out` could allocate another one and lose the decoded data.
  auto give = [&] {
    if (!given) target = out();
    given = true;
    return target;
  };
  auto cannot = [&](const Error& e) { return Error("cannot decode chunk " + what + ": " + e.what()); };
  std::vector<RawBuffer> temps;
  ByteSpan raw;
  try {
    raw = run_bytes_codecs(chain, encoded, give, temps, false);
  } catch (const Error& e) {
    throw cannot(e);
  }
  // For a chain without codecs, or with checksums alone, this is the test that catches a chunk of
  // the wrong length. The copy and the swap below count on it.
  if (raw.size != chain.raw_size) {
    throw Error("chunk " + what + " has " + std::to_string(raw.size) + " bytes, expected " +
                std::to_string(chain.raw_size));
  }
  uint8_t* dst;
  try {
    // `out` may allocate and throw Error here too, when no codec has needed the buffer before.
    dst = give();
  } catch (const Error& e) {
    throw cannot(e);
  }
  // A chunk without elements has no buffer to copy to (and memcpy takes no null pointer).
  if (raw.size != 0 && raw.data != dst) std::memcpy(dst, raw.data, raw.size);
  bool native_little = std::endian::native == std::endian::little;
  // Single-byte elements have no byte order, so the chain's endian is ignored for them.
  if (type.size > 1 && (chain.endian == Endian::Little) != native_little) {
    // Complex numbers swap each of their two parts.
    size_t unit = type.name.rfind("complex", 0) == 0 ? type.size / 2 : type.size;
    swap_bytes(dst, chain.raw_size / unit, unit);
  }
}

}  // namespace

void decode_raw_chunk(const CodecChain& chain, ByteSpan encoded, uint8_t* out, const DataType& type,
                      const std::string& what) {
  decode_raw_into(chain, encoded, [out] { return out; }, type, what);
}

RawBuffer decode_raw_chunk(const CodecChain& chain, ByteSpan encoded, const DataType& type, const std::string& what) {
  RawBuffer buffer;
  // The buffer is allocated inside the callback, so a chunk refused by the early size checks costs
  // no allocation.
  decode_raw_into(chain, encoded, [&] { return (buffer = RawBuffer(chain.raw_size, "the decoded chunk")).data(); }, type,
                  what);
  return buffer;
}

std::vector<std::string> decode_string_chunk(const CodecChain& chain, ByteSpan encoded, const std::string& what) {
  std::vector<RawBuffer> temps;
  ByteSpan raw;
  try {
    // With `grow` set, the output goes to buffers in `temps` and the callback is not called, so it
    // can return null. `temps` must live until the strings have been copied out of `raw`.
    raw = run_bytes_codecs(chain, encoded, [] { return nullptr; }, temps, true);
  } catch (const Error& e) {
    throw Error("cannot decode chunk " + what + ": " + e.what());
  }
  return decode_vlen_utf8(raw, chain.elements, "chunk " + what);
}

// Strides count elements, not bytes, and are indexed by array axis. order[i] is the axis stored at
// position i, the last position varying fastest. Shape {2, 3, 4} gives {12, 4, 1} with an empty
// order and {3, 1, 6} with order {2, 0, 1}. The product of the extents must already be known to
// fit in 64 bits, and the order to be a permutation.
std::vector<uint64_t> encoded_strides(const std::vector<uint64_t>& shape, const std::vector<size_t>& order) {
  size_t nd = shape.size();
  std::vector<uint64_t> stride(nd);
  uint64_t s = 1;
  for (size_t i = nd; i-- > 0;) {
    size_t axis = order.empty() ? i : order[i];
    stride[axis] = s;
    s *= shape[axis];
  }
  return stride;
}

namespace {

std::vector<uint64_t> extents_of(const Json& conf, const char* key, const Json& codec) {
  if (!conf.contains(key) || !conf[key].is_array()) {
    throw Error(std::string("codec \"") + codec.value("name", "") + "\" needs \"" + key + "\": " + codec.dump());
  }
  for (const Json& v : conf[key]) {
    // Checked item by item because the conversion below would otherwise turn negative or
    // fractional numbers into unsigned ones without complaint.
    if (!v.is_number_unsigned()) throw Error(std::string("\"") + key + "\" must hold non-negative integers: " + codec.dump());
  }
  return conf[key].get<std::vector<uint64_t>>();
}

}  // namespace

// Reads the list in encoding order: transposes, then exactly one array-to-bytes codec, then bytes
// codecs. have_array_to_bytes enforces that order. For a shard it calls itself twice, for the
// inner chunks and for the index, and each call returns a finished chain.
std::shared_ptr<const CodecChain> parse_v3_codecs(const Json& codecs, const std::vector<uint64_t>& shape,
                                                  const DataType& type) {
  if (!codecs.is_array() || codecs.empty()) throw Error("\"codecs\" must be a non-empty list: " + codecs.dump());
  auto chain = std::make_shared<CodecChain>();
  bool have_array_to_bytes = false;
  for (const Json& codec : codecs) {
    if (!codec.is_object() || !codec.contains("name") || !codec["name"].is_string()) {
      throw Error("codec must be an object with a \"name\": " + codec.dump());
    }
    std::string name = codec["name"];
    Json conf = codec.value("configuration", Json::object());
    if (name == "transpose") {
      if (have_array_to_bytes) throw Error("codec \"transpose\" must come before the array-to-bytes codec");
      std::vector<uint64_t> order = extents_of(conf, "order", codec);
      if (order.size() != shape.size()) {
        throw Error("codec \"transpose\" needs an \"order\" with one entry per axis: " + codec.dump());
      }
      // Once sorted, a permutation of n axes must read 0, 1, ..., n - 1, which finds duplicates
      // and out-of-range axes alike. The lookups by axis below depend on it.
      std::vector<uint64_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i) throw Error("codec \"transpose\": \"order\" is not a permutation: " + codec.dump());
      }
      // Compose with an earlier transpose.
      std::vector<size_t> composed(order.size());
      // The new order picks from axes that are already rearranged, so it is looked up through the
      // earlier one: {2, 0, 1} followed by {1, 0, 2} gives {0, 2, 1}.
      for (size_t i = 0; i < order.size(); ++i) composed[i] = chain->order.empty() ? order[i] : chain->order[order[i]];
      chain->order = composed;
    } else if (name == "bytes" || name == "vlen-utf8" || name == "sharding_indexed") {
      if (have_array_to_bytes) throw Error("more than one array-to-bytes codec");
      have_array_to_bytes = true;
      if (name == "bytes") {
        if (type.is_string()) throw Error("codec \"bytes\" cannot encode data type \"string\"");
        std::string endian = conf.value("endian", "little");
        if (endian != "little" && endian != "big") throw Error("codec \"bytes\": unknown endian \"" + endian + "\"");
        chain->endian = endian == "big" ? Endian::Big : Endian::Little;
      } else if (name == "vlen-utf8") {
        if (!type.is_string()) throw Error("codec \"vlen-utf8\" needs data type \"string\"");
        chain->kind = CodecChain::Kind::VlenUtf8;
      } else {
        if (!chain->order.empty()) throw Error("codec \"transpose\" before \"sharding_indexed\" is not supported");
        chain->kind = CodecChain::Kind::Sharding;
        chain->inner_chunk_shape = extents_of(conf, "chunk_shape", codec);
        if (chain->inner_chunk_shape.size() != shape.size()) throw Error("sharding: \"chunk_shape\" has the wrong rank");
        std::vector<uint64_t> per(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) {
          // Zero is tested first, as the remainder would divide by it.
          if (chain->inner_chunk_shape[i] == 0 || shape[i] % chain->inner_chunk_shape[i] != 0) {
            throw Error("sharding: inner chunk shape does not divide the shard shape: " + codec.dump());
          }
          per[i] = shape[i] / chain->inner_chunk_shape[i];
        }
        // A missing "codecs" becomes an empty list, which the inner call refuses.
        chain->inner = parse_v3_codecs(conf.value("codecs", Json::array()), chain->inner_chunk_shape, type);
        if (chain->inner->kind == CodecChain::Kind::Sharding) throw Error("nested sharding is not supported");
        uint64_t n = checked_product(per, "sharding: the number of inner chunks per shard");
        // The index has two 64-bit numbers per inner chunk. A {100, 100} shard with {10, 50} inner
        // chunks has 10 * 2 = 20 of them and so 320 index bytes, or 324 with the default checksum.
        uint64_t entries = checked_mul(n, 16, "sharding: the index of " + std::to_string(n) + " inner chunks");
        if (entries > kMaxChunkBytes) {
          throw Error("sharding: the index of " + std::to_string(n) + " inner chunks takes " + std::to_string(entries) +
                      " bytes, more than " + std::to_string(kMaxChunkBytes));
        }
        DataType index_type{"uint64", 8};
        auto index = parse_v3_codecs(
            conf.value("index_codecs",
                       Json::parse(R"([{"name":"bytes","configuration":{"endian":"little"}},{"name":"crc32c"}])")),
            {n, 2}, index_type);
        // finish_chain has already cleared an order that changes nothing, so such a transpose
        // passes here.
        if (index->kind != CodecChain::Kind::Raw || !index->order.empty()) {
          throw Error("sharding: unsupported \"index_codecs\"");
        }
        for (const auto& c : index->bytes_codecs) {
          // With codecs that just strip a fixed tail, max_encoded is the exact stored size, so the
          // index can be found from either end of the shard without decoding anything first.
          if (!c->strips_only()) throw Error("sharding: index codecs must have a fixed size");
        }
        chain->index_size = index->max_encoded;
        chain->index_codecs = index;
        std::string location = conf.value("index_location", "end");
        if (location != "start" && location != "end") throw Error("sharding: unknown \"index_location\" \"" + location + "\"");
        chain->index_at_end = location == "end";
      }
    } else {
      if (!have_array_to_bytes) throw Error("codec \"" + name + "\" is not an array-to-array codec");
      auto c = make_v3_bytes_codec(name, conf);
      if (!c) throw Error("unsupported codec \"" + name + "\"");
      // Bytes codecs here would wrap the whole shard, which could then not be read in parts.
      if (chain->kind == CodecChain::Kind::Sharding) throw Error("codecs after \"sharding_indexed\" are not supported");
      chain->bytes_codecs.push_back(std::move(c));
    }
  }
  if (!have_array_to_bytes) throw Error("\"codecs\" has no array-to-bytes codec: " + codecs.dump());
  // Must follow the loop, since the sizes depend on the complete list of bytes codecs.
  finish_chain(*chain, shape, type);
  return chain;
}

}  // namespace zarrlib
