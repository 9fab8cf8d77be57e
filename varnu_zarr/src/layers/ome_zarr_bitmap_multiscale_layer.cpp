/*
 * Describes the keys a multichannel image pyramid layer accepts: the shared pyramid keys come
 * first, then its channel settings, with opacity last.
 */
#include "key_meanings.hpp"
#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"

namespace varnu_zarr::layers {

const docread::Record<OmeZarrBitmapMultiscaleLayerParams>& OmeZarrBitmapMultiscaleLayerParams::docread_spec() {
  using P = OmeZarrBitmapMultiscaleLayerParams;
  // The static local runs this lambda on the first call only; later calls return the same record.
  static const docread::Record<P> record("OmeZarrBitmapMultiscaleLayerParams", [] {
    auto fields = ome_multiscale_source_fields<P>();
    fields.push_back(docread::defaulted("channel_settings", &P::channel_settings)
                         .means("C index, window and colour of each drawn channel, in drawing order"));
    fields.push_back(base_field<P>("opacity", &OmeZarrMultiscaleSource::opacity).means(varnu::meaning::layer_opacity));
    return fields;
  }());
  return record;
}

}  // namespace varnu_zarr::layers
