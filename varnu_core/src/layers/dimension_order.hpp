#pragma once
// The axis order of flat image columns. An image arrives as one flat column with a three-entry
// shape; the order names which image axis each shape entry measures: X (columns), Y (rows) or
// C (channels). The first letter is the outermost (slowest) entry, the last the contiguous one.
// The column is never reordered: consumers address element (x, y, c) through the strides of
// its shape, so any of the six orders is read in place:
//   index = y * stride(Y) + x * stride(X) + c * stride(C), with stride(A) = strides[position of A].
// Row 0 is the image's top row.
//
// JSON form: the order's name as a string ("CYX") or {"CYX": null}.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace varnu::layers {

enum class DimensionOrder : uint8_t { CXY, CYX, XCY, XYC, YCX, YXC };

// The three letters of an order ("CYX").
std::string_view dimension_order_name(DimensionOrder order);

// Position of the channel axis (0, 1 or 2) within the order.
uint32_t channel_dim_index(DimensionOrder order);

// One axis of a shape: its position in the order and its size.
struct Dimension {
  std::size_t position = 0;
  uint32_t size = 0;
  bool operator==(const Dimension&) const = default;
};

// Letter ('C', 'X', 'Y') -> (position, size). Throws LengthMismatch (left 3, right the shape
// length) with "dimension_order {} length ({}) must match shape length ({})" unless the shape has
// three entries.
std::map<char, Dimension> parse_dimensions(DimensionOrder order, std::span<const uint32_t> shape);

// Row-major strides of a shape in the order of its entries: the last entry is contiguous.
// Unsigned 32-bit arithmetic; [] for an empty shape.
std::vector<uint32_t> compute_strides(std::span<const uint32_t> shape);

// What every image consumer needs of an order and a three-entry shape: the sizes and strides of
// the X, Y and C axes. Throws like parse_dimensions.
struct ImageAxes {
  uint32_t width = 0, height = 0, channels = 0;
  uint32_t x_stride = 0, y_stride = 0, c_stride = 0;
};
ImageAxes image_axes(DimensionOrder order, std::span<const uint32_t> shape);

}  // namespace varnu::layers

template <>
struct docread::EnumNames<varnu::layers::DimensionOrder> {
  static constexpr std::array<std::string_view, 6> names{"CXY", "CYX", "XCY", "XYC", "YCX", "YXC"};
};
