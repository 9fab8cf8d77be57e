#pragma once
// The SVG group of a layer and the pictures placed in it.

#include <array>
#include <cstdint>
#include <string>

#include "layer.hpp"
#include "two/shapes.hpp"
#include "two/svg.hpp"

namespace varnu::layers::kit {

// The group of one layer: translated by the plot area's left and top margins and clipped to
// (0, 0, width, height) under the clip name `layer_id`.
two::Group layer_group(const PlotArea& area, const std::string& layer_id);

inline two::TwoColor rgb(const std::array<uint8_t, 3>& c) { return two::TwoColor(two::TwoColor::Rgb{c[0], c[1], c[2]}); }

// Adds a layer's group to the scene.
void append_group(two::SvgContext& svg, two::Group group);

// Adds a picture of w x h pixels to `group`, its top-left corner at (x, top) and drawn sw x sh:
// as it is when that is its own size, otherwise inside a group that translates and scales it.
void add_placed_image(two::Group& group, two::Image image, double x, double top, double sw, double sh, double w,
                      double h);

}  // namespace varnu::layers::kit
