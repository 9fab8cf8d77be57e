/*
 * Describes the keys of a label mask drawn from one array region, and turns the loaded labels into
 * a BitmaskLayer. The labels arrive with the halo around the region, so make_inner works with two
 * planes: the region, which is placed, and the wider one, which gives the data's shape.
 */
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
    // The trailing fields are appended last so that they follow this layer's own keys.
    for (auto& f : ome_array_trailing_fields<P>()) fields.push_back(std::move(f));
    return fields;
  }());
  return record;
}

std::unique_ptr<varnu::layers::BitmaskLayer> OmeZarrBitmaskTraits::make_inner(const ViewParams& view,
                                                                             const Params& params,
                                                                             varnu::NumericData data) {
  varnu::layers::BitmaskLayerParams inner;
  const OmePlane plane = ome_plane(params, params.channel_settings.size());
  // Placement uses the region without its halo, so a wider halo does not move or stretch the drawn
  // mask.
  place_ome_plane(inner, params, plane, std::move(data));
  // The labels of the halo come with the region's: outlines see them, nothing draws them.
  const OmePlane whole = ome_halo_plane(params, params.channel_settings.size());
  inner.shape = whole.shape();
  // Texels to leave undrawn at the low and high X sides, then the low and high Y sides. A region
  // of columns 256 to 512 read as 250 to 520 gives 6 and 8.
  inner.halo = {uint32_t(plane.x_start - whole.x_start), uint32_t(whole.x_end - plane.x_end),
                uint32_t(plane.y_start - whole.y_start), uint32_t(whole.y_end - plane.y_end)};
  inner.stroke_width_unit_mode = params.stroke_width_unit_mode;
  for (const auto& s : params.channel_settings) inner.channel_settings.push_back(s.settings);
  return std::make_unique<varnu::layers::BitmaskLayer>(view.clone(), std::move(inner));
}

}  // namespace varnu_zarr::layers
