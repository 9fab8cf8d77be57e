/*
 * Loads a scatter plot's columns and criteria from a store, settles one radius and one opacity for
 * the points, and hands the result to a PointLayer that draws and picks. prepare runs the loads
 * together through run_loads and compares the lengths of the positions and codes. When the radius
 * or opacity is not given, it takes the data's extent from data_extent and passes it with the
 * point count to derive_point_style. The finished PointLayer is stored in inner_ last, so a
 * prepare that stops early keeps the previous one. Unit modes are checked at construction, before
 * the store is resolved.
 */
#include "layers/zarr_point_layer.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "cache.hpp"
#include "compute/reduce.hpp"
#include "key_meanings.hpp"
#include "viewport.hpp"
#include "zarr_numeric_data.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::NumericData;
using varnu::UnitsMode;
using Column = std::shared_ptr<const NumericData>;
using Codes = std::shared_ptr<const std::vector<int32_t>>;

// The smallest derived opacity: the f32 with bits 0x3C80D2BF.
constexpr float kMinDerivedOpacity = 0.015725492f;

// Rejects one pairing, a radius in data units over positions in pixels; a pixel radius goes with
// either data unit. It looks at a single axis, so the constructor calls it once for x and once for
// y.
void check_radius_units(UnitsMode radius_units, UnitsMode data_units) {
  if (radius_units == UnitsMode::Data && data_units == UnitsMode::Pixels) {
    throw std::runtime_error("point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'");
  }
}

// [x_min, x_max, y_min, y_max] over the finite elements.
Task<std::vector<float>> data_extent(NumericData x, NumericData y, const varnu::GpuContext* ctx) {
  const auto ex = co_await varnu::compute::reduce_extent(std::move(x), {}, {}, ctx);
  const auto ey = co_await varnu::compute::reduce_extent(std::move(y), {}, {}, ctx);
  // prepare reads this by position: elements 0 and 1 are the x range, 2 and 3 the y range. The
  // floats are packed into one vector because that is the form use_memo_vec_f32 works with.
  co_return std::vector<float>{varnu::narrow_to_f32(ex.background.min), varnu::narrow_to_f32(ex.background.max),
                               varnu::narrow_to_f32(ey.background.min), varnu::narrow_to_f32(ey.background.max)};
}

// The PointLayer that draws the loaded data (its constructor's checks fail the request).
std::unique_ptr<varnu::layers::PointLayer> make_point_layer(const ViewParams& view, const ZarrPointLayerParams& p,
                                                            const NumericData& x, const NumericData& y, Codes codes,
                                                            varnu::CriteriaList filtering,
                                                            varnu::CriteriaList selection, float radius,
                                                            float opacity) {
  varnu::layers::PointLayerParams inner;
  inner.layer_id = p.layer_id;
  inner.bounds = p.bounds;
  inner.model_matrix = p.model_matrix;
  inner.point_shape_mode = p.point_shape_mode;
  inner.data_unit_mode_x = p.data_unit_mode_x;
  inner.data_unit_mode_y = p.data_unit_mode_y;
  inner.point_radius_unit_mode_x = p.point_radius_unit_mode_x;
  inner.point_radius_unit_mode_y = p.point_radius_unit_mode_y;
  inner.background.fill_color = p.background_fill_color;
  inner.background.stroke_color = p.background_stroke_color;
  inner.position_x = x;
  inner.position_y = y;
  // One value for the whole layer, already settled by prepare whether it was given or derived.
  inner.point_radius = varnu::SizeMode{radius};
  inner.fill_opacity = varnu::OpacityMode{opacity};
  inner.fill_color = varnu::ColorMode{
      varnu::CategoricalParams{NumericData(codes), varnu::colormaps::CategoricalColormap::Category10}};
  inner.selection_criteria = std::move(selection);
  inner.filtering_criteria = std::move(filtering);
  return std::make_unique<varnu::layers::PointLayer>(view.clone(), std::move(inner));
}

}  // namespace

