/*
 * Draws axis-aligned boxes on the GPU or as SVG, and finds the box under a screen point. The
 * constructor checks the column lengths against the element count once; the other methods then
 * index the columns up to that count without checking again. SVG and pick take box and border
 * width from the same CPU helpers, so they agree on where an element lies. The GPU path hands the
 * columns to a shader instead, so a change to the box or border rules here needs a matching one
 * there. The selection only changes styling, while the filter takes an element out.
 */
#include "layers/rect_layer.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "emphasis_mode.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/style_gpu.hpp"
#include "layers/kit/svg.hpp"
#include "layers/kit/uniform_block.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

// One mask for the uniform layout, the parameter record and the background writer, so that all
// three deal with the same background parts.
constexpr unsigned kRectBackground = kit::Background::Fill | kit::Background::Stroke;

// The block is a function-local static: built on the first call, then shared by all rectangle
// layers, so the returned reference stays valid.
const kit::UniformBlock& rect_block() {
  // The groups stand in the order in which draw_raster_gpu writes them: placement, fill, stroke,
  // background.
  static const kit::UniformBlock block("RectLayerUniforms",
                                       {kit::placement_fields(), kit::fill_uniform_fields(), kit::stroke_uniform_fields(),
                                        kit::background_uniform_fields(kRectBackground)});
  return block;
}

// The box that element j covers, in plot pixels: the screen-aligned box between its two corners as
// the placement puts them, which is what raster and SVG draw also under a rotating camera or model
// matrix. None when a corner cannot be placed.
struct PlacedBox {
  // y grows upward here, so bottom <= top; draw_svg turns it over.
  float left, bottom, right, top;
};

std::optional<PlacedBox> placed_box(const kit::Placement& place, const RectLayerParams& p, size_t j) {
  const auto [x0, y0] = place.position(p.position_x0.get_f32(j), p.position_y0.get_f32(j));
  const auto [x1, y1] = place.position(p.position_x1.get_f32(j), p.position_y1.get_f32(j));
  // Tested before taking minimum and maximum, because fmin and fmax ignore a NaN operand: x0 = NaN
  // with x1 = 5 would give left = right = 5 instead of no box.
  if (!kit::placeable({x0, y0, x1, y1})) return std::nullopt;
  // Sorting lets either corner be the smaller one: (30, 80) and (10, 20) give left 10, bottom 20,
  // right 30, top 80.
  return PlacedBox{std::fmin(x0, x1), std::fmin(y0, y1), std::fmax(x0, x1), std::fmax(y0, y1)};
}

// The border width of element j in the layer's unit for it; none without a border.
std::optional<float> border_width(const RectLayerParams& p, size_t j, bool selected) {
  // The background width wins over the element's own, so an element can get a border from it even
  // when the layer has no stroke_width.
  std::optional<float> w = p.background.stroke_width_for(selected);
  if (!w && p.stroke_width) w = p.stroke_width->get(j);
  return w;
}

// The same in pixels, centred on the box's edges (0 without a border): what the GPU draws, the SVG
// writes and a pick finds.
float drawn_border_width(const kit::Placement& place, const RectLayerParams& p, size_t j, bool selected) {
  // A missing width becomes 0 here, so a caller that must tell "no border" from "width 0" asks
  // border_width, as draw_svg does.
  return place.stroke_width_px(p.stroke_width_unit_mode, border_width(p, j, selected).value_or(0.0f));
}

}  // namespace

const docread::Record<RectLayerParams>& RectLayerParams::docread_spec() {
  using P = RectLayerParams;
  // Each entry ties a document name to a struct member by pointer; changing the string changes
  // what a document has to say, while renaming the member does not.
  static const docread::Record<P> record(
      "RectLayerParams",
      kit::mark_fields<P>(
          {docread::defaulted("stroke_width", &P::stroke_width).means("Border width; null: no border"),
           docread::defaulted("stroke_width_unit_mode", &P::stroke_width_unit_mode)
               .means("Unit of the border width; a width in data units takes its vertical extent on screen"),
           docread::defaulted("model_matrix", &P::model_matrix)
               .means("4 x 4 matrix, column by column, applied to both corners before the camera; null: identity"),
           docread::defaulted("fill_color", &P::fill_color).means("Interior colour; null: black"),
           docread::defaulted("fill_opacity", &P::fill_opacity).means("Interior opacity, 0 to 1; null: 1"),
           docread::defaulted("stroke_color", &P::stroke_color).means("Border colour; null: black"),
           docread::defaulted("stroke_opacity", &P::stroke_opacity).means("Border opacity, 0 to 1; null: 1"),
           docread::defaulted("position_x0", &P::position_x0)
               .means("x of each rectangle's first corner; its length is the number of rectangles"),
           docread::defaulted("position_y0", &P::position_y0).means("y of each rectangle's first corner"),
           docread::defaulted("position_x1", &P::position_x1).means("x of each rectangle's second corner"),
           docread::defaulted("position_y1", &P::position_y1).means("y of each rectangle's second corner")},
          kRectBackground));
  return record;
}

