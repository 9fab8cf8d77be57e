#pragma once
// "OmeZarrBitmaskLayer": one plane region of one OME-Zarr label array drawn as a label mask. It
// loads exactly as the image twin (OmeZarrBitmapLayer), in the array's own element type, so that
// labels keep their identity, and hands the labels with each channel's styling to a BitmaskLayer.
// The multiscale label-mask layer builds one per visible tile.

#include <memory>
#include <string_view>
#include <vector>

#include "layers/bitmask_layer.hpp"
#include "layers/ome_zarr_array_layer.hpp"

namespace varnu_zarr::layers {

struct OmeZarrBitmaskLayerParams : OmeZarrArraySource {
  std::vector<OmeZarrBitmaskChannelSetting> channel_settings;  // in drawing order
  varnu::UnitsMode stroke_width_unit_mode = varnu::UnitsMode::Pixels;

  static const docread::Record<OmeZarrBitmaskLayerParams>& docread_spec();
};

class OmeZarrBitmaskLayer;

struct OmeZarrBitmaskTraits {
  using Params = OmeZarrBitmaskLayerParams;
  using Inner = varnu::layers::BitmaskLayer;
  using Layer = OmeZarrBitmaskLayer;
  static constexpr std::string_view kLayerType = "OmeZarrBitmaskLayer";
  static std::unique_ptr<Inner> make_inner(const ViewParams& view, const Params& params, varnu::NumericData data);
};

class OmeZarrBitmaskLayer final : public OmeZarrArrayLayer<OmeZarrBitmaskTraits> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "OmeZarrBitmaskLayer";
  using OmeZarrArrayLayer::OmeZarrArrayLayer;
};

}  // namespace varnu_zarr::layers
