/*
 * Builds the SVG group of a layer around a picture and prepares pictures so that they can be
 * composed without gaps. A call to append_picture_group runs through picture_group, which encodes
 * the RGBA bytes as a PNG data URI and places the image, and ends in append_group, which hands the
 * finished group to the SVG context. The remaining functions work on PlacedPicture values before
 * that step and return new values, leaving their inputs untouched. They test a picture for partial
 * coverage, split it into colour and coverage, or enlarge it with pixels of its neighbours.
 */
#include "layers/kit/svg.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "layers/png_data_uri.hpp"

namespace varnu::layers::kit {

two::Group layer_group(const PlotArea& area, const std::string& layer_id) {
  two::Group group;
  group.translation = std::make_pair(double(area.margins.left), double(area.margins.top));
  group.clip_rect = two::ClipRect{0.0, 0.0, double(area.width), double(area.height)};
  group.clip_name = layer_id;
  return group;
}

void append_group(two::SvgContext& svg, two::Group group) {
  std::vector<two::TwoElement> elements;
  elements.emplace_back(std::move(group));
  two::update_svg(svg, elements);
}

void add_placed_image(two::Group& group, two::Image image, double x, double top, double sw, double sh, double w,
                      double h) {
  // The comparison is exact. A mirrored picture has a negative sw or sh, which cannot equal a
  // pixel count, so it takes the scaling path below.
  if (sw == w && sh == h) {
    image.x = x;
    image.y = top;
    image.width = sw;
    image.height = sh;
    group.children.emplace_back(std::move(image));
    return;
  }
  image.width = w;
  image.height = h;
  two::Group scaled;
  scaled.translation = std::make_pair(x, top);
  // An image 4 pixels wide drawn 40 wide gets a factor of 10. With sw = -40 the factor is -10 and
  // the image runs leftwards from x, so x is the edge where its first column starts, not
  // necessarily the left one.
  scaled.scaling = std::make_pair(sw / w, sh / h);
  scaled.children.emplace_back(std::move(image));
  group.children.emplace_back(std::move(scaled));
}

two::Group picture_group(const PlotArea& area, const std::string& layer_id, const PlacedPicture* picture) {
  two::Group group = layer_group(area, layer_id);
  if (!picture) return group;
  two::Image image;
  image.href = png_data_uri(picture->rgba, picture->width, picture->height);
  image.opacity = picture->opacity;
  image.pixelated = true;
  const auto& shown = picture->shown;
  // The texel counts are checked for zero because they become divisors below. A `shown` that
  // covers the whole picture needs no second clip and counts as uncut.
  const bool cut = shown && picture->texels_x > 0 && picture->texels_y > 0 &&
                   ((*shown)[0] < double(picture->texels_x) || (*shown)[1] < double(picture->texels_y));
  if (!cut) {
    add_placed_image(group, std::move(image), picture->x, picture->top, picture->sw, picture->sh,
                     double(picture->width), double(picture->height));
    return group;
  }
  // The shown texels as a rectangle of the plot area (a mirrored picture spans leftwards or upwards).
  const double cols = std::clamp((*shown)[0], 0.0, double(picture->texels_x));
  const double rows = std::clamp((*shown)[1], 0.0, double(picture->texels_y));
  // With x = 100, sw = -80 and 6 of 8 columns shown, x1 is 100 - 60 = 40. The fmin and fabs below
  // turn that into a rectangle starting at 40 and 60 wide, since a clip rectangle needs its
  // smaller corner and a positive size.
  const double x1 = picture->x + picture->sw * cols / double(picture->texels_x);
  const double y1 = picture->top + picture->sh * rows / double(picture->texels_y);
  two::Group clipped;
  clipped.clip_rect = two::ClipRect{std::fmin(picture->x, x1), std::fmin(picture->top, y1), std::fabs(x1 - picture->x),
                                    std::fabs(y1 - picture->top)};
  // The outer group already uses layer_id as its clip name, so the inner clip takes a name of its
  // own.
  clipped.clip_name = layer_id + "_shown";
  // The whole picture is placed at its full size and the clip hides the rest, so a fractional
  // texel count needs no resampling.
  add_placed_image(clipped, std::move(image), picture->x, picture->top, picture->sw, picture->sh,
                   double(picture->width), double(picture->height));
  group.children.emplace_back(std::move(clipped));
  return group;
}

void append_picture_group(two::SvgContext& svg, const PlotArea& area, const std::string& layer_id,
                          const PlacedPicture* picture) {
  append_group(svg, picture_group(area, layer_id, picture));
}

// Walks the alpha bytes, every fourth one starting at index 3. Pixels with alpha 0 don't count, so
// an opaque picture with holes is not translucent.
bool translucent(const PlacedPicture& picture) {
  if (picture.opacity < 1.0) return true;
  for (size_t i = 3; i < picture.rgba.size(); i += 4) {
    if (picture.rgba[i] != 0 && picture.rgba[i] != 255) return true;
  }
  return false;
}

CoverageSplit split_coverage(const PlacedPicture& picture) {
  // Both parts start as copies, so pixels with alpha 0 stay transparent in each of them and the
  // placement carries over.
  CoverageSplit out{picture, picture, std::nullopt, false};
  out.colour.opacity = out.coverage.opacity = 1.0;
  const double opacity = std::clamp(picture.opacity, 0.0, 1.0);
  int shown = -1;  // the one alpha of what shows; -2 for several
  for (size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    const uint8_t a = picture.rgba[i + 3];
    if (a == 0) continue;
    // Moves from -1 to the first alpha met and stays there while the alphas agree. Once it is -2
    // no alpha can match it again, so it remains -2.
    shown = shown == -1 || shown == a ? a : -2;
    out.colour.rgba[i + 3] = 255;
    // Alpha 128 under an opacity of 0.5 gives grey 64. The opacity is folded in here, which is why
    // both parts are reset to opacity 1 above.
    const auto grey = uint8_t(std::lround(double(a) * opacity));
    std::fill_n(&out.coverage.rgba[i], 3, grey);
    out.coverage.rgba[i + 3] = 255;
  }
  // A fully transparent picture leaves the value at -1, so `uniform` stays empty and `mixed`
  // false.
  if (shown >= 0) out.uniform = double(shown) / 255.0 * opacity;
  out.mixed = shown == -2;
  return out;
}

namespace {

// Texels of a picture that cover one output pixel along an axis (at least one, at most `limit`).
uint32_t texels_per_output_pixel(uint32_t texels, double extent, uint32_t limit) {
  // 100 texels drawn over 30 output pixels give 3.33, rounded up to 4; 10 texels over 200 pixels
  // give 0.05, raised to 1. A zero extent makes the quotient non-finite, and the limit is used
  // instead.
  const double per_pixel = double(texels) / std::fabs(extent);
  const double n = std::isfinite(per_pixel) ? std::max(std::ceil(per_pixel), 1.0) : double(limit);
  return uint32_t(std::min(n, double(limit)));
}

// Copies the opaque pixels of `from` into the block of `out` that starts at picture pixel (x0, y0)
// and spans w x h pixels, the block's first texel being texel (tx0, ty0) of `from`; `scale_x` and
// `scale_y` are out's pixels per texel. Pixels are matched by their centres. Returns whether it
// copied any.
bool copy_opaque(PlacedPicture& out, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, const PlacedPicture& from,
                 uint32_t tx0, uint32_t ty0, uint32_t scale_x, uint32_t scale_y) {
  const uint32_t fx = from.width / from.texels_x, fy = from.height / from.texels_y;
  bool any = false;
  for (uint32_t j = 0; j < h; ++j) {
    // The numerator 2j + 1 over 2 * scale_y is the centre of output pixel j in texels, kept in
    // integers. With 4 source pixels and 2 output pixels per texel, j = 1 reads source row 12 / 4
    // = 3 of the block.
    const uint32_t sy = std::min(from.height - 1, uint32_t(ty0 * fy + ((2 * j + 1) * fy) / (2 * scale_y)));
    for (uint32_t i = 0; i < w; ++i) {
      const uint32_t sx = std::min(from.width - 1, uint32_t(tx0 * fx + ((2 * i + 1) * fx) / (2 * scale_x)));
      const uint8_t* src = &from.rgba[(size_t(sy) * from.width + sx) * 4];
      // Skipped pixels keep what `out` holds there, which is the transparent fill made by
      // extend_under_neighbours.
      if (src[3] != 255) continue;
      std::copy(src, src + 4, &out.rgba[(size_t(y0 + j) * out.width + x0 + i) * 4]);
      any = true;
    }
  }
  return any;
}

// Guards the arithmetic of copy_opaque: the zero tests come before the remainders, whole pixels
// per texel make its integer divisions exact, and the size test keeps its reads within rgba.
bool usable(const PlacedPicture* p) {
  return p != nullptr && p->opacity == 1.0 && p->texels_x > 0 && p->texels_y > 0 && p->width % p->texels_x == 0 &&
         p->height % p->texels_y == 0 && p->rgba.size() == size_t(p->width) * p->height * 4;
}

}  // namespace

// Sizes a larger transparent canvas, copies the tile into its lower left, then fills the strips on
// the right, above and at the corner from the neighbours.
PlacedPicture extend_under_neighbours(const PlacedPicture& own, const LaterNeighbours& later) {
  if (!usable(&own)) return own;
  const PlacedPicture* right = usable(later.right) && later.right->texels_y == own.texels_y ? later.right : nullptr;
  const PlacedPicture* above = usable(later.above) && later.above->texels_x == own.texels_x ? later.above : nullptr;
  // The count follows the tile's own texel density and is capped by the neighbour's texels, so the
  // strip does not ask for more than the neighbour has.
  const uint32_t nx = right ? texels_per_output_pixel(own.texels_x, own.sw, right->texels_x) : 0;
  const uint32_t ny = above ? texels_per_output_pixel(own.texels_y, own.sh, above->texels_y) : 0;
  if (nx == 0 && ny == 0) return own;
  const uint32_t kx = own.width / own.texels_x, ky = own.height / own.texels_y;
  PlacedPicture out;
  out.width = own.width + nx * kx;
  out.height = own.height + ny * ky;
  out.texels_x = own.texels_x + nx;
  out.texels_y = own.texels_y + ny;
  out.rgba.assign(size_t(out.width) * out.height * 4, 0);
  // The tile's own rows after the new ones above it.
  for (uint32_t y = 0; y < own.height; ++y) {
    // Rows run from the top, so the tile moves down by the ny * ky pixel rows added above it.
    std::copy_n(&own.rgba[size_t(y) * own.width * 4], size_t(own.width) * 4,
                &out.rgba[(size_t(y + ny * ky) * out.width) * 4]);
  }
  bool copied = right && copy_opaque(out, own.width, ny * ky, nx * kx, own.height, *right, 0, 0, kx, ky);
  // The copy stands before `|| copied` so that it runs even when the right strip has already
  // succeeded. The rows taken are the last ny of the upper neighbour, those touching this tile.
  copied = (above && copy_opaque(out, 0, 0, own.width, ny * ky, *above, 0, above->texels_y - ny, kx, ky)) || copied;
  const PlacedPicture* corner = usable(later.above_right) && later.above_right->texels_x >= nx &&
                                        later.above_right->texels_y >= ny
                                    ? later.above_right
                                    : nullptr;
  if (corner && nx > 0 && ny > 0) {
    copied = copy_opaque(out, own.width, 0, nx * kx, ny * ky, *corner, 0, corner->texels_y - ny, kx, ky) || copied;
  }
  // Nothing opaque beyond the edges: the picture stays as it is.
  if (!copied) return own;
  // The same place and scale for the tile's own pixels; the picture reaches further right and up.
  const double per_x = own.sw / double(own.width), per_y = own.sh / double(own.height);
  out.x = own.x;
  // With height 8, sh 40, ky 2 and ny 1, per_y is 5, so top moves by 10 and sh becomes 50. A
  // negative sh makes per_y negative and moves top the other way, which keeps a mirrored tile's
  // own pixels in place.
  out.top = own.top - double(ny * ky) * per_y;
  out.sw = per_x * double(out.width);
  out.sh = per_y * double(out.height);
  out.opacity = own.opacity;
  // Shown rows are counted from the top, so the ny new rows have to be added for the same tile
  // rows to remain visible.
  if (own.shown) out.shown = std::array<double, 2>{(*own.shown)[0], (*own.shown)[1] + double(ny)};
  return out;
}

}  // namespace varnu::layers::kit
