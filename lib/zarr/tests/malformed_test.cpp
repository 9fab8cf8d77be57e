// Malformed metadata and stored bytes give a zarrlib::Error naming what failed: no crash, no
// read or write past a buffer, no allocation sized by an unchecked stored length.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "test_support.hpp"

using namespace zarrlib;
using namespace zarrlib::testing;

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Only dtype gets quotes here. The other arguments are pasted in as raw JSON, so a string fill
// value must bring its own quotes, as in R"("0x10")", and a compressor is a whole object or null.
std::string zarray(const std::string& shape, const std::string& chunks, const std::string& dtype,
                   const std::string& compressor = "null", const std::string& fill = "0") {
  return R"({"zarr_format":2,"shape":)" + shape + R"(,"chunks":)" + chunks + R"(,"dtype":")" + dtype +
         R"(","compressor":)" + compressor + R"(,"fill_value":)" + fill + R"(,"order":"C","filters":null})";
}

// A v2 array of variable-length strings.
std::string zarray_strings(const std::string& shape, const std::string& chunks, const std::string& compressor = "null") {
  return R"({"zarr_format":2,"shape":)" + shape + R"(,"chunks":)" + chunks + R"(,"dtype":"|O","compressor":)" +
         compressor + R"(,"fill_value":"","order":"C","filters":[{"id":"vlen-utf8"}]})";
}

// As in zarray, every argument but data_type is raw JSON; codecs is the complete array, listed in
// encoding order.
std::string v3_array(const std::string& shape, const std::string& chunks, const std::string& data_type,
                     const std::string& codecs, const std::string& fill = "0") {
  return R"({"zarr_format":3,"node_type":"array","shape":)" + shape + R"(,"data_type":")" + data_type +
         R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" + chunks +
         R"(}},"chunk_key_encoding":{"name":"default"},"fill_value":)" + fill + R"(,"codecs":)" + codecs + "}";
}

// Byte i is i * 7 modulo 256, so bytes 0 to 4 are 0, 7, 14, 21, 28 and byte 37 wraps to 3. A test
// can tell from a value which offset it was read from.
Bytes sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7);
  return b;
}

// One v2 compressor: the JSON for its metadata and the function that produces matching chunk
// bytes. The name is more than a label, since the string chunk test expects it inside the error
// message.
struct Codec {
  const char* name;
  std::string v2_config;
  Bytes (*encode)(const Bytes&);
};

// The order matters: the size claim test picks blosc, zstd and lz4 by the indexes 1, 2 and 3. The
// first entry stores bytes unchanged, and its config is the JSON null.
const std::vector<Codec> kV2Codecs = {
    {"none", "null", identity},
    {"blosc", R"({"id":"blosc","cname":"lz4","clevel":5,"shuffle":1,"blocksize":0})", blosc},
    {"zstd", R"({"id":"zstd","level":3})", zstd},
    {"lz4", R"({"id":"lz4","acceleration":1})", lz4},
    {"zlib", R"({"id":"zlib","level":5})", zlib},
    {"gzip", R"({"id":"gzip","level":5})", gzip},
};

// Chunks of 100 int32 (400 bytes) over 250 elements: chunk 0 is decoded straight into the
// result, chunk 2 (partly outside the array) through a buffer of its own.
TEST(Malformed, ChunkOfTheWrongDecodedSize) {
  // Against the 400 bytes a chunk needs, the sizes are one int32 short, one int32 long, and empty.
  // Only one chunk is stored for each read, so the key in the message can only come from that one.
  for (const Codec& codec : kV2Codecs) {
    for (size_t size : {396u, 404u, 0u}) {
      for (const char* key : {"a/0", "a/2"}) {
        auto store = std::make_shared<MemoryStore>();
        store->set("a/.zarray", zarray("[250]", "[100]", "<i4", codec.v2_config));
        store->set(key, codec.encode(sequence(size)));
        Array a = run(Array::open(store, "/a"));
        expect_error([&] { run(a.read<int32_t>(a.whole())); }, "\"" + std::string(key) + "\"");
        expect_error([&] { run(a.read<int32_t>(a.whole())); }, "expected");
      }
    }
  }
}

