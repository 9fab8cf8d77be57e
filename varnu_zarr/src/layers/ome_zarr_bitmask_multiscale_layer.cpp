/*
 * Describes the keys of a label-mask pyramid layer and works out how far its outlines reach beyond
 * a tile at a given level. That reach decides how many neighbouring labels each tile reads.
 */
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

// Fills a parameter record with no labels or shape and lets BitmaskLayer measure it. A new tile
// setting that affects outline width has to be copied here as well as in fill_tile, or the halo is
// sized for other outlines than those drawn.
std::array<float, 2> OmeZarrBitmaskMultiscaleTraits::outline_reach(const ViewParams& view, const Params& params,
                                                                  const std::array<float, 16>& model_matrix) {
  // A tile's core layer as far as placement and outlines go (Data units on both axes).
  varnu::layers::BitmaskLayerParams tile;
  tile.bounds = params.bounds;
  // The reach counts texels of one level, so it needs that level's own matrix.
  tile.model_matrix = model_matrix;
  tile.stroke_width_unit_mode = params.stroke_width_unit_mode;
  for (const auto& s : params.channel_settings) tile.channel_settings.push_back(s.settings);
  return varnu::layers::BitmaskLayer::outline_reach(view, tile);
}

}  // namespace varnu_zarr::layers