const docread::Record<ZarrPointLayerParams>& ZarrPointLayerParams::docread_spec() {
  using P = ZarrPointLayerParams;
  // derive_point_style's rule, which the guide spells out.
  static constexpr const char* kChosen =
      "null: chosen from the point count, the data's extent and the view (guide: \"Points without a radius or "
      "opacity\")";
  // Built on the first call, including the joined help strings, and returned by reference from
  // then on.
  static const docread::Record<P> record(
      "ZarrPointLayerParams",
      {docread::defaulted("layer_id", &P::layer_id).means(varnu::meaning::layer_id),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x).means("Unit of the x array's values"),
       docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y).means("Unit of the y array's values"),
       docread::defaulted("point_radius_unit_mode_x", &P::point_radius_unit_mode_x).means("Unit of the radius along x"),
       docread::defaulted("point_radius_unit_mode_y", &P::point_radius_unit_mode_y)
           .means("Unit of the radius along y; must equal the unit along x"),
       docread::defaulted("point_shape_mode", &P::point_shape_mode).means("Shape of the marks"),
       docread::defaulted("model_matrix", &P::model_matrix)
           .means(varnu::meaning::model_matrix),
       docread::defaulted("point_radius", &P::point_radius)
           .means(std::string("Radius of every point, in the radius unit; ") + kChosen),
       docread::defaulted("point_opacity", &P::point_opacity)
           .means(std::string("Opacity of every point; ") + kChosen),
       docread::defaulted("store_name", &P::store_name)
           .means(varnu::meaning::store_name),
       docread::defaulted("x_key", &P::x_key).means("Path of the array of x positions"),
       docread::defaulted("y_key", &P::y_key).means("Path of the array of y positions"),
       docread::defaulted("color_key", &P::color_key)
           .means(varnu::meaning::zarr_color_key),
       docread::defaulted("selection_criteria", &P::selection_criteria)
           .means("Criteria over arrays of the store; points failing any are drawn in the background colours"),
       docread::defaulted("filtering_criteria", &P::filtering_criteria)
           .means("Criteria over arrays of the store; points failing any are neither drawn nor picked"),
       docread::defaulted("background_fill_color", &P::background_fill_color)
           .means("Fill colour of unselected points; null: (200, 200, 200)"),
       docread::defaulted("background_stroke_color", &P::background_stroke_color)
           .means("Stroke colour of unselected points; null: (200, 200, 200)")});
  return record;
}

// Picks a radius that shrinks as points are added and grows on zooming in, and an opacity that
// falls with the number of points per visible pixel. Both are brought into a fixed range at the
// end, which also deals with results that are not numbers.
DerivedPointStyle derive_point_style(uint64_t n_elements, float dx, float dy, const ViewParams& view) {
  constexpr float e = 1.1920929e-7f;  // 2^-23
  const varnu::viewport::Bounds b = varnu::viewport::get_bounds(view);
  // The absolute value makes a flipped axis count the same as an upright one.
  const float vx = std::fabs(b.x1 - b.x0);
  const float vy = std::fabs(b.y1 - b.y0);
  const varnu::MarginParams margins = view.margins.value_or(varnu::MarginParams{});
  // The floor of 1 covers margins wider than the view: a width of 100 with margins of 60 and 60
  // would give -20 and becomes 1. The height is treated the same way.
  const float w = std::max(static_cast<float>(view.width) -
                               (margins.margin_left.value_or(0.0f) + margins.margin_right.value_or(0.0f)),
                           1.0f);
  const float h = std::max(static_cast<float>(view.height) -
                               (margins.margin_top.value_or(0.0f) + margins.margin_bottom.value_or(0.0f)),
                           1.0f);
  const float n = static_cast<float>(n_elements);

  // The smallest radius depends on the pixel ratio: 2 at a ratio of 1, and 1 at a ratio of 2.
  const float lo = 2.0f / view.device_pixel_ratio;
  // Twice the visible span over the data's span: 2 when the data just fills the view, 0.2 when a
  // tenth of it is visible. The e floor keeps a view of zero width from dividing by zero.
  const float ax = 2.0f / (dx / std::max(vx, e));
  const float ay = 2.0f / (dy / std::max(vy, e));
  const float z = std::max(std::sqrt(ay * ay + ax * ax), e);
  // Below 100 points the radius stops growing and above 10000 it stops shrinking.
  const float m = std::clamp(n, 100.0f, 10000.0f);
  // With the data filling a 300 by 400 plot, z is about 2.83 and the diagonal 500. 100 points then
  // give about 8.8, while 1000 points give about 0.88, which is raised to the lower bound of 2 at
  // a pixel ratio of 1.
  float radius = ((5.0f / m) / z) * std::sqrt(h * h + w * w);
  // Not a number (an extent that is not finite) takes the lower bound, as for opacity.
  if (!(radius >= lo)) radius = lo;
  // Applied last so that 10 wins even over the lower bound: a pixel ratio of 0.1 makes lo 20, and
  // the radius still ends at 10.
  if (radius > 10.0f) radius = 10.0f;

  // Works out to 1000 / n, capped at 1, so up to 1000 points it has no effect; 50000 points give
  // 0.02.
  const float f = std::min(1.0f / std::pow(10.0f, std::log10(n) - 3.0f), 1.0f);
  // dx is divided by vy and dy by vx, but the product is still the data's area over the visible
  // area. With the data filling a 300 by 400 plot, 50000 points give 120000 * 0.02 / 50000 =
  // 0.048.
  float opacity = (dx / std::max(vy, e)) * ((dy / std::max(vx, e)) * ((h * (f * w)) / n));
  // Written as a negated comparison so that a result that is not a number also takes the minimum;
  // 100000 points in the example above give 0.012 and are raised to it.
  if (!(opacity >= kMinDerivedOpacity)) opacity = kMinDerivedOpacity;
  if (opacity > 1.0f) opacity = 1.0f;
  return {radius, opacity};
}

