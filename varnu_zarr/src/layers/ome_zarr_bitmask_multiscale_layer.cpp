#include "key_meanings.hpp"
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"

namespace varnu_zarr::layers {

const docread::Record<OmeZarrBitmaskMultiscaleLayerParams>& OmeZarrBitmaskMultiscaleLayerParams::docread_spec() {
  using P = OmeZarrBitmaskMultiscaleLayerParams;
  static const docread::Record<P> record("OmeZarrBitmaskMultiscaleLayerParams", [] {
    auto fields = ome_multiscale_source_fields<P>();
    fields.push_back(docread::defaulted("channel_settings", &P::channel_settings)
                         .means("C index and styling of each drawn label channel, in drawing order"));
    fields.push_back(docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode)
                         .means("Unit of the channels' outline thicknesses"));
    fields.push_back(base_field<P>("opacity", &OmeZarrMultiscaleSource::opacity).means(varnu::meaning::layer_opacity));
    return fields;
  }());
  return record;
}

}  // namespace varnu_zarr::layers