// A zstd frame header that claims `size` decoded bytes, followed by one small RLE block.
Bytes zstd_claiming(uint64_t size) {
  Bytes b = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // magic; single segment, 8-byte content size
  append_le64(b, size);
  // The value is 3 + 800000 = 800003, or 0x0C3503, and goes out as the three little-endian bytes
  // 03 35 0C. The block is valid but yields far less than most claims made for the frame.
  uint32_t block = 1 | (1 << 1) | (100000 << 3);  // last block, RLE, 100000 bytes
  for (int i = 0; i < 3; ++i) b.push_back((block >> (8 * i)) & 0xFF);
  b.push_back(0x2A);
  return b;
}

// A 16-byte blosc buffer whose header claims almost 2 GiB.
Bytes blosc_claiming_2gb() {
  Bytes b = blosc(sequence(64));
  // The decoded size sits at offset 4 of the header and the compressed size at offset 12. The
  // latter is set to 16 to agree with the truncated buffer, so the claimed decoded size is what
  // stands out and not a mismatch in stored length.
  uint32_t nbytes = BLOSC_MAX_BUFFERSIZE, cbytes = 16;
  std::memcpy(b.data() + 4, &nbytes, 4);
  std::memcpy(b.data() + 12, &cbytes, 4);
  b.resize(16);
  return b;
}

// The stored length is the largest a 32-bit field can hold, 4294967295, and only three bytes
// follow it.
Bytes lz4_claiming_4gb() { return {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00, 0x00}; }

