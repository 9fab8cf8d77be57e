#pragma once
// "OmeZarrBitmaskMultiscaleLayer": a label image stored as an OME-NGFF 0.5 pyramid, drawn tile by
// tile (OmeZarrBitmaskLayer tiles) at the level that suits the view, with per-channel fills,
// outlines and emphasis. Stroke widths in Data units measure the level's data space (metres).

#include <string_view>
#include <vector>

#include "layers/ome_zarr_bitmask_layer.hpp"
#include "layers/ome_zarr_multiscale_layer.hpp"

namespace varnu_zarr::layers {

struct OmeZarrBitmaskMultiscaleLayerParams : OmeZarrMultiscaleSource {
  std::vector<OmeZarrBitmaskChannelSetting> channel_settings;  // handed to every tile
  varnu::UnitsMode stroke_width_unit_mode = varnu::UnitsMode::Pixels;

  static const docread::Record<OmeZarrBitmaskMultiscaleLayerParams>& docread_spec();
};

class OmeZarrBitmaskMultiscaleLayer;

struct OmeZarrBitmaskMultiscaleTraits {
  using Params = OmeZarrBitmaskMultiscaleLayerParams;
  using Tile = OmeZarrBitmaskLayer;
  using Layer = OmeZarrBitmaskMultiscaleLayer;
  static constexpr std::string_view kLayerType = "OmeZarrBitmaskMultiscaleLayer";
  static void fill_tile(OmeZarrBitmaskLayerParams& tile, const Params& params) {
    tile.channel_settings = params.channel_settings;
    tile.stroke_width_unit_mode = params.stroke_width_unit_mode;
  }
  static std::array<float, 2> outline_reach(const ViewParams& view, const Params& params,
                                            const std::array<float, 16>& model_matrix);
  // The label-mask channel settings hold nothing that only a tile would check.
  static void check_settings(const Params&) {}
};

class OmeZarrBitmaskMultiscaleLayer final : public OmeZarrMultiscaleLayer<OmeZarrBitmaskMultiscaleTraits> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "OmeZarrBitmaskMultiscaleLayer";
  using OmeZarrMultiscaleLayer::OmeZarrMultiscaleLayer;
};

}  // namespace varnu_zarr::layers
