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

void register_all_layers() {
  registry::register_builtin_layers();
  static std::once_flag once;
  std::call_once(once, [] {
    using namespace varnu_zarr::layers;
    static registry::LayerRegistration zarr_point_layer{"ZarrPointLayer", &ZarrPointLayer::from_json};
    registry::submit(&zarr_point_layer);
    static registry::LayerRegistration zarr_point_3d_layer{"ZarrPoint3dLayer", &ZarrPoint3dLayer::from_json};
    registry::submit(&zarr_point_3d_layer);
    static registry::LayerRegistration zarr_bar_plot_layer{"ZarrBarPlotLayer", &ZarrBarPlotLayer::from_json};
    registry::submit(&zarr_bar_plot_layer);
    static registry::LayerRegistration zarr_histogram_layer{"ZarrHistogramLayer", &ZarrHistogramLayer::from_json};
    registry::submit(&zarr_histogram_layer);
    static registry::LayerRegistration adata_zarr_dot_plot_layer{"AdataZarrDotPlotLayer",
                                                                 &AdataZarrDotPlotLayer::from_json};
    registry::submit(&adata_zarr_dot_plot_layer);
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
