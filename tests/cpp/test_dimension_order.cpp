/*
 * Checks how a dimension order such as CYX, together with a shape, is turned into axis positions,
 * sizes and strides, and how orders are read from JSON text. Parsing and row-major strides are
 * tested on their own first. The image axes test then combines both ideas, since an element's
 * offset is the sum of index times stride over the three axes.
 */
#include "layers/dimension_order.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "numeric_data.hpp"
#include "read_test_util.hpp"

namespace varnu::layers {
namespace {

using testing::read_error;
using testing::read_text;

TEST(DimensionOrder, ParseDimensionsMapsEveryLetterToPositionAndSize) {
  const std::vector<uint32_t> shape{4, 5, 3};
  const auto dims = parse_dimensions(DimensionOrder::YXC, shape);
  EXPECT_EQ(dims.at('Y'), (Dimension{0, 4}));
  EXPECT_EQ(dims.at('X'), (Dimension{1, 5}));
  EXPECT_EQ(dims.at('C'), (Dimension{2, 3}));
}

TEST(DimensionOrder, ParseDimensionsRejectsShapesWithoutThreeEntries) {
  const std::vector<uint32_t> shape{2, 3};
  // The call has to throw LengthMismatch with this exact text; returning normally reaches FAIL(),
  // and another exception type fails the test too.
  try {
    parse_dimensions(DimensionOrder::CYX, shape);
    FAIL() << "no error";
  } catch (const LengthMismatch& e) {
    EXPECT_EQ(std::string(e.what()),
              "assertion `left == right` failed: dimension_order CYX length (3) must match shape length (2)\n"
              "  left: 3\n right: 2");
  }
}

TEST(DimensionOrder, StridesAreRowMajorInShapeOrder) {
  struct Case {
    std::vector<uint32_t> shape, strides;
  };
  // A stride is the product of the sizes after it, so {4, 5, 3} gives 5 * 3 = 15, then 3, then 1.
  // A zero size affects just the strides before it.
  const std::vector<Case> cases{{{4, 5, 3}, {15, 3, 1}}, {{3, 2, 4}, {8, 4, 1}}, {{2, 0, 5}, {0, 5, 1}},
                                {{7}, {1}},               {{}, {}}};
  for (const auto& c : cases) EXPECT_EQ(compute_strides(c.shape), c.strides);
}

TEST(DimensionOrder, ImageAxesAddressPlanarAndInterleavedLayouts) {
  // CYX [3, 2, 4]: column 1, row 1, channel 2 sits at 1 * 1 + 1 * 4 + 2 * 8 = 21.
  const std::vector<uint32_t> planar{3, 2, 4};
  const auto a = image_axes(DimensionOrder::CYX, planar);
  EXPECT_EQ(a.width, 4u);
  EXPECT_EQ(a.height, 2u);
  EXPECT_EQ(a.channels, 3u);
  EXPECT_EQ(1 * a.x_stride + 1 * a.y_stride + 2 * a.c_stride, 21u);
  // XCY [W=5, C=2, H=3]: X is the slowest axis and Y the contiguous one.
  const std::vector<uint32_t> xcy{5, 2, 3};
  const auto b = image_axes(DimensionOrder::XCY, xcy);
  EXPECT_EQ(b.width, 5u);
  EXPECT_EQ(b.height, 3u);
  EXPECT_EQ(b.channels, 2u);
  // One step in X skips a whole C by Y block, 2 * 3 = 6.
  EXPECT_EQ(b.x_stride, 6u);
  EXPECT_EQ(b.c_stride, 3u);
  EXPECT_EQ(b.y_stride, 1u);
}

TEST(DimensionOrder, ChannelIndexAndNames) {
  const std::vector<std::pair<DimensionOrder, uint32_t>> cases{
      {DimensionOrder::CXY, 0}, {DimensionOrder::CYX, 0}, {DimensionOrder::XCY, 1},
      {DimensionOrder::YCX, 1}, {DimensionOrder::XYC, 2}, {DimensionOrder::YXC, 2}};
  for (const auto& [order, index] : cases) {
    EXPECT_EQ(channel_dim_index(order), index) << dimension_order_name(order);
    EXPECT_EQ(read_text<DimensionOrder>("\"" + std::string(dimension_order_name(order)) + "\""), order);
  }
  // The single-key object form is accepted with null as its value.
  EXPECT_EQ(read_text<DimensionOrder>(R"({"XYC": null})"), DimensionOrder::XYC);
  EXPECT_EQ(read_error<DimensionOrder>(R"("cyx")"),
            "unknown variant `cyx`, expected one of `CXY`, `CYX`, `XCY`, `XYC`, `YCX`, `YXC`");
}

}  // namespace
}  // namespace varnu::layers
