#pragma once
// The brush request: a screen region offered to every layer.

#include <optional>
#include <vector>

#include "layer.hpp"
#include "params.hpp"

namespace varnu::brushing {

// The data point of every vertex, in order; none as soon as one vertex lies outside the plot
// area. Throws when the view cannot be inverted.
std::optional<std::vector<DataCoord>> data_vertices(const ViewParams& view,
                                                    const std::vector<ScreenCoord>& screen_vertices);

// Sets the request up like a render (prepare results are not looked at), maps the vertices and
// hands every layer its own copy of the brush and of the data vertices. The answers, in layer
// order.
runtime::Task<std::vector<LayerBrushingResult>> brush(params::RenderParams params, std::optional<StoreHandles> handles,
                                                      BrushParams brush_params);

}  // namespace varnu::brushing