// Decompression bombs and headers that claim gigabytes, in v2 arrays and in v3 codec chains:
// each fails without an allocation larger than the chunk could need.
TEST(Malformed, CompressedSizeClaimsAreCheckedBeforeAllocating) {
  // 64 MiB of zeros shrink to a small stored value but decode to far more than the 400 bytes that
  // a chunk of 100 int32 holds.
  Bytes zeros(64 << 20, 0);
  struct Case {
    std::string name, metadata_key, metadata, chunk_key;
    Bytes chunk;
  };
  std::vector<Case> cases;
  for (const Codec& codec : kV2Codecs) {
    // Without a codec the stored value would itself be 64 MiB, well above the 1 MiB bound on
    // allocations, and there would be no decoded size to check.
    if (std::string(codec.name) == "none") continue;
    cases.push_back({std::string("v2 bomb ") + codec.name, ".zarray", zarray("[100]", "[100]", "<i4", codec.v2_config),
                     "0", codec.encode(zeros)});
  }
  cases.push_back({"v2 blosc header", ".zarray", zarray("[100]", "[100]", "<i4", kV2Codecs[1].v2_config), "0",
                   blosc_claiming_2gb()});
  cases.push_back({"v2 zstd header", ".zarray", zarray("[100]", "[100]", "<i4", kV2Codecs[2].v2_config), "0",
                   zstd_claiming(3'300'000'000)});
  cases.push_back({"v2 lz4 header", ".zarray", zarray("[100]", "[100]", "<i4", kV2Codecs[3].v2_config), "0",
                   lz4_claiming_4gb()});
  const std::string blosc_v3 = R"({"name":"blosc","configuration":{"cname":"lz4","clevel":5,"shuffle":"shuffle","typesize":4,"blocksize":0}})";
  // The last codec in a chain is decoded first, so the size limit has to be carried through the
  // chain. With crc32c ahead of blosc, blosc may yield 404 bytes: 400 of elements and a 4-byte
  // checksum. Where crc32c comes last, the bomb is wrapped in a valid checksum, so that decoding
  // gets past it and reaches zstd.
  for (const auto& [name, codecs, chunk] : std::vector<std::tuple<std::string, std::string, Bytes>>{
           {"v3 bytes, crc32c, blosc header", R"([{"name":"bytes"},{"name":"crc32c"},)" + blosc_v3 + "]",
            blosc_claiming_2gb()},
           {"v3 bytes, crc32c, blosc bomb", R"([{"name":"bytes"},{"name":"crc32c"},)" + blosc_v3 + "]", blosc(zeros)},
           {"v3 bytes, zstd bomb", R"([{"name":"bytes"},{"name":"zstd"}])", zstd(zeros)},
           {"v3 bytes, zstd, crc32c bomb", R"([{"name":"bytes"},{"name":"zstd"},{"name":"crc32c"}])",
            with_crc(zstd(zeros))},
           {"v3 bytes, crc32c, zstd header", R"([{"name":"bytes"},{"name":"crc32c"},{"name":"zstd"}])",
            zstd_claiming(3'300'000'000)},
           {"v3 bytes, gzip bomb", R"([{"name":"bytes"},{"name":"gzip"}])", gzip(zeros)},
       }) {
    cases.push_back({name, "zarr.json", v3_array("[100]", "[100]", "int32", codecs), "c/0", chunk});
  }
  // String chunks, whose decoded size the chunk shape does not tell: a header's claim is
  // checked before anything is allocated.
  for (const auto& [codec, chunk] : std::vector<std::pair<Codec, Bytes>>{{kV2Codecs[1], blosc_claiming_2gb()},
                                                                         {kV2Codecs[2], zstd_claiming(3'300'000'000)},
                                                                         {kV2Codecs[3], lz4_claiming_4gb()}}) {
    auto store = std::make_shared<MemoryStore>();
    store->set("s/.zarray", zarray_strings("[2]", "[2]", codec.v2_config));
    store->set("s/0", chunk);
    Array a = run(Array::open(store, "/s"));
    // The tracker is reset after the chunk is built and the array is open, so the 64 MiB of zeros
    // above and the cost of parsing metadata stay out of the measurement.
    reset_largest_allocation();
    expect_error([&] { run(a.read_strings(a.whole())); }, "\"s/0\": " + std::string(codec.name) + ": the header claims");
    // The bound of 1 MiB leaves room for small allocations made along the way, yet lies far below
    // the gigabytes claimed.
    EXPECT_LT(largest_allocation(), size_t{1} << 20) << codec.name;
  }
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->set("a/" + c.metadata_key, c.metadata);
    store->set("a/" + c.chunk_key, c.chunk);
    Array a = run(Array::open(store, "/a"));
    // Whole chunk (decoded into the result) and part of it (decoded into a buffer of its own).
    for (const Subset& s : {a.whole(), Subset{{10}, {5}}}) {
      // Reset for each subset, because the tracker keeps a running maximum: without it the first
      // read's peak would also be charged to the second.
      reset_largest_allocation();
      expect_error([&] { run(a.read<int32_t>(s)); }, "\"a/" + c.chunk_key + "\"");
      EXPECT_LT(largest_allocation(), size_t{1} << 20) << c.name;
    }
  }
}

// Chunks of 10^8 int32 (400 MB) over an array of 10 elements, each stored in a few bytes: a read
// of the 10 elements decodes through a buffer of the chunk's size, which is never allocated for
// bytes that cannot fill it. Zeros at the highest ratios each codec reaches still decode.
TEST(Malformed, ChunkBuffersAreAllocatedOnlyForStoredBytesThatCanFillThem) {
  // The vectors arrays and chunks run in parallel: entry i of one describes the stored bytes in
  // entry i of the other. Both follow kV2Codecs and end with the v3 chain, so a codec added to one
  // must be added to the other.
  std::vector<std::pair<std::string, std::string>> arrays;  // metadata key, metadata
  for (const Codec& codec : kV2Codecs) arrays.emplace_back(".zarray", zarray("[10]", "[100000000]", "<i4", codec.v2_config));
  arrays.emplace_back("zarr.json", v3_array("[10]", "[100000000]", "int32",
                                            R"([{"name":"bytes"},{"name":"zstd"},{"name":"gzip"}])"));
  std::vector<Bytes> chunks;
  for (const Codec& codec : kV2Codecs) chunks.push_back(codec.encode(sequence(64)));
  // Encoders nest in the order of the v3 chain, zstd inside and gzip outside. The 64 bytes make 16
  // elements where the chunk needs 400,000,000 bytes.
  chunks.push_back(gzip(zstd(sequence(64))));
  for (size_t i = 0; i < arrays.size(); ++i) {
    auto store = std::make_shared<MemoryStore>();
    store->set("a/" + arrays[i].first, arrays[i].second);
    // A v2 chunk key is the bare index, while the default v3 encoding puts "c/" in front of it.
    store->set(arrays[i].first == ".zarray" ? "a/0" : "a/c/0", chunks[i]);
    Array a = run(Array::open(store, "/a"));
    reset_largest_allocation();
    expect_error([&] { run(a.read<int32_t>(a.whole())); }, "\"a/");
    EXPECT_LT(largest_allocation(), size_t{1} << 20) << arrays[i].second;
  }

  // 4 MiB is exactly one chunk of 1048576 int32. This is the other side of the check: a rule that
  // refused stored bytes merely for being few would fail here, since these chunks are valid and
  // highly compressible.
  const Bytes zeros(4 << 20, 0);
  for (const Codec& codec : kV2Codecs) {
    auto store = std::make_shared<MemoryStore>();
    store->set("a/.zarray", zarray("[10]", "[1048576]", "<i4", codec.v2_config));
    store->set("a/0", codec.encode(zeros));
    Array a = run(Array::open(store, "/a"));
    EXPECT_EQ(run(a.read<int32_t>(a.whole())), std::vector<int32_t>(10, 0)) << codec.name;
  }
}

TEST(Malformed, FillValuesThatDoNotParse) {
  struct Case {
    std::string dtype, fill;
  };
  // The hex strings fail for having no digits, bad digits, a sign, or too many bits: nine digits
  // need 33 bits for <f4 and seventeen need 65 for <f8. The integers fail for a fraction, for
  // being given as strings, or for range: 70000 is above 65535, and 2^64 - 1 is above the int64
  // maximum of 2^63 - 1.
  for (const Case& c : std::vector<Case>{{"<f4", R"("0xZZ")"},
                                         {"<f4", R"("0x")"},
                                         {"<f4", R"("0x1FFFFFFFF")"},
                                         {"<f8", R"("0x1FFFFFFFFFFFFFFFF")"},
                                         {"<f8", R"("0x-1")"},
                                         {"<f4", R"("1.5x")"},
                                         {"<f4", R"("12")"},
                                         {"<f4", "[1, 2]"},
                                         {"<i4", R"("0x10")"},
                                         {"<i4", "1.5"},
                                         {"<i4", R"("7")"},
                                         {"<u2", "-1"},
                                         {"<u2", "70000"},
                                         {"<i8", "18446744073709551615"}}) {
    auto store = std::make_shared<MemoryStore>();
    store->set(".zarray", zarray("[4]", "[2]", c.dtype, "null", c.fill));
    // The fill value is parsed on open, before any chunk is asked for. Only the first three
    // characters of its JSON text are compared, such as [1, for [1, 2], so the spacing or length
    // of the rest does not matter.
    expect_error([&] { run(Array::open(store, "/")); }, "invalid fill value " + c.fill.substr(0, 3));
  }
  // Well-formed ones fill chunks that were never written.
  auto store = std::make_shared<MemoryStore>();
  store->set("nan/.zarray", zarray("[3]", "[2]", "<f4", "null", R"("0x7fc00000")"));
  store->set("inf/.zarray", zarray("[3]", "[2]", "<f8", "null", R"("-Infinity")"));
  // The hex digits give the bits of the value, not its stored byte order: 0x3FF8000000000000 is
  // 1.5 although the dtype is big-endian.
  store->set("bits/.zarray", zarray("[3]", "[2]", ">f8", "null", R"("0x3FF8000000000000")"));
  // NaN is unequal to itself, hence isnan. Element 2 lies in the second chunk, which is partly
  // outside the array of 3.
  EXPECT_TRUE(std::isnan(read_all<float>(store, "/nan")[2]));
  EXPECT_EQ(read_all<double>(store, "/inf")[0], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_all<double>(store, "/bits"), (std::vector<double>{1.5, 1.5, 1.5}));
}

TEST(Malformed, HalfPrecisionFillValuesRoundToNearestEven) {
  struct Case {
    double value;
    uint16_t bits;
  };
  // The cases sit on rounding boundaries. 65504 is the largest finite half and 65520 is midway to
  // the next step, so it becomes infinity while 65519.99 does not. 2^-25 is half the smallest
  // subnormal and ties down to even zero, but 3 * 2^-26 is three quarters of it and rounds up. 1 +
  // 2^-11 ties down to 0x3C00, and 1 + 3 * 2^-11 ties up to 0x3C02. 2047 * 2^-25 is 1023.5
  // subnormal steps and carries into the smallest normal, 0x0400.
  for (const Case& c : std::vector<Case>{{1.0, 0x3C00},
                                         {-2.0, 0xC000},
                                         {-0.0, 0x8000},
                                         {0.1, 0x2E66},
                                         {65504, 0x7BFF},
                                         {65519.99, 0x7BFF},
                                         {65520, 0x7C00},
                                         {1e10, 0x7C00},
                                         {std::ldexp(1.0, -14), 0x0400},
                                         {std::ldexp(1.0, -24), 0x0001},
                                         {std::ldexp(3.0, -26), 0x0001},
                                         {std::ldexp(1.0, -25), 0x0000},
                                         {std::ldexp(1023.0, -24), 0x03FF},
                                         {std::ldexp(2047.0, -25), 0x0400},
                                         {1e-10, 0x0000},
                                         {1 + std::ldexp(1.0, -11), 0x3C00},
                                         {1 + std::ldexp(3.0, -11), 0x3C02},
                                         {std::numeric_limits<double>::infinity(), 0x7C00},
                                         {-std::numeric_limits<double>::quiet_NaN(), 0xFE00}}) {
    // Bits are compared instead of values, so the sign of -0.0 and of the negative NaN counts.
    EXPECT_EQ(half_from_double(c.value), c.bits) << c.value;
  }
  auto store = std::make_shared<MemoryStore>();
  store->set("zarr.json", v3_array("[4]", "[2]", "float16", R"([{"name":"bytes"}])", "1.5"));
  EXPECT_EQ(run(Array::open(store, "/")).data_type().name, "float16");
}

// Each product is chosen to pass a 64-bit limit at a different step. 2^61 * 4 elements still fit,
// but 8 bytes each make 2^66. 2^32 * 2^32 elements make 2^64, one more than fits. A chunk of 2^62
// int32 is 2^64 bytes, which would wrap to 0.
TEST(Malformed, SizesFromMetadataThatOverflow) {
  struct Case {
    std::string name, key, metadata, fragment;
  };
  // Inner chunks of one element give as many index entries as the shard has elements. At 16 bytes
  // an entry, 2^60 entries take 2^64 bytes and wrap to 0, while 2^59 take 2^63, which fits in an
  // unsigned 64-bit integer but must be refused as well.
  std::string shard_of = R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[1],"codecs":[{"name":"bytes"}]}}])";
  for (const Case& c : std::vector<Case>{
           {"chunk bytes", ".zarray", zarray("[4,4]", "[2305843009213693952,4]", "<f8"), "does not fit in 64 bits"},
           {"chunk elements", ".zarray", zarray("[4,4]", "[4294967296,4294967296]", "<u1"), "does not fit in 64 bits"},
           {"v3 chunk bytes", "zarr.json", v3_array("[4]", "[4611686018427387904]", "int32", R"([{"name":"bytes"}])"),
            "does not fit in 64 bits"},
           {"shard of 2^60 inner chunks", "zarr.json",
            v3_array("[1152921504606846976]", "[1152921504606846976]", "uint8", shard_of), "index"},
           {"shard of 2^59 inner chunks", "zarr.json",
            v3_array("[576460752303423488]", "[576460752303423488]", "uint8", shard_of), "index"},
       }) {
    auto store = std::make_shared<MemoryStore>();
    store->set(c.key, c.metadata);
    store->set("0.0", Bytes(4, 0));
    store->set("c/0", Bytes(4, 0));
    // Opening alone has to fail, so that no later code computes with a wrapped size.
    expect_error([&] { run(Array::open(store, "/")); }, c.fragment);
  }
}

TEST(Malformed, ShardIndexEntriesAreCheckedBeforeFetching) {
  std::string codecs = R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[2],"codecs":[{"name":"bytes"}]}}])";
  struct Case {
    uint64_t offset, length;
  };
  // The first entry simply reaches past the shard. In the other two the end wraps: (2^64 - 4) + 8
  // is 4 and (2^64 - 1) + 8 is 7, which would look like ends inside the shard. An offset of 2^64 -
  // 1 marks an absent inner chunk only when the length is 2^64 - 1 too, so the third is not taken
  // as absent.
  for (const Case& c : std::vector<Case>{{0, uint64_t{1} << 40}, {kMax64 - 3, 8}, {kMax64, 8}}) {
    auto store = std::make_shared<MemoryStore>();
    store->set("zarr.json", v3_array("[4]", "[4]", "int32", codecs));
    // Inner chunk 0 gets a valid entry, offset 0 and length 8 for its two int32, so the error must
    // name inner chunk 1.
    Bytes index;
    append_le64(index, 0);
    append_le64(index, 8);
    append_le64(index, c.offset);
    append_le64(index, c.length);
    Bytes shard = sequence(8);
    // The checksum is made valid for the bad index. Otherwise the read could fail on the checksum
    // and the entry itself would go untested. The index follows the 8 data bytes, at the end of
    // the shard.
    Bytes checked = with_crc(index);
    shard.insert(shard.end(), checked.begin(), checked.end());
    store->set("c/0", shard);
    Array a = run(Array::open(store, "/"));
    reset_largest_allocation();
    expect_error([&] { run(a.read<int32_t>(a.whole())); }, "shard index of \"c/0\" gives inner chunk 1");
    EXPECT_LT(largest_allocation(), size_t{1} << 20);
  }
}

