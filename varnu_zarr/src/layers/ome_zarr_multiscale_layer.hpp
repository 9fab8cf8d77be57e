#pragma once
// What the two multiscale OME-Zarr layers (image and label mask) share. A prepare reads the
// pyramid's metadata (memoised per layer type), chooses the level that suits the view, and builds
// one single-array tile layer per visible tile of that level and of every coarser one; the tiles
// then load, coarsest level first and many at once, until one time-out of the request. Levels
// are drawn coarse to fine, so finer tiles cover coarser ones; a coarse tile that complete finer
// tiles cover entirely is left out. A pick goes to the finest complete tile under the point. A
// label-mask tile also reads the labels around its region as far as its outlines reach
// (tile_halo), so that object edges on tile seams are outlined as in the whole array.
//
// Every level is placed by its pixel size in metres (mirrored on an axis whose pixel size is
// negative) with its array row 0 and column 0 where the finest level has them, the finest level's
// lower-left corner at the data origin: so its levels line up as OME-NGFF scale transforms put them,
// whatever their extents. What a coarser level holds beyond the finest level's extent is neither
// drawn nor picked. Tile (row, col) of level k is the layer
// "{layer_id}_level{k}_tile_{row}_{col}". The level and the tiles follow what the layer's own plot
// area (its `bounds`, else the view's margins) shows through its placement, the one its tiles draw
// and pick with, whatever the camera.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "key_meanings.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/svg.hpp"
#include "layers/ome_zarr_array_layer.hpp"
#include "layers/ome_zarr_multiscale_metadata.hpp"
#include "multiscale_utils.hpp"
#include "viewport.hpp"

