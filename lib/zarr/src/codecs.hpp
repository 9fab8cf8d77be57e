#pragma once
// The decoding steps of a chunk: bytes-to-bytes codecs (compressors, checksums), the
// array-to-bytes step (raw elements of an endianness, variable-length strings, or shards) and the
// axis order of the encoded elements.

#include <memory>
#include <string>
#include <vector>

#include "zarrlib/zarrlib.hpp"

namespace zarrlib {

class BytesCodec {
 public:
  virtual ~BytesCodec() = default;
  // `expected` is the decoded size when known (0: unknown); it bounds what a decoder produces.
  virtual Bytes decode(Bytes encoded, size_t expected) const = 0;
  // The bytes this codec adds to a value of known size, when it is fixed (checksums); else -1.
  virtual long fixed_overhead() const { return -1; }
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
  // Sharding: the inner chunk shape, their codecs, the index codecs and where the index lies.
  std::vector<uint64_t> inner_chunk_shape;
  std::shared_ptr<const CodecChain> inner;
  std::shared_ptr<const CodecChain> index_codecs;
  bool index_at_end = true;
};

// A chunk decoded to row-major elements in native byte order (or strings).
struct DecodedChunk {
  Bytes numeric;
  std::vector<std::string> strings;
};

// Decodes one stored chunk (not a shard) of the given shape; `what` names it in errors.
DecodedChunk decode_chunk(const CodecChain& chain, Bytes encoded, const std::vector<uint64_t>& shape,
                          const DataType& type, const std::string& what);

// Builds the decoding chain of v3 "codecs"; `shape` is the chunk shape the chain applies to.
std::shared_ptr<const CodecChain> parse_v3_codecs(const Json& codecs, const std::vector<uint64_t>& shape,
                                                  const DataType& type);

}  // namespace zarrlib
