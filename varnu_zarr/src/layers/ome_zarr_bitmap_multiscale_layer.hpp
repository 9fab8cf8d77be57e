#pragma once
// "OmeZarrBitmapMultiscaleLayer": a multichannel image stored as an OME-NGFF 0.5 pyramid, drawn
// tile by tile (OmeZarrBitmapLayer tiles) at the level that suits the view, coarser levels filling
// in where finer tiles have not arrived.

#include <string_view>
#include <vector>

#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_multiscale_layer.hpp"

namespace varnu_zarr::layers {

struct OmeZarrBitmapMultiscaleLayerParams : OmeZarrMultiscaleSource {
  std::vector<OmeZarrChannelSetting> channel_settings;  // handed to every tile

  static const docread::Record<OmeZarrBitmapMultiscaleLayerParams>& docread_spec();
};

class OmeZarrBitmapMultiscaleLayer;

struct OmeZarrBitmapMultiscaleTraits {
  using Params = OmeZarrBitmapMultiscaleLayerParams;
  using Tile = OmeZarrBitmapLayer;
  using Layer = OmeZarrBitmapMultiscaleLayer;
  static constexpr std::string_view kLayerType = "OmeZarrBitmapMultiscaleLayer";
  static void fill_tile(OmeZarrBitmapLayerParams& tile, const Params& params) {
    tile.channel_settings = params.channel_settings;
  }
  // Images have no outlines: their tiles read nothing around their regions.
  static std::array<float, 2> outline_reach(const ViewParams&, const Params&, const std::array<float, 16>&) {
    return {0.0f, 0.0f};
  }
  // Every tile would refuse these colours; they are refused whether or not a tile is in view.
  static void check_settings(const Params& params) {
    for (std::size_t i = 0; i < params.channel_settings.size(); ++i) {
      varnu::layers::check_channel_color(i, params.channel_settings[i].color);
    }
  }
};

class OmeZarrBitmapMultiscaleLayer final : public OmeZarrMultiscaleLayer<OmeZarrBitmapMultiscaleTraits> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "OmeZarrBitmapMultiscaleLayer";
  using OmeZarrMultiscaleLayer::OmeZarrMultiscaleLayer;
};

}  // namespace varnu_zarr::layers