namespace varnu_zarr::layers {

// The keys of both multiscale layers but their channel settings (and the mask's stroke unit).
struct OmeZarrMultiscaleSource {
  std::string layer_id;
  std::optional<varnu::MarginParams> bounds;
  std::optional<std::string> store_name;
  std::optional<std::string> group_path;  // "/" when absent
  std::optional<uint64_t> multiscale_index;  // 0 when absent
  std::optional<uint32_t> target_z;
  std::optional<uint32_t> target_t;
  float opacity = 1.0f;
};

// The record fields of the keys before the channel settings, in key order.
template <class P>
std::vector<docread::Field<P>> ome_multiscale_source_fields() {
  using S = OmeZarrMultiscaleSource;
  return {base_field<P>("layer_id", &S::layer_id).means("Identifier of the layer; prefix of every tile's identifier"),
          base_field<P>("bounds", &S::bounds)

                  .means(varnu::meaning::bounds),
          base_field<P>("store_name", &S::store_name)
              .means(varnu::meaning::store_name),
          base_field<P>("group_path", &S::group_path).means("Path of the OME-Zarr group in the store; null: \"/\""),
          base_field<P>("multiscale_index", &S::multiscale_index).means("Which multiscale image of the group; null: 0"),
          base_field<P>("target_z", &S::target_z).means("Index read on the Z axis; null: 0"),
          base_field<P>("target_t", &S::target_t).means("Index read on the T axis; null: 0")};
}

// At most this many tiles, over all the levels it draws, are built for one view: a pyramid without
// coarse enough levels (or with many levels of one size) fails instead of loading without end.
inline constexpr uint64_t kMaxTiles = 16384;

// At most this many tiles load at once; the next one starts when one ends.
inline constexpr std::size_t kTilesInFlight = 256;

// The tiles of one level.
template <class Tile>
struct LevelSublayers {
  std::vector<std::unique_ptr<Tile>> tile_layers;  // in tile order
  std::vector<varnu::multiscale::VisibleTile> tiles;
  std::vector<std::array<double, 4>> tile_rects;  // (x0, y0, x1, y1) per tile
  std::vector<PrepareResult> tile_results;        // empty until the whole level has prepared
  std::size_t level = 0;
  std::array<float, 16> model_matrix{};
};

// Whether complete tiles of one of the levels from position `first` on cover `rect` entirely.
template <class Tile>
bool is_tile_occluded(const std::vector<LevelSublayers<Tile>>& levels, const std::array<double, 4>& rect,
                      std::size_t first) {
  for (std::size_t p = first; p < levels.size(); ++p) {
    const auto& level = levels[p];
    bool complete = level.tile_results.size() == level.tile_layers.size();
    for (const PrepareResult r : level.tile_results) complete = complete && r == PrepareResult::Complete;
    if (!complete) continue;
    bool any = false;
    std::array<double, 4> box{0, 0, 0, 0};
    for (const auto& o : level.tile_rects) {
      // Strict overlap; rectangles that only touch, or NaN edges, do not count.
      if (!(o[0] < rect[2] && rect[0] < o[2] && o[1] < rect[3] && rect[1] < o[3])) continue;
      box = any ? std::array<double, 4>{std::fmin(box[0], o[0]), std::fmin(box[1], o[1]), std::fmax(box[2], o[2]),
                                        std::fmax(box[3], o[3])}
                : o;
      any = true;
    }
    if (any && box[0] <= rect[0] && box[1] <= rect[1] && box[2] >= rect[2] && box[3] >= rect[3]) return true;
  }
  return false;
}

// The part of a tile rectangle (x right from the left edge, y down from the top edge of the
// image, data units) inside the box of what the plot area shows (data space, y up); `top` is the
// data y of the image's top edge (pyramid_top).
std::array<double, 4> visible_part(const std::array<double, 4>& rect, double top,
                                   const varnu::viewport::Bounds& visible);

// The data y of array row 0's top edge, the same for every level: the finest level's height.
double pyramid_top(const std::vector<varnu::multiscale::ResolutionLevel>& levels);

// The finest level's extent as a tile rectangle (see visible_part), edges in increasing order.
std::array<double, 4> finest_extent(const std::vector<varnu::multiscale::ResolutionLevel>& levels);

// The intersection of two rectangles (x0, y0, x1, y1); empty when x0 >= x1 or y0 >= y1.
std::array<double, 4> intersect(const std::array<double, 4>& a, const std::array<double, 4>& b);

// How much of a tile of level k lies inside the finest level's extent, in the tile's columns and
// rows from its left and top edges; none when all of it does.
std::optional<std::array<double, 2>> shown_in_finest(const std::vector<varnu::multiscale::ResolutionLevel>& levels,
                                                      std::size_t k, const varnu::multiscale::VisibleTile& tile);

// The placement of a level: its pixel sizes on the diagonal, moved along y so that its array row 0
// lies at `top`.
std::array<float, 16> level_model_matrix(const varnu::multiscale::ResolutionLevel& level, double top);

// The visible tile ranges of levels `chosen` to the last, in that order; fails the request when
// they hold more than kMaxTiles tiles together (before any tile is built).
std::vector<varnu::multiscale::TileRange> visible_tile_ranges(const varnu::multiscale::PlotView& shown,
                                                              const std::vector<varnu::multiscale::ResolutionLevel>& levels,
                                                              std::size_t chosen);

// Fills the keys every tile layer takes from the pyramid: store, level array and metadata, axes,
// planes, placement, region, bounds, opacity and id.
void place_tile(OmeZarrArraySource& out, const OmeZarrMultiscaleSource& source, const std::string& store_name,
                const OmeZarrMultiscaleMetadata& metadata, std::size_t k, const std::array<float, 16>& model_matrix,
                const varnu::multiscale::VisibleTile& tile);

// The halo of a tile whose outlines reach `reach` texels along X and Y (see
// BitmaskLayer::outline_reach): the reach rounded up and one texel more on each side that lies
// that near what the plot area shows (`visible`, data space, the image's top edge at `top`; the
// load keeps it within the array and the neighbouring tiles), read through `shared_loads` when
// the process's memo is off. None without outlines.
std::optional<OmeHalo> tile_halo(const varnu::multiscale::ResolutionLevel& level,
                                 const varnu::multiscale::VisibleTile& tile, const std::array<float, 2>& reach,
                                 double top, const varnu::viewport::Bounds& visible,
                                 const std::shared_ptr<varnu::cache::RequestMemo>& shared_loads);

// The SVG pictures of a level's tiles, each made once when first asked for and kept until the
// tiles of its row are drawn (tiles are drawn row by row, each with the rows above it in reach).
template <class Tile>
class LevelPictures {
 public:
  // A tile's picture split for drawing (see kit::split_coverage), and whether it is translucent.
  struct Picture {
    varnu::layers::kit::CoverageSplit split;
    bool translucent = false;
  };

