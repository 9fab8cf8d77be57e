/*
 * Defines the image layer's document keys and turns its loaded column into a core bitmap layer,
 * which the shared layer frame then prepares, draws and picks from.
 */
#include "layers/ome_zarr_bitmap_layer.hpp"

namespace varnu_zarr::layers {

const docread::Record<OmeZarrBitmapLayerParams>& OmeZarrBitmapLayerParams::docread_spec() {
  using P = OmeZarrBitmapLayerParams;
  static const docread::Record<P> record("OmeZarrBitmapLayerParams", [] {
    auto fields = ome_array_source_fields<P>();
    fields.push_back(docread::defaulted("channel_settings", &P::channel_settings)
                         .means("C index, window and colour of each drawn channel, in drawing order"));
    // Appended last because the shared helpers split the keys around the channel settings to keep
    // key order.
    for (auto& f : ome_array_trailing_fields<P>()) fields.push_back(std::move(f));
    return fields;
  }());
  return record;
}

std::unique_ptr<varnu::layers::BitmapLayer> OmeZarrBitmapTraits::make_inner(const ViewParams& view,
                                                                           const Params& params,
                                                                           varnu::NumericData data) {
  varnu::layers::BitmapLayerParams inner;
  place_ome_plane(inner, params, ome_plane(params, params.channel_settings.size()), std::move(data));
  // The column was joined in this same order, so c_index is no longer needed: settings with
  // c_index 3 then 0 become column channels 0 and 1.
  for (const auto& s : params.channel_settings) inner.channel_settings.push_back({s.window, s.color});
  return std::make_unique<varnu::layers::BitmapLayer>(view.clone(), std::move(inner));
}

}  // namespace varnu_zarr::layers
