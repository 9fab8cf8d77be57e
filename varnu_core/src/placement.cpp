/*
 * Resolves optional margins to four numbers and subtracts them from the canvas size to get a
 * layer's plot area. Both plot_area overloads go through margins_in_effect, so they share one
 * precedence rule.
 */
#include "placement.hpp"

#include "layer.hpp"

namespace varnu {

const docread::Record<MarginParams>& MarginParams::docread_spec() {
  using M = MarginParams;
  // Built once, on the first call; later calls return the same record.
  static const docread::Record<M> record(
      "MarginParams", {docread::optional("margin_left", &M::margin_left).means("Left margin in pixels; null: 0"),
                       docread::optional("margin_right", &M::margin_right).means("Right margin in pixels; null: 0"),
                       docread::optional("margin_top", &M::margin_top).means("Top margin in pixels; null: 0"),
                       docread::optional("margin_bottom", &M::margin_bottom)
                           .means("Bottom margin in pixels; null: 0")});
  return record;
}

Margins margins_in_effect(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins) {
  // No side-by-side merging: bounds giving only a left of 40 yield a top of 0 even if the view's
  // top is 20.
  const std::optional<MarginParams>& in_effect = bounds ? bounds : view_margins;
  if (!in_effect) return {};
  return Margins{in_effect->margin_left.value_or(0.0f), in_effect->margin_right.value_or(0.0f),
                 in_effect->margin_top.value_or(0.0f), in_effect->margin_bottom.value_or(0.0f)};
}

PlotArea plot_area(const std::optional<MarginParams>& bounds, const std::optional<MarginParams>& view_margins,
                   uint32_t canvas_width, uint32_t canvas_height) {
  PlotArea area;
  area.margins = margins_in_effect(bounds, view_margins);
  // A 600 pixel canvas with margins 40 and 10 leaves 550; margins wider than the canvas give a
  // negative width, which callers must expect.
  area.width = static_cast<float>(canvas_width) - area.margins.left - area.margins.right;
  area.height = static_cast<float>(canvas_height) - area.margins.top - area.margins.bottom;
  return area;
}

PlotArea plot_area(const std::optional<MarginParams>& bounds, const ViewParams& view) {
  return plot_area(bounds, view.margins, view.width, view.height);
}

}  // namespace varnu