// An axis of 2^64 - 1 elements: its last chunk is cut short, and its end is not computed by a
// sum that wraps.
TEST(Malformed, LastChunkOfTheLongestAxis) {
  auto store = std::make_shared<MemoryStore>();
  store->set("a/.zarray", zarray("[18446744073709551615]", "[10]", "|u1", "null", "9"));
  // The last element has index 2^64 - 2, so the last chunk is 1844674407370955161 and starts at
  // ten times that, 2^64 - 6. Adding the chunk's 10 elements to that start would wrap to 4.
  uint64_t last = (kMax64 - 1) / 10;
  store->set("a/" + std::to_string(last), sequence(10));
  Array a = run(Array::open(store, "/a"));
  // The last chunk starts at 2^64 - 6 and holds five elements of the array.
  EXPECT_EQ(run(a.read<uint8_t>(Subset{{kMax64 - 3}, {3}})), (std::vector<uint8_t>{14, 21, 28}));
  // The read starts at 2^64 - 11. Its first five elements belong to the chunk before, which is not
  // stored and gives the fill value 9; the last two are bytes 0 and 1 of the stored chunk.
  EXPECT_EQ(run(a.read<uint8_t>(Subset{{kMax64 - 10}, {7}})), (std::vector<uint8_t>{9, 9, 9, 9, 9, 0, 7}));
  // The shape reported is the full chunk shape, even though only five of the ten elements lie
  // inside the array.
  EXPECT_EQ(a.chunk_shape_at({last}), std::vector<uint64_t>{10});
  expect_error([&] { a.chunk_shape_at({last + 1}); }, "outside the chunk grid");
}