RectLayer::RectLayer(ViewParams view, RectLayerParams params) : LayerBase(std::move(view), std::move(params)) {
  // Read through params_, because the constructor argument has been moved from by now.
  const RectLayerParams& p = params_;
  kit::check_size_unit("stroke_width_unit_mode", p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y);
  // x0 sets the element count. The loops in draw_svg and pick run to n and read the other columns
  // at the same index, so each column present has to match it.
  const uint64_t n = p.position_x0.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  if (p.fill_opacity) p.fill_opacity->validate_len(n);
  if (p.stroke_color) p.stroke_color->validate_len(n);
  if (p.stroke_width) p.stroke_width->validate_len(n);
  if (p.stroke_opacity) p.stroke_opacity->validate_len(n);
  validate_len(p.selection_criteria, n);
  validate_len(p.filtering_criteria, n);
  // The corner columns are compared last, so a wrong colour length is reported before a wrong
  // position_y0 length.
  kit::check_same_length("position_x0", n,
                         {{"position_y0", &p.position_y0}, {"position_x1", &p.position_x1}, {"position_y1", &p.position_y1}});
}

// ---- SVG ------------------------------------------------------------------------------------------

runtime::Task<void> RectLayer::draw_svg(two::SvgContext& svg) {
  const RectLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  // Needed below to turn upward plot positions into SVG's downward ones.
  const float H = area.height;
  const kit::Placement place(view_, area, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  const kit::BackgroundStyle& bg = p.background;
  const kit::ElementColors fill_colors(p.fill_color, bg.enable_fill_color, bg.fill_color);
  const kit::ElementColors stroke_colors(p.stroke_color, bg.enable_stroke_color, bg.stroke_color);

  const size_t n = p.position_x0.len();
  two::Group group = kit::layer_group(area, p.layer_id);
  group.children.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    // Skipped elements still advance j, which keeps the style columns and criteria aligned with
    // the positions.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, j)) continue;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, j);
    const auto box = placed_box(place, p, j);
    if (!box) continue;

    two::Rect rect;
    rect.fill = kit::rgb(fill_colors(j, selected));
    // The background opacity comes first, then the element's own, then fully opaque.
    rect.fill_opacity = bg.fill_opacity_for(selected).value_or(p.fill_opacity ? p.fill_opacity->get(j) : 1.0f);

    // This asks whether a width is present, not whether it is above zero: a given width of 0 still
    // takes this branch and writes its colour.
    if (border_width(p, j, selected)) {
      rect.stroke = kit::rgb(stroke_colors(j, selected));
      rect.stroke_width = drawn_border_width(place, p, j, selected);
      rect.stroke_opacity = bg.stroke_opacity_for(selected).value_or(p.stroke_opacity ? p.stroke_opacity->get(j) : 1.0f);
    } else {
      rect.stroke_width = 0.0;
      rect.stroke_opacity = 1.0;
    }

    // Upward pixel positions become the top-left corner in the group's downward frame.
    const float width = box->right - box->left;
    const float height = box->top - box->bottom;
    rect.x = box->left;
    rect.width = width;
    rect.height = height;
    // Equals H - top. With H = 400, bottom = 20 and top = 80, height is 60 and y is 400 - 20 - 60
    // = 320.
    rect.y = H - box->bottom - height;
    rect.opacity = 1.0;
    // Children go in by element order and SVG paints later ones over earlier ones; pick relies on
    // this when it keeps the last hit.
    group.children.emplace_back(rect);
  }
  kit::append_group(svg, std::move(group));
  co_return;
}

// ---- pick -----------------------------------------------------------------------------------------

