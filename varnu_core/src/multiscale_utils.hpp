#pragma once
// Choosing what of an image pyramid to draw for a view: the resolution level, the tiles of a level
// that overlap the visible region, and the visible tile under a picked point. Pure functions of
// the view, the layer's `bounds` and level records; they know nothing of how the levels are stored.
//
// A level is placed in data space by a model matrix whose diagonal holds its pixel sizes (the
// multiscale layers also move coarser levels along y, so that every level's array row 0 lies where
// the finest level's does). Level pixel coordinates count columns
// from the left edge and rows upwards from the bottom edge; array rows count downwards from the
// top edge. Tiles are chunk_width x chunk_height pixels on a grid aligned with the left and the
// bottom edge of the level: when the height is not a multiple of the tile height, the topmost
// tile row is the short one.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "layer.hpp"
#include "viewport.hpp"

namespace varnu::multiscale {

// One level of a pyramid (finest first in a pyramid).
struct ResolutionLevel {
  double pixel_size_y = 1.0;  // data units per pixel
  double pixel_size_x = 1.0;
  uint64_t height = 0;  // rows (extent of the Y axis)
  uint64_t width = 0;   // columns
  uint64_t chunk_height = 1;  // tile size in pixels
  uint64_t chunk_width = 1;
};

// One tile of a level. (x0, y0, x1, y1) is its rectangle in data units in a frame whose x runs
// right from the left edge and whose y runs down from the top edge of the image;
// [x_start, x_end) and [y_start, y_end) are the array columns and rows it covers (rows from the
// top). `col` counts from the left edge, `row` from the bottom edge.
struct VisibleTile {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint64_t x_start = 0, x_end = 0, y_start = 0, y_end = 0;
  int32_t col = 0, row = 0;
  bool operator==(const VisibleTile&) const = default;
};

// The inverse of a column-major 4x4 matrix, or none when it is singular (a zero or non-finite
// determinant).
std::optional<std::array<double, 16>> invert_mat4(const std::array<float, 16>& m);

// What a layer's plot area (that of its `bounds`, else the view's margins) shows, taken back
// through the very placement the layer draws and picks with (data units on both axes, before a
// level's model matrix): so any camera, rotated ones too, and every aspect mode is covered.
struct PlotView {
  // The area's corners in data space; NaN when the placement flattens the plane (nothing shows).
  std::array<std::array<double, 2>, 4> corners{};
  // Device pixels that one data unit along x, and along y, spans on screen (in any direction).
  double device_pixels_x = 0, device_pixels_y = 0;

  // The bounding box of the corners; NaN edges when nothing shows.
  viewport::Bounds box() const;
};
PlotView plot_view(const ViewParams& view, const std::optional<MarginParams>& bounds);

// The coarsest level whose pixels cover at most one device pixel in at least one direction;
// level 0 when every level is magnified, and 0 for a pyramid of zero or one levels.
std::size_t select_resolution_level(const PlotView& shown, const std::vector<ResolutionLevel>& levels);

// The half-open tile column and row ranges of `level` that overlap the bounding box of what the
// plot area shows (its corners taken back through the level's model matrix); throws
// "model_matrix must be invertible to compute visible tiles" for a singular matrix.
struct TileRange {
  int64_t col_begin = 0, col_end = 0, row_begin = 0, row_end = 0;
  uint64_t count() const;
};
TileRange visible_tile_range(const PlotView& shown, const ResolutionLevel& level,
                             const std::array<float, 16>& model_matrix);

// Tile (row, col) of `level`; the caller keeps row and col inside the level's tile grid.
VisibleTile tile_at(const ResolutionLevel& level, int64_t row, int64_t col);

// The tiles of a range, rows bottom to top, columns left to right within a row.
std::vector<VisibleTile> tiles_of_range(const ResolutionLevel& level, const TileRange& range);

// Every tile of `level` that overlaps the visible region (its range's tiles).
std::vector<VisibleTile> get_visible_tiles(const PlotView& shown, const ResolutionLevel& level,
                                           const std::array<float, 16>& model_matrix);

// The index of the first tile that contains the data point (x, y) (edges included), or none;
// throws "model_matrix must be invertible to pick tiles" for a singular matrix.
std::optional<std::size_t> pick_visible_tile(uint64_t height, const std::vector<VisibleTile>& tiles,
                                             const std::array<float, 16>& model_matrix, double x, double y);

}  // namespace varnu::multiscale
