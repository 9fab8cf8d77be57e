#pragma once
// The pick request: which element of each layer lies under one screen point.

#include <optional>
#include <vector>

#include "layer.hpp"
#include "params.hpp"

namespace varnu::picking {

struct PickOutcome {
  std::optional<DataCoord> data_coord;  // none outside the plot area
  ScreenCoord screen_coord;
  std::vector<LayerPickingResult> layer_results;  // the layers that answered, in layer order
};

// Sets the request up like a render (view, layers, GPU policy, joint prepare, whose results are
// not looked at), maps the point to data once and asks every layer in order.
runtime::Task<PickOutcome> pick(params::RenderParams params, std::optional<StoreHandles> handles, float screen_x,
                                float screen_y);

}  // namespace varnu::picking
