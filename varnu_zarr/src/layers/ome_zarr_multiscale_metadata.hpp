#pragma once
// The metadata of one multiscale image of an OME-NGFF 0.5 group (its "ome" attribute): the axis
// order, and per level (finest first) the physical pixel size in metres, the extent, the tile
// size and the array's own metadata, so that tiles can be read without opening the arrays again.
// Only metadata is read, never chunk data. Each multiscale layer type memoises its records in a
// memo map of its own.

#include <docread/docread.hpp>
#include <zarrlib/zarrlib.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache.hpp"
#include "layers/ome_zarr_utils.hpp"
#include "multiscale_utils.hpp"
#include "runtime.hpp"
#include "zarr.hpp"

namespace varnu_zarr::layers {

struct OmeZarrMultiscaleMetadata {
  std::vector<varnu::multiscale::ResolutionLevel> levels;  // pixel sizes in metres
  std::vector<std::string> paths;                           // each level's array path, as opened
  std::vector<std::vector<uint64_t>> shapes;                // every axis, in array order
  std::vector<std::vector<uint64_t>> chunk_shapes;          // of the origin chunk
  std::vector<std::shared_ptr<const zarrlib::Json>> level_metadata;  // as read; shared with every tile
  OmeDimensionOrder axis_order{{OmeDim::Y, OmeDim::X}};
};

// Reads multiscale image `multiscale_index` of the group at `group_path`. Every failure fails the
// request with a message ("Failed to open zarr group for OME-Zarr metadata: ...", "OME attribute
// missing", "Failed to parse OME attributes: ...", "Expected OME-NGFF multiscales metadata",
// "Invalid OME-Zarr dimension order '{}': {}", "Expected space unit for X axis, got non-space
// unit: {}", "Failed to open array at {}: {}", ...); none is a time-out.
varnu::runtime::Task<OmeZarrMultiscaleMetadata> load_metadata(varnu::StoreHandle store, std::string group_path,
                                                              std::size_t multiscale_index);

// The memo key of a layer's metadata: store name, group path, "multiscale_{index}".
varnu::cache::MemoKey multiscale_metadata_key(const std::string& store_name, const std::string& group_path,
                                              std::size_t multiscale_index);

// The loader's record from the memo map of layer type `Layer` (one map per layer
// type), or the loader's value, remembered when `cache_enabled` as read from `source`.
template <class Layer>
struct MultiscaleMetadataOf : OmeZarrMultiscaleMetadata {};

template <class Layer>
varnu::runtime::Task<MultiscaleMetadataOf<Layer>> metadata_of_layer(varnu::runtime::Task<OmeZarrMultiscaleMetadata> load) {
  MultiscaleMetadataOf<Layer> out;
  static_cast<OmeZarrMultiscaleMetadata&>(out) = co_await std::move(load);
  co_return out;
}

template <class Layer>
varnu::runtime::Task<std::shared_ptr<const OmeZarrMultiscaleMetadata>> use_memo_multiscale_metadata(
    varnu::cache::MemoKey key, bool cache_enabled, varnu::runtime::Task<OmeZarrMultiscaleMetadata> loader,
    varnu::cache::MemoSource source) {
  co_return co_await varnu::cache::use_memo<MultiscaleMetadataOf<Layer>>(
      std::move(key), cache_enabled, metadata_of_layer<Layer>(std::move(loader)), std::move(source));
}

}  // namespace varnu_zarr::layers
