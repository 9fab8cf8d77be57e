#pragma once
// "ZarrPointLayer": a scatter plot whose positions, category codes and filter and selection
// columns are arrays of a Zarr store. Points take the "Category10" colours of their codes; when
// no radius or opacity is given, they are derived from the number of points, the data extent and
// the visible part of the view. Once the data has arrived, a PointLayer draws and picks.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "layers/point_layer.hpp"
#include "layers/zarr_layer.hpp"
#include "zarr_emphasis_criteria.hpp"

namespace varnu_zarr::layers {

struct ZarrPointLayerParams {
  std::string layer_id;
  std::optional<varnu::MarginParams> bounds;
  varnu::UnitsMode data_unit_mode_x = varnu::UnitsMode::Data;
  varnu::UnitsMode data_unit_mode_y = varnu::UnitsMode::Data;
  varnu::UnitsMode point_radius_unit_mode_x = varnu::UnitsMode::Pixels;
  varnu::UnitsMode point_radius_unit_mode_y = varnu::UnitsMode::Pixels;
  varnu::layers::PointShapeMode point_shape_mode = varnu::layers::PointShapeMode::Circle;
  std::optional<std::array<float, 16>> model_matrix;
  std::optional<float> point_radius;   // absent: derived
  std::optional<float> point_opacity;  // absent: derived
  std::optional<std::string> store_name;
  std::string x_key;
  std::string y_key;
  std::optional<std::string> color_key;  // required by prepare
  ZarrCriteriaList selection_criteria;
  ZarrCriteriaList filtering_criteria;
  std::optional<std::array<uint8_t, 3>> background_fill_color;
  std::optional<std::array<uint8_t, 3>> background_stroke_color;

  static const docread::Record<ZarrPointLayerParams>& docread_spec();
};

// The derived radius and opacity of n points whose x and y extents are dx and dy, for a view.
struct DerivedPointStyle {
  float radius;
  float opacity;
};
DerivedPointStyle derive_point_style(uint64_t n, float dx, float dy, const ViewParams& view);

class ZarrPointLayer final : public InnerLayerFrame<ZarrPointLayerParams, varnu::layers::PointLayer> {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "ZarrPointLayer";
  ZarrPointLayer(const ViewParams& view, ZarrPointLayerParams params);

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params, const ViewParams& view);

  Task<std::size_t> memory_need() override;
  Task<PrepareResult> prepare(const varnu::GpuContext* ctx) override;
};

}  // namespace varnu_zarr::layers
