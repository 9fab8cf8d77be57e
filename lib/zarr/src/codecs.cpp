#include "codecs.hpp"

#include <blosc.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zarrlib {
namespace {

// Decoders stop here even when the stored header claims more (a corrupt or hostile chunk).
constexpr size_t kMaxDecoded = size_t{1} << 32;

void check_decoded_size(size_t got, size_t expected, const char* codec) {
  if (expected != 0 && got != expected) {
    throw Error(std::string(codec) + ": decoded " + std::to_string(got) + " bytes, expected " +
                std::to_string(expected));
  }
}

class BloscCodec : public BytesCodec {
 public:
  Bytes decode(Bytes in, size_t expected) const override {
    size_t nbytes = 0;
    if (in.size() < BLOSC_MIN_HEADER_LENGTH || blosc_cbuffer_validate(in.data(), in.size(), &nbytes) != 0) {
      throw Error("blosc: not a valid blosc buffer");
    }
    if (nbytes > kMaxDecoded || (expected != 0 && nbytes != expected)) {
      check_decoded_size(nbytes, expected, "blosc");
      throw Error("blosc: decoded size too large");
    }
    Bytes out(nbytes);
    int n = blosc_decompress_ctx(in.data(), out.data(), out.size(), 1);
    if (n < 0 || static_cast<size_t>(n) != nbytes) throw Error("blosc: decompression failed (" + std::to_string(n) + ")");
    return out;
  }
};

class ZstdCodec : public BytesCodec {
 public:
  Bytes decode(Bytes in, size_t expected) const override {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    Bytes out;
    size_t capacity = expected != 0 ? expected : std::max<size_t>(in.size() * 4, 1024);
    out.resize(capacity);
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (true) {
      size_t r = ZSTD_decompressStream(ctx.get(), &output, &input);
      if (ZSTD_isError(r)) throw Error(std::string("zstd: ") + ZSTD_getErrorName(r));
      if (r == 0 && input.pos == input.size) break;
      if (output.pos == output.size) {
        if (expected != 0 || out.size() >= kMaxDecoded) throw Error("zstd: decoded data larger than expected");
        out.resize(out.size() * 2);
        output.dst = out.data();
        output.size = out.size();
      } else if (input.pos == input.size) {
        throw Error("zstd: truncated frame");
      }
    }
    out.resize(output.pos);
    check_decoded_size(out.size(), expected, "zstd");
    return out;
  }
};

// zlib and gzip streams (the header tells which).
class InflateCodec : public BytesCodec {
 public:
  explicit InflateCodec(const char* name) : name_(name) {}
  Bytes decode(Bytes in, size_t expected) const override {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) throw Error(std::string(name_) + ": cannot initialise");
    Bytes out(expected != 0 ? expected : std::max<size_t>(in.size() * 4, 1024));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    size_t produced = 0;
    int r = Z_OK;
    while (true) {
      z.next_out = out.data() + produced;
      z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
      size_t before = z.avail_out;
      r = inflate(&z, Z_NO_FLUSH);
      produced += before - z.avail_out;
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) break;
      if (produced == out.size()) {
        if (expected != 0 || out.size() >= kMaxDecoded) {
          r = Z_DATA_ERROR;
          break;
        }
        out.resize(out.size() * 2);
      } else if (z.avail_in == 0) {
        r = Z_BUF_ERROR;
        break;
      }
    }
    std::string msg = z.msg ? z.msg : "";
    inflateEnd(&z);
    if (r != Z_STREAM_END) {
      throw Error(std::string(name_) + ": invalid or truncated stream" + (msg.empty() ? "" : " (" + msg + ")"));
    }
    out.resize(produced);
    check_decoded_size(out.size(), expected, name_);
    return out;
  }

 private:
  const char* name_;
};

// numcodecs' LZ4: a little-endian 32-bit decoded size, then one LZ4 block.
class Lz4Codec : public BytesCodec {
 public:
  Bytes decode(Bytes in, size_t expected) const override {
    if (in.size() < 4) throw Error("lz4: buffer too short");
    uint32_t size = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    check_decoded_size(size, expected, "lz4");
    if (size > uint32_t(LZ4_MAX_INPUT_SIZE)) throw Error("lz4: decoded size too large");
    Bytes out(size);
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data() + 4), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(in.size() - 4), static_cast<int>(size));
    if (n < 0 || static_cast<uint32_t>(n) != size) throw Error("lz4: decompression failed");
    return out;
  }
};

