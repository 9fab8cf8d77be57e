/*
 * Checks a column of numbers that carries its element type, from reading it out of JSON, through
 * element access and its two text forms, to its upload as a 2D texture. The reading and conversion
 * tests compare whole strings or exact values, so a change in wording or rounding shows up. The
 * texture tests upload small known columns, copy the texels back from the GPU and compare them
 * with the expected bytes. Those that look at log output share one process-wide sink, which must
 * be drained before a check because it also holds what earlier work logged.
 */
#include "numeric_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "gpu_test_util.hpp"
#include "log.hpp"
#include "read_test_util.hpp"

namespace varnu {
namespace {

using docread::Json;
using testing::ErrorCase;
using testing::read_text;

// The map form is accepted with its keys in either order and with an extra key such as unit
// ignored; the array form is the pair of type and values. The type itself may be a string or a map
// with one key whose value is null.
TEST(NumericData, ReadsBothFormsAndEveryElementType) {
  struct Case {
    std::string input;
    std::string text;  // diagnostic text of the column read
  };
  // The integer rows sit at the ends of their ranges, so a detour through a double or a narrower
  // type would change the text. In the float rows whole numbers keep a trailing .0, and very large
  // or small ones take an exponent: 1e16 and 1.5e-5 do, 0.0001 does not.
  const std::vector<Case> cases{
      {R"({"dtype": "Uint8", "values": [0, 255]})", "Uint8([0, 255])"},
      {R"({"values": [1, 2.5], "unit": "m", "dtype": "Float32"})", "Float32([1.0, 2.5])"},
      {R"(["Int16", [-1, 2]])", "Int16([-1, 2])"},
      {R"({"dtype": {"Uint16": null}, "values": [65535]})", "Uint16([65535])"},
      {R"({"dtype": "Uint32", "values": [4294967295]})", "Uint32([4294967295])"},
      {R"({"dtype": "Uint64", "values": [18446744073709551615]})", "Uint64([18446744073709551615])"},
      {R"({"dtype": "Int8", "values": [-128, 127]})", "Int8([-128, 127])"},
      {R"({"dtype": "Int32", "values": [-2147483648]})", "Int32([-2147483648])"},
      {R"({"dtype": "Int64", "values": [-9223372036854775808, 9223372036854775807]})",
       "Int64([-9223372036854775808, 9223372036854775807])"},
      {R"({"dtype": "Float64", "values": [0.1, 3, 1e20, 1e-7, 1e16, 0.0001, -0.0, 1.5e-5]})",
       "Float64([0.1, 3.0, 1e20, 1e-7, 1e16, 0.0001, -0.0, 1.5e-5])"},
      // Beyond the f32 range: infinity; integers round straight to the nearest f32.
      {R"({"dtype": "Float32", "values": [1e39, -1e39, 16777217]})", "Float32([inf, -inf, 16777216.0])"},
      {R"({"dtype": "Float32", "values": []})", "Float32([])"},
      // null is what NaN and the infinities were written as.
      {R"({"dtype": "Float32", "values": [1, null, -2]})", "Float32([1.0, NaN, -2.0])"},
      {R"({"dtype": "Float64", "values": [null, 0.5]})", "Float64([NaN, 0.5])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text<NumericData>(c.input).to_string(), c.text) << c.input;
  }
}

TEST(NumericData, IntegersConvertToF32WithoutDoubleRounding) {
  // 2^60 + 2^36 + 1 lies just above the midpoint of two f32 neighbours; rounding through f64
  // first would drop the +1 and round down to 2^60.
  const auto column = read_text<NumericData>(R"(["Float32", [1152921573326323713]])");
  // Neighbouring f32 values are 2^37 apart here, so the expected result is 2^60 + 2^37. Reading it
  // back through get_f64 widens the stored f32 exactly and adds no rounding of its own.
  EXPECT_EQ(column.get_f64(0), 1152921642045800448.0);
}

// Messages are compared in full. When several things are wrong the order of the checks matters: an
// empty object reports the missing dtype, not the missing values. An integer outside the range is
// an invalid value, while a number of the wrong kind, such as 2.0 for Uint8, is an invalid type.
TEST(NumericData, MalformedInputGivesExactMessages) {
  testing::expect_read_errors<NumericData>({
      {"true", "invalid type: boolean `true`, expected adjacently tagged enum NumericData"},
      {"null", "invalid type: unit value, expected adjacently tagged enum NumericData"},
      {"{}", "missing field `dtype`"},
      {R"({"values": [1]})", "missing field `dtype`"},
      {R"({"dtype": "Uint8"})", "missing field `values`"},
      {R"({"dtype": "Uint8", "values": [0, 256]})", "invalid value: integer `256`, expected u8"},
      {R"({"dtype": "Uint8", "values": [2.0]})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"dtype": "Int8", "values": [-129]})", "invalid value: integer `-129`, expected i8"},
      {R"({"dtype": "Uint32", "values": [-1]})", "invalid value: integer `-1`, expected u32"},
      {R"({"dtype": "Int64", "values": [9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"dtype": "Float32", "values": [null, true]})", "invalid type: boolean `true`, expected f32"},
      {R"({"dtype": "Int32", "values": [null]})", "invalid type: unit value, expected i32"},
      {R"({"dtype": "Float64", "values": ["1"]})", R"(invalid type: string "1", expected f64)"},
      {R"({"dtype": "Int32", "values": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"dtype": "float32", "values": []})",
       "unknown variant `float32`, expected one of `Uint8`, `Uint16`, `Uint32`, `Uint64`, `Int8`, `Int16`, "
       "`Int32`, `Int64`, `Float32`, `Float64`"},
      {R"({"dtype": 3, "values": []})", "invalid type: integer `3`, expected string or map"},
      {R"({"dtype": {}, "values": []})", "invalid value: map, expected map with a single key"},
      {R"({"dtype": {"Uint8": null, "Int8": null}, "values": []})",
       "invalid value: map, expected map with a single key"},
      {R"({"dtype": {"Uint8": 1}, "values": []})", "invalid type: integer `1`, expected unit"},
      {R"([5, []])", "invalid type: integer `5`, expected variant identifier"},
      {R"([{"Uint8": null}, []])", "invalid type: map, expected variant identifier"},
      {R"([])", "invalid length 0, expected adjacently tagged enum NumericData"},
      {R"(["Uint8"])", "invalid length 1, expected adjacently tagged enum NumericData"},
      {R"(["Uint8", [1], 2])", "invalid length 3, expected fewer elements in array"},
  });
  // A repeated key is an error even when both entries agree, so neither the first nor the last
  // silently wins. The object is put together from a list of entries in order to hold dtype twice.
  EXPECT_EQ(testing::error_of([] {
              (void)NumericData::read_json(
                  testing::with_entries({{"dtype", "Uint8"}, {"values", Json::array()}, {"dtype", "Uint8"}}));
            }),
            "duplicate field `dtype`");
}

TEST(NumericData, FormatElementIsShortestPositionalText) {
  struct Case {
    NumericData column;
    std::size_t index;
    std::string text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The 64-bit limits have more digits than a double can hold, so these rows fail if integers are
  // formatted through floating point.
  const std::vector<Case> cases{
      {NumericData(std::vector<double>{0.1}), 0, "0.1"},
      {NumericData(std::vector<float>{3.0f}), 0, "3"},
      {NumericData(std::vector<float>{0.1f}), 0, "0.1"},  // printed as f32, not widened
      {NumericData(std::vector<float>{1e-7f}), 0, "0.0000001"},
      {NumericData(std::vector<double>{1e21}), 0, "1000000000000000000000"},
      {NumericData(std::vector<double>{-2.5}), 0, "-2.5"},
      {NumericData(std::vector<float>{std::nanf("")}), 0, "NaN"},
      {NumericData(std::vector<float>{1.0f, inf, -inf}), 1, "inf"},
      {NumericData(std::vector<float>{1.0f, inf, -inf}), 2, "-inf"},
      {NumericData(std::vector<int8_t>{-5}), 0, "-5"},
      {NumericData(std::vector<uint8_t>{255}), 0, "255"},
      {NumericData(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}), 0, "18446744073709551615"},
      {NumericData(std::vector<int64_t>{std::numeric_limits<int64_t>::min()}), 0, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.column.format_element(c.index), c.text) << c.column.to_string();
  }
}

// The text names the element type and prints floats with enough digits to separate close values,
// so two columns that differ in either respect do not read the same.
TEST(NumericData, DiagnosticTextTellsColumnsApart) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(NumericData(std::vector<float>{std::nanf(""), inf, -inf}).to_string(), "Float32([NaN, inf, -inf])");
  EXPECT_NE(NumericData(std::vector<float>{1.0f}).to_string(), NumericData(std::vector<double>{1.0}).to_string());
  EXPECT_NE(NumericData(std::vector<int8_t>{1}).to_string(), NumericData(std::vector<uint8_t>{1}).to_string());
  // The two values are about 13 f32 steps apart near 0.1, where a step is 2^-27; text cut to six
  // decimals would show both as 0.100000.
  EXPECT_NE(NumericData(std::vector<float>{0.1f}).to_string(), NumericData(std::vector<float>{0.1000001f}).to_string());
}

// Reads convert from the stored type on the way out, and an index at or past the length throws
// instead of reading beyond the list.
TEST(NumericData, ElementAccessConvertsAndChecksTheIndex) {
  const NumericData wide(std::vector<double>{0.1, 1e300});
  EXPECT_EQ(wide.len(), 2u);
  EXPECT_EQ(wide.get_f32(0), 0.1f);
  EXPECT_EQ(wide.get_f64(0), 0.1);
  // 1e300 is a finite double but lies beyond the f32 range, so narrowing gives infinity; as_f32()
  // must agree with get_f32() on this.
  EXPECT_EQ(wide.get_f32(1), std::numeric_limits<float>::infinity());
  EXPECT_EQ(wide.as_f32(), (std::vector<float>{0.1f, std::numeric_limits<float>::infinity()}));
  // 2^53 + 1 lies halfway between the doubles 2^53 and 2^53 + 2, and the tie goes to the even one,
  // 2^53.
  EXPECT_EQ(NumericData(std::vector<uint64_t>{(1ull << 53) + 1}).get_f64(0), 9007199254740992.0);
  // Index 2 is the first one refused for a length of 2. Each message has to name both the length
  // and the index that was asked for.
  const std::vector<std::pair<std::function<void()>, std::string>> past_the_end = {
      {[&] { (void)wide.get_f32(2); }, "index out of bounds: the len is 2 but the index is 2"},
      {[&] { (void)wide.get_f64(3); }, "index out of bounds: the len is 2 but the index is 3"},
      {[&] { (void)wide.format_element(2); }, "index out of bounds: the len is 2 but the index is 2"},
  };
  for (const auto& [read, message] : past_the_end) {
    try {
      read();
      // Reached only when the read returned normally. It records a failure without leaving the
      // loop, so the remaining reads are still tried.
      ADD_FAILURE() << "expected: " << message;
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(NumericData, CopiesShareTheList) {
  auto first = std::make_unique<NumericData>(std::vector<int32_t>{1, 2, 3});
  const NumericData copy = *first;
  // Equal addresses show that copying the column did not copy its elements.
  EXPECT_EQ(copy.get_if<int32_t>(), first->get_if<int32_t>());
  EXPECT_EQ(copy.len(), first->len());
  // Asking for a type other than the stored one yields null, not a converted list.
  EXPECT_EQ(copy.get_if<float>(), nullptr);
  // Destroying the column that was copied from must leave the list alive for the copy, so the
  // elements are owned jointly and not borrowed from the first column.
  first.reset();
  EXPECT_EQ(copy.to_string(), "Int32([1, 2, 3])");
}

// The largest f32 is 2^128 - 2^104, and the midpoint between it and 2^128 is 2^128 - 2^103. Values
// below that midpoint round to the maximum; from the midpoint on they become infinity.
TEST(NumericData, NarrowingRoundsToNearestF32) {
  const float max = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_to_f32(0x1.fffffep127 + 0x1p102), max);  // below the midpoint to 2^128
  // This is exactly the midpoint. The significand of the maximum is odd, so the tie to even goes
  // up to 2^128, which f32 can only express as infinity.
  EXPECT_EQ(narrow_to_f32(0x1.ffffffp127), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_to_f32(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(narrow_to_f32(std::nan(""))));
  EXPECT_EQ(narrow_to_f32(0.1), 0.1f);
}

TEST(NumericData, LongListsConvertEveryElementAsShortOnesDo) {
  // Long enough to be converted in slices side by side; the special values sit at the ends of
  // the slices.
  const std::size_t n = (std::size_t{1} << 19) + 3;
  // The list is built with the number writer and not from text, with its kind and length given up
  // front.
  docread::NumberListWriter writer(docread::NumberListWriter::Kind::Floats, n);
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = 0.1 * double(i);
  // Odd positions get 1e39, which becomes infinity, and even ones get -0.0. With n = 524291 the
  // positions 131071 and 262145 are odd, and 0, 131072 and 524290 are even, so both kinds occur,
  // and a different one sits on either side of n / 4.
  for (std::size_t i : {std::size_t{0}, n / 4 - 1, n / 4, n / 2, n - 1}) values[i] = i % 2 ? 1e39 : -0.0;
  // n / 3 is 174763, which is none of the positions set above, so the NaN overwrites no other
  // special value.
  values[n / 3] = std::nan("");
  for (double v : values) writer.push_float(v);
  const Json list = std::move(writer).finish();
  const auto column = docread::read<NumericData>(Json{{"dtype", "Float32"}, {"values", list}});
  ASSERT_EQ(column.len(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const float expected = narrow_to_f32(values[i]);
    const float got = column.get_f32(i);
    // Comparing bytes tells -0.0 from 0.0, which == would treat as equal. NaN is matched by kind,
    // since its bits may differ. The assertion stops at the first mismatch instead of reporting
    // half a million.
    ASSERT_TRUE(std::isnan(expected) ? std::isnan(got) : std::memcmp(&got, &expected, 4) == 0) << "element " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Data textures

struct CaptureSink : log::Sink {
  // Guards records, which write() appends to and take() empties.
  std::mutex mutex;
  std::vector<std::string> records;  // "target|message"
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex);
    // Target and message are copied into a string of their own, so the entry does not depend on
    // the record after write() returns.
    records.push_back(std::string(r.target) + "|" + std::string(r.message));
  }
  // Hands over what was logged since the last call and leaves the list empty, so successive checks
  // do not see each other's records.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(records, {});
  }
};

// The process-wide capture sink, or null when another sink was installed first.
CaptureSink* capture_sink() {
  // Static, because the log keeps using the sink by address after this function has returned.
  static CaptureSink sink;
  // Runs on the first call only; later calls reuse the outcome. The log level is changed only if
  // the sink was accepted, so another sink's setup stays as it was.
  static const bool installed = [] {
    if (!log::set_sink(&sink)) return false;
    log::set_max_level(log::Level::Debug);
    return true;
  }();
  return installed ? &sink : nullptr;
}

// The values as they lie in memory, in the host's byte order, to compare with texels read back
// from a texture.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A limit of 0 stands for the device's own maximum. CopySrc is added because a texture made with
// the default usage cannot be copied back for reading.
constexpr DataTextureOptions kReadable{0, wgpu::TextureUsage::CopySrc};

// Caps the texture side at m, so that wrapping into rows and truncation can be tested with a few
// dozen elements.
DataTextureOptions small_limit(uint32_t m) { return DataTextureOptions{m, wgpu::TextureUsage::CopySrc}; }

// Takes four bytes for each texel, so it suits 32-bit formats only. The result runs row by row and
// includes the unused texels of the last row.
std::vector<int32_t> read_i32(const GpuContext& ctx, const DataTexture& t) {
  const auto bytes = testing::read_texture(ctx, t.texture, t.width, t.height, 4);
  std::vector<int32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Counts from 1 and not from 0, so a zero texel can only be padding and never an element.
std::vector<int32_t> iota_i32(int32_t n) {
  std::vector<int32_t> v(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i + 1;
  return v;
}

TEST(NumericData, DataTextureFormatsAndConversions) {
  auto ctx = testing::require_gpu();
  struct Case {
    NumericData column;
    DataTextureFormat format;
    std::vector<uint8_t> texels;
    // Selects create_code_texture() over create_data_texture(); the two differ for 64-bit
    // integers.
    bool codes = false;  // uploaded as category codes rather than as values
  };
  constexpr float kTwo32 = 4294967296.0f;
  // 4294967297 is 2^32 + 1. As a value it becomes 2^32, because f32 neighbours are 512 apart
  // there; as a code it keeps its low 32 bits, which are 1. Likewise -2^32 stays exact as a value
  // but gives code 0. Doubles are narrowed to f32 on both paths.
  const std::vector<Case> cases{
      {NumericData(std::vector<uint8_t>{0, 200, 255}), DataTextureFormat::R8Uint, {0, 200, 255}},
      {NumericData(std::vector<uint16_t>{1, 65535, 7}), DataTextureFormat::R16Uint,
       bytes_of(std::vector<uint16_t>{1, 65535, 7})},
      {NumericData(std::vector<uint32_t>{1, 4294967295u, 7}), DataTextureFormat::R32Uint,
       bytes_of(std::vector<uint32_t>{1, 4294967295u, 7})},
      // 64-bit values by their full value, nearest f32; 64-bit codes by their low 32 bits.
      {NumericData(std::vector<uint64_t>{4294967297ull, 5, 18446744073709551615ull}), DataTextureFormat::R32Float,
       bytes_of(std::vector<float>{kTwo32, 5.0f, 18446744073709551616.0f})},
      {NumericData(std::vector<uint64_t>{4294967297ull, 5, 18446744073709551615ull}), DataTextureFormat::R32Uint,
       bytes_of(std::vector<uint32_t>{1, 5, 4294967295u}), true},
      {NumericData(std::vector<int64_t>{-1, 4294967297ll, -4294967296ll}), DataTextureFormat::R32Float,
       bytes_of(std::vector<float>{-1.0f, kTwo32, -kTwo32})},
      {NumericData(std::vector<int64_t>{-1, 4294967297ll, -4294967296ll}), DataTextureFormat::R32Sint,
       bytes_of(std::vector<int32_t>{-1, 1, 0}), true},
      {NumericData(std::vector<uint32_t>{1, 4294967295u, 7}), DataTextureFormat::R32Uint,
       bytes_of(std::vector<uint32_t>{1, 4294967295u, 7}), true},
      {NumericData(std::vector<int8_t>{-128, 0, 127}), DataTextureFormat::R8Sint,
       bytes_of(std::vector<int8_t>{-128, 0, 127})},
      {NumericData(std::vector<int16_t>{-2, 300, 7}), DataTextureFormat::R16Sint,
       bytes_of(std::vector<int16_t>{-2, 300, 7})},
      {NumericData(std::vector<int32_t>{-2, 300, 7}), DataTextureFormat::R32Sint,
       bytes_of(std::vector<int32_t>{-2, 300, 7})},
      {NumericData(std::vector<float>{0.5f, -1.0f, 3.0f}), DataTextureFormat::R32Float,
       bytes_of(std::vector<float>{0.5f, -1.0f, 3.0f})},
      {NumericData(std::vector<double>{0.1, 1e300, -2.5}), DataTextureFormat::R32Float,
       bytes_of(std::vector<float>{0.1f, std::numeric_limits<float>::infinity(), -2.5f})},
      {NumericData(std::vector<double>{0.1, 1e300, -2.5}), DataTextureFormat::R32Float,
       bytes_of(std::vector<float>{0.1f, std::numeric_limits<float>::infinity(), -2.5f}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column.to_string() + (c.codes ? " as codes" : ""));
    const DataTexture t = c.codes ? c.column.create_code_texture(ctx.device, ctx.queue, "Test Texture", kReadable)
                                  : c.column.create_data_texture(ctx.device, ctx.queue, "Test Texture", kReadable);
    EXPECT_EQ(t.format, c.format);
    EXPECT_EQ(t.width, 3u);
    EXPECT_EQ(t.height, 1u);
    EXPECT_EQ(t.stored_len, 3u);
    // The format reported to the caller has to be the one the GPU texture really has, since the
    // two are held separately.
    EXPECT_EQ(t.texture.GetFormat(), to_wgpu_format(c.format));
    EXPECT_EQ(testing::read_texture(ctx, t.texture, 3, 1, bytes_per_texel(c.format)), c.texels);
  }
  ctx.check_errors();
}

// The width is the smaller of the length and the limit, and the height is the number of rows that
// takes. With a limit of 8, 20 elements fill two rows and half of a third. An empty column still
// gets one zero texel, as a texture cannot have a side of 0.
TEST(NumericData, DataTextureRowsFollowTheTexelLayout) {
  auto ctx = testing::require_gpu();
  struct Case {
    int32_t n;
    uint32_t width, height;
  };
  // With M = 8: a single row, full rows plus a partial row, exactly full, and empty.
  for (const Case c : {Case{5, 5, 1}, Case{20, 8, 3}, Case{64, 8, 8}, Case{0, 1, 1}}) {
    SCOPED_TRACE(c.n);
    const NumericData column(iota_i32(c.n));
    const DataTexture t = column.create_data_texture(ctx.device, ctx.queue, "Rows", small_limit(8));
    ASSERT_EQ(t.width, c.width);
    ASSERT_EQ(t.height, c.height);
    // Counts elements, not texels: 20 for the 8 x 3 texture, which has 24 texels, and 0 for the
    // empty column's single texel.
    EXPECT_EQ(t.stored_len, static_cast<uint64_t>(c.n));
    const auto texels = read_i32(ctx, t);
    // Element i at (i mod W, i / W); texels past the end stay zero.
    for (std::size_t k = 0; k < texels.size(); ++k) {
      EXPECT_EQ(texels[k], k < static_cast<std::size_t>(c.n) ? static_cast<int32_t>(k) + 1 : 0) << "texel " << k;
    }
  }
  ctx.check_errors();
}

TEST(NumericData, DataTextureUsesTheDeviceLimitByDefault) {
  auto ctx = testing::require_gpu();
  const uint32_t m = ctx.max_texture_dimension_2d;
  // The third row is to hold 3616 elements and at least one texel of padding. With a smaller limit
  // that row would have no tail, and the index 2 * m + 3616 read below would not lie in it.
  ASSERT_GT(m, 3616u);
  const int32_t n = static_cast<int32_t>(2 * m + 3616);
  const DataTexture t = NumericData(iota_i32(n)).create_data_texture(ctx.device, ctx.queue, "Wide", kReadable);
  ASSERT_EQ(t.width, m);
  ASSERT_EQ(t.height, 3u);
  const auto texels = read_i32(ctx, t);
  // Values start at 1, so the texel at index m - 1 holds m.
  EXPECT_EQ(texels[m - 1], static_cast<int32_t>(m));                // end of row 0
  EXPECT_EQ(texels[2 * std::size_t(m) + 3615], n);                   // last element, row 2
  EXPECT_EQ(texels[2 * std::size_t(m) + 3616], 0);                   // tail of the partial row
  // A column too large to be copied padded to whole rows is copied in two parts, the tail zero all
  // the same.
  const int32_t large_n = static_cast<int32_t>(16 * m + 5);
  // Sixteen full rows and five elements, hence 17 rows, with the last element at index 16 * m + 4
  // and zeros from the next texel on.
  const DataTexture large = NumericData(iota_i32(large_n)).create_data_texture(ctx.device, ctx.queue, "Large", kReadable);
  ASSERT_EQ(large.height, 17u);
  const auto large_texels = read_i32(ctx, large);
  EXPECT_EQ(large_texels[16 * std::size_t(m) - 1], static_cast<int32_t>(16 * m));
  EXPECT_EQ(large_texels[16 * std::size_t(m) + 4], large_n);
  EXPECT_EQ(large_texels[16 * std::size_t(m) + 5], 0);
  EXPECT_EQ(large_texels.back(), 0);
  // Without options the texture gets only the usages needed to fill and sample it, so this one is
  // checked by its properties and not read back.
  const DataTexture small = NumericData(iota_i32(10)).create_data_texture(ctx.device, ctx.queue, "Small");
  EXPECT_EQ(small.texture.GetWidth(), 10u);
  EXPECT_EQ(small.texture.GetHeight(), 1u);
  EXPECT_EQ(small.texture.GetUsage(), wgpu::TextureUsage::TextureBinding | wgpu::TextureUsage::CopyDst);
  ctx.check_errors();
}

TEST(NumericData, DataTextureTruncatesBeyondTheLimitAndLogsOnce) {
  auto ctx = testing::require_gpu();
  CaptureSink* sink = capture_sink();
  // Drops whatever earlier tests logged, which would otherwise count as records of the first
  // column.
  if (sink) sink->take();
  // An 8 x 8 texture holds 64 texels: 65 is one too many, and 100 is well beyond.
  for (const int32_t n : {65, 100}) {
    SCOPED_TRACE(n);
    const DataTexture t = NumericData(iota_i32(n)).create_data_texture(ctx.device, ctx.queue, "Column", small_limit(8));
    ASSERT_EQ(t.width, 8u);
    ASSERT_EQ(t.height, 8u);
    // Only the first M x M elements are held, and the layer is told so.
    EXPECT_EQ(t.stored_len, 64u);
    // The capacity function must give the same count as the texture itself, so the stored length
    // can be worked out without making a texture.
    EXPECT_EQ(data_texture_capacity(static_cast<uint64_t>(n), 8), 64u);
    EXPECT_EQ(read_i32(ctx, t), iota_i32(64));
    // When another sink was installed first, the log checks are skipped and the truncation itself
    // is still tested.
    if (sink) {
      // The whole list is compared, so a second record for the same column fails as much as a
      // missing one. Each truncated column logs its own.
      EXPECT_EQ(sink->take(), std::vector<std::string>{
                                  "varnu_core::bindings::python|Column: data (" + std::to_string(n) +
                                  " texels) exceeds the maximum texture size (8x8); it will be truncated. Consider "
                                  "tiling or downsampling."});
    }
  }
  // Within the limit nothing is logged.
  (void)NumericData(iota_i32(64)).create_data_texture(ctx.device, ctx.queue, "Column", small_limit(8));
  // 64 elements fill the texture exactly, which shows that the limit itself is still allowed.
  if (sink) {
    EXPECT_TRUE(sink->take().empty());
  }
  ctx.check_errors();
}

}  // namespace
}  // namespace varnu
