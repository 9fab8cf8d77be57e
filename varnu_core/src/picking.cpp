/*
 * Sets up a request as a render would, then unprojects the point through its view and gathers what
 * its layers answer, in layer order.
 */
#include "picking.hpp"

#include "render.hpp"
#include "viewport.hpp"

namespace varnu::picking {

runtime::Task<PickOutcome> pick(params::RenderParams params, std::optional<StoreHandles> handles, float screen_x,
                                float screen_y) {
  // Declared outside the block so it outlives the prepared request, which is destroyed before the
  // co_return.
  PickOutcome outcome;
  {
    render::PreparedRequest request = co_await render::set_up(params, std::move(handles));
    outcome.data_coord = viewport::unproject(request.view, std::nullopt, screen_x, screen_y);
    outcome.screen_coord = ScreenCoord{screen_x, screen_y};
    for (auto& layer : request.layers) {
      if (auto answer = layer->pick(outcome.data_coord, screen_x, screen_y)) {
        outcome.layer_results.push_back(std::move(*answer));
      }
    }
  }
  co_return outcome;
}

}  // namespace varnu::picking
