#pragma once
// What the two single-array OME-Zarr layers (the image and the label mask) share: the keys that
// name an array, its axes and the plane region to read; the load of that region, one subset per
// drawn channel through the memo, joined channel-major into one column of the array's
// own element type; and the layer frame that loads under one time-out, builds the core layer from
// the column and forwards drawing and picking to it.
//
// The region: Y and X read `slice_y` / `slice_x` ([start, end), the whole axis when absent), Z
// and T read `target_z` / `target_t` (0 when absent), C reads each channel's `c_index`; an axis the
// order does not name is read whole. Every index is checked against `array_shape` and that against
// the array's own shape before anything is read.

#include <docread/docread.hpp>
#include <zarrlib/zarrlib.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache.hpp"
#include "key_meanings.hpp"
#include "layers/dimension_order.hpp"
#include "layers/ome_zarr_utils.hpp"
#include "layers/zarr_layer.hpp"
#include "multiscale_utils.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"
#include "positioning.hpp"

namespace varnu_zarr::layers {

// Zarr array metadata given inline (a zarr.json or .zarray document); reading it checks that the
// array library can build an array from it. Shared, unchanged, by the tiles of one level.
struct ZarrArrayMetadata {
  std::shared_ptr<const zarrlib::Json> document;
};

// Labels read around a tile's region for its outlines to see, never drawn: columns on the left and
// right, rows above (towards row 0) and below, as many as asked but no more than the array and the
// neighbouring tile there hold. `level`, `row` and `col` place the tile in its level's tile grid;
// `shared_loads`, the memo of the request's tiles while they load, serves when the process's memo
// is off.
struct OmeHalo {
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  varnu::multiscale::ResolutionLevel level;
  int64_t row = 0, col = 0;
  std::weak_ptr<varnu::cache::RequestMemo> shared_loads;
};

// The keys of both single-array layers but their channel settings.
struct OmeZarrArraySource {
  std::optional<std::string> store_name;
  std::string array_path;
  std::optional<ZarrArrayMetadata> array_metadata;  // present: no metadata read from the store
  std::vector<uint64_t> array_shape;                // every axis, in array order
  std::vector<uint64_t> array_chunk_shape;          // kept, never read
  OmeDimensionOrder array_dimension_order{{OmeDim::Y, OmeDim::X}};
  std::optional<uint64_t> target_z;
  std::optional<uint64_t> target_t;
  std::optional<std::array<float, 16>> model_matrix;  // identity when absent
  std::optional<std::array<uint64_t, 2>> slice_x;     // [start, end)
  std::optional<std::array<uint64_t, 2>> slice_y;
  std::optional<varnu::MarginParams> bounds;
  float opacity = 1.0f;
  std::string layer_id;
  // Set by the multiscale label-mask layer for its tiles, no document key: the region is then read
  // with its halo (see load_ome_tile_data).
  std::optional<OmeHalo> halo;
  // Set by the multiscale layers for tiles that reach beyond the finest level, no document key: the
  // region is drawn only as far as its first shown[0] columns and shown[1] rows.
  std::optional<std::array<double, 2>> shown;
};

// A record field of P for a key of one of its base records (absent keys keep their defaults).
template <class P, class Base, class M>
docread::Field<P> base_field(std::string key, M Base::*member) {
  return docread::defaulted(std::move(key), static_cast<M P::*>(member));
}

// The record fields of the keys before the channel settings, in key order.
template <class P>
std::vector<docread::Field<P>> ome_array_source_fields() {
  using S = OmeZarrArraySource;
  return {base_field<P>("store_name", &S::store_name)
              .means(varnu::meaning::store_name),
          base_field<P>("array_path", &S::array_path)
              .means("Path of the array in the store, starting with a slash (\"/0\", \"/image/0\")"),
          base_field<P>("array_metadata", &S::array_metadata)
              .means("The array's Zarr metadata given inline; null: read from the store"),
          base_field<P>("array_shape", &S::array_shape).means("Extent of every axis of the array, in array order"),
          base_field<P>("array_chunk_shape", &S::array_chunk_shape).means("Kept and not read"),
          base_field<P>("array_dimension_order", &S::array_dimension_order)
              .means("Axis letters of the array, in array order; must contain Y and X; default \"YX\""),
          base_field<P>("target_z", &S::target_z).means("Index read on the Z axis; null: 0"),
          base_field<P>("target_t", &S::target_t).means("Index read on the T axis; null: 0"),
          base_field<P>("model_matrix", &S::model_matrix)
              .means("4 x 4 matrix, column by column, applied to array-pixel positions; null: identity"),
          base_field<P>("slice_x", &S::slice_x)
              .means("Range [start, end) of columns read on the X axis; null: the whole axis"),
          base_field<P>("slice_y", &S::slice_y)
              .means("Range [start, end) of rows read on the Y axis; null: the whole axis")};
}

// The record fields of the keys after the channel settings, in key order.
template <class P>
std::vector<docread::Field<P>> ome_array_trailing_fields() {
  using S = OmeZarrArraySource;
  return {base_field<P>("bounds", &S::bounds)
              .means(varnu::meaning::bounds),
          base_field<P>("opacity", &S::opacity).means("Opacity of the whole image"),
          base_field<P>("layer_id", &S::layer_id).means(varnu::meaning::layer_id)};
}

// The region a layer reads and where its image sits inside the whole array.
struct OmePlane {
  uint64_t x_start = 0, x_end = 0, y_start = 0, y_end = 0;
  uint32_t width = 0, height = 0, channels = 0;
  bool y_before_x = true;  // Y precedes X among the array's axes
  // Lower-left corner of the region in array pixels, from the left and from the bottom edge.
  std::array<uint32_t, 2> pixel_offset{0, 0};
  // The flat column's three-entry shape in the order the core layers name CYX (Y before X) or
  // CXY: [C, H, W] or [C, W, H].
  std::vector<uint32_t> shape() const;
};

// The region of `source` for `channels` drawn channels; throws (a failed request) when the order
// names an axis that `array_shape` lacks, a slice is reversed or leaves its axis, or the region
// is too large for an image column.
OmePlane ome_plane(const OmeZarrArraySource& source, std::size_t channels);

// The region of `source` widened by its halo (the region itself without one), as ome_plane.
OmePlane ome_halo_plane(const OmeZarrArraySource& source, std::size_t channels);

// Fails the request unless every axis the order names has an extent in `array_shape` and target_z,
// target_t and every C index (`c_indices`, of channel_settings in order) lie inside their axes.
void check_ome_indices(const OmeZarrArraySource& source, const std::vector<uint32_t>& c_indices);

// Reads the region of every channel (`c_indices`, in drawing order) concurrently, each through
// the numeric memo, and joins them channel-major. Opening failures, an unsupported
// element type and indices outside the array fail the request (std::runtime_error); the first
// failed retrieval in channel order is thrown as ArrayReadError once every channel has finished.
// `source` and `store` must outlive the load.
//
// With a halo, the column holds the region widened by it (ome_halo_plane). The halo comes from the
// whole regions of the neighbouring tiles it reaches into, read under the keys their own tiles
// read them by through the memo (the tiles' shared one when the process's is off), so that a chunk
// is read once for all the tiles that need it. The first failed retrieval, the region's own first,
// is thrown once every part has finished.
Task<varnu::NumericData> load_ome_tile_data(const OmeZarrArraySource& source, const LayerStore& store,
                                           std::vector<uint32_t> c_indices, bool cache_enabled);

// The bytes of the region of `source` that load_ome_tile_data reads for `channels` channels, as
// the array's metadata (inline or the store's) give its element size; 0 when the region or the
// array is bad or cannot be opened (the load reports that).
Task<std::size_t> ome_region_bytes(const OmeZarrArraySource& source, const LayerStore& store, std::size_t channels);

// True when the memo holds every channel of the region of `source`, and of every neighbouring
// tile its halo reaches into (a load then completes at once). Fails the request as the load would
// for a bad region.
bool ome_tile_data_in_memo(const OmeZarrArraySource& source, const LayerStore& store,
                           const std::vector<uint32_t>& c_indices, bool cache_enabled);

// The C index of every channel setting, in order.
template <class Setting>
std::vector<uint32_t> ome_c_indices(const std::vector<Setting>& settings) {
  std::vector<uint32_t> out;
  out.reserve(settings.size());
  for (const auto& s : settings) out.push_back(s.c_index);
  return out;
}

// Fills the placement and data of a core image or label-mask record from the layer's keys and
// the loaded column: Data units on both axes, the region's pixel offset and order, the model
// matrix (identity when absent), bounds, opacity and id.
template <class InnerParams>
void place_ome_plane(InnerParams& out, const OmeZarrArraySource& source, const OmePlane& plane,
                     varnu::NumericData data) {
  out.layer_id = source.layer_id;
  out.bounds = source.bounds;
  out.data_unit_mode_x = varnu::UnitsMode::Data;
  out.data_unit_mode_y = varnu::UnitsMode::Data;
  out.pixel_offset = plane.pixel_offset;
  out.model_matrix = source.model_matrix.value_or(varnu::positioning::identity());
  out.dimension_order = plane.y_before_x ? varnu::layers::DimensionOrder::CYX : varnu::layers::DimensionOrder::CXY;
  out.shape = plane.shape();
  out.opacity = source.opacity;
  out.shown = source.shown;
  out.data = std::move(data);
}

// Adds "array_x" and "array_y" (the picked pixel in the whole array) to a hit of the core layer,
// from its "x" and "y" and the slice starts.
void add_array_coordinates(varnu::picking::LayerPickingResult& hit, const OmeZarrArraySource& source);

// The frame of a single-array layer. Traits give the parameter record (`Params`, derived from
// OmeZarrArraySource, with its `channel_settings`), the core layer (`Inner`), the layer class
// (`Layer`), the layer type name (`kLayerType`) and the core layer built from the loaded column
// (`make_inner`, whose checks fail the request).
template <class Traits>
class OmeZarrArrayLayer : public varnu::PreparedAndDraw {
 public:
  using Params = typename Traits::Params;
  using Inner = typename Traits::Inner;

