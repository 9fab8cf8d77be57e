#pragma once
// The SVG group of a layer and the pictures placed in it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The picture of an image-like layer's SVG output: width x height RGBA pixels, top row first,
// showing texels_x x texels_y texels of its data (a whole number of pixels per texel along each
// axis); its top-left corner at (x, top) in the plot area, drawn sw x sh there (negative along an
// axis the placement mirrors), under the image opacity `opacity`.
// When `shown` is set, only its first shown[0] texel columns and shown[1] texel rows (from the
// top, fractions allowed) show.
struct PlacedPicture {
  std::vector<uint8_t> rgba;
  uint32_t width = 0, height = 0, texels_x = 0, texels_y = 0;
  double x = 0.0, top = 0.0, sw = 0.0, sh = 0.0;
  double opacity = 1.0;
  std::optional<std::array<double, 2>> shown;
};

// The group of a layer (see layer_group) holding `picture`, drawn pixelated (clipped to what it
// shows), or nothing without one.
two::Group picture_group(const PlotArea& area, const std::string& layer_id, const PlacedPicture* picture);

// Adds the picture group to the scene.
void append_picture_group(two::SvgContext& svg, const PlotArea& area, const std::string& layer_id,
                          const PlacedPicture* picture);

// Whether a picture lets anything behind it show through what it draws: an opacity below 1 or a
// pixel neither transparent nor opaque.
bool translucent(const PlacedPicture& picture);

// A picture split for drawing inside a group masked by its coverage: `colour` shows every pixel
// that shows anything at full opacity, `coverage` is opaque there with the grey level of how much
// the pixel covers (its alpha times the picture's opacity). Both keep the picture's place. When
// every pixel that shows anything covers as much, `uniform` holds that coverage (0 to 1): a group
// of that opacity then draws the colour parts as the mask would; `mixed` tells pixels that cover
// unlike amounts.
struct CoverageSplit {
  PlacedPicture colour, coverage;
  std::optional<double> uniform;
  bool mixed = false;
};
CoverageSplit split_coverage(const PlacedPicture& picture);

// The pictures of the tiles that share an edge with a tile and are drawn after it: the one beyond its
// last column, the one before its first row (its last rows touch the tile's first) and the one at
// that corner. Any may be absent.
struct LaterNeighbours {
  const PlacedPicture* right = nullptr;
  const PlacedPicture* above = nullptr;
  const PlacedPicture* above_right = nullptr;
};

// A tile's picture reaching under the neighbours drawn after it by what they show there, so that
// no seam shows between pictures drawn edge to edge: where an edge falls inside an output pixel,
// viewers blend the two partial coverages and let the background through. The picture grows by
// as many of the neighbour's texels as cover one output pixel (one at least) along each shared
// edge; only the neighbour's opaque pixels are copied, so that nothing shows through it that did
// not before (a picture drawn translucent gets no extension, nor one whose neighbours show nothing
// opaque along its edges). A neighbour whose picture does not line up with the tile's (another
// texel count along the edge) is left out. Pictures drawn translucent reach under one another
// through their split_coverage parts, which are opaque.
PlacedPicture extend_under_neighbours(const PlacedPicture& own, const LaterNeighbours& later);

}  // namespace varnu::layers::kit