TEST(Malformed, SubsetLargerThanMemoryFailsBeforeAllocating) {
  auto store = std::make_shared<MemoryStore>();
  // 10^15 elements of 4 bytes are 4 * 10^15 bytes. That fits in 64 bits, so overflow checks let it
  // through and the comparison with the machine's memory has to stop it. The array "b" has 2^64
  // elements and fails earlier.
  store->set("a/.zarray", zarray("[1000000000000000]", "[1000000]", "<f4"));
  store->set("s/.zarray", zarray_strings("[1000000000000000]", "[1000000]"));
  store->set("b/.zarray", zarray("[4294967296,4294967296]", "[1000,1000]", "<f8"));
  Array a = run(Array::open(store, "/a"));
  Array s = run(Array::open(store, "/s"));
  reset_largest_allocation();
  expect_error([&] { run(a.read<float>(a.whole())); }, "more than this machine's memory");
  expect_error([&] { run(s.read_strings(s.whole())); }, "more than this machine's memory");
  // An element count beyond 64 bits is refused as soon as the metadata is read.
  expect_error([&] { run(Array::open(store, "/b")); }, "has too many elements");
  // One reset covers the reads and the failed open above, so this bounds the largest request that
  // any of them made.
  EXPECT_LT(largest_allocation(), size_t{1} << 20);
}

