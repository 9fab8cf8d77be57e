#include "layers/ome_zarr_multiscale_layer.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace varnu_zarr::layers {

std::array<double, 4> visible_part(const std::array<double, 4>& rect, const varnu::multiscale::ResolutionLevel& level,
                                   const varnu::viewport::Bounds& visible) {
  const double top = double(level.height) * level.pixel_size_y;
  return {std::fmax(rect[0], double(visible.x0)), std::fmax(rect[1], top - double(visible.y1)),
          std::fmin(rect[2], double(visible.x1)), std::fmin(rect[3], top - double(visible.y0))};
}

std::array<float, 16> level_model_matrix(const varnu::multiscale::ResolutionLevel& level) {
  std::array<float, 16> m{};
  m[0] = float(level.pixel_size_x);
  m[5] = float(level.pixel_size_y);
  m[10] = 1.0f;
  m[15] = 1.0f;
  return m;
}

std::vector<varnu::multiscale::TileRange> visible_tile_ranges(const varnu::multiscale::PlotView& shown,
                                                              const std::vector<varnu::multiscale::ResolutionLevel>& levels,
                                                              std::size_t chosen) {
  std::vector<varnu::multiscale::TileRange> ranges;
  uint64_t total = 0;
  for (std::size_t k = chosen; k < levels.size(); ++k) {
    ranges.push_back(varnu::multiscale::visible_tile_range(shown, levels[k], level_model_matrix(levels[k])));
    const uint64_t count = ranges.back().count();
    total = count > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max() : total + count;
  }
  if (total > kMaxTiles) {
    const std::string limit = ", more than " + std::to_string(kMaxTiles);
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
  out.slice_x = std::array<uint64_t, 2>{tile.x_start, tile.x_end};
  out.slice_y = std::array<uint64_t, 2>{tile.y_start, tile.y_end};
  out.bounds = source.bounds;
  out.opacity = source.opacity;
  out.layer_id = source.layer_id + "_level" + std::to_string(k) + "_tile_" + std::to_string(tile.row) + "_" +
                 std::to_string(tile.col);
}

}  // namespace varnu_zarr::layers
