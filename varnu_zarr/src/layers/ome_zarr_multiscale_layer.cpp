/*
 * Computes where pyramid levels and their tiles lie, which tiles a view needs, and what each tile
 * layer is told to read. Two frames meet here: data space with y up, and tile rectangles with y
 * down from the image's top edge; `top - y` converts between them. Every level shares the top edge
 * taken from level 0, which keeps levels of unequal extent aligned.
 */
#include "layers/ome_zarr_multiscale_layer.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace varnu_zarr::layers {

// Flipping y swaps the edges: with top 100, a view from y 20 to 60 becomes rows 40 to 80, so y1
// gives the upper edge.
std::array<double, 4> visible_part(const std::array<double, 4>& rect, double top,
                                   const varnu::viewport::Bounds& visible) {
  return intersect(rect, {double(visible.x0), top - double(visible.y1), double(visible.x1), top - double(visible.y0)});
}

// Throws std::out_of_range when there are no levels; the result is negative when the Y pixel size
// is.
double pyramid_top(const std::vector<varnu::multiscale::ResolutionLevel>& levels) {
  return double(levels.at(0).height) * levels[0].pixel_size_y;
}

// A mirrored axis extends below zero: 100 columns of size -2 give x from -200 to 0.
std::array<double, 4> finest_extent(const std::vector<varnu::multiscale::ResolutionLevel>& levels) {
  const double w = double(levels.at(0).width) * levels[0].pixel_size_x, h = pyramid_top(levels);
  return {std::fmin(0.0, w), std::fmin(0.0, h), std::fmax(0.0, w), std::fmax(0.0, h)};
}

// Both inputs need edges in increasing order. Disjoint rectangles come back inverted, which
// callers must test for; a NaN edge gives way to the other rectangle's.
std::array<double, 4> intersect(const std::array<double, 4>& a, const std::array<double, 4>& b) {
  return {std::fmax(a[0], b[0]), std::fmax(a[1], b[1]), std::fmin(a[2], b[2]), std::fmin(a[3], b[3])};
}

// Coarser levels may round their size up. With 1025 finest columns of size 1 and 513 of size 2,
// the finest extent is 512.5 columns here, so a tile of columns 512 to 513 shows 0.5.
std::optional<std::array<double, 2>> shown_in_finest(const std::vector<varnu::multiscale::ResolutionLevel>& levels,
                                                      std::size_t k, const varnu::multiscale::VisibleTile& tile) {
  const auto& finest = levels.at(0);
  const auto& level = levels.at(k);
  // The finest level's width and height in this level's pixels.
  const double columns = double(finest.width) * finest.pixel_size_x / level.pixel_size_x;
  const double rows = double(finest.height) * finest.pixel_size_y / level.pixel_size_y;
  const double x = columns - double(tile.x_start), y = rows - double(tile.y_start);
  // When just one axis is cut, the other value may exceed the tile's extent, meaning no cut there.
  // A tile wholly outside gets 0.
  if (x >= double(tile.x_end - tile.x_start) && y >= double(tile.y_end - tile.y_start)) return std::nullopt;
  return std::array<double, 2>{std::fmax(x, 0.0), std::fmax(y, 0.0)};
}

// Column-major, so element 13 is the y translation. With top 1025 and 513 rows of size 2 it is -1,
// and the upper edge lands at -1 + 1026 = 1025.
std::array<float, 16> level_model_matrix(const varnu::multiscale::ResolutionLevel& level, double top) {
  std::array<float, 16> m{};
  m[0] = float(level.pixel_size_x);
  m[5] = float(level.pixel_size_y);
  m[10] = 1.0f;
  m[13] = float(top - double(level.height) * level.pixel_size_y);
  m[15] = 1.0f;
  return m;
}

