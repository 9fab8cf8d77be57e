// SVG pictures of tiles drawn edge to edge: a tile's picture reaches under the neighbours drawn after
// it by what they show there, and changes nothing else.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "layers/kit/svg.hpp"

namespace varnu::layers::kit {
namespace {

using Rgba = std::array<uint8_t, 4>;

// A picture of tx x ty texels at k x k pixels a texel, pixel (i, j) coloured {base + i, j, k, alpha},
// placed at (x, top), each texel `texel` output pixels wide (negative: mirrored) and high.
PlacedPicture picture(uint32_t tx, uint32_t ty, uint32_t k, uint8_t base, double texel_x, double texel_y,
                      uint8_t alpha = 255, double x = 10.0, double top = 20.0) {
  PlacedPicture p;
  p.width = tx * k;
  p.height = ty * k;
  p.texels_x = tx;
  p.texels_y = ty;
  p.rgba.resize(size_t(p.width) * p.height * 4);
  for (uint32_t j = 0; j < p.height; ++j) {
    for (uint32_t i = 0; i < p.width; ++i) {
      const Rgba c{uint8_t(base + i), uint8_t(j), uint8_t(k), alpha};
      std::copy(c.begin(), c.end(), &p.rgba[(size_t(j) * p.width + i) * 4]);
    }
  }
  p.x = x;
  p.top = top;
  p.sw = texel_x * tx;
  p.sh = texel_y * ty;
  return p;
}

Rgba at(const PlacedPicture& p, uint32_t i, uint32_t j) {
  const uint8_t* v = &p.rgba[(size_t(j) * p.width + i) * 4];
  return {v[0], v[1], v[2], v[3]};
}

// Where a picture pixel's top-left corner is drawn, in output pixels.
std::array<double, 2> drawn_at(const PlacedPicture& p, double i, double j) {
  return {p.x + i * p.sw / p.width, p.top + j * p.sh / p.height};
}

TEST(TilePictures, ReachUnderTheNeighboursDrawnAfterByAsManyTexelsAsCoverAPixel) {
  // Texels of 0.4 output pixels: 3 of them cover one.
  const PlacedPicture own = picture(4, 5, 1, 0, 0.4, 0.4);
  const PlacedPicture right = picture(6, 5, 1, 100, 0.4, 0.4);
  const PlacedPicture above = picture(4, 7, 1, 200, 0.4, 0.4);
  const PlacedPicture corner = picture(6, 7, 1, 150, 0.4, 0.4);
  const PlacedPicture out = extend_under_neighbours(own, {&right, &above, &corner});
  ASSERT_EQ(out.width, 7u);
  ASSERT_EQ(out.height, 8u);
  EXPECT_EQ(out.texels_x, 7u);
  EXPECT_EQ(out.texels_y, 8u);
  // The tile's own pixels where they were, the picture grown right and up.
  EXPECT_EQ(drawn_at(out, 0, 3), drawn_at(own, 0, 0));
  EXPECT_DOUBLE_EQ(out.sw / out.width, own.sw / own.width);
  EXPECT_DOUBLE_EQ(out.sh / out.height, own.sh / own.height);
  for (uint32_t j = 0; j < 5; ++j) {
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(at(out, i, j + 3), at(own, i, j));
    // The right neighbour's first columns, the rows alike.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(out, 4 + i, j + 3), at(right, i, j));
  }
  for (uint32_t j = 0; j < 3; ++j) {
    // The neighbour above: its last rows; the corner's: its last rows, first columns.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(at(out, i, j), at(above, i, 4 + j));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(at(out, 4 + i, j), at(corner, i, 4 + j));
  }
}

TEST(TilePictures, TakeNeighboursOfAnotherPictureResolutionByPixelCentres) {
  // Texels of 2 output pixels: one texel reaches far enough. The tile's picture has 2 pixels a
  // texel, its right neighbour 3: each pixel takes the neighbour's pixel under its centre.
  const PlacedPicture own = picture(2, 2, 2, 0, 2.0, 2.0);
  const PlacedPicture right = picture(3, 2, 3, 100, 2.0, 2.0);
  const PlacedPicture out = extend_under_neighbours(own, {&right, nullptr, nullptr});
  ASSERT_EQ(out.width, 6u);
  ASSERT_EQ(out.height, 4u);
  EXPECT_EQ(drawn_at(out, 0, 0), drawn_at(own, 0, 0));
  const uint8_t columns[2] = {0, 2}, rows[4] = {0, 2, 3, 5};
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(at(out, 4 + i, j), at(right, columns[i], rows[j])) << i << j;
  }
}

TEST(TilePictures, AMirroredPlacementKeepsTheTilesOwnPixelsInPlace) {
  const PlacedPicture own = picture(3, 3, 1, 0, -0.5, -0.5, 255, 50.0, 60.0);
  const PlacedPicture right = picture(3, 3, 1, 100, -0.5, -0.5);
  const PlacedPicture above = picture(3, 3, 1, 200, -0.5, -0.5);
  const PlacedPicture out = extend_under_neighbours(own, {&right, &above, nullptr});
  ASSERT_EQ(out.width, 5u);
  ASSERT_EQ(out.height, 5u);
  EXPECT_EQ(drawn_at(out, 0, 2), drawn_at(own, 0, 0));
  EXPECT_EQ(drawn_at(out, 3, 5), drawn_at(own, 3, 3));
  // The corner without a picture stays transparent.
  EXPECT_EQ(at(out, 4, 0), (Rgba{0, 0, 0, 0}));
}

TEST(TilePictures, ShowNothingMoreThroughTranslucentPictures) {
  const PlacedPicture own = picture(2, 2, 1, 0, 0.5, 0.5);
  PlacedPicture right = picture(2, 2, 1, 100, 0.5, 0.5);
  // A neighbour's translucent and transparent pixels are not copied: under it they would show.
  right.rgba[3] = 128;                      // pixel (0, 0)
  right.rgba[(2 * 1 + 1) * 4 + 3] = 0;      // pixel (1, 1)
  PlacedPicture out = extend_under_neighbours(own, {&right, nullptr, nullptr});
  ASSERT_EQ(out.width, 4u);
  EXPECT_EQ(at(out, 2, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(at(out, 3, 1), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(at(out, 3, 0), at(right, 1, 0));
  EXPECT_EQ(at(out, 2, 1), at(right, 0, 1));
  // Nothing opaque there: the picture stays as it is.
  const PlacedPicture clear = picture(2, 2, 1, 100, 0.5, 0.5, 200);
  out = extend_under_neighbours(own, {&clear, nullptr, nullptr});
  EXPECT_EQ(out.width, own.width);
  EXPECT_EQ(out.rgba, own.rgba);
  // A picture drawn translucent, or a translucent neighbour, is drawn edge to edge.
  PlacedPicture faint = own;
  faint.opacity = 0.5;
  EXPECT_EQ(extend_under_neighbours(faint, {&right, nullptr, nullptr}).width, own.width);
  right.opacity = 0.5;
  EXPECT_EQ(extend_under_neighbours(own, {&right, nullptr, nullptr}).width, own.width);
}

TEST(TilePictures, LeaveOutNeighboursThatDoNotLineUp) {
  const PlacedPicture own = picture(2, 2, 1, 0, 0.5, 0.5);
  const PlacedPicture taller = picture(2, 3, 1, 100, 0.5, 0.5);
  const PlacedPicture wider = picture(3, 2, 1, 200, 0.5, 0.5);
  const PlacedPicture out = extend_under_neighbours(own, {&taller, &wider, nullptr});
  EXPECT_EQ(out.width, own.width);
  EXPECT_EQ(out.height, own.height);
  EXPECT_EQ(out.rgba, own.rgba);
}

TEST(TilePictures, TranslucentPicturesSplitIntoOpaqueColourAndGreyCoverage) {
  PlacedPicture p = picture(3, 1, 1, 0, 0.5, 0.5);
  p.rgba[3] = 0;
  p.rgba[4 + 3] = 128;
  p.opacity = 0.6;
  EXPECT_TRUE(translucent(p));
  const CoverageSplit split = split_coverage(p);
  EXPECT_TRUE(split.mixed);
  EXPECT_FALSE(split.uniform.has_value());
  EXPECT_EQ(split.colour.opacity, 1.0);
  EXPECT_EQ(split.coverage.opacity, 1.0);
  // What shows nothing stays transparent in both; what shows is opaque in both, the coverage grey
  // by how much of it shows (alpha times opacity).
  EXPECT_EQ(at(split.colour, 0, 0)[3], 0);
  EXPECT_EQ(at(split.coverage, 0, 0)[3], 0);
  EXPECT_EQ(at(split.colour, 1, 0), (Rgba{1, 0, 1, 255}));
  EXPECT_EQ(at(split.coverage, 1, 0), (Rgba{77, 77, 77, 255}));
  EXPECT_EQ(at(split.coverage, 2, 0), (Rgba{153, 153, 153, 255}));
  // Split parts reach under one another as opaque pictures do.
  const CoverageSplit right = split_coverage(picture(2, 1, 1, 100, 0.5, 0.5, 128));
  const PlacedPicture out = extend_under_neighbours(split.coverage, {&right.coverage, nullptr, nullptr});
  ASSERT_EQ(out.width, 5u);
  EXPECT_EQ(at(out, 3, 0), at(right.coverage, 0, 0));
  // Opaque pictures are their own colour parts.
  const PlacedPicture opaque = picture(2, 2, 1, 0, 0.5, 0.5);
  EXPECT_FALSE(translucent(opaque));
  EXPECT_EQ(split_coverage(opaque).colour.rgba, opaque.rgba);
  PlacedPicture faint = opaque;
  faint.opacity = 0.5;
  EXPECT_TRUE(translucent(faint));
  // Where everything shown covers alike, that one coverage is told; nothing shown tells none.
  EXPECT_EQ(split_coverage(opaque).uniform, 1.0);
  EXPECT_EQ(split_coverage(faint).uniform, 0.5);
  const CoverageSplit empty = split_coverage(picture(2, 2, 1, 0, 0.5, 0.5, 0));
  EXPECT_FALSE(empty.uniform.has_value());
  EXPECT_FALSE(empty.mixed);
}

TEST(TilePictures, APictureCutShortIsClippedToWhatItShows) {
  // 4 x 5 texels of 2 output pixels at (10, 20), of which 2.5 columns and 1.5 rows from the top show;
  // mirrored, the shown part lies leftwards.
  for (const double texel : {2.0, -2.0}) {
    PlacedPicture p = picture(4, 5, 1, 0, texel, 2.0);
    p.shown = std::array<double, 2>{2.5, 1.5};
    const two::Group group = picture_group(PlotArea{}, "tile", &p);
    ASSERT_EQ(group.children.size(), 1u);
    const auto* clipped = std::get_if<two::Group>(&group.children[0]);
    ASSERT_NE(clipped, nullptr);
    ASSERT_TRUE(clipped->clip_rect.has_value());
    EXPECT_EQ(clipped->clip_rect->x, texel > 0 ? 10.0 : 5.0);
    EXPECT_EQ(clipped->clip_rect->y, 20.0);
    EXPECT_EQ(clipped->clip_rect->width, 5.0);
    EXPECT_EQ(clipped->clip_rect->height, 3.0);
  }
  // Reaching up by rows of its neighbour above, it still shows what it showed.
  PlacedPicture own = picture(2, 2, 1, 0, 0.5, 0.5);
  own.shown = std::array<double, 2>{1.5, 1.0};
  const PlacedPicture above = picture(2, 3, 1, 100, 0.5, 0.5);
  const PlacedPicture out = extend_under_neighbours(own, {nullptr, &above, nullptr});
  ASSERT_EQ(out.texels_y, 4u);
  ASSERT_TRUE(out.shown.has_value());
  EXPECT_EQ(*out.shown, (std::array<double, 2>{1.5, 3.0}));
  // A whole picture needs no clip.
  const PlacedPicture whole = picture(2, 2, 1, 0, 0.5, 0.5);
  const two::Group plain = picture_group(PlotArea{}, "tile", &whole);
  ASSERT_EQ(plain.children.size(), 1u);
  const auto* scaled = std::get_if<two::Group>(&plain.children[0]);
  ASSERT_NE(scaled, nullptr);  // texels of half a unit: the image is drawn scaled
  EXPECT_FALSE(scaled->clip_rect.has_value());
  ASSERT_EQ(scaled->children.size(), 1u);
  EXPECT_NE(std::get_if<two::Image>(&scaled->children[0]), nullptr);
}

}  // namespace
}  // namespace varnu::layers::kit
