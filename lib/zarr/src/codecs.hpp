#pragma once
// The decoding steps of a chunk: bytes-to-bytes codecs (compressors, checksums), the
// array-to-bytes step (raw elements of an endianness, variable-length strings, or shards) and the
// axis order of the encoded elements.
//
// Every step knows how large its result may be before it runs: a raw chunk's size follows from
// its shape, and each codec bounds its encoded size for a given decoded size, so the size each
// codec of a chain must produce (exactly, or at most) is fixed when the chain is built. Lengths
// read from stored bytes are checked against these sizes before anything is allocated or copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarrlib/zarrlib.hpp"

namespace zarrlib {

// No chunk, shard index or intermediate decoding buffer is allocated larger than this.
constexpr uint64_t kMaxChunkBytes = uint64_t{1} << 31;

// a * b, or an Error naming `what` when it does not fit in 64 bits.
uint64_t checked_mul(uint64_t a, uint64_t b, const std::string& what);
uint64_t checked_add(uint64_t a, uint64_t b, const std::string& what);
// The product of the extents, or an Error naming `what` on overflow.
uint64_t checked_product(const std::vector<uint64_t>& extents, const std::string& what);

// The IEEE half-precision bits nearest to `v` (ties to even), for float16 fill values.
uint16_t half_from_double(double v);

struct ByteSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// A buffer of uninitialised bytes, for data that is written before it is read.
class RawBuffer {
 public:
  RawBuffer() = default;
  // Fails with an Error naming `what` above kMaxChunkBytes or when memory runs out.
  RawBuffer(uint64_t size, const std::string& what);
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

class BytesCodec {
 public:
  virtual ~BytesCodec() = default;
  // The codec's name in error messages.
  virtual const char* name() const = 0;
  // Decodes `in` into `out`, which has room for `capacity` bytes, and returns the decoded bytes;
  // none when the value needs more room than that (nothing is allocated on the word of a stored
  // header). Fails with an Error on corrupt data. A codec that only strips bytes returns a part of
  // `in` and leaves `out` alone (see `strips_only`).
  virtual std::optional<ByteSpan> decode(ByteSpan in, uint8_t* out, size_t capacity) const = 0;
  // The decoded size that the stored header of `in` claims, for codecs whose header tells it.
  virtual std::optional<uint64_t> declared_size(ByteSpan) const { return std::nullopt; }
  // The largest encoding of a value of `decoded` bytes (none: too large for 64 bits).
  virtual std::optional<uint64_t> max_encoded_size(uint64_t decoded) const = 0;
  // The most that `encoded` stored bytes can decode to, whatever they hold: a buffer for a
  // larger result is never allocated for them.
  virtual uint64_t max_decoded_size(uint64_t encoded) const = 0;
  // Decoding only checks and strips a fixed number of bytes (checksums): the encoded size is then
  // exactly `max_encoded_size`.
  virtual bool strips_only() const { return false; }
};

// The v2 compressors, by numcodecs id and configuration: "blosc", "zstd", "lz4", "gzip", "zlib".
std::unique_ptr<BytesCodec> make_v2_compressor(const Json& config);
// The v3 bytes-to-bytes codecs by name: "blosc", "zstd", "gzip", "crc32c"; none for other names.
std::unique_ptr<BytesCodec> make_v3_bytes_codec(const std::string& name, const Json& configuration);

uint32_t crc32c(const uint8_t* data, size_t size);

struct CodecChain {
  enum class Kind { Raw, VlenUtf8, Sharding };
  std::vector<std::shared_ptr<const BytesCodec>> bytes_codecs;  // in encoding order
  Kind kind = Kind::Raw;
  Endian endian = Endian::Little;  // of Raw elements
  // Axis permutation applied when encoding (the encoded axis i is the decoded axis order[i]);
  // empty: none.
  std::vector<size_t> order;

  // Set by `finish_chain`. Elements of a chunk, and for Raw chains its bytes.
  uint64_t elements = 0;
  uint64_t raw_size = 0;
  // For each bytes codec (encoding order): the size its decoding yields, and whether exactly
  // (else at most). Empty for VlenUtf8 chains, whose size the chunk shape does not tell.
  std::vector<uint64_t> decoded_size;
  std::vector<bool> decoded_exact;
  // The largest stored chunk (kMaxChunkBytes for VlenUtf8 chains).
  uint64_t max_encoded = 0;

  // Sharding: the inner chunk shape, their codecs, the index codecs and where the index lies.
  std::vector<uint64_t> inner_chunk_shape;
  uint64_t index_size = 0;  // stored bytes of the index
  std::shared_ptr<const CodecChain> inner;
  std::shared_ptr<const CodecChain> index_codecs;
  bool index_at_end = true;
};

// Fills in the sizes of a chain for chunks of `shape` (failing on overflow) and drops an axis
// order that changes nothing.
void finish_chain(CodecChain& chain, const std::vector<uint64_t>& shape, const DataType& type);

// Decodes a stored Raw chunk into `out` (chain.raw_size bytes): elements in the encoded axis
// order, native byte order. `what` names the chunk in errors.
void decode_raw_chunk(const CodecChain& chain, ByteSpan encoded, uint8_t* out, const DataType& type,
                      const std::string& what);
// The same into a buffer of its own, allocated only once the stored bytes are seen to be able
// to hold it.
RawBuffer decode_raw_chunk(const CodecChain& chain, ByteSpan encoded, const DataType& type, const std::string& what);
// Decodes a stored VlenUtf8 chunk to its chain.elements strings, in the encoded axis order.
std::vector<std::string> decode_string_chunk(const CodecChain& chain, ByteSpan encoded, const std::string& what);

// Element strides (per decoded axis) of a chunk of `shape` stored in axis order `order`.
std::vector<uint64_t> encoded_strides(const std::vector<uint64_t>& shape, const std::vector<size_t>& order);

// Builds the decoding chain of v3 "codecs"; `shape` is the chunk shape the chain applies to.
std::shared_ptr<const CodecChain> parse_v3_codecs(const Json& codecs, const std::vector<uint64_t>& shape,
                                                  const DataType& type);

}  // namespace zarrlib