std::optional<picking::LayerPickingResult> RectLayer::pick(const std::optional<DataCoord>&, float screen_x,
                                                           float screen_y) {
  const RectLayerParams& p = params_;
  const size_t n = p.position_x0.len();
  // With either axis outside data units the layer cannot be picked, although it still draws.
  if (n == 0 || p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
  const auto place = kit::PickPlace::locate(view_, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix,
                                            screen_x, screen_y);
  if (!place) return std::nullopt;
  // The point is in the same plot-pixel frame as the boxes from placed_box, so the two can be
  // compared directly.
  const float x = place->x(), y = place->y();

  std::optional<size_t> hit;
  for (size_t i = 0; i < n; ++i) {
    // An element removed by the filter must not catch the pointer or hide one beneath it.
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
    const auto box = placed_box(place->placement(), p, i);
    if (!box) continue;
    // What the GPU draws: the box grown (or, for a negative width, shrunk) by half the border on
    // every side; nothing for a box without width or height or a border width that is not finite.
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
    const float border = drawn_border_width(place->placement(), p, i, selected);
    const float half_x = (box->right - box->left) / 2, half_y = (box->top - box->bottom) / 2;
    // An infinite border would make the reach infinite and every point a hit.
    if (!std::isfinite(border) || half_x == 0 || half_y == 0) continue;
    // Half of the border lies outside the edge: a half width of 10 with border 4 reaches 12. With
    // border -30 the sum is 10 - 15 = -5, and the absolute value keeps a reach of 5.
    const float reach_x = std::fabs(half_x + border / 2), reach_y = std::fabs(half_y + border / 2);
    // Edges are inside.
    if (std::fabs(x - (box->left + half_x)) <= reach_x && std::fabs(y - (box->bottom + half_y)) <= reach_y) {
      hit = i;  // later rectangles lie on top
    }
  }
  if (!hit) return std::nullopt;
  picking::LayerPickingResult result = kit::pick_result(p.layer_id, *hit);
  // The corners are reported as stored, neither sorted nor projected, so x0 may be larger than x1.
  result.info["x0"] = p.position_x0.format_element(*hit);
  result.info["y0"] = p.position_y0.format_element(*hit);
  result.info["x1"] = p.position_x1.format_element(*hit);
  result.info["y1"] = p.position_y1.format_element(*hit);
  return result;
}

// ---- GPU ------------------------------------------------------------------------------------------

runtime::Task<void> RectLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  const RectLayerParams& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  const auto vertex = wgpu::ShaderStage::Vertex;

  // The record comes first because the bindings are built on it; both are filled step by step
  // until the shader is generated.
  kit::UniformRecord u(ctx, rect_block());
  kit::Bindings bindings(u);
  // The returned textures are kept, since the instance count at the end is worked out from them
  // together with the length of position_x0.
  const std::vector<DataTexture> coords =
      kit::bind_columns(ctx, bindings, {{&p.position_x0, "position_x0_coords", "x0 Coordinates Texture"},
                                        {&p.position_y0, "position_y0_coords", "y0 Coordinates Texture"},
                                        {&p.position_x1, "position_x1_coords", "x1 Coordinates Texture"},
                                        {&p.position_y1, "position_y1_coords", "y1 Coordinates Texture"}});
  // Binding returns a description of the fill that write_fill needs further down, so the bind
  // calls have to precede the writes.
  const kit::FillGpu fill = kit::bind_fill(ctx, bindings, p.fill_color, p.fill_opacity);
  // Without a stroke width there is no border: a uniform width of 0.
  const kit::StrokeGpu stroke =
      kit::bind_stroke(ctx, bindings, p.stroke_color, p.stroke_width ? p.stroke_width : SizeMode{0.0f}, p.stroke_opacity);
  kit::bind_emphasis(ctx, bindings, p.filtering_criteria, p.selection_criteria, vertex | wgpu::ShaderStage::Fragment);

  u.placement(area, view_, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
  kit::write_fill(u, fill);
  kit::write_stroke(u, stroke, p.stroke_width_unit_mode);
  kit::write_background(u, p.background, kRectBackground);
  // Uploads what has been written so far, so any new uniform write belongs above this line.
  u.upload(ctx);
  // The shader text is generated from the bindings, so a column or criterion bound after this
  // point would not be declared in it.
  const std::string code = kit::placement_shader("layers/shaders/rect_layer.wgsl", bindings).build();
  // One quad per element; the shader gives each its place and size from the coordinate textures.
  kit::build_draw(ctx, bindings, code, "RectLayer")
      .draw_quads(pass, area, view_, kit::drawable_instances(p.position_x0.len(), coords));
  co_return;
}

}  // namespace varnu::layers