  // Resolves the store and takes its handle; reads and checks nothing else.
  OmeZarrArrayLayer(const ViewParams& view, Params params)
      : view_(view.clone()), params_(std::move(params)), store_(LayerStore::resolve(params_.store_name, view_)) {}

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params,
                                                            const ViewParams& view) {
    return std::make_unique<typename Traits::Layer>(view, read_layer_params<Params>(layer_params));
  }

  // The joined channel column of the layer's region.
  Task<varnu::NumericData> load_tile_data() const {
    return load_ome_tile_data(params_, store_, ome_c_indices(params_.channel_settings), view_.cache_enabled);
  }

  // See ome_tile_data_in_memo.
  bool data_in_memo() const {
    return ome_tile_data_in_memo(params_, store_, ome_c_indices(params_.channel_settings), view_.cache_enabled);
  }

  Task<std::size_t> memory_need() override {
    return ome_region_bytes(params_, store_, params_.channel_settings.size());
  }

  // Loads under one time-out of the request's load duration; incomplete when it runs out or the
  // store has the data not ready, leaving the layer undrawn.
  Task<PrepareResult> prepare(const varnu::GpuContext* ctx) override {
    varnu::NumericData data;
    std::vector<Load> loads;
    loads.push_back(assign(data, load_tile_data()));
    if (!co_await run_loads(Traits::kLayerType, view_, std::move(loads))) co_return PrepareResult::Incomplete;
    std::unique_ptr<Inner> inner = Traits::make_inner(view_, params_, std::move(data));
    const PrepareResult result = co_await inner->prepare(ctx);
    inner_ = std::move(inner);
    co_return result;
  }

  Task<void> draw_svg(varnu::two::SvgContext& svg) override {
    if (inner_) co_await inner_->draw_svg(svg);
  }

  Task<void> draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) override {
    if (inner_) co_await inner_->draw_raster_gpu(ctx, pass);
  }

  std::optional<varnu::picking::LayerPickingResult> pick(const std::optional<varnu::DataCoord>& data_coord,
                                                         float screen_x, float screen_y) override {
    if (!inner_) return std::nullopt;
    auto hit = inner_->pick(data_coord, screen_x, screen_y);
    if (hit) add_array_coordinates(*hit, params_);
    return hit;
  }

  const Params& params() const { return params_; }
  const Inner* inner() const { return inner_.get(); }

 private:
  ViewParams view_;
  Params params_;
  LayerStore store_;
  std::unique_ptr<Inner> inner_;
};

}  // namespace varnu_zarr::layers

template <>
struct docread::Reader<varnu_zarr::layers::ZarrArrayMetadata> {
  static varnu_zarr::layers::ZarrArrayMetadata read(const Json& value);
  static std::string json_type(Glossary&) { return "object (Zarr array metadata, as in zarr.json or .zarray)"; }
};