TEST(Malformed, ChunksWithoutElements) {
  // Nothing to decode into: no copy from the empty chunk, and stored bytes are too many.
  const DataType type{"int32", 4};
  // The shape {0, 5} has no elements. Big-endian order is asked for so that the codec has a byte
  // order to deal with even when there is nothing to convert.
  const auto chain = parse_v3_codecs(Json::parse(R"([{"name": "bytes", "configuration": {"endian": "big"}}])"), {0, 5}, type);
  const Bytes four(4);
  // The source span is empty but its pointer is not null, while the destination is null. The call
  // must return without an error.
  decode_raw_chunk(*chain, ByteSpan{four.data(), 0}, nullptr, type, "c/0/0");
  expect_error([&] { decode_raw_chunk(*chain, ByteSpan{four.data(), four.size()}, nullptr, type, "c/0/0"); },
               "has 4 bytes, expected 0");
}

// A string chunk is a 32-bit little-endian item count, then for each item a 32-bit length and its
// bytes. The chunks here go wrong in each of these places: a count of 2^31 with nothing behind it,
// an item of 4294967295 bytes with one present, one byte left over after two good items, and two
// bytes where the count needs four.
TEST(Malformed, StringChunkLengths) {
  auto u32 = [](Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  };
  Bytes huge_count, huge_item, extra;
  u32(huge_count, 0x80000000u);
  u32(huge_item, 2);
  u32(huge_item, 0xFFFFFFFFu);
  huge_item.push_back('x');
  u32(extra, 2);
  for (int i = 0; i < 2; ++i) {
    u32(extra, 1);
    extra.push_back('y');
  }
  extra.push_back('!');
  for (const auto& [chunk, fragment] : std::vector<std::pair<Bytes, std::string>>{
           {huge_count, "holds 2147483648 items, expected 2"},
           {huge_item, "truncated vlen-utf8 data"},
           {extra, "1 extra bytes"},
           {Bytes{1, 0}, "truncated vlen-utf8 data"}}) {
    auto store = std::make_shared<MemoryStore>();
    store->set(".zarray", zarray_strings("[2]", "[2]"));
    store->set("0", chunk);
    Array a = run(Array::open(store, "/"));
    expect_error([&] { run(a.read_strings(a.whole())); }, fragment);
  }
}

