#pragma once
// "OmeZarrBitmapLayer": one plane region of one OME-Zarr array drawn as a multichannel image.
// Each channel setting reads its index on the C axis of the region; the channels are joined and
// drawn by a BitmapLayer with Data units on both axes, placed at the region's corner inside the
// whole array. Picks add "array_x" and "array_y", the pixel inside the whole array. The
// multiscale image layer builds one per visible tile.

#include <memory>
#include <string_view>
#include <vector>

#include "layers/bitmap_layer.hpp"
#include "layers/ome_zarr_array_layer.hpp"

namespace varnu_zarr::layers {

struct OmeZarrBitmapLayerParams : OmeZarrArraySource {
  std::vector<OmeZarrChannelSetting> channel_settings;  // in drawing order

  static const docread::Record<OmeZarrBitmapLayerParams>& docread_spec();
};

class OmeZarrBitmapLayer;

struct OmeZarrBitmapTraits {
  using Params = OmeZarrBitmapLayerParams;
  using Inner = varnu::layers::BitmapLayer;
  using Layer = OmeZarrBitmapLayer;
  static constexpr std::string_view kLayerType = "OmeZarrBitmapLayer";
  static std::unique_ptr<Inner> make_inner(const ViewParams& view, const Params& params, varnu::NumericData data);
};

class OmeZarrBitmapLayer final : public OmeZarrArrayLayer<OmeZarrBitmapTraits> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "OmeZarrBitmapLayer";
  using OmeZarrArrayLayer::OmeZarrArrayLayer;
};

}  // namespace varnu_zarr::layers
