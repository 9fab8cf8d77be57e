/*
 * Checks the Zarr reader against arrays written by zarr-python and against v3 arrays assembled by
 * hand in a MemoryStore. The Python script fills a temporary directory, which is loaded once into
 * a store shared by the V2Store tests; tests that change data do so on a copy of it. The opens and
 * reads are coroutines driven to completion by run(), and their results are compared with values
 * recomputed from the same formulas the writers used. A formula changed in the script or in a
 * chunk builder must therefore also change in the expected values. The V2Store tests are skipped
 * where Python cannot import zarr, while the V3 tests build all their input themselves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "test_support.hpp"

using namespace zarrlib;
using namespace zarrlib::testing;

namespace {

// Arrays written by Debian's zarr 2 package, loaded once into memory.
const char* kWriter = R"PY(
import json, os, sys, numpy as np, zarr, numcodecs
from numcodecs import Blosc, Zstd, LZ4, GZip, Zlib, VLenUTF8
root = zarr.open_group(sys.argv[1], mode='w')
def values(dt, n):
    i = np.arange(n)
    if dt.kind == 'f': return i * 0.25 - 3
    return i * 3 - (17 if dt.kind == 'i' else 0)
# The fixture table: the same 5x7 elements in every numeric dtype, byte order, compressor, order
# and dimension separator; table.json lists the arrays.
table = []
def table_array(path, dt, **kw):
    a = root.create_dataset(path, shape=(5, 7), chunks=(2, 3), dtype=dt, **kw)
    a[:] = values(dt, 35).reshape(5, 7).astype(dt)
    table.append({'path': '/' + path, 'data_type': dt.name,
                  'codec': '%s %s, order %s, separator "%s"' % (dt.str, kw.get('compressor', 'default'), kw.get('order', 'C'),
                                                             kw.get('dimension_separator', '.'))})
for code in ['u1','u2','u4','u8','i1','i2','i4','i8','f4','f8']:
    for e in '<>':
        table_array('dtypes/%s%s' % ('le' if e == '<' else 'be', code), np.dtype(e + code))
compressors = [None, Blosc('lz4', 5, Blosc.NOSHUFFLE), Blosc('lz4', 5, Blosc.SHUFFLE), Blosc('zstd', 5, Blosc.BITSHUFFLE),
               Zlib(), GZip(), Zstd(level=3), LZ4()]
for code in ['u1','u2','u4','u8','i1','i2','i4','i8','f4','f8']:
    for e in ('|',) if code[1] == '1' else '<>':
        dt = np.dtype(e + code)
        for k, c in enumerate(compressors):
            table_array('table/%s%s/%d' % ({'|': 'na', '<': 'le', '>': 'be'}[e], code, k), dt, compressor=c,
                        order='F' if k % 2 else 'C', dimension_separator='/' if k % 3 == 0 else '.')
with open(os.path.join(sys.argv[1], 'table.json'), 'w') as f:
    json.dump(table, f)
comps = {'none': None, 'zstd': Zstd(level=3), 'lz4': LZ4(), 'gzip': GZip(), 'zlib': Zlib()}
for cname in ['lz4', 'lz4hc', 'blosclz', 'zlib', 'zstd']:
    for shuffle in [0, 1, 2]:
        comps['blosc_%s_%d' % (cname, shuffle)] = Blosc(cname=cname, clevel=5, shuffle=shuffle)
for name, c in comps.items():
    a = root.create_dataset('comp/' + name, shape=(1000,), chunks=(300,), dtype='<i4', compressor=c)
    a[:] = np.arange(1000) * 7 - 500
f = root.create_dataset('fill_int', shape=(10,), chunks=(4,), dtype='<i2', fill_value=-5)
f[0:4] = [1, 2, 3, 4]
f = root.create_dataset('fill_nan', shape=(6,), chunks=(3,), dtype='<f8', fill_value=float('nan'))
f[0:3] = [1.5, 2.5, 3.5]
o = root.create_dataset('forder', shape=(5, 7), chunks=(2, 3), dtype='<i4', order='F')
o[:] = np.arange(35).reshape(5, 7)
s = root.create_dataset('slash', shape=(4, 4), chunks=(3, 3), dtype='<u2', dimension_separator='/')
s[:] = np.arange(16).reshape(4, 4)
t = root.create_dataset('strings', shape=(5,), chunks=(2,), dtype=object, object_codec=VLenUTF8())
t[:] = ['a', '', 'héllo', 'xyz', 'last']
b = root.create_dataset('flags', shape=(3,), dtype=bool)
b[:] = [True, False, True]
g = root.create_group('grp')
g.attrs['zeta'] = 1
g.attrs['alpha'] = {'encoding-type': 'csr_matrix', 'shape': [2, 3]}
root['comp/none'].attrs['unit'] = 'm'
)PY";

// The store is static because running the Python writer for each test would be slow. Tests share
// it, so one that sets or erases a key must first copy the MemoryStore, or later tests would see
// the change.
class V2Store : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. When zarr is missing it only records a reason
  // and returns, and SetUp then turns that reason into a skip of each test.
  static void SetUpTestSuite() {
    // A failed import and a missing interpreter both give a non-zero status here, so either one
    // leads to the skip.
    if (std::system("/usr/bin/python3 -c 'import zarr' 2>/dev/null") != 0) {
      skip_reason_ = "Debian's python3-zarr is not installed: no zarr-python fixtures";
      return;
    }
    // The process id keeps test processes that run at the same time from writing into each other's
    // directory.
    std::string dir = (std::filesystem::temp_directory_path() / ("zarrlib_v2_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir);
    std::string script = dir + ".py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it. The script lies beside the directory, not in it, so it is not
    // loaded as a store key.
    std::ofstream(script) << kWriter;
    std::string cmd = "/usr/bin/python3 " + script + " " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto s = std::make_shared<MemoryStore>();
    load_directory(*s, dir);
    // From here on the tests read from memory, so the directory and the script can be deleted.
    store_ = s;
    std::filesystem::remove_all(dir);
    std::filesystem::remove(script);
  }
  static void TearDownTestSuite() { store_.reset(); }
  // GTEST_SKIP in SetUp keeps the test body from running, so the bodies may use store_ without
  // checking whether the fixtures were written.
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }
  static inline std::shared_ptr<MemoryStore> store_;
  static inline std::string skip_reason_;
};

// Calls f(T{}) with the element type named by a Zarr v3 data type name.
template <class F>
void with_element_type(const std::string& name, F f) {
  // The argument is a zero that carries only a type: callers pass a generic lambda and recover T
  // with decltype. FAIL() returns from the enclosing function, which is why this one returns void
  // and hands results back through captured variables.
  if (name == "uint8") f(uint8_t{});
  else if (name == "uint16") f(uint16_t{});
  else if (name == "uint32") f(uint32_t{});
  else if (name == "uint64") f(uint64_t{});
  else if (name == "int8") f(int8_t{});
  else if (name == "int16") f(int16_t{});
  else if (name == "int32") f(int32_t{});
  else if (name == "int64") f(int64_t{});
  else if (name == "float32") f(float{});
  else if (name == "float64") f(double{});
  else FAIL() << "no element type " << name;
}

// Each name here needs a branch in with_element_type, which fails the test for a name it does not
// know.
const std::vector<std::string> kNumericTypes = {"uint8", "uint16", "uint32", "uint64", "int8",
                                                "int16", "int32",  "int64",  "float32", "float64"};

// The elements of the table's 5x7 arrays (native byte order, row-major), the fill value 0 in
// rows 2-3, columns 3-5 when `hole`.
Bytes table_elements(const std::string& type, bool hole = false) {
  // Returns raw bytes rather than a typed vector, so that one comparison and one chunk builder
  // serve all ten element types.
  Bytes out;
  with_element_type(type, [&](auto zero) {
    using T = decltype(zero);
    for (int i = 0; i < 35; ++i) {
      // i / 7 is the row and i % 7 the column: i = 17 is row 2, column 3, the first element of the
      // hole. The hole is exactly chunk (1, 1) of the 2x3 chunk grid, the one left out of the
      // sharded arrays.
      bool in_hole = hole && i / 7 >= 2 && i / 7 <= 3 && i % 7 >= 3 && i % 7 <= 5;
      // Must match values() in the Python script. The range fits the narrowest types: signed
      // values run from -17 to 34 * 3 - 17 = 85, unsigned ones from 0 to 102, and the quarter
      // steps are exact in float32.
      T v = in_hole ? T(0) : std::is_floating_point_v<T> ? T(i * 0.25 - 3) : T(i * 3 - (std::is_signed_v<T> ? 17 : 0));
      const auto* p = reinterpret_cast<const uint8_t*>(&v);
      out.insert(out.end(), p, p + sizeof(T));
    }
  });
  return out;
}

// Picks T from the array's own data type, since a read as another type is an error, and returns
// the elements as native-order bytes to compare with table_elements.
Bytes read_elements(const Array& a, const Subset& s) {
  Bytes out;
  with_element_type(a.data_type().name, [&](auto zero) {
    using T = decltype(zero);
    std::vector<T> v = run(a.read<T>(s));
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    out.assign(p, p + v.size() * sizeof(T));
  });
  return out;
}

// The elements of a 2x3 chunk of the table's arrays, from its elements in native order: zero
// outside the array, stored transposed and/or big-endian as asked.
Bytes table_chunk(const Bytes& elements, size_t size, int cr, int cc, bool transposed, bool big) {
  // When transposed, the outer loop walks the columns and the inner one the rows, so chunk (0, 0)
  // holds elements 0, 7, 1, 8, 2, 9 instead of 0, 1, 2, 7, 8, 9.
  Bytes out;
  for (int i = 0; i < (transposed ? 3 : 2); ++i) {
    for (int j = 0; j < (transposed ? 2 : 3); ++j) {
      int r = cr * 2 + (transposed ? j : i), c = cc * 3 + (transposed ? i : j);
      size_t at = out.size();
      // Chunks at the edge are stored at full size. Chunk (2, 2) covers rows 4-5 and columns 6-8,
      // of which only element 34 lies in the array; the other five are zero padding.
      if (r < 5 && c < 7) out.insert(out.end(), elements.begin() + (r * 7 + c) * size, elements.begin() + (r * 7 + c + 1) * size);
      else out.resize(at + size, 0);
      // Reverses only the bytes appended for this element. It assumes a little-endian host, where
      // the native bytes start with the lowest one.
      if (big) std::reverse(out.begin() + at, out.end());
    }
  }
  return out;
}

// The JSON in codecs tells the reader how to decode, while the flags and compress tell the test
// how to encode. The two halves must describe the same chain, or the read fails or gives other
// values.
struct V3Chain {
  std::string name, codecs;  // codecs of a chunk (inside the shard when sharded)
  bool transposed, big;
  // Takes over after table_chunk has dealt with element order and byte order. The element size is
  // there for blosc, whose shuffle groups bytes by item size.
  std::function<Bytes(const Bytes&, size_t element_size)> compress;
  enum { NotSharded, IndexAtEnd, IndexAtStart } sharding = NotSharded;
};

// compress applies the codecs in the order of the JSON list, so with_crc(zstd(b)) puts the
// checksum over the compressed bytes. Compression levels need not agree with the helpers, because
// decoding does not depend on them. A "bytes" codec without an endian setting goes with chunks
// stored little-endian.
const std::vector<V3Chain> kV3Chains = {
    {"bytes", R"([{"name":"bytes","configuration":{"endian":"little"}}])", false, false, [](const Bytes& b, size_t) { return b; }},
    {"big endian", R"([{"name":"bytes","configuration":{"endian":"big"}}])", false, true, [](const Bytes& b, size_t) { return b; }},
    {"transpose", R"([{"name":"transpose","configuration":{"order":[1,0]}},{"name":"bytes"}])", true, false,
     [](const Bytes& b, size_t) { return b; }},
    {"gzip", R"([{"name":"bytes"},{"name":"gzip","configuration":{"level":5}}])", false, false,
     [](const Bytes& b, size_t) { return gzip(b); }},
    {"big endian, zstd", R"([{"name":"bytes","configuration":{"endian":"big"}},{"name":"zstd","configuration":{"level":1}}])",
     false, true, [](const Bytes& b, size_t) { return zstd(b); }},
    {"crc32c", R"([{"name":"bytes"},{"name":"crc32c"}])", false, false, [](const Bytes& b, size_t) { return with_crc(b); }},
    {"blosc", R"([{"name":"bytes"},{"name":"blosc","configuration":{"cname":"lz4","clevel":5,"shuffle":"shuffle"}}])", false,
     false, [](const Bytes& b, size_t size) { return blosc(b, size); }},
    {"transpose, big endian, zstd, crc32c",
     R"([{"name":"transpose","configuration":{"order":[1,0]}},{"name":"bytes","configuration":{"endian":"big"}},{"name":"zstd"},{"name":"crc32c"}])",
     true, true, [](const Bytes& b, size_t) { return with_crc(zstd(b)); }},
    {"sharded, index at the end", R"([{"name":"bytes"},{"name":"zstd"}])", false, false,
     [](const Bytes& b, size_t) { return zstd(b); }, V3Chain::IndexAtEnd},
    {"sharded, index at the start", R"([{"name":"transpose","configuration":{"order":[1,0]}},{"name":"bytes","configuration":{"endian":"big"}},{"name":"gzip"}])",
     true, true, [](const Bytes& b, size_t) { return gzip(b); }, V3Chain::IndexAtStart},
};

// Writes the table's elements as a v3 array at `path` through `chain`. Sharded arrays have shards
// of 2x2 chunks, and the chunk at rows 2-3, columns 3-5 is missing.
void write_v3_table_array(MemoryStore& store, const std::string& path, const std::string& type, const V3Chain& chain) {
  // For a sharded array the chain moves inside the sharding codec, which becomes the only codec of
  // the outer list. The index has its own chain, matching the layout that make_shard writes.
  std::string codecs = chain.codecs;
  if (chain.sharding != V3Chain::NotSharded) {
    codecs = R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[2,3],"codecs":)" + codecs +
             R"(,"index_codecs":[{"name":"bytes","configuration":{"endian":"little"}},{"name":"crc32c"}],"index_location":")" +
             (chain.sharding == V3Chain::IndexAtEnd ? "end" : "start") + R"("}}])";
  }
  // The grid describes what one store key holds: a 2x3 chunk, or a 4x6 shard of 2x2 such chunks.
  store.set(path + "/zarr.json", R"({"zarr_format":3,"node_type":"array","shape":[5,7],"data_type":")" + type +
                                     R"(","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" +
                                     (chain.sharding != V3Chain::NotSharded ? "[4,6]" : "[2,3]") +
                                     R"(}},"chunk_key_encoding":{"name":"default"},"fill_value":0,"codecs":)" + codecs + "}");
  Bytes elements = table_elements(type);
  // The array has 35 elements, so this gives the element size without another dispatch on the
  // type.
  size_t size = elements.size() / 35;
  auto chunk = [&](int cr, int cc) { return chain.compress(table_chunk(elements, size, cr, cc, chain.transposed, chain.big), size); };
  if (chain.sharding == V3Chain::NotSharded) {
    // Five rows in steps of 2 and seven columns in steps of 3 both round up to 3 chunks.
    for (int cr = 0; cr < 3; ++cr) {
      for (int cc = 0; cc < 3; ++cc) store.set(path + "/c/" + std::to_string(cr) + "/" + std::to_string(cc), chunk(cr, cc));
    }
    return;
  }
  // Five rows in steps of 4 and seven columns in steps of 6 both round up to 2 shards.
  for (int sr = 0; sr < 2; ++sr) {
    for (int sc = 0; sc < 2; ++sc) {
      std::vector<Bytes> inner;
      // The index lists inner chunks in row-major order, so i = 2 is the first chunk of the
      // shard's second row.
      for (int i = 0; i < 4; ++i) {
        int cr = 2 * sr + i / 2, cc = 2 * sc + i % 2;
        // Chunk rows and columns from 3 on lie wholly outside the array; shard (1, 1) keeps only
        // chunk (2, 2). Together with the deliberate hole at (1, 1) they are passed as empty
        // Bytes, which make_shard records in the index as missing.
        bool missing = cr >= 3 || cc >= 3 || (cr == 1 && cc == 1);
        inner.push_back(missing ? Bytes{} : chunk(cr, cc));
      }
      store.set(path + "/c/" + std::to_string(sr) + "/" + std::to_string(sc), make_shard(inner, chain.sharding == V3Chain::IndexAtEnd));
    }
  }
}

// One table: every numeric element type through every codec, in arrays written by zarr-python
// (v2) and by hand (v3), gives the same elements, decoded inline and on a thread pool.
TEST_F(V2Store, EveryElementTypeThroughEveryCodecGivesTheSameElements) {
  struct Row {
    std::string path, type, codec;
    bool hole = false;
  };
  std::vector<Row> rows;
  // The script writes table.json next to the arrays, so load_directory brought it in as an
  // ordinary key.
  const Bytes& listing = store_->values().at("table.json");
  for (const Json& entry : Json::parse(listing.begin(), listing.end())) {
    rows.push_back({entry["path"], entry["data_type"], entry["codec"]});
  }
  // The v3 arrays are added to a copy, which leaves the suite's shared store as the script wrote
  // it.
  auto store = std::make_shared<MemoryStore>(*store_);
  for (const std::string& type : kNumericTypes) {
    for (size_t k = 0; k < kV3Chains.size(); ++k) {
      std::string path = "/v3/" + type + "/" + std::to_string(k);
      // Node paths start with a slash but store keys do not, hence the substr(1).
      write_v3_table_array(*store, path.substr(1), type, kV3Chains[k]);
      rows.push_back({path, type, "v3 " + kV3Chains[k].name, kV3Chains[k].sharding != V3Chain::NotSharded});
    }
  }
  // Declared outside the loop so that the pool outlives each Array that is given its executor.
  asio::thread_pool pool(3);
  for (const Row& row : rows) {
    Array a = run(Array::open(store, row.path));
    ASSERT_EQ(a.data_type().name, row.type) << row.path;
    Bytes want = table_elements(row.type, row.hole);
    size_t size = want.size() / 35;
    Bytes part;  // rows 1-3, columns 2-5
    // Columns 2-5 are four elements per row, so row 1 contributes elements 9 to 12. The region
    // starts and ends inside chunks in both directions and takes in the hole's rows 2-3, columns
    // 3-5.
    for (int r = 1; r < 4; ++r) part.insert(part.end(), want.begin() + (r * 7 + 2) * size, want.begin() + (r * 7 + 6) * size);
    for (bool on_pool : {false, true}) {
      // An empty executor selects decoding inline. The same Array is switched from one mode to the
      // other, so both read the same stored bytes.
      a.set_read_options({on_pool ? asio::any_io_executor(pool.get_executor()) : asio::any_io_executor()});
      EXPECT_EQ(read_elements(a, a.whole()), want) << row.path << ": " << row.codec << (on_pool ? ", on a pool" : "");
      EXPECT_EQ(read_elements(a, Subset{{1, 2}, {3, 4}}), part) << row.path << ": " << row.codec;
    }
  }
}

TEST_F(V2Store, DecodesEveryCompressor) {
  std::vector<std::string> names = {"none", "zstd", "lz4", "gzip", "zlib"};
  for (const char* cname : {"lz4", "lz4hc", "blosclz", "zlib", "zstd"}) {
    // Must build the same names as the script, such as "blosc_lz4_0"; the last number is the
    // shuffle mode.
    for (int shuffle : {0, 1, 2}) names.push_back("blosc_" + std::string(cname) + "_" + std::to_string(shuffle));
  }
  for (const auto& name : names) {
    std::vector<int32_t> v = read_all<int32_t>(store_, "/comp/" + name);
    ASSERT_EQ(v.size(), 1000u) << name;
    // The 1000 elements lie in four chunks of 300, the last only a third used, so this also covers
    // the cut at the array's end. ASSERT stops at the first wrong element instead of reporting
    // hundreds.
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(v[i], i * 7 - 500) << name << " element " << i;
  }
}

TEST_F(V2Store, NeverWrittenChunksReadAsTheFillValue) {
  // Only elements 0-3, the first chunk of four, were written. The other two chunks have no key,
  // and the last one reaches beyond the array.
  EXPECT_EQ(read_all<int16_t>(store_, "/fill_int"), (std::vector<int16_t>{1, 2, 3, 4, -5, -5, -5, -5, -5, -5}));
  std::vector<double> f = read_all<double>(store_, "/fill_nan");
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[2], 3.5);
  // NaN compares unequal even to itself, so the fill value is checked with isnan.
  EXPECT_TRUE(std::isnan(f[3]) && std::isnan(f[5]));
  // A chunk removed from the store also reads as fill.
  auto copy = std::make_shared<MemoryStore>(*store_);
  // Chunk 1 holds elements 300-599. Element 300 was written as 1600 and must now read as 0, while
  // its neighbours 299 and 600 keep their values.
  copy->erase("comp/zstd/1");
  std::vector<int32_t> v = read_all<int32_t>(copy, "/comp/zstd");
  EXPECT_EQ(v[299], 299 * 7 - 500);
  EXPECT_EQ(v[300], 0);
  EXPECT_EQ(v[599], 0);
  EXPECT_EQ(v[600], 600 * 7 - 500);
}

TEST_F(V2Store, RegionAcrossChunkBoundariesInCAndFOrder) {
  for (const char* path : {"/dtypes/lei4", "/forder"}) {
    Array a = run(Array::open(store_, path));
    // Rows 1-3 and columns 2-5 touch four 2x3 chunks. The result is expected in row-major order
    // even for the array whose chunks are stored in F order.
    std::vector<int32_t> v = run(a.read<int32_t>(Subset{{1, 2}, {3, 4}}));
    std::vector<int32_t> want;
    for (int r = 1; r < 4; ++r) {
      for (int c = 2; c < 6; ++c) {
        int i = r * 7 + c;
        // The two arrays were filled by different formulas: "forder" holds the plain element
        // number, the table array the signed formula of values().
        want.push_back(std::string(path) == "/forder" ? i : i * 3 - 17);
      }
    }
    EXPECT_EQ(v, want) << path;
  }
  std::vector<uint16_t> s = read_all<uint16_t>(store_, "/slash");
  for (int i = 0; i < 16; ++i) EXPECT_EQ(s[i], i);
  // Confirms that the fixture really uses nested keys; otherwise the read above would say nothing
  // about the '/' separator.
  EXPECT_TRUE(store_->values().count("slash/1/1"));
}

TEST_F(V2Store, StringsBoolAndAttributes) {
  Array t = run(Array::open(store_, "/strings"));
  EXPECT_EQ(t.data_type().name, "string");
  EXPECT_EQ(run(t.read_strings(t.whole())), (std::vector<std::string>{"a", "", "héllo", "xyz", "last"}));
  // With chunks of two strings, elements 1-3 start in the middle of chunk 0 and run through chunk
  // 1.
  EXPECT_EQ(run(t.read_strings(Subset{{1}, {3}})), (std::vector<std::string>{"", "héllo", "xyz"}));

  Array b = run(Array::open(store_, "/flags"));
  EXPECT_EQ(b.data_type().name, "bool");
  // The type must match by name: bool is refused as uint8 although both take one byte.
  expect_error([&] { run(b.read<uint8_t>(b.whole())); }, "has data type \"bool\", not \"uint8\"");
  expect_error([&] { run(t.read<int32_t>(t.whole())); }, "not \"int32\"");

  Group g = run(Group::open(store_, "/grp"));
  EXPECT_EQ(g.zarr_format(), 2);
  // The script set "zeta" first, so this expects the dump to be in key order rather than in the
  // order of writing.
  EXPECT_EQ(g.attributes().dump(), R"({"alpha":{"encoding-type":"csr_matrix","shape":[2,3]},"zeta":1})");
  EXPECT_EQ(run(Group::open(store_, "/")).attributes(), Json::object());
  Array a = run(Array::open(store_, "/comp/none"));
  EXPECT_EQ(a.attributes()["unit"], "m");
  // The last chunk holds only elements 900-999 but is reported at its full 300. Index 4 is the
  // first one past the grid.
  EXPECT_EQ(a.chunk_shape_at({3}), std::vector<uint64_t>{300});
  expect_error([&] { a.chunk_shape_at({4}); }, "outside the chunk grid");
}

TEST_F(V2Store, OpenAndReadFailuresNameTheKey) {
  expect_error([&] { run(Array::open(store_, "/nothing")); }, "no array at \"/nothing\"");
  // A node path needs a leading slash and, as the next case shows, may not end in one.
  expect_error([&] { run(Array::open(store_, "comp/zstd")); }, "invalid node path \"comp/zstd\"");
  expect_error([&] { run(Array::open(store_, "/comp/zstd/")); }, "invalid node path");
  expect_error([&] { run(Group::open(store_, "/comp/zstd")); }, "no group at \"/comp/zstd\"");
  Array a = run(Array::open(store_, "/comp/zstd"));
  // 900 + 101 = 1001 is one past the end; a subset is refused, not clipped.
  expect_error([&] { run(a.read<int32_t>(Subset{{900}, {101}})); }, "subset outside array \"/comp/zstd\"");

  for (const char* name : {"zstd", "lz4", "gzip", "zlib", "blosc_zstd_1", "none"}) {
    auto copy = std::make_shared<MemoryStore>(*store_);
    std::string key = "comp/" + std::string(name) + "/1";
    Bytes bad = copy->values().at(key);
    // Half a chunk must be an error for each compressor, and also without one, where 600 of the
    // 1200 expected bytes remain. The error has to quote the chunk's key so that the damaged
    // object can be found.
    bad.resize(bad.size() / 2);
    copy->set(key, bad);
    expect_error([&] { read_all<int32_t>(copy, "/comp/" + std::string(name)); }, "\"" + key + "\"");
  }
  auto copy = std::make_shared<MemoryStore>(*store_);
  copy->set("comp/zstd/.zarray", std::string("{not json"));
  expect_error([&] { run(Array::open(copy, "/comp/zstd")); }, "invalid JSON in \"comp/zstd/.zarray\"");
}

// ---------------------------------------------------------------------------------------------
// Zarr v3, written by hand.

Bytes le_bytes(const std::vector<uint16_t>& v, bool big = false) {
  // Splits the values with shifts, so the result does not depend on the host's byte order. The
  // value 258 gives 2, 1, or 1, 2 when big is set.
  Bytes out;
  for (uint16_t x : v) {
    out.push_back(big ? x >> 8 : x & 0xFF);
    out.push_back(big ? x & 0xFF : x >> 8);
  }
  return out;
}

std::string v3_meta(const std::string& codecs, const std::string& chunks = "[2,3]",
                    const std::string& extra = "") {
  // The extra text is spliced in right after the codecs value, so it must begin with a comma. The
  // fill value 9 occurs neither among the elements nor in the chunk padding, which makes a filled
  // element easy to recognise.
  return R"({"zarr_format":3,"node_type":"array","shape":[3,4],"data_type":"uint16",)"
         R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" + chunks + R"(}},)"
         R"("fill_value":9,"codecs":)" + codecs + extra + R"(,"attributes":{"b":1,"a":2}})";
}

// Element (r, c) of the 3x4 test array is 10 r + c; chunks are 2x3, so the chunk grid is 2x2.
std::vector<uint16_t> chunk_values(int cr, int cc, bool transposed) {
  // Positions outside the array are padded with 0: chunk (0, 1) holds 3, 0, 0, 13, 0, 0. As the
  // fill value is 9, padding that leaked into a result would not pass for fill.
  std::vector<uint16_t> v;
  for (int i = 0; i < (transposed ? 3 : 2); ++i) {
    for (int j = 0; j < (transposed ? 2 : 3); ++j) {
      int r = cr * 2 + (transposed ? j : i), c = cc * 3 + (transposed ? i : j);
      v.push_back(r < 3 && c < 4 ? 10 * r + c : 0);
    }
  }
  return v;
}

const std::vector<uint16_t> kWhole = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23};

TEST(V3, CodecChainsDecodeToTheSameArray) {
  struct Case {
    std::string name, codecs;
    bool transposed, big;
    Bytes (*compress)(const Bytes&);
  };
  std::vector<Case> cases = {
      {"bytes", R"([{"name":"bytes","configuration":{"endian":"little"}}])", false, false, identity},
      {"big endian", R"([{"name":"bytes","configuration":{"endian":"big"}}])", false, true, identity},
      {"transpose", R"([{"name":"transpose","configuration":{"order":[1,0]}},{"name":"bytes"}])", true, false, identity},
      {"zstd", R"([{"name":"bytes","configuration":{"endian":"big"}},{"name":"zstd","configuration":{"level":1}}])",
       false, true, zstd},
      {"gzip", R"([{"name":"transpose","configuration":{"order":[1,0]}},{"name":"bytes"},{"name":"gzip","configuration":{"level":5}}])",
       true, false, gzip},
      {"crc32c", R"([{"name":"bytes"},{"name":"crc32c"}])", false, false, crc_appended},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    store->set("arr/zarr.json", v3_meta(c.codecs));
    for (int cr = 0; cr < 2; ++cr) {
      for (int cc = 0; cc < 2; ++cc) {
        // Of this chunk only element (2, 3) lies in the array. Its row-major position is 2 * 4 + 3
        // = 11, which is why want[11] becomes 9 below.
        if (cr == 1 && cc == 1) continue;  // never written: fill value
        store->set("arr/c/" + std::to_string(cr) + "/" + std::to_string(cc),
                   c.compress(le_bytes(chunk_values(cr, cc, c.transposed), c.big)));
      }
    }
    Array a = run(Array::open(store, "/arr"));
    EXPECT_EQ(a.data_type().name, "uint16");
    EXPECT_EQ(a.attributes().dump(), R"({"b":1,"a":2})");
    std::vector<uint16_t> want = kWhole;
    want[11] = 9;
    EXPECT_EQ(run(a.read<uint16_t>(a.whole())), want) << c.name;
    // Columns 2 and 3 lie in different chunks, so each row of the result is joined from two.
    EXPECT_EQ(run(a.read<uint16_t>(Subset{{0, 2}, {2, 2}})), (std::vector<uint16_t>{2, 3, 12, 13})) << c.name;
  }
}

TEST(V3, ChecksumMismatchAndCorruptChunksAreErrors) {
  auto store = std::make_shared<MemoryStore>();
  store->set("zarr.json", v3_meta(R"([{"name":"bytes"},{"name":"crc32c"}])"));
  Bytes chunk = with_crc(le_bytes(chunk_values(0, 0, false)));
  // One bit changes after the checksum was computed, so the stored checksum still belongs to the
  // original bytes.
  chunk[0] ^= 1;
  store->set("c/0/0", chunk);
  Array a = run(Array::open(store, "/"));
  expect_error([&] { run(a.read<uint16_t>(a.whole())); }, "cannot decode chunk \"c/0/0\": crc32c: checksum mismatch");

  store->set("zarr.json", v3_meta(R"([{"name":"bytes"},{"name":"zstd"}])"));
  store->set("c/0/0", std::string("garbage"));
  // Opened again so that the new codec list is read from the metadata.
  a = run(Array::open(store, "/"));
  expect_error([&] { run(a.read<uint16_t>(a.whole())); }, "\"c/0/0\": zstd");

  // An unknown codec, a transpose order that repeats an axis, and a chain with no codec that turns
  // an array into bytes. Each must fail at open, before a chunk is read.
  for (const std::string& codecs : {std::string(R"([{"name":"bytes"},{"name":"lzma"}])"),
                                    std::string(R"([{"name":"transpose","configuration":{"order":[0,0]}},{"name":"bytes"}])"),
                                    std::string(R"([{"name":"zstd"}])")}) {
    store->set("zarr.json", v3_meta(codecs));
    expect_error([&] { run(Array::open(store, "/")); }, "cannot open array at \"/\"");
  }
}

TEST(V3, ElementCountsThatDoNotFitIn64BitsAreRejectedAtOpen) {
  // 2^61 + 1 rows of 8: the count wraps around to 8 in 64 bits.
  const std::string huge = "[2305843009213693953,8]";
  struct Case {
    std::string key, metadata, error;
  };
  // The first case overflows through the shape and the second through the chunk shape while the
  // shape stays small. In the third, 2^61 * 4 = 2^63 elements still fit in 64 bits, but at two
  // bytes each they come to 2^64 bytes.
  const std::vector<Case> cases{
      {"a/.zarray", R"({"zarr_format":2,"shape":)" + huge + R"(,"chunks":[1,8],"dtype":"<f8","compressor":null,)"
                    R"("fill_value":0,"order":"C","filters":null})",
       "cannot open array at \"/a\": shape " + huge + " has too many elements"},
      {"a/.zarray", R"({"zarr_format":2,"shape":[1,8],"chunks":)" + huge + R"(,"dtype":"|u1","compressor":null,)"
                    R"("fill_value":0,"order":"C","filters":null})",
       "cannot open array at \"/a\": the element count of a chunk does not fit in 64 bits"},
      // 2^61 two-byte elements: the count fits, its size in bytes does not.
      {"a/zarr.json", R"({"zarr_format":3,"node_type":"array","shape":[2305843009213693952,4],"data_type":"uint16",)"
                      R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":[1,4]}},"fill_value":0,)"
                      R"("codecs":[{"name":"bytes"}]})",
       "cannot open array at \"/a\": shape [2305843009213693952,4] has too many elements"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemoryStore>();
    // Only metadata is stored, so the error has to come from the sizes themselves.
    store->set(c.key, c.metadata);
    expect_error([&] { run(Array::open(store, "/a")); }, c.error);
  }
  // An empty axis makes any other extent harmless.
  auto store = std::make_shared<MemoryStore>();
  // The second extent is 2^64 - 1, but times 0 it gives no elements. The array opens and reads as
  // an empty vector.
  store->set("a/.zarray", std::string(R"({"zarr_format":2,"shape":[0,18446744073709551615],"chunks":[1,8],)"
                                      R"("dtype":"<f8","compressor":null,"fill_value":0,"order":"C","filters":null})"));
  EXPECT_TRUE(read_all<double>(store, "/a").empty());
}

TEST(V3, V2KeyEncodingAndGroups) {
  auto store = std::make_shared<MemoryStore>();
  store->set("g/zarr.json", std::string(R"({"zarr_format":3,"node_type":"group","attributes":{"ome":{"version":"0.5"}}})"));
  store->set("g/x/zarr.json", v3_meta(R"([{"name":"bytes"}])", "[2,3]",
                                      R"(,"chunk_key_encoding":{"name":"v2","configuration":{"separator":"."}})"));
  // The v2 encoding leaves out the "c/" prefix and joins the indices with the given separator.
  // Only this chunk is stored, so column 2, which belongs to chunk (0, 0), reads as 9 below.
  store->set("g/x/0.1", le_bytes(chunk_values(0, 1, false)));
  Group g = run(Group::open(store, "/g"));
  EXPECT_EQ(g.zarr_format(), 3);
  EXPECT_EQ(g.attributes()["ome"]["version"], "0.5");
  // A key that exists but describes the other kind of node gives a different error from a node
  // that is absent.
  expect_error([&] { run(Group::open(store, "/g/x")); }, "does not describe a group");
  expect_error([&] { run(Array::open(store, "/g")); }, "node is not an array");
  Array a = run(Array::open(store, "/g/x"));
  // The key includes the array's own path and can be asked for although this chunk was never
  // written.
  EXPECT_EQ(a.chunk_key({1, 0}), "g/x/1.0");
  EXPECT_EQ(run(a.read<uint16_t>(Subset{{0, 2}, {2, 2}})), (std::vector<uint16_t>{9, 3, 9, 13}));
}

// A store that fails every read the way a storage back end does.
struct FailingStore : MemoryStore {
  Task<std::optional<Bytes>> get(const std::string& key) const override {
    // Metadata still comes through, so the array opens and the failure strikes when chunk data is
    // read.
    if (key.find("zarr.json") != std::string::npos) co_return co_await MemoryStore::get(key);
    throw std::runtime_error("too slow");
  }
  Task<std::vector<RangeResult>> get_partial_many(const std::string&, const std::vector<ByteRange>& r) const override {
    // Failures of ranged reads are returned as one exception per range instead of being thrown, so
    // the result keeps one entry for each requested range.
    co_return std::vector<RangeResult>(r.size(), std::make_exception_ptr(std::runtime_error("too slow")));
  }
};

TEST(V3, StoreErrorsPassThroughUnchanged) {
  // The store fails in both get and get_partial_many, so the error must come through unchanged
  // from plain and from sharded arrays alike.
  for (bool sharded : {false, true}) {
    auto store = std::make_shared<FailingStore>();
    store->set("zarr.json", sharded ? v3_meta(R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[1,3],"codecs":[{"name":"bytes"}]}}])")
                                    : v3_meta(R"([{"name":"bytes"}])"));
    Array a = run(Array::open(store, "/"));
    // The handler for Error comes first to tell an error the reader has wrapped from the store's
    // own runtime_error, whose text must arrive exactly as thrown.
    try {
      run(a.read<uint16_t>(a.whole()));
      ADD_FAILURE() << "no error";
    } catch (const Error&) {
      ADD_FAILURE() << "wrapped";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "too slow");
    }
  }
}

// Shards of 2x4 elements (the whole width), inner chunks of 1x2, index at the end or start.
TEST(V3, ShardedArraysReadThroughByteRanges) {
  for (bool at_end : {true, false}) {
    auto store = std::make_shared<MemoryStore>();
    std::string codecs = std::string(R"([{"name":"sharding_indexed","configuration":{"chunk_shape":[1,2],)") +
                         R"("codecs":[{"name":"bytes"},{"name":"zstd"}],)" +
                         R"("index_codecs":[{"name":"bytes","configuration":{"endian":"little"}},{"name":"crc32c"}],)" +
                         R"("index_location":")" + (at_end ? "end" : "start") + R"("}}])";
    store->set("s/zarr.json", v3_meta(codecs, "[2,4]"));
    // Three rows in shards of two need two shards, and the second one's lower row lies outside the
    // array.
    for (int shard = 0; shard < 2; ++shard) {
      std::vector<Bytes> inner;
      for (int ir = 0; ir < 2; ++ir) {
        for (int ic = 0; ic < 2; ++ic) {
          int r = shard * 2 + ir;
          // Leaves out the inner chunks of row 3, which does not exist, and the one with row 1,
          // columns 0-1. Those two elements are numbers 4 and 5 of the whole array, set to 9 in
          // want below.
          if (r >= 3 || (shard == 0 && ir == 1 && ic == 0)) {
            inner.emplace_back();  // empty: fill value
            continue;
          }
          // Each inner chunk holds two neighbours of one row: r = 2 and ic = 1 give 22 and 23.
          inner.push_back(zstd(le_bytes({uint16_t(10 * r + 2 * ic), uint16_t(10 * r + 2 * ic + 1)})));
        }
      }
      Bytes shard_bytes = make_shard(inner, at_end);
      store->set("s/c/" + std::to_string(shard) + "/0", shard_bytes);
    }
    Array a = run(Array::open(store, "/s"));
    std::vector<uint16_t> want = kWhole;
    want[4] = want[5] = 9;
    EXPECT_EQ(run(a.read<uint16_t>(a.whole())), want);
    // The region spans both shards and takes one element from each of four inner chunks, the
    // missing one included.
    EXPECT_EQ(run(a.read<uint16_t>(Subset{{1, 1}, {2, 2}})), (std::vector<uint16_t>{9, 12, 21, 22}));

    // A corrupt index is reported with the shard's key.
    Bytes shard = store->values().at("s/c/1/0");
    // The index takes 4 * 16 + 4 = 68 bytes. Ten bytes from the end is inside the last entry,
    // ahead of the four checksum bytes, and byte 3 is inside the first entry when the index leads.
    // Either way the entries no longer match the checksum.
    shard[at_end ? shard.size() - 10 : 3] ^= 0xFF;
    store->set("s/c/1/0", shard);
    // Reads through the Array opened before the damage, so this also expects the index to be
    // fetched from the store again.
    expect_error([&] { run(a.read<uint16_t>(a.whole())); }, "index of \"s/c/1/0\"");
  }
}

}  // namespace
