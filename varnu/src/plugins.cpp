/*
 * Submits one registration node per Zarr-backed layer type to the layer registry, after the
 * built-in layers, and does so once per process however often it is asked.
 */
#include "plugins.hpp"

#include <mutex>

#include "layers/adata_zarr_dotplot_layer.hpp"
#include "layers/zarr_bar_plot_layer.hpp"
#include "layers/zarr_histogram_layer.hpp"
#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"
#include "layers/zarr_point_3d_layer.hpp"
#include "layers/zarr_point_layer.hpp"
#include "registry.hpp"

namespace varnu::plugins {
namespace {

// One registration node per layer type, under the name the class declares.
template <class Layer, class Params>
void register_layer() {
  // Static, so the address handed to submit stays valid after this returns; each Layer and Params
  // pair instantiates its own node.
  static registry::LayerRegistration registration{Layer::kLayerType, &Layer::from_json,
                                                  &registry::describe_params<Params>};
  registry::submit(&registration);
}

}  // namespace

void register_all_layers() {
  registry::register_builtin_layers();
  static std::once_flag once;
  // A repeated call skips this block, so no node is submitted twice, and a concurrent caller waits
  // until the first has finished. The built-in registration above stands outside this guard and
  // runs on each call.
  std::call_once(once, [] {
    using namespace varnu_zarr::layers;
    register_layer<ZarrPointLayer, ZarrPointLayerParams>();
    register_layer<ZarrPoint3dLayer, ZarrPoint3dLayerParams>();
    register_layer<ZarrBarPlotLayer, ZarrBarPlotLayerParams>();
    register_layer<ZarrHistogramLayer, ZarrHistogramLayerParams>();
    register_layer<AdataZarrDotPlotLayer, AdataZarrDotPlotLayerParams>();
    register_layer<OmeZarrBitmapLayer, OmeZarrBitmapLayerParams>();
    register_layer<OmeZarrBitmaskLayer, OmeZarrBitmaskLayerParams>();
    register_layer<OmeZarrBitmapMultiscaleLayer, OmeZarrBitmapMultiscaleLayerParams>();
    register_layer<OmeZarrBitmaskMultiscaleLayer, OmeZarrBitmaskMultiscaleLayerParams>();
  });
}

}  // namespace varnu::plugins
