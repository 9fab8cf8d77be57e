// A layer's shader record declared once: offsets and WGSL text follow WGSL's layout rules, and
// writing checks every field by name and type.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu_test_util.hpp"
#include "layers/kit/uniform_block.hpp"

namespace varnu::layers::kit {
namespace {

using T = WgslType;

using varnu::testing::gpu;

TEST(UniformBlock, LaysFieldsOutByWgslAlignment) {
  const UniformBlock block("R", {{{"a", T::F32}, {"b", T::Vec3}, {"c", T::F32}, {"d", T::Vec2}, {"e", T::Mat4}, {"f", T::U32}}});
  // vec3 aligns to 16 and leaves 4 bytes that the next f32 takes; vec2 aligns to 8; the record
  // rounds up to its largest alignment.
  const struct {
    const char* name;
    size_t offset;
  } cases[] = {{"a", 0}, {"b", 16}, {"c", 28}, {"d", 32}, {"e", 48}, {"f", 112}};
  for (const auto& c : cases) EXPECT_EQ(block.slot(c.name).offset, c.offset) << c.name;
  EXPECT_EQ(block.size(), 128u);
  EXPECT_EQ(block.wgsl(),
            "struct R {\n  a: f32,\n  b: vec3<f32>,\n  c: f32,\n  d: vec2<f32>,\n  e: mat4x4<f32>,\n  f: u32,\n};\n");
}

TEST(UniformBlock, TrailingArrayStartsAtTheElementAlignment) {
  const UniformBlock channel("Channel", {{{"window", T::Vec2}, {"color", T::Vec3}}});
  EXPECT_EQ(channel.size(), 32u);
  const UniformBlock block("Image", {{{"opacity", T::F32}, {"count", T::U32}}}, channel, "channels");
  EXPECT_EQ(block.size(), 16u);
  EXPECT_EQ(block.size_with(0), 48u);  // WGSL needs one element at least
  EXPECT_EQ(block.size_with(3), 112u);
  EXPECT_NE(block.wgsl().find("struct Channel {"), std::string::npos);
  EXPECT_NE(block.wgsl().find("  channels: array<Channel>,\n};"), std::string::npos);
}

TEST(UniformBlock, RepeatedFieldNameIsRefused) {
  EXPECT_THROW(UniformBlock("R", {{{"a", T::F32}}, {{"a", T::U32}}}), std::logic_error);
}

TEST(UniformRecord, WritesByNameAndRefusesMistakes) {
  const UniformBlock channel("Channel", {{{"window", T::Vec2}}});
  const UniformBlock block("R", {{{"size", T::F32}, {"mode", T::U32}}}, channel, "channels");
  UniformRecord u(gpu(), block, 2, "test record");
  EXPECT_THROW(u.f32("sizes", 1.0f), std::logic_error);  // no such field
  EXPECT_THROW(u.u32("size", 1u), std::logic_error);     // another type
  u.f32("size", 2.5f).u32("mode", 7u);
  u.element(0).vec2("window", 1.0f, 2.0f);
  EXPECT_THROW(u.bytes(), std::logic_error);  // element 1 not written
  u.element(1).vec2("window", 3.0f, 4.0f);
  EXPECT_THROW(u.element(2), std::logic_error);
  const std::vector<uint8_t>& bytes = u.bytes();
  ASSERT_EQ(bytes.size(), 24u);  // the array at 8, one 8-byte element after another
  float f[2];
  std::memcpy(f, bytes.data() + 16, 8);
  EXPECT_EQ(f[0], 3.0f);
  EXPECT_EQ(f[1], 4.0f);
  uint32_t mode;
  std::memcpy(&mode, bytes.data() + 4, 4);
  EXPECT_EQ(mode, 7u);
}

TEST(UniformBlock, ConstantsLeaveTheBufferForTheShaderText) {
  const UniformBlock block = UniformBlock("R", {{{"a", T::F32}, {"mode", T::U32}, {"b", T::Vec2}, {"flag", T::U32}}})
                                 .with_constants({"mode"})
                                 .with_constants({"flag"});
  EXPECT_EQ(block.slot("b").offset, 8u);  // b follows a directly
  EXPECT_EQ(block.size(), 16u);
  EXPECT_EQ(block.wgsl(), "struct R {\n  a: f32,\n  b: vec2<f32>,\n};\n\nstruct RConstants {\n  mode: u32,\n  flag: u32,\n};\n");
  UniformRecord u(gpu(), block, "test record");
  u.f32("a", 1.0f).u32("mode", 2u).vec2("b", 3.0f, 4.0f);
  EXPECT_THROW(u.constants_wgsl(), std::logic_error);  // flag not written
  u.u32("flag", 1u);
  EXPECT_EQ(u.constants_wgsl(), "const k = RConstants(2u, 1u);\n");
  ASSERT_EQ(u.bytes().size(), 16u);
  float b[2];
  std::memcpy(b, u.bytes().data() + 8, 8);
  EXPECT_EQ(b[1], 4.0f);

  const UniformBlock plain("P", {{{"a", T::F32}, {"m", T::U32}}});
  EXPECT_THROW(plain.with_constants({"a"}), std::logic_error);     // not a u32
  EXPECT_THROW(plain.with_constants({"n"}), std::logic_error);     // no such field
  EXPECT_THROW(UniformBlock("Q", {{{"m", T::U32}}}).with_constants({"m"}), std::logic_error);  // nothing left in the buffer
  EXPECT_THROW(UniformBlock("A", {{{"a", T::F32}}}, UniformBlock("E", {{{"w", T::F32}, {"m", T::U32}}}).with_constants({"m"}), "es"),
               std::logic_error);  // constants in an array element
}

}  // namespace
}  // namespace varnu::layers::kit