// Metadata of a few kilobytes must not cost gigabytes or a thread's stack: nesting and size are
// bounded, and each metadata document of a node is checked, whatever its key holds.
TEST(Malformed, MetadataDocumentsAreBounded) {
  // 100,000 nested arrays take only 200,000 bytes of text, so the size limit alone may not stop
  // them; a parser that recursed once per level could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string v2 = zarray("[4]", "[4]", "<i4");
  const std::string v3 = v3_array("[4]", "[4]", "int32", R"([{"name":"bytes"}])");
  // Spaces after a JSON value are allowed, so a document with this appended is still well formed
  // and only its size is wrong.
  const std::string big(kMaxMetadataBytes + 1, ' ');
  const std::string too_deep = "nests arrays and objects more than 256 levels deep";
  struct Case {
    std::string name;
    std::map<std::string, std::string> values;
    bool group;
    std::string fragment;
  };
  // The cases cut the closing brace off valid metadata, append this member and its value, and
  // close the object again. Everything but the nesting stays valid.
  const std::string junk = R"(,"junk":)";
  // The enclosing object counts as a level, so {"x": ...} around 256 arrays makes 257. The
  // document of 20480 opening brackets has no end at all, yet must report its depth and not the
  // missing brackets.
  for (const Case& c : std::vector<Case>{
           {"v2 array", {{"a/.zarray", v2.substr(0, v2.size() - 1) + junk + deep + "}"}}, false, too_deep},
           {"v2 attributes", {{"a/.zarray", v2}, {"a/.zattrs", R"({"x":)" + deep + "}"}}, false, too_deep},
           {"v3 array", {{"a/zarr.json", v3.substr(0, v3.size() - 1) + junk + deep + "}"}}, false, too_deep},
           {"v2 group", {{"a/.zgroup", R"({"zarr_format":2,"x":)" + deep + "}"}}, true, too_deep},
           {"v2 group attributes", {{"a/.zgroup", R"({"zarr_format":2})"}, {"a/.zattrs", deep}}, true, too_deep},
           {"v3 group", {{"a/zarr.json", R"({"zarr_format":3,"node_type":"group","attributes":)" + deep + "}"}},
            true, too_deep},
           {"one level too many", {{"a/.zarray", v2}, {"a/.zattrs", R"({"x":)" + nested(256) + "}"}}, false, too_deep},
           {"only a bracket", {{"a/.zarray", std::string(20 << 10, '[')}}, false, too_deep},
           {"too large", {{"a/.zarray", v2 + big}}, false,
            "metadata \"a/.zarray\" holds " + std::to_string(v2.size() + big.size()) + " bytes, more than the " +
                std::to_string(kMaxMetadataBytes)},
           {"not UTF-8", {{"a/zarr.json", "\xff not json"}}, false, "invalid JSON in \"a/zarr.json\""},
           {"array attributes that are not JSON", {{"a/.zarray", v2}, {"a/.zattrs", "{"}}, false,
            "the attributes of \"/a\" do not read: invalid JSON in \"a/.zattrs\""},
           {"group attributes that are not JSON", {{"a/.zgroup", R"({"zarr_format":2})"}, {"a/.zattrs", "nope"}}, true,
            "the attributes of \"/a\" do not read: invalid JSON in \"a/.zattrs\""},
       }) {
    // Names the case in a failure message, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryStore>();
    for (const auto& [key, value] : c.values) store->set(key, value);
    if (c.group) {
      expect_error([&] { run(Group::open(store, "/a")); }, c.fragment);
    } else {
      expect_error([&] { run(Array::open(store, "/a")); }, c.fragment);
    }
  }
  // The deepest nesting allowed still reads.
  auto store = std::make_shared<MemoryStore>();
  store->set("a/.zarray", v2);
  // 255 arrays inside one object make exactly 256 levels, the most allowed.
  store->set("a/.zattrs", R"({"x":)" + nested(255) + "}");
  EXPECT_EQ(run(Array::open(store, "/a")).attributes()["x"].dump(), nested(255));
}

