#include "layers/kit/pick.hpp"

#include "emphasis_mode.hpp"
#include "picking_geometry.hpp"

namespace varnu::layers::kit {

std::optional<std::pair<float, float>> data_query(const std::optional<DataCoord>& data_coord,
                                                  const std::optional<positioning::Mat4>& model) {
  if (!data_coord) return std::nullopt;
  const auto* point = std::get_if<DataCoord::TwoD>(&data_coord->value);
  if (point == nullptr) return std::nullopt;
  return picking_geometry::unapply_model_matrix(model, point->x, point->y);
}

picking::LayerPickingResult pick_result(const std::string& layer_id, size_t index) {
  picking::LayerPickingResult result;
  result.layer_id = layer_id;
  result.info["index"] = std::to_string(index);
  return result;
}

}  // namespace varnu::layers::kit
