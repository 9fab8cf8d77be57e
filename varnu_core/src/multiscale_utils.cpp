/*
 * Turns a view into the pyramid level and tiles to draw. The plot area's corners are taken back
 * into data space once, as a PlotView; level selection then uses its device pixels per data unit,
 * and tile selection uses its corners after undoing the level's model matrix. Tile ranges are
 * half-open and may come out reversed, which counts and loops treat as empty. Picking applies the
 * same inverse matrix to a single point and searches a list of tiles already made.
 */
#include "multiscale_utils.hpp"

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "layers/kit/pick.hpp"

namespace varnu::multiscale {
namespace {

// A float as a signed integer of type I, saturating at I's range; NaN gives 0.
template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= double(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // Converting an out-of-range double to an integer is undefined, so the limits are tested first.
  // The largest int64_t rounds up to 2^63 as a double, which no longer fits, hence >= and not >.
  if (v >= double(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return I(v);
}

// (x, y, 0, 1) through a column-major matrix.
std::array<double, 2> transform(const std::array<double, 16>& m, double x, double y) {
  return {m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
}

std::array<double, 16> inverse_or_fail(const std::array<float, 16>& m, const char* message) {
  const auto inverse = invert_mat4(m);
  if (!inverse) throw std::runtime_error(message);
  return *inverse;
}

// [begin, end) of the tile indices along one axis: `lo` and `hi` are the visible extremes in
// level pixels, `extent` the level's size and `tile` the tile size.
std::pair<int64_t, int64_t> tile_span(double lo, double hi, uint64_t extent, uint64_t tile) {
  // With lo 300.5, hi 700.2, extent 1000 and tile 256, the pixels widen to 300 and 701, begin is
  // floor(300 / 256) = 1 and end is min(4, 3) = 3, so tiles 1 and 2 are kept. An empty box (lo
  // infinite, hi minus infinite) saturates to a begin above the end.
  const double size = double(tile);
  const int64_t first = saturate<int32_t>(std::floor(lo));
  const int64_t last = saturate<int32_t>(std::ceil(hi));
  const int64_t begin = std::max<int64_t>(0, saturate<int64_t>(std::floor(double(std::max<int64_t>(0, first)) / size)));
  const int64_t limit = std::min<int64_t>(saturate<int64_t>(double(extent)), last);
  const int64_t end = std::min(saturate<int64_t>(std::ceil(double(extent) / size)),
                               saturate<int64_t>(std::ceil(double(limit) / size)));
  return {begin, end};
}

}  // namespace

std::optional<std::array<double, 16>> invert_mat4(const std::array<float, 16>& m) {
  glm::dmat4 g;
  for (int c = 0; c < 4; ++c) {
    // glm indexes by column first, which matches the column-major input.
    for (int r = 0; r < 4; ++r) g[c][r] = double(m[std::size_t(c * 4 + r)]);
  }
  const double det = glm::determinant(g);
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  const glm::dmat4 inv = glm::inverse(g);
  std::array<double, 16> out;
  const double* p = glm::value_ptr(inv);
  std::copy(p, p + 16, out.begin());
  return out;
}

viewport::Bounds PlotView::box() const {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  viewport::Bounds b{corners[0][0], corners[0][0], corners[0][1], corners[0][1]};
  for (const auto& [x, y] : corners) {
    // fmin and fmax skip NaN, so without this test a box could be formed from the remaining
    // corners alone.
    if (std::isnan(x) || std::isnan(y)) return {nan, nan, nan, nan};
    b = {std::fmin(b.x0, x), std::fmax(b.x1, x), std::fmin(b.y0, y), std::fmax(b.y1, y)};
  }
  return b;
}

PlotView plot_view(const ViewParams& view, const std::optional<MarginParams>& bounds) {
  const PlotArea area = plot_area(bounds, view);
  const layers::kit::Placement place(view, area, UnitsMode::Data, UnitsMode::Data, std::nullopt);
  PlotView shown;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  for (const float x : {0.0f, area.width}) {
    for (const float y : {0.0f, area.height}) {
      const auto q = layers::kit::ScreenDistance(place, x, y).layer_point();
      shown.corners[i++] = q ? std::array<double, 2>{q->first, q->second} : std::array<double, 2>{nan, nan};
    }
  }
  // A rotated camera spreads one data unit over both screen axes, so its length is the hypotenuse:
  // extents of 3 and 4 give 5, or 10 device pixels at a ratio of 2.
  const auto [xx, xy] = place.extents(1.0f, 0.0f);
  const auto [yx, yy] = place.extents(0.0f, 1.0f);
  shown.device_pixels_x = std::hypot(double(xx), double(xy)) * view.device_pixel_ratio;
  shown.device_pixels_y = std::hypot(double(yx), double(yy)) * view.device_pixel_ratio;
  return shown;
}

std::size_t select_resolution_level(const PlotView& shown, const std::vector<ResolutionLevel>& levels) {
  if (levels.size() <= 1) return 0;
  // Walks from the coarsest level to the finest and stops at the first that is not magnified. At
  // 0.3 device pixels per data unit on both axes, pixel sizes 1, 2 and 4 give 1.2 for level 2,
  // which is rejected, and 0.6 for level 1, which is returned.
  for (std::size_t k = levels.size(); k-- > 0;) {
    // Device pixels that one level pixel covers, in the less magnified direction (a mirrored
    // level or view covers as many).
    const double t = std::fmin(std::fabs(levels[k].pixel_size_x) * shown.device_pixels_x,
                               std::fabs(levels[k].pixel_size_y) * shown.device_pixels_y);
    // Negated so that a NaN also stops the search here.
    if (!(t > 1.0)) return k;
  }
  return 0;
}

uint64_t TileRange::count() const {
  // A reversed range must be caught before the unsigned casts, which would turn a negative
  // difference into a huge count that tiles_of_range would then try to reserve.
  if (col_end <= col_begin || row_end <= row_begin) return 0;
  return uint64_t(col_end - col_begin) * uint64_t(row_end - row_begin);
}

TileRange visible_tile_range(const PlotView& shown, const ResolutionLevel& level,
                             const std::array<float, 16>& model_matrix) {
  const auto inverse = inverse_or_fail(model_matrix, "model_matrix must be invertible to compute visible tiles");
  // No corner (NaN) leaves the box empty, and so the range.
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = max_x;
  for (const auto& [x, y] : shown.corners) {
    // Each corner is transformed before the extremes are taken, because the matrix may mirror or
    // rotate and so change which corner is outermost.
    const auto [px, py] = transform(inverse, x, y);
    // fmin and fmax pass over NaN.
    min_x = std::fmin(min_x, px);
    max_x = std::fmax(max_x, px);
    min_y = std::fmin(min_y, py);
    max_y = std::fmax(max_y, py);
  }
  TileRange range;
  // A zero tile size would have tile_span divide by zero; the default range is empty.
  if (level.chunk_width == 0 || level.chunk_height == 0) return range;
  std::tie(range.col_begin, range.col_end) = tile_span(min_x, max_x, level.width, level.chunk_width);
  std::tie(range.row_begin, range.row_end) = tile_span(min_y, max_y, level.height, level.chunk_height);
  return range;
}

VisibleTile tile_at(const ResolutionLevel& level, int64_t row, int64_t col) {
  const uint64_t cw = level.chunk_width, ch = level.chunk_height, w = level.width, h = level.height;
  VisibleTile t;
  t.x_start = uint64_t(col) * cw;
  t.x_end = std::min(t.x_start + cw, w);
  // Tile rows count up from the bottom and array rows down from the top, so the span is flipped.
  // With height 1000 and tile height 256, row 0 covers 744 to 1000 and row 3 covers 0 to 232. The
  // min keeps the unsigned subtraction from wrapping on that short top row.
  t.y_start = h - std::min((uint64_t(row) + 1) * ch, h);
  t.y_end = h - uint64_t(row) * ch;
  t.x0 = level.pixel_size_x * double(t.x_start);
  t.x1 = level.pixel_size_x * double(t.x_end);
  t.y0 = level.pixel_size_y * double(t.y_start);
  t.y1 = level.pixel_size_y * double(t.y_end);
  t.col = int32_t(col);
  t.row = int32_t(row);
  return t;
}

std::vector<VisibleTile> tiles_of_range(const ResolutionLevel& level, const TileRange& range) {
  std::vector<VisibleTile> tiles;
  tiles.reserve(range.count());
  for (int64_t r = range.row_begin; r < range.row_end; ++r) {
    for (int64_t c = range.col_begin; c < range.col_end; ++c) tiles.push_back(tile_at(level, r, c));
  }
  return tiles;
}

std::vector<VisibleTile> get_visible_tiles(const PlotView& shown, const ResolutionLevel& level,
                                           const std::array<float, 16>& model_matrix) {
  return tiles_of_range(level, visible_tile_range(shown, level, model_matrix));
}

std::optional<std::size_t> pick_visible_tile(uint64_t height, const std::vector<VisibleTile>& tiles,
                                             const std::array<float, 16>& model_matrix, double x, double y) {
  const auto inverse = inverse_or_fail(model_matrix, "model_matrix must be invertible to pick tiles");
  const auto [px, py] = transform(inverse, x, y);
  // The height must be that of the level the tiles came from, since it flips array rows back to
  // upward coordinates: rows 0 to 232 of 1000 match py from 768 to 1000. A point on a shared edge
  // goes to whichever tile is listed first.
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& t = tiles[i];
    // Written so that NaN matches nothing.
    if (px >= double(t.x_start) && px <= double(t.x_end) && py >= double(height) - double(t.y_end) &&
        py <= double(height) - double(t.y_start)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace varnu::multiscale