// Objects of many members parse in time that grows with their size (a member looked up as it
// arrives made 100,000 members take 20 s); a repeated key keeps its first place and its last
// value.
TEST(Malformed, MetadataObjectsOfManyMembers) {
  std::string attributes = "{";
  for (int i = 0; i < 200000; ++i) attributes += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeated k1 comes last, after 200,000 distinct keys, so the parser must still find the
  // early member. It also takes up the comma that the loop leaves behind.
  attributes += R"("k1":"again"})";
  auto store = std::make_shared<MemoryStore>();
  store->set("a/.zgroup", R"({"zarr_format":2})");
  store->set("a/.zattrs", attributes);
  const Json a = run(Group::open(store, "/a")).attributes();
  // Asserted, not merely expected, because the lines below dereference the first two members. The
  // repeat of k1 must not raise the count to 200001.
  ASSERT_EQ(a.size(), 200000u);
  EXPECT_EQ(a.begin().key(), "k0");
  EXPECT_EQ(std::next(a.begin()).key(), "k1");
  EXPECT_EQ(a["k1"], "again");
  EXPECT_EQ(a["k199999"], 199999);
  // Repeats are mixed here, b three times and a twice. Their first appearances set the order b, a,
  // c and their last ones the values 6, 5, 4.
  store->set("a/.zattrs", R"({"b":1,"a":2,"b":3,"c":4,"a":5,"b":6})");
  EXPECT_EQ(run(Group::open(store, "/a")).attributes().dump(), R"({"b":6,"a":5,"c":4})");
}

// Missing metadata, or metadata of the other kind of node, is told apart from metadata that fails.
TEST(Malformed, NoNodeIsToldApartFromBrokenMetadata) {
  auto store = std::make_shared<MemoryStore>();
  store->set("arr/.zarray", zarray("[4]", "[4]", "<i4"));
  store->set("v3/zarr.json", v3_array("[4]", "[4]", "int32", R"([{"name":"bytes"}])"));
  store->set("broken/.zgroup", "{");
  // These two nodes exist, but as arrays of v2 and v3. For a caller asking for a group that counts
  // as no node, the same as a path that holds nothing.
  EXPECT_THROW(run(Group::open(store, "/arr")), NoNode);
  EXPECT_THROW(run(Group::open(store, "/v3")), NoNode);
  EXPECT_THROW(run(Array::open(store, "/nothing")), NoNode);
  // A plain check for Error could also accept NoNode if that is a kind of Error, so the NoNode
  // handler comes first and turns it into a failure. The order of the two handlers must stay.
  try {
    run(Group::open(store, "/broken"));
    ADD_FAILURE() << "no error";
  } catch (const NoNode& e) {
    ADD_FAILURE() << "broken metadata reported as no node: " << e.what();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("invalid JSON in \"broken/.zgroup\""), std::string::npos) << e.what();
  }
}

}  // namespace
