#include "plugins.hpp"

#include <mutex>

#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"
#include "layers/zarr_point_3d_layer.hpp"
#include "layers/zarr_point_layer.hpp"
#include "registry.hpp"

namespace varnu::plugins {

void register_all_layers() {
  registry::register_builtin_layers();
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace varnu_zarr::layers;
    static registry::LayerRegistration zarr_point_layer{"ZarrPointLayer", &ZarrPointLayer::from_json};
    registry::submit(&zarr_point_layer);
    static registry::LayerRegistration zarr_point_3d_layer{"ZarrPoint3dLayer", &ZarrPoint3dLayer::from_json};
    registry::submit(&zarr_point_3d_layer);
    static registry::LayerRegistration ome_zarr_bitmap_layer{"OmeZarrBitmapLayer", &OmeZarrBitmapLayer::from_json};
    registry::submit(&ome_zarr_bitmap_layer);
    static registry::LayerRegistration ome_zarr_bitmask_layer{"OmeZarrBitmaskLayer", &OmeZarrBitmaskLayer::from_json};
    registry::submit(&ome_zarr_bitmask_layer);
    static registry::LayerRegistration ome_zarr_bitmap_multiscale_layer{"OmeZarrBitmapMultiscaleLayer",
                                                                        &OmeZarrBitmapMultiscaleLayer::from_json};
    registry::submit(&ome_zarr_bitmap_multiscale_layer);
    static registry::LayerRegistration ome_zarr_bitmask_multiscale_layer{"OmeZarrBitmaskMultiscaleLayer",
                                                                         &OmeZarrBitmaskMultiscaleLayer::from_json};
    registry::submit(&ome_zarr_bitmask_multiscale_layer);
  });
}

}  // namespace varnu::plugins
