#include "layers/ome_zarr_bitmask_layer.hpp"

namespace varnu_zarr::layers {

const docread::Record<OmeZarrBitmaskLayerParams>& OmeZarrBitmaskLayerParams::docread_spec() {
  using P = OmeZarrBitmaskLayerParams;
  static const docread::Record<P> record("OmeZarrBitmaskLayerParams", [] {
    auto fields = ome_array_source_fields<P>();
    fields.push_back(docread::defaulted("channel_settings", &P::channel_settings)
                         .means("C index and styling of each drawn label channel, in drawing order"));
    fields.push_back(docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode)
                         .means("Unit of the channels' outline thicknesses"));
    for (auto& f : ome_array_trailing_fields<P>()) fields.push_back(std::move(f));
    return fields;
  }());
  return record;
}

std::unique_ptr<varnu::layers::BitmaskLayer> OmeZarrBitmaskTraits::make_inner(const ViewParams& view,
                                                                             const Params& params,
                                                                             varnu::NumericData data) {
  varnu::layers::BitmaskLayerParams inner;
  place_ome_plane(inner, params, ome_plane(params, params.channel_settings.size()), std::move(data));
  inner.stroke_width_unit_mode = params.stroke_width_unit_mode;
  for (const auto& s : params.channel_settings) inner.channel_settings.push_back(s.settings);
  return std::make_unique<varnu::layers::BitmaskLayer>(view.clone(), std::move(inner));
}

}  // namespace varnu_zarr::layers