  explicit LevelPictures(const LevelSublayers<Tile>& level) : level_(level) {
    for (std::size_t i = 0; i < level.tiles.size(); ++i) index_[{level.tiles[i].row, level.tiles[i].col}] = i;
  }

  // The picture of tile i; none while the tile is unprepared or shows nothing.
  const Picture* at(std::size_t i) {
    auto it = made_.find(i);
    if (it == made_.end()) {
      const auto* inner = level_.tile_layers[i]->inner();
      std::optional<Picture> made;
      if (auto picture = inner ? inner->svg_picture() : std::nullopt) {
        made = Picture{varnu::layers::kit::split_coverage(*picture), varnu::layers::kit::translucent(*picture)};
      }
      it = made_.emplace(i, std::move(made)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

  // The index of the tile in tile row `row` and column `col`; none without such a tile.
  std::optional<std::size_t> index(int64_t row, int64_t col) const {
    const auto it = index_.find({row, col});
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }

  // Forgets the pictures of the rows before `row`.
  void done_below(int64_t row) {
    std::erase_if(made_, [&](const auto& entry) { return level_.tiles[entry.first].row < row; });
  }

 private:
  const LevelSublayers<Tile>& level_;
  std::map<std::pair<int64_t, int64_t>, std::size_t> index_;
  std::map<std::size_t, std::optional<Picture>> made_;
};

// The frame. Traits give the parameter record (`Params`, derived from OmeZarrMultiscaleSource),
// the tile layer (`Tile`, constructed from a ViewParams and `Tile::Params`), the layer class
// (`Layer`, which also names the metadata memo), the layer type name (`kLayerType`), `fill_tile`
// for the tile keys of its own kind (channel settings, stroke unit), `outline_reach`, how far
// outlines reach in texels of a level placed by a model matrix (what a tile reads around its
// region), and `check_settings`, which refuses at construction the settings every tile would
// refuse.
template <class Traits>
class OmeZarrMultiscaleLayer : public varnu::PreparedAndDraw {
 public:
  using Params = typename Traits::Params;
  using Tile = typename Traits::Tile;
  using Levels = std::vector<LevelSublayers<Tile>>;

  // Checks the channel settings, resolves the store and takes its handle; reads nothing.
  OmeZarrMultiscaleLayer(const ViewParams& view, Params params)
      : view_(view.clone()), params_(std::move(params)), store_(LayerStore::resolve(params_.store_name, view_)) {
    Traits::check_settings(params_);
  }

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params,
                                                            const ViewParams& view) {
    return std::make_unique<typename Traits::Layer>(view, read_layer_params<Params>(layer_params));
  }

  // The tiles of the level chosen for the view cover it with one to two texels a pixel on each
  // axis: some 8 bytes of samples a pixel of the frame, whatever the pyramid.
  Task<std::size_t> memory_need() override {
    const double pixels = double(view_.width) * view_.height * view_.device_pixel_ratio * view_.device_pixel_ratio;
    co_return static_cast<std::size_t>(8 * pixels);
  }

  Task<PrepareResult> prepare(const varnu::GpuContext*) override {
    // Stage 1: the metadata, under the request's time-out.
    const std::string group = params_.group_path.value_or("/");
    const std::size_t index = params_.multiscale_index.value_or(0);
    std::shared_ptr<const OmeZarrMultiscaleMetadata> metadata;
    varnu::cache::MemoKey key = multiscale_metadata_key(store_.name, group, index);
    std::vector<Load> loads;
    loads.push_back(assign(metadata, use_memo_multiscale_metadata<typename Traits::Layer>(
                                         std::move(key), view_.cache_enabled,
                                         load_metadata(store_.handle, group, index), store_.handle->stamp())));
    if (!co_await run_loads(Traits::kLayerType, view_, std::move(loads))) co_return PrepareResult::Incomplete;
    metadata_ = std::move(metadata);
    check_level_indices();
    // With the process's memo off, the tiles share the regions they read for one another's halos
    // while they load.
    if (!view_.cache_enabled) shared_loads_ = varnu::cache::make_request_memo();
    levels_ = build_levels();

    // Stage 2: the tiles of every level, until one time-out of the request's load duration
    // counted from here, each tile also under its own.
    (void)co_await prepare_levels(std::chrono::steady_clock::now() + view_.load_timeout());
    shared_loads_.reset();
    for (const auto& level : levels_) {
      if (level.tile_results.size() != level.tile_layers.size()) co_return PrepareResult::Incomplete;
      for (const PrepareResult r : level.tile_results) {
        if (r == PrepareResult::Incomplete) co_return PrepareResult::Incomplete;
      }
    }
    co_return PrepareResult::Complete;
  }

  // Each tile's picture reaches under the drawn neighbours drawn after it (see
  // kit::extend_under_neighbours), so that no seam shows where tile edges fall between output
  // pixels; never under a neighbour that finer tiles hide, which would show through them. A
  // translucent layer draws its pictures opaque inside one group that their coverage masks
  // (kit::split_coverage), or that has their one coverage as its opacity, so that they reach under
  // one another at any opacity too without showing twice there.
  Task<void> draw_svg(varnu::two::SvgContext& svg) override {
    namespace kit = varnu::layers::kit;
    const varnu::PlotArea area = varnu::plot_area(params_.bounds, view_);
    std::vector<varnu::two::TwoElement> colour, coverage;
    bool translucent = false;
    // The coverage of everything the pictures show while that is one value.
    std::optional<double> uniform;
    bool several = false;
    for (std::size_t p = 0; p < levels_.size(); ++p) {
      const auto& level = levels_[p];
      LevelPictures<Tile> pictures(level);
      using Picture = typename LevelPictures<Tile>::Picture;
      const auto later = [&](int64_t row, int64_t col) -> const Picture* {
        const auto j = pictures.index(row, col);
        return j && is_drawn(p, *j) ? pictures.at(*j) : nullptr;
      };
      for (std::size_t i = 0; i < level.tile_layers.size(); ++i) {
        if (!is_drawn(p, i)) continue;
        const Tile& tile = *level.tile_layers[i];
        const Picture* own = pictures.at(i);
        if (!own) {
          co_await level.tile_layers[i]->draw_svg(svg);
          continue;
        }
        translucent = translucent || own->translucent;
        const auto& one = own->split.uniform;
        if (own->split.mixed || (one && uniform && *one != *uniform)) {
          several = true;
        } else if (one) {
          uniform = one;
        }
        const auto& t = level.tiles[i];
        const std::array<const Picture*, 3> next{later(t.row, t.col + 1), later(t.row + 1, t.col),
                                                 later(t.row + 1, t.col + 1)};
        for (const bool mask : {false, true}) {
          const auto part = [mask](const Picture* q) -> const kit::PlacedPicture* {
            return q ? (mask ? &q->split.coverage : &q->split.colour) : nullptr;
          };
          const auto picture = kit::extend_under_neighbours(*part(own), {part(next[0]), part(next[1]), part(next[2])});
          (mask ? coverage : colour).emplace_back(kit::picture_group(area, tile.params().layer_id, &picture));
        }
        pictures.done_below(t.row);
      }
    }
    if (!translucent) {
      // Opaque pictures are their colour parts.
      varnu::two::update_svg(svg, colour);
      co_return;
    }
    varnu::two::Group group;
    group.children = std::move(colour);
    if (uniform && !several) {
      group.opacity = *uniform;
    } else {
      group.mask = std::move(coverage);
      group.mask_name = params_.layer_id;
    }
    kit::append_group(svg, std::move(group));
  }

  Task<void> draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) override {
    for (std::size_t p = 0; p < levels_.size(); ++p) {
      for (std::size_t i = 0; i < levels_[p].tile_layers.size(); ++i) {
        if (is_drawn(p, i)) co_await levels_[p].tile_layers[i]->draw_raster_gpu(ctx, pass);
      }
    }
  }

  std::optional<varnu::picking::LayerPickingResult> pick(const std::optional<varnu::DataCoord>& data_coord,
                                                         float screen_x, float screen_y) override {
    if (!metadata_) return std::nullopt;
    // The point in data units where the tiles' plot area (the layer's `bounds`) puts it.
    const auto place = varnu::layers::kit::PickPlace::locate(view_, params_.bounds, varnu::UnitsMode::Data,
                                                             varnu::UnitsMode::Data, std::nullopt, screen_x, screen_y);
    const auto q = place ? place->layer_point() : std::nullopt;
    if (!q || !inside_finest(q->first, q->second)) return std::nullopt;
    for (std::size_t p = levels_.size(); p-- > 0;) {
      const auto& level = levels_[p];
      const auto i = varnu::multiscale::pick_visible_tile(metadata_->levels[level.level].height, level.tiles,
                                                         level.model_matrix, q->first, q->second);
      if (i && *i < level.tile_results.size() && level.tile_results[*i] == PrepareResult::Complete) {
        return level.tile_layers[*i]->pick(data_coord, screen_x, screen_y);
      }
    }
    return std::nullopt;
  }

  const Levels& level_sublayers() const { return levels_; }
  const std::shared_ptr<const OmeZarrMultiscaleMetadata>& metadata() const { return metadata_; }

 private:
  // Z, T and C indices outside a level's axes fail the request whatever the view shows, as every
  // tile would fail it.
  void check_level_indices() const {
    const std::vector<uint32_t> c_indices = ome_c_indices(params_.channel_settings);
    for (const auto& shape : metadata_->shapes) {
      OmeZarrArraySource level;
      level.array_shape = shape;
      level.array_dimension_order = metadata_->axis_order;
      level.target_z = params_.target_z;
      level.target_t = params_.target_t;
      check_ome_indices(level, c_indices);
    }
  }

  // The tile layers of the chosen level and every coarser one, coarsest first; levels without
  // visible tiles are left out.
  Levels build_levels() const {
    const auto& m = *metadata_;
    const std::size_t chosen = varnu::multiscale::select_resolution_level(shown_, m.levels);
    const auto ranges = visible_tile_ranges(shown_, m.levels, chosen);
    const double top = pyramid_top(m.levels);
    Levels levels;
    for (std::size_t k = m.levels.size(); k-- > chosen;) {
      LevelSublayers<Tile> level;
      level.level = k;
      level.model_matrix = level_model_matrix(m.levels[k], top);
      level.tiles = varnu::multiscale::tiles_of_range(m.levels[k], ranges[k - chosen]);
      if (level.tiles.empty()) continue;
      const std::array<float, 2> reach = Traits::outline_reach(view_, params_, level.model_matrix);
      for (const auto& tile : level.tiles) {
        typename Tile::Params tile_params;
        place_tile(tile_params, params_, store_.name, m, k, level.model_matrix, tile);
        Traits::fill_tile(tile_params, params_);
        tile_params.halo = tile_halo(m.levels[k], tile, reach, top, shown_.box(), shared_loads_);
        tile_params.shown = shown_in_finest(m.levels, k, tile);
        level.tile_layers.push_back(std::make_unique<Tile>(view_, std::move(tile_params)));
        // Edges in increasing order, also for a mirrored level (negative pixel sizes).
        level.tile_rects.push_back({std::fmin(tile.x0, tile.x1), std::fmin(tile.y0, tile.y1), std::fmax(tile.x0, tile.x1),
                                    std::fmax(tile.y0, tile.y1)});
      }
      levels.push_back(std::move(level));
    }
    return levels;
  }

  // Where the tile loads have got to: the next tile to start (levels in list order, coarsest
  // first, then tile order) and, per level, the results so far and how many tiles have ended.
  struct TileProgress {
    std::size_t level = 0, tile = 0;
    std::vector<std::vector<PrepareResult>> results;
    std::vector<std::size_t> ended;
  };

  // Every tile of every level, at most kTilesInFlight loading at once. A level's results are
  // stored once all its tiles have ended.
  Task<bool> prepare_levels(std::chrono::steady_clock::time_point deadline) {
    TileProgress progress;
    std::size_t tiles = 0;
    for (const auto& level : levels_) {
      progress.results.emplace_back(level.tile_layers.size(), PrepareResult::Incomplete);
      progress.ended.push_back(0);
      tiles += level.tile_layers.size();
    }
    std::vector<Task<bool>> runners;
    for (std::size_t i = 0; i < std::min(tiles, kTilesInFlight); ++i) runners.push_back(run_tiles(progress, deadline));
    (void)co_await varnu::runtime::when_all(std::move(runners));
    co_return true;
  }

  // Starts the next tile whenever the one before has ended, each cut off at `deadline`. A tile
  // whose data the memo holds completes at once, in time whatever the deadline; any other is not
  // started once the deadline has passed (a load it began would only be dropped), so that the
  // prepare ends soon after its time-out however many tiles wait.
  Task<bool> run_tiles(TileProgress& progress, std::chrono::steady_clock::time_point deadline) {
    while (progress.level < levels_.size()) {
      const std::size_t p = progress.level, i = progress.tile;
      auto& level = levels_[p];
      if (++progress.tile == level.tile_layers.size()) {
        ++progress.level;
        progress.tile = 0;
      }
      Tile& tile = *level.tile_layers[i];
      const auto now = std::chrono::steady_clock::now();
      if (tile.data_in_memo()) {
        progress.results[p][i] = co_await tile.prepare(nullptr);
      } else if (now < deadline) {
        try {
          progress.results[p][i] = co_await varnu::runtime::with_timeout(tile.prepare(nullptr), deadline - now);
        } catch (const varnu::runtime::TimedOut&) {
          // Still loading at the deadline: incomplete, undrawn.
        }
      }
      if (++progress.ended[p] == level.tile_layers.size()) level.tile_results = std::move(progress.results[p]);
    }
    co_return true;
  }

  // A tile with nothing inside the finest level's extent is not drawn; else a tile of the finest
  // level drawn is, and a coarser one unless finer levels cover what the view shows of it inside
  // that extent. (Finer tiles exist only inside the view and the extent, so a coarse tile reaching
  // beyond either would otherwise show under complete finer tiles: outlines of two levels at once
  // in a label mask, two levels blended in a translucent image.)
  bool is_drawn(std::size_t p, std::size_t i) const {
    const auto inside = intersect(levels_[p].tile_rects[i], finest_extent(metadata_->levels));
    if (!(inside[0] < inside[2] && inside[1] < inside[3])) return false;
    if (p + 1 == levels_.size()) return true;
    const auto shown = visible_part(inside, pyramid_top(metadata_->levels), shown_.box());
    return !is_tile_occluded(levels_, shown, p + 1);
  }

  // Whether the data point (x, y) lies inside the finest level's extent, edges included.
  bool inside_finest(double x, double y) const {
    const auto e = finest_extent(metadata_->levels);
    const double top = pyramid_top(metadata_->levels);
    return x >= e[0] && x <= e[2] && top - y >= e[1] && top - y <= e[3];
  }

  ViewParams view_;
  Params params_;
  // What the layer's own plot area shows, for its level, its tiles and what of them is drawn.
  varnu::multiscale::PlotView shown_ = varnu::multiscale::plot_view(view_, params_.bounds);
  LayerStore store_;
  std::shared_ptr<const OmeZarrMultiscaleMetadata> metadata_;
  Levels levels_;
  std::shared_ptr<varnu::cache::RequestMemo> shared_loads_;  // while the tiles load
};

}  // namespace varnu_zarr::layers
