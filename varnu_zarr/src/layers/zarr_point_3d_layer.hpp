#pragma once
// "ZarrPoint3dLayer": a 3-D point cloud whose x, y, z positions and category codes are arrays of
// a Zarr store, coloured with the "Tableau10" palette and drawn by a Point3dLayer (GPU only:
// nothing in SVG output) once the data has arrived.

#include <memory>
#include <optional>
#include <string>

#include "layers/point_3d_layer.hpp"
#include "layers/zarr_layer.hpp"

namespace varnu_zarr::layers {

struct ZarrPoint3dLayerParams {
  std::string layer_id;
  std::optional<varnu::MarginParams> bounds;
  float point_radius = 1.0f;
  varnu::layers::PointShapeMode point_shape_mode = varnu::layers::PointShapeMode::Circle;
  std::optional<std::string> store_name;
  std::string x_key;
  std::string y_key;
  std::string z_key;
  std::optional<std::string> color_key;  // required by prepare

  static const docread::Record<ZarrPoint3dLayerParams>& docread_spec();
};

class ZarrPoint3dLayer final
    : public InnerLayerFrame<ZarrPoint3dLayerParams, varnu::layers::Point3dLayer> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "ZarrPoint3dLayer";
  ZarrPoint3dLayer(const ViewParams& view, ZarrPoint3dLayerParams params);

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params, const ViewParams& view);

  Task<std::size_t> memory_need() override;
  Task<PrepareResult> prepare(const varnu::GpuContext* ctx) override;
  // The points have no SVG form.
  Task<void> draw_svg(varnu::two::SvgContext& svg) override;
};

}  // namespace varnu_zarr::layers
