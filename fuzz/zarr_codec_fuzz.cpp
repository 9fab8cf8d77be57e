// Each Zarr codec alone on stored bytes: blosc, zstd, lz4, gzip, zlib, crc32c, variable-length
// UTF-8 strings, and big-endian elements in transposed order. The first byte picks the codec, the next four the room the caller has; a codec
// either fills at most that room, says it needs more, or fails with a zarrlib::Error.

#include "../lib/zarr/src/codecs.hpp"

#include <memory>
#include <vector>

#include "fuzz_support.hpp"

using namespace zarrlib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t which = in.take<uint8_t>() % 8;
  const uint32_t capacity = in.take<uint32_t>() % (1u << 20);
  const std::span<const uint8_t> stored = in.rest();
  const ByteSpan encoded{stored.data(), stored.size()};
  try {
    if (which == 7) {
      // Raw int32 elements, big-endian and transposed, for a chunk of up to 63 x 63 elements.
      DataType type{"int32", 4};
      std::vector<uint64_t> shape{capacity % 64, (capacity >> 6) % 64};
      auto chain = parse_v3_codecs(Json::parse(R"([{"name": "transpose", "configuration": {"order": [1, 0]}},
                                                   {"name": "bytes", "configuration": {"endian": "big"}}])"),
                                   shape, type);
      std::vector<uint8_t> out(chain->raw_size);
      decode_raw_chunk(*chain, encoded, out.data(), type, "chunk");
      return 0;
    }
    if (which == 6) {
      // Strings: a chain of the vlen-utf8 codec alone for a chunk of `capacity % 4096` elements.
      DataType type{"string", 0};
      std::vector<uint64_t> shape{capacity % 4096};
      auto chain = parse_v3_codecs(Json::parse(R"([{"name": "vlen-utf8"}])"), shape, type);
      auto strings = decode_string_chunk(*chain, encoded, "chunk");
      FUZZ_CHECK(strings.size() == shape[0], "%zu strings for %llu elements", strings.size(),
                 (unsigned long long)shape[0]);
      return 0;
    }
    static const char* const ids[] = {"blosc", "zstd", "lz4", "gzip", "zlib"};
    std::unique_ptr<BytesCodec> codec =
        which < 5 ? make_v2_compressor(Json{{"id", ids[which]}}) : make_v3_bytes_codec("crc32c", Json::object());
    std::vector<uint8_t> out(capacity);
    std::optional<uint64_t> declared = codec->declared_size(encoded);
    std::optional<ByteSpan> decoded = codec->decode(encoded, out.data(), out.size());
    if (!decoded) return 0;  // needs more room than the caller has
    FUZZ_CHECK(decoded->size <= capacity || codec->strips_only(), "%zu bytes in a room of %u", decoded->size,
               capacity);
    const bool in_out = decoded->data >= out.data() && decoded->data + decoded->size <= out.data() + out.size();
    const bool in_in = decoded->data >= encoded.data && decoded->data + decoded->size <= encoded.data + encoded.size;
    FUZZ_CHECK(in_out || in_in || decoded->size == 0, "the decoded bytes lie outside both buffers");
    if (declared && which != 1)  // zstd declares its first frame only; more may follow
      FUZZ_CHECK(*declared == decoded->size, "declared %llu bytes, decoded %zu", (unsigned long long)*declared,
                 decoded->size);
  } catch (const Error&) {
  }
  return 0;
}
