/*
 * Answers a brush by unprojecting its screen vertices into data coordinates and collecting what
 * the layers of the set-up request reply. A vertex without a data point does not end the request:
 * the layers are still asked, with an empty optional in place of the vertices.
 */
#include "brushing.hpp"

#include "render.hpp"
#include "viewport.hpp"

namespace varnu::brushing {

std::optional<std::vector<DataCoord>> data_vertices(const ViewParams& view,
                                                    const std::vector<ScreenCoord>& screen_vertices) {
  std::vector<DataCoord> out;
  out.reserve(screen_vertices.size());
  for (const ScreenCoord& vertex : screen_vertices) {
    auto point = viewport::unproject(view, std::nullopt, vertex.x, vertex.y);
    if (!point) return std::nullopt;
    out.push_back(*point);
  }
  return out;
}

runtime::Task<std::vector<LayerBrushingResult>> brush(params::RenderParams params, std::optional<StoreHandles> handles,
                                                      BrushParams brush_params) {
  // Declared outside the block so that the answers outlive the request, which is destroyed before
  // the coroutine returns.
  std::vector<LayerBrushingResult> results;
  {
    render::PreparedRequest request = co_await render::set_up(params, std::move(handles));
    const auto vertices = data_vertices(request.view, brush_params.screen_vertices);
    for (auto& layer : request.layers) {
      if (auto answer = layer->brush(brush_params, vertices)) results.push_back(std::move(*answer));
    }
  }
  co_return results;
}

}  // namespace varnu::brushing
