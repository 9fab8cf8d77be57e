#pragma once
// What the curve and polygon layers share: the styles and placements they hand their sub-layers,
// and the pair of optional sub-layers drawn fill first, then outline, and picked the same way.
// `P` is the layer's parameter record: it carries the placement fields and the stroke and fill
// styling fields under the same names in both layers.

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <docread/docread.hpp>

#include "key_meanings.hpp"
#include "layer.hpp"
#include "layers/stroked_curve_layer.hpp"
#include "layers/triangulated_layer.hpp"

namespace varnu::composite_layers {

// The reader fields both layers begin with (the placement of their parts), then their `own`.
template <class P>
std::vector<docread::Field<P>> with_placement(std::vector<docread::Field<P>> own) {
  std::vector<docread::Field<P>> fields{
      docread::defaulted("layer_id", &P::layer_id)
          .means("Identifier of the layer; its stroked and filled parts' identifiers are made from it"),
      docread::defaulted("bounds", &P::bounds).means(varnu::meaning::bounds),
      docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x).means("Unit of the x coordinates"),
      docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y).means("Unit of the y coordinates"),
      docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode).means("Unit of the stroke widths"),
      docread::defaulted("model_matrix", &P::model_matrix)
          .means("4 x 4 matrix, column by column, applied to the coordinates before the camera; null: identity")};
  fields.insert(fields.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return fields;
}

// The reader fields of a layer's record: its `own` fields, then those both layers end with, in
// their order: selection_criteria, filtering_criteria, the background styling keys and their
// switches.
template <class P>
std::vector<docread::Field<P>> with_criteria_and_background(std::vector<docread::Field<P>> own) {
  std::vector<docread::Field<P>> tail{
      docread::defaulted("selection_criteria", &P::selection_criteria)
          .means(varnu::meaning::selection_criteria),
      docread::defaulted("filtering_criteria", &P::filtering_criteria)
          .means(varnu::meaning::filtering_criteria),
      docread::defaulted("background_stroke_color", &P::background_stroke_color)
          .means("Stroke colour of unselected elements; null: (200, 200, 200)"),
      docread::defaulted("background_fill_color", &P::background_fill_color)
          .means("Fill colour of unselected elements; null: (200, 200, 200)"),
      docread::defaulted("background_stroke_opacity", &P::background_stroke_opacity)
          .means("Stroke opacity of unselected elements"),
      docread::defaulted("background_fill_opacity", &P::background_fill_opacity)
          .means("Fill opacity of unselected elements"),
      docread::defaulted("background_stroke_width", &P::background_stroke_width)
          .means("Stroke width of unselected elements, in `stroke_width_unit_mode`"),
      docread::defaulted("enable_background_stroke_color", &P::enable_background_stroke_color)
          .means(varnu::meaning::enable_background_stroke_color),
      docread::defaulted("enable_background_fill_color", &P::enable_background_fill_color)
          .means(varnu::meaning::enable_background_fill_color),
      docread::defaulted("enable_background_stroke_opacity", &P::enable_background_stroke_opacity)
          .means(varnu::meaning::enable_background_stroke_opacity),
      docread::defaulted("enable_background_fill_opacity", &P::enable_background_fill_opacity)
          .means(varnu::meaning::enable_background_fill_opacity),
      docread::defaulted("enable_background_stroke_width", &P::enable_background_stroke_width)
          .means(varnu::meaning::enable_background_stroke_width)};
  own.insert(own.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  return own;
}

// The placement of the sub-layer "{layer_id}{suffix}".
template <class P>
layers::PathPlacement sub_layer_placement(const P& p, const char* suffix) {
  return layers::PathPlacement{p.layer_id + suffix, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix};
}

// The background styling of both sub-layers (each uses its own properties of it).
template <class P>
layers::kit::BackgroundStyle background_style_of(const P& p) {
  layers::kit::BackgroundStyle b;
  b.fill_color = p.background_fill_color;
  b.stroke_color = p.background_stroke_color;
  b.fill_opacity = p.background_fill_opacity;
  b.stroke_opacity = p.background_stroke_opacity;
  b.stroke_width = p.background_stroke_width;
  b.enable_fill_color = p.enable_background_fill_color;
  b.enable_stroke_color = p.enable_background_stroke_color;
  b.enable_fill_opacity = p.enable_background_fill_opacity;
  b.enable_stroke_opacity = p.enable_background_stroke_opacity;
  b.enable_stroke_width = p.enable_background_stroke_width;
  return b;
}

template <class P>
layers::StrokeStyle stroke_style_of(const P& p) {
  return layers::StrokeStyle{p.stroke_width_unit_mode, p.stroke_color,       p.stroke_width,          p.stroke_opacity,
                             p.selection_criteria,     p.filtering_criteria, background_style_of(p)};
}

template <class P>
layers::FillStyle fill_style_of(const P& p) {
  return layers::FillStyle{p.fill_color, p.fill_opacity, p.selection_criteria, p.filtering_criteria,
                           background_style_of(p)};
}

// A layer made of an optional outline sub-layer and an optional fill sub-layer. Draws the fill
// before the outline; a pick asks the fill first and falls back to the outline.
template <class Stroked, class Filled>
class FillAndStroke : public PreparedAndDraw {
 public:
  const Stroked* stroked() const { return stroked_ ? &*stroked_ : nullptr; }
  const Filled* filled() const { return filled_ ? &*filled_ : nullptr; }

  runtime::Task<PrepareResult> prepare(const GpuContext*) override { co_return PrepareResult::Complete; }

  runtime::Task<void> draw_svg(two::SvgContext& svg) override {
    if (filled_) co_await filled_->draw_svg(svg);
    if (stroked_) co_await stroked_->draw_svg(svg);
  }

  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override {
    if (filled_) co_await filled_->draw_raster_gpu(ctx, pass);
    if (stroked_) co_await stroked_->draw_raster_gpu(ctx, pass);
  }

  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override {
    if (filled_) {
      if (auto hit = filled_->pick(data_coord, screen_x, screen_y)) return hit;
    }
    if (stroked_) return stroked_->pick(data_coord, screen_x, screen_y);
    return std::nullopt;
  }

 protected:
  std::optional<Stroked> stroked_;
  std::optional<Filled> filled_;
};

}  // namespace varnu::composite_layers