class Crc32cCodec : public BytesCodec {
 public:
  Bytes decode(Bytes in, size_t) const override {
    if (in.size() < 4) throw Error("crc32c: buffer too short for its checksum");
    size_t n = in.size() - 4;
    uint32_t stored = uint32_t(in[n]) | uint32_t(in[n + 1]) << 8 | uint32_t(in[n + 2]) << 16 | uint32_t(in[n + 3]) << 24;
    if (crc32c(in.data(), n) != stored) throw Error("crc32c: checksum mismatch");
    in.resize(n);
    return in;
  }
  long fixed_overhead() const override { return 4; }
};

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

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

std::unique_ptr<BytesCodec> make_v3_bytes_codec(const std::string& name, const Json&) {
  if (name == "blosc") return std::make_unique<BloscCodec>();
  if (name == "zstd") return std::make_unique<ZstdCodec>();
  if (name == "gzip") return std::make_unique<InflateCodec>("gzip");
  if (name == "crc32c") return std::make_unique<Crc32cCodec>();
  return nullptr;
}

namespace {

uint64_t product(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t s : shape) n *= s;
  return n;
}

// For every element of the decoded (row-major) chunk, its index in the encoded element order.
std::vector<uint64_t> encoded_index_of(const std::vector<uint64_t>& shape, const std::vector<size_t>& order) {
  size_t nd = shape.size();
  // Strides of the encoded layout, expressed per decoded axis.
  std::vector<uint64_t> stride(nd);
  uint64_t s = 1;
  for (size_t i = nd; i-- > 0;) {
    stride[order[i]] = s;
    s *= shape[order[i]];
  }
  std::vector<uint64_t> result(product(shape));
  std::vector<uint64_t> idx(nd, 0);
  uint64_t enc = 0;
  for (uint64_t& r : result) {
    r = enc;
    for (size_t d = nd; d-- > 0;) {
      if (++idx[d] < shape[d]) {
        enc += stride[d];
        break;
      }
      enc -= stride[d] * (shape[d] - 1);
      idx[d] = 0;
    }
  }
  return result;
}

std::vector<std::string> decode_vlen_utf8(const Bytes& in, uint64_t count, const std::string& what) {
  auto u32 = [&](size_t pos) {
    if (pos + 4 > in.size()) throw Error(what + ": truncated vlen-utf8 data");
    return uint32_t(in[pos]) | uint32_t(in[pos + 1]) << 8 | uint32_t(in[pos + 2]) << 16 | uint32_t(in[pos + 3]) << 24;
  };
  // An item count, then each item's length and bytes.
  if (u32(0) != count) throw Error(what + ": vlen-utf8 data holds " + std::to_string(u32(0)) + " items, expected " + std::to_string(count));
  size_t pos = 4;
  std::vector<std::string> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t len = u32(pos);
    pos += 4;
    if (len > in.size() - pos) throw Error(what + ": truncated vlen-utf8 data");
    out.emplace_back(reinterpret_cast<const char*>(in.data() + pos), len);
    pos += len;
  }
  if (pos != in.size()) throw Error(what + ": vlen-utf8 data has " + std::to_string(in.size() - pos) + " extra bytes");
  return out;
}

}  // namespace

DecodedChunk decode_chunk(const CodecChain& chain, Bytes data, const std::vector<uint64_t>& shape,
                          const DataType& type, const std::string& what) {
  uint64_t count = product(shape);
  size_t raw_size = chain.kind == CodecChain::Kind::Raw ? count * type.size : 0;
  try {
    for (size_t i = chain.bytes_codecs.size(); i-- > 0;) {
      data = chain.bytes_codecs[i]->decode(std::move(data), i == 0 ? raw_size : 0);
    }
  } catch (const Error& e) {
    throw Error("cannot decode chunk " + what + ": " + e.what());
  }
  DecodedChunk chunk;
  if (chain.kind == CodecChain::Kind::VlenUtf8) {
    chunk.strings = decode_vlen_utf8(data, count, "chunk " + what);
  } else {
    if (data.size() != raw_size) {
      throw Error("chunk " + what + " has " + std::to_string(data.size()) + " bytes, expected " +
                  std::to_string(raw_size));
    }
    bool native_little = std::endian::native == std::endian::little;
    if (type.size > 1 && (chain.endian == Endian::Little) != native_little) {
      // Complex numbers swap each of their two parts.
      size_t unit = type.name.rfind("complex", 0) == 0 ? type.size / 2 : type.size;
      for (size_t i = 0; i < data.size(); i += unit) std::reverse(data.begin() + i, data.begin() + i + unit);
    }
    chunk.numeric = std::move(data);
  }
  if (!chain.order.empty()) {
    std::vector<uint64_t> src = encoded_index_of(shape, chain.order);
    if (chain.kind == CodecChain::Kind::VlenUtf8) {
      std::vector<std::string> out(count);
      for (uint64_t i = 0; i < count; ++i) out[i] = std::move(chunk.strings[src[i]]);
      chunk.strings = std::move(out);
    } else {
      Bytes out(chunk.numeric.size());
      for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(out.data() + i * type.size, chunk.numeric.data() + src[i] * type.size, type.size);
      }
      chunk.numeric = std::move(out);
    }
  }
  return chunk;
}