std::vector<varnu::multiscale::TileRange> visible_tile_ranges(const varnu::multiscale::PlotView& shown,
                                                              const std::vector<varnu::multiscale::ResolutionLevel>& levels,
                                                              std::size_t chosen) {
  std::vector<varnu::multiscale::TileRange> ranges;
  uint64_t total = 0;
  // Entry r belongs to level chosen + r; build_levels indexes the result that way.
  for (std::size_t k = chosen; k < levels.size(); ++k) {
    ranges.push_back(
        varnu::multiscale::visible_tile_range(shown, levels[k], level_model_matrix(levels[k], pyramid_top(levels))));
    const uint64_t count = ranges.back().count();
    // The sum saturates, since a wrapped total could slip under the limit.
    total = count > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + count;
  }
  if (total > kMaxTiles) {
    const std::string limit = ", more than " + std::to_string(kMaxTiles);
    // A single range means the chosen level is the coarsest one.
    if (ranges.size() == 1) {
      throw std::runtime_error("level " + std::to_string(chosen) + " needs " + std::to_string(total) +
                               " tiles for this view" + limit + ": the pyramid has no coarser level for it");
    }
    throw std::runtime_error("levels " + std::to_string(chosen) + " to " + std::to_string(levels.size() - 1) +
                             " need " + std::to_string(total) + " tiles together for this view" + limit +
                             " for one request");
  }
  return ranges;
}

// The metadata vectors are parallel, all indexed by level k. The matrix places the whole level,
// and the slices select the tile's part of it.
void place_tile(OmeZarrArraySource& out, const OmeZarrMultiscaleSource& source, const std::string& store_name,
                const OmeZarrMultiscaleMetadata& metadata, std::size_t k, const std::array<float, 16>& model_matrix,
                const varnu::multiscale::VisibleTile& tile) {
  out.store_name = store_name;
  out.array_path = metadata.paths[k];
  out.array_metadata = ZarrArrayMetadata{metadata.level_metadata[k]};
  out.array_shape = metadata.shapes[k];
  out.array_chunk_shape = metadata.chunk_shapes[k];
  out.array_dimension_order = metadata.axis_order;
  out.target_z = source.target_z;
  out.target_t = source.target_t;
  out.model_matrix = model_matrix;
  // Slices are half-open: the end index is not read.
  out.slice_x = std::array<uint64_t, 2>{tile.x_start, tile.x_end};
  out.slice_y = std::array<uint64_t, 2>{tile.y_start, tile.y_end};
  out.bounds = source.bounds;
  out.opacity = source.opacity;
  out.layer_id = source.layer_id + "_level" + std::to_string(k) + "_tile_" + std::to_string(tile.row) + "_" +
                 std::to_string(tile.col);
}

// Turns a reach in texels into a halo width for each side, dropping sides too far out of view.
std::optional<OmeHalo> tile_halo(const varnu::multiscale::ResolutionLevel& level,
                                 const varnu::multiscale::VisibleTile& tile, const std::array<float, 2>& reach,
                                 double top, const varnu::viewport::Bounds& visible,
                                 const std::shared_ptr<varnu::cache::RequestMemo>& shared_loads) {
  // Written as a negated test so that NaN reaches also give no halo.
  if (!(reach[0] > 0.0f || reach[1] > 0.0f)) return std::nullopt;
  // Beyond a whole tile the load cuts the halo anyway.
  const auto texels = [](float r, uint64_t tile_extent) {
    // A reach of 2.3 becomes 4 texels. Capping before the cast keeps a huge reach within integer
    // range.
    return r > 0.0f ? uint64_t(std::fmin(std::ceil(double(r)) + 1.0, double(tile_extent))) : 0;
  };
  const uint64_t x = texels(reach[0], level.chunk_width), y = texels(reach[1], level.chunk_height);
  // A side farther than that from what the plot area shows needs no halo: no outline the halo
  // could change is in sight. Sides and view in the frame of tile rectangles (see visible_part).
  const double dx = double(x) * std::fabs(level.pixel_size_x), dy = double(y) * std::fabs(level.pixel_size_y);
  // Tests whether the band of width d around a side meets the view. For a side at 512 with d 8 and
  // a view ending at 500, 504 is past the end, so that side gets 0.
  const auto near = [](double side, double d, double lo, double hi) { return side + d >= lo && side - d <= hi; };
  const auto near_x = [&](double side) { return near(side, dx, visible.x0, visible.x1) ? x : 0; };
  const auto near_y = [&](double side) { return near(side, dy, top - visible.y1, top - visible.y0) ? y : 0; };
  return OmeHalo{near_x(tile.x0), near_x(tile.x1), near_y(tile.y0), near_y(tile.y1),
                 level,           tile.row,        tile.col,        shared_loads};
}

}  // namespace varnu_zarr::layers
