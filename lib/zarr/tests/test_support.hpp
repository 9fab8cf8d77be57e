#pragma once
// Helpers of the zarrlib tests: running reads to completion, expecting errors, and encoding
// chunks the way Zarr writers do.

#include <blosc.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../src/codecs.hpp"
#include "run_task.hpp"
#include "zarrlib/zarrlib.hpp"

namespace zarrlib::testing {

template <class T>
std::vector<T> read_all(std::shared_ptr<const ReadableStore> store, const std::string& path) {
  Array a = run(Array::open(store, path));
  return run(a.read<T>(a.whole()));
}

// Expects `f` to throw a zarrlib::Error whose text contains `fragment`; any other exception
// escapes and fails the test.
template <class F>
void expect_error(F f, const std::string& fragment) {
  try {
    f();
    ADD_FAILURE() << "no error; expected one containing " << fragment;
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
  }
}

// The largest single operator-new request since the last reset (see alloc_tracker.cpp).
size_t largest_allocation();
void reset_largest_allocation();

inline Bytes identity(const Bytes& b) { return b; }

inline Bytes zstd(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

// A deflate stream with a zlib (window_bits 15) or gzip (31) wrapper.
inline Bytes deflate_with(const Bytes& in, int window_bits) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = in.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline Bytes gzip(const Bytes& in) { return deflate_with(in, 31); }
inline Bytes zlib(const Bytes& in) { return deflate_with(in, 15); }

// numcodecs' LZ4 framing: the decoded size (32-bit little-endian), then one block.
inline Bytes lz4(const Bytes& in) {
  Bytes out(4 + LZ4_compressBound(int(in.size())));
  for (int i = 0; i < 4; ++i) out[i] = (in.size() >> (8 * i)) & 0xFF;
  int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data() + 4),
                               int(in.size()), int(out.size() - 4));
  out.resize(4 + n);
  return out;
}

// Blosc with lz4 and byte shuffle of items of `typesize` bytes.
inline Bytes blosc(const Bytes& in, size_t typesize) {
  Bytes out(in.size() + BLOSC_MAX_OVERHEAD);
  int n = blosc_compress_ctx(5, BLOSC_SHUFFLE, typesize, in.size(), in.data(), out.data(), out.size(), "lz4", 0, 1);
  out.resize(n);
  return out;
}

inline Bytes blosc(const Bytes& in) { return blosc(in, 4); }

inline Bytes with_crc(Bytes b) {
  uint32_t c = crc32c(b.data(), b.size());
  for (int i = 0; i < 4; ++i) b.push_back((c >> (8 * i)) & 0xFF);
  return b;
}

inline Bytes crc_appended(const Bytes& b) { return with_crc(b); }

inline void append_le64(Bytes& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back((v >> (8 * k)) & 0xFF);
}

// A shard of the given inner chunks (already encoded; empty: missing) with a little-endian,
// crc32c-checked index at its start or end.
inline Bytes make_shard(const std::vector<Bytes>& inner, bool index_at_end) {
  uint64_t index_size = inner.size() * 16 + 4;
  Bytes data, index;
  uint64_t pos = index_at_end ? 0 : index_size;
  for (const Bytes& b : inner) {
    append_le64(index, b.empty() ? ~uint64_t{0} : pos);
    append_le64(index, b.empty() ? ~uint64_t{0} : b.size());
    data.insert(data.end(), b.begin(), b.end());
    pos += b.size();
  }
  index = with_crc(index);
  Bytes shard = index_at_end ? data : index;
  const Bytes& rest = index_at_end ? index : data;
  shard.insert(shard.end(), rest.begin(), rest.end());
  return shard;
}

}  // namespace zarrlib::testing