std::shared_ptr<const CodecChain> parse_v3_codecs(const Json& codecs, const std::vector<uint64_t>& shape,
                                                  const DataType& type) {
  if (!codecs.is_array() || codecs.empty()) throw Error("\"codecs\" must be a non-empty list: " + codecs.dump());
  auto chain = std::make_shared<CodecChain>();
  bool have_array_to_bytes = false;
  std::vector<uint64_t> encoded_shape = shape;
  for (const Json& codec : codecs) {
    if (!codec.is_object() || !codec.contains("name") || !codec["name"].is_string()) {
      throw Error("codec must be an object with a \"name\": " + codec.dump());
    }
    std::string name = codec["name"];
    Json conf = codec.value("configuration", Json::object());
    if (name == "transpose") {
      if (have_array_to_bytes) throw Error("codec \"transpose\" must come before the array-to-bytes codec");
      if (!conf.contains("order") || !conf["order"].is_array() || conf["order"].size() != shape.size()) {
        throw Error("codec \"transpose\" needs an \"order\" with one entry per axis: " + codec.dump());
      }
      std::vector<size_t> order = conf["order"].get<std::vector<size_t>>();
      std::vector<size_t> sorted = order;
      std::sort(sorted.begin(), sorted.end());
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i) throw Error("codec \"transpose\": \"order\" is not a permutation: " + codec.dump());
      }
      // Compose with an earlier transpose.
      std::vector<size_t> composed(order.size());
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
        if (!conf.contains("chunk_shape") || !conf["chunk_shape"].is_array()) {
          throw Error("codec \"sharding_indexed\" needs \"chunk_shape\": " + codec.dump());
        }
        chain->inner_chunk_shape = conf["chunk_shape"].get<std::vector<uint64_t>>();
        if (chain->inner_chunk_shape.size() != shape.size()) throw Error("sharding: \"chunk_shape\" has the wrong rank");
        for (size_t i = 0; i < shape.size(); ++i) {
          if (chain->inner_chunk_shape[i] == 0 || shape[i] % chain->inner_chunk_shape[i] != 0) {
            throw Error("sharding: inner chunk shape does not divide the shard shape: " + codec.dump());
          }
        }
        chain->inner = parse_v3_codecs(conf.value("codecs", Json::array()), chain->inner_chunk_shape, type);
        if (chain->inner->kind == CodecChain::Kind::Sharding) throw Error("nested sharding is not supported");
        uint64_t n = 1;
        for (size_t i = 0; i < shape.size(); ++i) n *= shape[i] / chain->inner_chunk_shape[i];
        DataType index_type{"uint64", 8};
        chain->index_codecs = parse_v3_codecs(conf.value("index_codecs", Json::parse(R"([{"name":"bytes","configuration":{"endian":"little"}},{"name":"crc32c"}])")),
                                              {n, 2}, index_type);
        if (chain->index_codecs->kind != CodecChain::Kind::Raw || !chain->index_codecs->order.empty()) {
          throw Error("sharding: unsupported \"index_codecs\"");
        }
        for (const auto& c : chain->index_codecs->bytes_codecs) {
          if (c->fixed_overhead() < 0) throw Error("sharding: index codecs must have a fixed size");
        }
        std::string location = conf.value("index_location", "end");
        if (location != "start" && location != "end") throw Error("sharding: unknown \"index_location\" \"" + location + "\"");
        chain->index_at_end = location == "end";
      }
    } else {
      if (!have_array_to_bytes) throw Error("codec \"" + name + "\" is not an array-to-array codec");
      auto c = make_v3_bytes_codec(name, conf);
      if (!c) throw Error("unsupported codec \"" + name + "\"");
      if (chain->kind == CodecChain::Kind::Sharding) throw Error("codecs after \"sharding_indexed\" are not supported");
      chain->bytes_codecs.push_back(std::move(c));
    }
  }
  if (!have_array_to_bytes) throw Error("\"codecs\" has no array-to-bytes codec: " + codecs.dump());
  return chain;
}

}  // namespace zarrlib