ZarrPointLayer::ZarrPointLayer(const ViewParams& view, ZarrPointLayerParams params)
    : InnerLayerFrame(view, std::move(params), [](const ZarrPointLayerParams& p) {
        // Runs inside the base constructor before the store is resolved, so a bad pair of units is
        // reported ahead of a bad store name.
        check_radius_units(p.point_radius_unit_mode_x, p.data_unit_mode_x);
        check_radius_units(p.point_radius_unit_mode_y, p.data_unit_mode_y);
      }) {}

std::unique_ptr<varnu::PreparedAndDraw> ZarrPointLayer::from_json(varnu::params::Json&& layer_params,
                                                                  const ViewParams& view) {
  return std::make_unique<ZarrPointLayer>(view, read_layer_params<ZarrPointLayerParams>(layer_params));
}

Task<std::size_t> ZarrPointLayer::memory_need() {
  const ZarrPointLayerParams& p = params_;
  std::vector<std::string> keys{p.x_key, p.y_key};
  // Without a color_key the sum covers the positions alone; prepare is where the missing key fails
  // the request.
  if (p.color_key) keys.push_back(*p.color_key);
  co_return co_await arrays_bytes(store_.handle, std::move(keys));
}

Task<PrepareResult> ZarrPointLayer::prepare(const varnu::GpuContext* ctx) {
  const ZarrPointLayerParams& p = params_;
  const bool cache = view_.cache_enabled;
  Column x, y;
  Codes codes;
  varnu::CriteriaList filtering, selection;
  // Each load fills one of the locals above by reference, so they have to stay alive until
  // run_loads returns.
  std::vector<Load> loads;
  loads.push_back(assign(x, load_arr_as_numeric_data_memoized(store_.handle, store_.name, p.x_key, cache)));
  loads.push_back(assign(y, load_arr_as_numeric_data_memoized(store_.handle, store_.name, p.y_key, cache)));
  // Holds no layer_id, so layers of this type that colour by the same array of a store build the
  // same key.
  varnu::cache::MemoKey codes_key{"l_bytes", store_.name, p.color_key.value_or("")};
  loads.push_back(assign(codes, varnu::cache::use_memo_vec_i32(std::move(codes_key), cache,
                                                               load_color_codes(store_.handle, p.color_key),
                                                               store_.handle->stamp())));
  // The criteria are resolved as loads too, which puts their columns under the same time limit and
  // failure rules as the positions. They come last in the list, so an earlier failed retrieval is
  // the one that decides.
  loads.push_back(assign(filtering, resolve_zarr_emphasis_criteria(p.filtering_criteria, store_.handle,
                                                                   store_.name, cache)));
  loads.push_back(assign(selection, resolve_zarr_emphasis_criteria(p.selection_criteria, store_.handle,
                                                                   store_.name, cache)));
  if (!co_await run_loads(kLayerType, view_, std::move(loads))) co_return PrepareResult::Incomplete;
  std::vector<ReadColumn> columns{{"x_key", p.x_key, x->len()}, {"y_key", p.y_key, y->len()}};
  // color_key has a value here, because load_color_codes throws without one and run_loads would
  // not have returned true.
  columns.push_back({"color_key", *p.color_key, codes->size()});
  co_await check_column_lengths(store_.handle, std::move(columns));

  // The zeros are placeholders: a value that was not given is replaced in the block below before
  // it is used.
  float radius = p.point_radius.value_or(0.0f);
  float opacity = p.point_opacity.value_or(0.0f);
  // With both values given, the pass over the positions for their extent is skipped.
  if (!p.point_radius || !p.point_opacity) {
    // The extent depends on the two position arrays and not on the view, so the key names the
    // arrays and leaves the view out. A pan or zoom can reuse the extent, while the style is
    // derived again for the new view.
    varnu::cache::MemoKey extent_key{"point_extent", store_.name, p.layer_id, p.x_key, p.y_key};
    const auto extent = co_await varnu::cache::use_memo_vec_f32(std::move(extent_key), cache, data_extent(*x, *y, ctx),
                                                                store_.handle->stamp());
    const float dx = std::fabs((*extent)[1] - (*extent)[0]);
    const float dy = std::fabs((*extent)[3] - (*extent)[2]);
    // The count is the full column length, so points that the filtering criteria remove still make
    // the rest smaller and fainter. The length check above makes x's count hold for y as well.
    const DerivedPointStyle derived = derive_point_style(x->len(), dx, dy, view_);
    // The two are replaced independently: a given radius of 3 with no opacity stays 3, and only
    // the opacity is derived.
    if (!p.point_radius) radius = derived.radius;
    if (!p.point_opacity) opacity = derived.opacity;
  }

  auto layer = make_point_layer(view_, p, *x, *y, std::move(codes), std::move(filtering), std::move(selection),
                                radius, opacity);
  // Awaited on the local layer first, so if it throws, inner_ still holds the layer of the last
  // complete prepare.
  co_await layer->prepare(ctx);
  inner_ = std::move(layer);
  co_return PrepareResult::Complete;
}

}  // namespace varnu_zarr::layers
