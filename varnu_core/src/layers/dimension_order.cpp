/*
 * Resolves an axis order and a three-entry shape into the sizes and strides by which a flat column
 * is read. A letter's place in the order's name selects the matching entry of both the shape and
 * its row-major strides.
 */
#include "layers/dimension_order.hpp"

#include <stdexcept>
#include <string>

#include "numeric_data.hpp"

namespace varnu::layers {

std::string_view dimension_order_name(DimensionOrder order) { return docread::enum_name(order); }

uint32_t channel_dim_index(DimensionOrder order) {
  const std::string_view name = dimension_order_name(order);
  const auto pos = name.find('C');
  if (pos == std::string_view::npos) throw std::runtime_error("Dimension order must include a channel dimension");
  return static_cast<uint32_t>(pos);
}

std::map<char, Dimension> parse_dimensions(DimensionOrder order, std::span<const uint32_t> shape) {
  const std::string_view name = dimension_order_name(order);
  check_len(name.size(), shape.size(),
            "dimension_order " + std::string(name) + " length (" + std::to_string(name.size()) +
                ") must match shape length (" + std::to_string(shape.size()) + ")");
  std::map<char, Dimension> dims;
  for (std::size_t i = 0; i < name.size(); ++i) dims[name[i]] = Dimension{i, shape[i]};
  return dims;
}

std::vector<uint32_t> compute_strides(std::span<const uint32_t> shape) {
  std::vector<uint32_t> strides(shape.size(), 1);
  // Works from the innermost entry outwards, as each stride is the product of the sizes after it:
  // [3, 10, 20] gives [200, 20, 1]. The i > 1 bound also keeps the unsigned index from wrapping on
  // an empty shape.
  for (std::size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
  return strides;
}

ImageAxes image_axes(DimensionOrder order, std::span<const uint32_t> shape) {
  // Its length check must come first: the stride lookups below rely on three entries.
  const auto dims = parse_dimensions(order, shape);
  const auto strides = compute_strides(shape);
  const Dimension& x = dims.at('X');
  const Dimension& y = dims.at('Y');
  const Dimension& c = dims.at('C');
  return ImageAxes{x.size, y.size, c.size, strides[x.position], strides[y.position], strides[c.position]};
}

}  // namespace varnu::layers
