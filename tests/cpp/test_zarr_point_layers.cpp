// The Zarr point layers end to end over a test store: the derived point style, what they load,
// what they draw and pick, and how they fail.

#include "layers/zarr_point_3d_layer.hpp"
#include "layers/zarr_point_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::NumericData;
using varnu::PrepareResult;
using varnu::params::Json;
using varnu::testing::run_here;
using varnu::testing::TestStore;
using varnu::testing::unique_name;

// 800 x 600 pixels showing exactly the unit data square.
ViewParams plain_view() {
  // Ignoring the aspect ratio lets the square stretch to the output: one data unit is 800 pixels
  // in x and 600 in y. The expected numbers in the style test depend on this size.
  ViewParams view;
  view.width = 800;
  view.height = 600;
  view.aspect_ratio_mode = varnu::render_traits::AspectRatioMode::Ignore;
  return view;
}

// The table holds finished numbers instead of repeating the formula, so a change in the derivation
// shows here. Rows come in groups that vary one input at a time: the count, then the extents, the
// pixel ratio and the margins.
TEST(ZarrPointStyle, RadiusAndOpacityFollowCountExtentAndView) {
  struct Case {
    const char* what;
    uint64_t n;
    // The extents of the data in x and y, as maximum minus minimum. Zero, infinite and NaN extents
    // are legal input and must give finite results.
    float dx, dy;
    // The lower bound of the radius is 2 divided by this ratio: the rows show 2 at ratio 1, 1 at
    // ratio 2 and 4 at ratio 0.5.
    float dpr;
    std::optional<varnu::MarginParams> margins;
    float radius, opacity;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The remaining 600 x 500 area has a diagonal of 781.02 pixels against 1000 for 800 x 600, and
  // the radius for 500 points shrinks by that factor, 3.5355 to 2.7613. The opacity for 100,000
  // points follows the area instead: 0.048 * 300000 / 480000 = 0.03.
  const varnu::MarginParams margins{100.0f, 100.0f, 50.0f, 50.0f};  // left, right, top, bottom
  const std::vector<Case> cases{
      {"500 points", 500, 1, 1, 1, {}, 3.5355339f, 1.0f},
      {"100,000 points", 100000, 1, 1, 1, {}, 2.0f, 0.048f},
      {"1,000,000 points", 1000000, 1, 1, 1, {}, 2.0f, 0.015725492f},
      // Below 100 points the count is taken as 100: 50 and 100 points look alike.
      {"50 points", 50, 0.25f, 0.25f, 1, {}, 4.4194174f, 1.0f},
      {"100 points", 100, 0.25f, 0.25f, 1, {}, 4.4194174f, 1.0f},
      // Above 10,000 points the count is taken as 10,000 for the radius (f = 0.05 for 20,000).
      {"20,000 points", 20000, 20, 20, 1, {}, 3.5355339f, 1.0f},
      // A single distinct x: the radius is the lower bound and the opacity the smallest one.
      {"dx = 0", 500, 0, 1, 1, {}, 2.0f, 0.015725492f},
      {"dx = 0 at ratio 2", 500, 0, 1, 2, {}, 1.0f, 0.015725492f},
      {"ratio 0.5 raises the lower bound", 100000, 1, 1, 0.5f, {}, 4.0f, 0.048f},
      // Extents that are not finite (a column holding infinities, or only values beyond the f32
      // range) still give a style inside the bounds: the lower ones.
      {"infinite x extent, flat y", 500, inf, 0, 1, {}, 2.0f, 0.015725492f},
      {"flat x, infinite y extent", 500, 0, inf, 1, {}, 2.0f, 0.015725492f},
      {"x extent not a number", 500, nan, 1, 1, {}, 2.0f, 0.015725492f},
      {"no extent at all", 500, nan, nan, 1, {}, 2.0f, 0.015725492f},
      // Margins shrink the plot area to 600 x 500 pixels.
      {"margins, 500 points", 500, 1, 1, 1, margins, 2.7613403f, 1.0f},
      {"margins, 100,000 points", 100000, 1, 1, 1, margins, 2.0f, 0.03f},
  };
  for (const Case& c : cases) {
    ViewParams view = plain_view();
    view.device_pixel_ratio = c.dpr;
    view.margins = c.margins;
    const DerivedPointStyle style = derive_point_style(c.n, c.dx, c.dy, view);
    // The tolerance is relative, so an opacity of 0.0157 is checked as strictly as a radius of 4.4
    // while f32 rounding is still allowed. A NaN result fails, because no comparison with NaN
    // holds.
    EXPECT_NEAR(style.radius, c.radius, 2e-6f * c.radius) << c.what;
    EXPECT_NEAR(style.opacity, c.opacity, 2e-6f * c.opacity) << c.what;
  }
}

// A store with x, y and colour arrays of n points under "/obs".
struct Points {
  // The three arrays differ in element type and the two position arrays in chunk size, so the
  // layer has to bring unlike columns together by point index. The points lie within the unit
  // square that view() shows.
  std::shared_ptr<TestStore> store = std::make_shared<TestStore>("points");
  std::vector<double> x{0.0, 0.25, 0.1, 0.2, 0.05};
  std::vector<float> y{0.5f, 0.75f, 0.6f, 0.55f, 0.7f};
  // Chosen so that narrowing is visible: (1 << 32) + 5 keeps its low 32 bits and becomes 5, and -1
  // stays -1. The next member lists the codes that should reach the drawing.
  std::vector<int64_t> codes{0, 1, (int64_t(1) << 32) + 5, -1, 3};
  std::vector<int32_t> expected_codes{0, 1, 5, -1, 3};

  Points() {
    // In chunks of two, x has three chunks; y, in chunks of three, has two. The test for data that
    // is not ready relies on "obs/y/1" being a real chunk.
    store->put_array<double>("/obs/x", x, {}, {2});
    store->put_array<float>("/obs/y", y, {}, {3});
    store->put_array<int64_t>("/obs/c", codes);
  }
  // Same framing as plain_view, but with the store registered so that a layer can find it. Caching
  // is left on here; tests that rewrite arrays or count uncached reads turn it off themselves.
  ViewParams view() const {
    ViewParams v = varnu::testing::view_with(store);
    v.width = 800;
    v.height = 600;
    v.aspect_ratio_mode = varnu::render_traits::AspectRatioMode::Ignore;
    return v;
  }
};

// The base parameters leave out radius and opacity, so a layer derives them unless `extra`
// supplies them.
Json point_params(const std::string& layer_id, Json extra = Json::object()) {
  Json p = {{"layer_id", layer_id}, {"x_key", "/obs/x"}, {"y_key", "/obs/y"}, {"color_key", "/obs/c"}};
  // Keys in `extra` replace those of the base, which lets a case point x_key at another array as
  // well as add new settings.
  p.update(extra);
  return p;
}

// Draws into a new context of the same size as the test views, so the texts of two layers can be
// compared directly.
std::string svg_of(varnu::PreparedAndDraw& layer) {
  varnu::two::SvgContext svg = varnu::two::make_svg_context(800, 600);
  run_here(layer.draw_svg(svg));
  return varnu::two::print_svg(svg, false);
}

// The PointLayer that should draw the same as the Zarr layer.
std::string expected_svg(const ViewParams& view, const std::string& layer_id, NumericData x, NumericData y,
                         std::vector<int32_t> codes, float radius, float opacity) {
  // The reference is given finished columns, codes and constant radius and opacity, so it needs
  // neither a store nor a prepare step. Differences in the text then come from what the Zarr layer
  // loaded or derived.
  varnu::layers::PointLayerParams p;
  p.layer_id = layer_id;
  p.position_x = std::move(x);
  p.position_y = std::move(y);
  p.point_radius = varnu::SizeMode{radius};
  p.fill_opacity = varnu::OpacityMode{opacity};
  p.fill_color = varnu::ColorMode{
      varnu::CategoricalParams{NumericData(std::move(codes)), varnu::colormaps::CategoricalColormap::Category10}};
  varnu::layers::PointLayer layer(view.clone(), std::move(p));
  return svg_of(layer);
}

// from_json receives a copy, so the parameters in a case table stay intact for the caller.
std::unique_ptr<varnu::PreparedAndDraw> point_layer(const Json& params, const ViewParams& view) {
  return ZarrPointLayer::from_json(Json(params), view);
}

using varnu::testing::failure_of;

TEST(ZarrPointLayer, DrawsWhatAPointLayerOfTheSameColumnsDraws) {
  Points pts;
  const ViewParams view = pts.view();
  auto layer = point_layer(point_params(unique_name("pts")), view);
  // Before prepare the layer has no columns to draw. Comparing with a second unprepared layer
  // avoids fixing the exact text of an empty drawing here.
  EXPECT_EQ(svg_of(*layer), svg_of(*point_layer(point_params("unprepared"), view)));  // nothing yet
  ASSERT_EQ(run_here(layer->prepare(nullptr)), PrepareResult::Complete);
  // Both extents are 0.25 data units.
  const DerivedPointStyle style = derive_point_style(5, 0.25f, 0.25f, view);
  EXPECT_NEAR(style.radius, 4.4194174f, 1e-5f);
  const std::string svg = svg_of(*layer);
  EXPECT_EQ(svg, expected_svg(view, unique_name("pts"), NumericData(pts.x), NumericData(pts.y), pts.expected_codes,
                              style.radius, style.opacity));
  // Two empty drawings would also be equal, so this makes sure that points were really drawn.
  EXPECT_NE(svg.find("<circle"), std::string::npos);

  // Given radius and opacity win over the derived ones.
  auto given = point_layer(point_params("given", {{"point_radius", 3}, {"point_opacity", 0.5}}), view);
  ASSERT_EQ(run_here(given->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(svg_of(*given),
            expected_svg(view, "given", NumericData(pts.x), NumericData(pts.y), pts.expected_codes, 3.0f, 0.5f));
}

// The codes must wrap modulo 2^32 and not be clamped: 4294967297 becomes 1, and the largest
// uint64_t becomes -1. The smallest int32_t is written as -2147483647 - 1 because the literal
// 2147483648 does not fit in an int.
TEST(ZarrPointLayer, IntegerColourArraysOfAnyWidthGiveTheirLow32Bits) {
  struct Case {
    const char* what;
    void (*put)(TestStore&);
    std::vector<int32_t> codes;
  };
  const std::vector<Case> cases{
      {"int64", [](TestStore& s) { s.put_array<int64_t>("/obs/c", {(int64_t(1) << 32) + 5, -1, 4294967297, 7, 0}); },
       {5, -1, 1, 7, 0}},
      {"int32", [](TestStore& s) { s.put_array<int32_t>("/obs/c", {2147483647, -2147483647 - 1, 0, 9, -1}); },
       {2147483647, -2147483647 - 1, 0, 9, -1}},
      {"uint8", [](TestStore& s) { s.put_array<uint8_t>("/obs/c", {255, 0, 1, 2, 3}); }, {255, 0, 1, 2, 3}},
      {"uint64", [](TestStore& s) { s.put_array<uint64_t>("/obs/c", {0xFFFFFFFFFFFFFFFFull, 1, 2, 3, 4}); },
       {-1, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    Points pts;
    // Replaces the colour array that the Points constructor stored, so it has to run before the
    // layer is prepared.
    c.put(*pts.store);
    const ViewParams view = pts.view();
    // Each case its own store name, so no case finds another's remembered codes.
    ViewParams own = view;
    const std::string name = unique_name(c.what);
    // The name must be the same in both maps, since one declares the store and the other supplies
    // it. With a single declared store the parameters need no store_name.
    own.stores = varnu::params::StoreMap{{name, {}}};
    own.store_handles = varnu::StoreHandles{{name, pts.store}};
    auto layer = point_layer(point_params("pts", {{"point_radius", 2}, {"point_opacity", 1}}), own);
    ASSERT_EQ(run_here(layer->prepare(nullptr)), PrepareResult::Complete) << c.what;
    // The reference can use the original view, because its columns are in memory and just the size
    // and framing of the view matter. Fixed radius and opacity keep the derived style out of this
    // comparison.
    EXPECT_EQ(svg_of(*layer), expected_svg(view, "pts", NumericData(pts.x), NumericData(pts.y), c.codes, 2, 1))
        << c.what;
  }
}

// The origin of a failure decides its wording. Errors from the colour and selection columns carry
// the "Storage error during ZarrPointLayer prepare" prefix, while a bad x or y array reports the
// message of the position loader unchanged.
TEST(ZarrPointLayer, PrepareFailuresNameTheirCause) {
  struct Case {
    const char* what;
    void (*setup)(TestStore&);
    Json params;
    std::string failure;  // prefix of the message
  };
  const std::vector<Case> cases{
      {"no colour key", [](TestStore&) {}, {{"x_key", "/obs/x"}, {"y_key", "/obs/y"}}, "Color key"},
      {"a float colour array", [](TestStore& s) { s.put_array<double>("/obs/c", {0, 1, 2, 3, 4}); },
       point_params("pts"),
       "Storage error during ZarrPointLayer prepare: array \"/obs/c\" has data type \"float64\", not an integer type"},
      {"a bool x array",
       [](TestStore& s) {
         s.put_metadata("/obs/x", "|b1", {5}, {5});
         s.data.set("obs/x/0", zarrlib::Bytes(5, 1));
       },
       point_params("pts"), "Unsupported zarr data type for point coordinates: bool"},
      {"a missing y array", [](TestStore&) {}, point_params("pts", {{"y_key", "/obs/none"}}),
       "no array at \"/obs/none\""},
      {"a criterion whose column is broken",
       [](TestStore& s) {
         // The column is written as a valid integer array first, so its type is accepted and the
         // failure comes from reading the chunk.
         s.put_array<int32_t>("/obs/flag", {0, 1, 0, 1, 0});
         s.set_failure("obs/flag/0", "disk on fire");
       },
       point_params("pts", {{"selection_criteria",
                             Json::parse(R"([{"criteria_mode": "Categorical",
                                             "criteria_params": {"codes_key": "/obs/flag", "included_codes": [1]}}])")}}),
       "Storage error during ZarrPointLayer prepare: disk on fire"},
      {"a y column of another length", [](TestStore& s) { s.put_array<float>("/obs/y", {1, 2}); },
       point_params("pts"),
       "y_key \"/obs/y\" has length 2, but x_key \"/obs/x\" has length 5"},
  };
  for (const Case& c : cases) {
    Points pts;
    c.setup(*pts.store);
    ViewParams view = pts.view();
    // The cases change arrays under the same store name and paths. With the cache off, a column
    // remembered earlier cannot hide the failure a case sets up.
    view.cache_enabled = false;
    auto layer = point_layer(c.params, view);
    // Construction succeeds in each of these cases, even without a colour key; the failure has to
    // come from prepare.
    const std::string failure = failure_of([&] { run_here(layer->prepare(nullptr)); });
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.what << ": " << failure;
  }
}

TEST(ZarrPointLayer, EmptyArraysDrawNothing) {
  Points pts;
  // A length of zero with a chunk size of four describes a valid array that has no chunks. Radius
  // and opacity are not given either, so prepare must cope with having no values to derive an
  // extent from.
  pts.store->put_array<double>("/obs/x", {}, {0}, {4});
  pts.store->put_array<float>("/obs/y", {}, {0}, {4});
  pts.store->put_array<int64_t>("/obs/c", {}, {0}, {4});
  ViewParams view = pts.view();
  view.cache_enabled = false;
  auto layer = point_layer(point_params("pts"), view);
  EXPECT_EQ(run_here(layer->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(svg_of(*layer).find("<circle"), std::string::npos);
}

TEST(ZarrPointLayer, DataNotThereYetLeavesTheLayerOut) {
  Points pts;
  // The second chunk of y holds its last two values, 0.55 and 0.7. One chunk that is late is
  // enough to hold back the whole layer.
  pts.store->set_not_ready("obs/y/1");
  ViewParams view = pts.view();
  view.cache_enabled = false;
  auto layer = point_layer(point_params("pts"), view);
  // Late data is reported as a result and not thrown, unlike the failures tested above. The layer
  // must then draw an empty group and answer no pick, even at the position of point 0.
  EXPECT_EQ(run_here(layer->prepare(nullptr)), PrepareResult::Incomplete);
  EXPECT_EQ(svg_of(*layer), R"(<g height="600" width="800"/>)");
  EXPECT_FALSE(layer->pick(varnu::DataCoord{varnu::DataCoord::TwoD{0.0f, 0.5f}}, 0, 0));
}

TEST(ZarrPointLayer, PicksWhereItsPointsAreDrawn) {
  Points pts;
  auto layer = point_layer(point_params("pts", {{"point_radius", 5}, {"point_opacity", 1}}), pts.view());
  ASSERT_EQ(run_here(layer->prepare(nullptr)), PrepareResult::Complete);
  // Point 1, (0.25, 0.75), is drawn at (200, 450) of the 800 x 600 output.
  const auto hit = layer->pick(varnu::DataCoord{varnu::DataCoord::TwoD{0.25f, 0.75f}}, 200, 450);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->layer_id, "pts");
  EXPECT_EQ(hit->info.at("index"), "1");
  // The screen point decides, through the layer's own plot area, whatever data point the request
  // found there; outside that area nothing answers.
  EXPECT_EQ(layer->pick(std::nullopt, 200, 450)->info, hit->info);
  // The output is 800 pixels wide, so x = 801 lies just outside the plot area.
  EXPECT_FALSE(layer->pick(std::nullopt, 801, 450));
  auto bounded = point_layer(point_params("pts", {{"point_radius", 5}, {"point_opacity", 1},
                                                  {"bounds", {{"margin_left", 400}}}}), pts.view());
  ASSERT_EQ(run_here(bounded->prepare(nullptr)), PrepareResult::Complete);
  // The left margin confines this layer to x from 400 to 800, so the pixel at 200 is outside it.
  // The data point matches point 1 exactly and still must not produce a hit.
  EXPECT_FALSE(bounded->pick(varnu::DataCoord{varnu::DataCoord::TwoD{0.25f, 0.75f}}, 200, 450));
  EXPECT_EQ(bounded->pick(std::nullopt, 500, 450)->info.at("index"), "1");  // at 400 + 0.25 * 400
}

TEST(ZarrPointLayer, ConstructionChecksUnitModesParamsAndTheStore) {
  Points pts;
  const std::string units = "point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'";
  ViewParams two_stores = pts.view();
  // Two declared stores make the choice ambiguous unless store_name is given. These cases stop at
  // construction, so no data is read from either store.
  two_stores.stores = varnu::params::StoreMap{{"points", {}}, {"other", {}}};
  struct Case {
    const char* what;
    Json params;
    ViewParams view;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"data radius over pixel x", {{"point_radius_unit_mode_x", "Data"}, {"data_unit_mode_x", "Pixels"}}, pts.view(),
       units},
      {"data radius over pixel y", {{"point_radius_unit_mode_y", "Data"}, {"data_unit_mode_y", "Pixels"}}, pts.view(),
       units},
      {"data radius over normalized units", {{"point_radius_unit_mode_x", "Data"}, {"data_unit_mode_x", "Normalized"}},
       pts.view(), "<no error>"},
      {"pixel radius over pixel units", {{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}}, pts.view(),
       "<no error>"},
      {"not an object", 5, pts.view(), "invalid type: integer `5`, expected struct ZarrPointLayerParams"},
      {"no store name among two stores", Json::object(), two_stores,
       "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` map."},
      {"a store name among two stores", {{"store_name", "points"}}, two_stores, "<no error>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { point_layer(c.params, c.view); }), c.failure) << c.what;
  }
  // The unit check comes before the store is resolved.
  EXPECT_EQ(failure_of([&] {
              point_layer({{"point_radius_unit_mode_y", "Data"}, {"data_unit_mode_y", "Pixels"}}, two_stores);
            }),
            units);
}

TEST(ZarrPointLayer, RemembersColumnsAndExtentPerArrayAndReadsNewArrays) {
  Points pts;
  pts.store->put_array<double>("/obs/x2", {10, 20, 30, 40, 50});
  ViewParams view = pts.view();
  const std::string name = pts.store->store_id();
  const std::string id = unique_name("pts");
  auto first = point_layer(point_params(id), view);
  ASSERT_EQ(run_here(first->prepare(nullptr)), PrepareResult::Complete);
  // The key holds the store name, the layer id and both position paths, and the stamp ties the
  // entry to this store. The four values are x minimum, x maximum, y minimum and y maximum.
  const auto extent =
      varnu::cache::lookup<std::vector<float>>({"point_extent", name, id, "/obs/x", "/obs/y"}, pts.store->stamp());
  ASSERT_TRUE(extent);
  EXPECT_EQ(*extent, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f}));

  // The same layer again reads nothing.
  const size_t reads = pts.store->read_count();
  auto again = point_layer(point_params(id), view);
  ASSERT_EQ(run_here(again->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(pts.store->read_count(), reads);
  EXPECT_EQ(svg_of(*again), svg_of(*first));

  // The same layer id with another x array draws the new array.
  auto moved = point_layer(point_params(id, {{"x_key", "/obs/x2"}}), view);
  ASSERT_EQ(run_here(moved->prepare(nullptr)), PrepareResult::Complete);
  // One read serves both the points drawn and the new extent; loading the array separately for
  // each would give two.
  EXPECT_EQ(pts.store->reads_of("obs/x2/0"), 1u);
  // The new x values run from 10 to 50, hence an extent of 40. A stale extent of 0.25 from the
  // first layer would give another style and so a different drawing.
  const DerivedPointStyle style = derive_point_style(5, 40.0f, 0.25f, view);
  EXPECT_EQ(svg_of(*moved), expected_svg(view, id, NumericData(std::vector<double>{10, 20, 30, 40, 50}),
                                         NumericData(pts.y), pts.expected_codes, style.radius, style.opacity));

  // Given radius and opacity need no extent; with the cache off nothing is remembered.
  const std::string quiet = unique_name("quiet");
  // Caching is on for this layer, so the absence of an entry means that the extent was not
  // computed for storing, not that storing was disabled.
  auto given = point_layer(point_params(quiet, {{"point_radius", 2}, {"point_opacity", 1}}), view);
  ASSERT_EQ(run_here(given->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_FALSE(
      varnu::cache::lookup<std::vector<float>>({"point_extent", name, quiet, "/obs/x", "/obs/y"}, pts.store->stamp()));
  ViewParams off = view;
  off.cache_enabled = false;
  const std::string uncached = unique_name("uncached");
  // The doubles of "/obs/x2" are fine as positions but not as colour codes, so this prepare fails
  // on the colour array.
  auto fresh = point_layer(point_params(uncached, {{"x_key", "/obs/x2"}, {"color_key", "/obs/x2"}}), off);
  EXPECT_EQ(failure_of([&] { run_here(fresh->prepare(nullptr)); }).rfind("Storage error during ZarrPointLayer", 0), 0u);
  auto plain = point_layer(point_params(uncached), off);
  const size_t before = pts.store->read_count();
  ASSERT_EQ(run_here(plain->prepare(nullptr)), PrepareResult::Complete);
  // Earlier layers have left these columns in the memo, so additional reads show that an uncached
  // layer goes back to the store regardless.
  EXPECT_GT(pts.store->read_count(), before);
  EXPECT_FALSE(varnu::cache::lookup<std::vector<float>>({"point_extent", name, uncached, "/obs/x", "/obs/y"},
                                                        pts.store->stamp()));
}

// ------------------------------------------------------------------------------------------------
// The 3-D point layer

Json params_3d(const std::string& layer_id, Json extra = Json::object()) {
  // The same scheme as point_params with a z array added. Points does not store "/obs/z", so each
  // 3-D test has to put it there first.
  Json p = {{"layer_id", layer_id}, {"x_key", "/obs/x"}, {"y_key", "/obs/y"}, {"z_key", "/obs/z"},
            {"color_key", "/obs/c"}};
  p.update(extra);
  return p;
}

std::unique_ptr<varnu::PreparedAndDraw> layer_3d(const Json& params, const ViewParams& view) {
  return ZarrPoint3dLayer::from_json(Json(params), view);
}

// The 3-D layer finds its points from this kind of coordinate, so the tests pass 0, 0 as the
// screen position.
varnu::DataCoord at(float x, float y, float z) { return varnu::DataCoord{varnu::DataCoord::ThreeD{x, y, z}}; }

TEST(ZarrPoint3dLayer, PicksIn3dAndDrawsNothingInSvg) {
  Points pts;
  pts.store->put_array<double>("/obs/z", {0.1, 1, 2, 3, 4});
  const ViewParams view = pts.view();
  auto layer = layer_3d(params_3d(unique_name("cloud")), view);
  EXPECT_FALSE(layer->pick(at(0, 0.5f, 0.1f), 0, 0));  // not prepared
  ASSERT_EQ(run_here(layer->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(svg_of(*layer), R"(<g height="600" width="800"/>)");
  // Neither a 2-D coordinate nor a missing one can locate a point in space, so both must give no
  // hit although the layer is prepared.
  EXPECT_FALSE(layer->pick(varnu::DataCoord{varnu::DataCoord::TwoD{0, 0.5f}}, 0, 0));
  EXPECT_FALSE(layer->pick(std::nullopt, 0, 0));

  const auto hit = layer->pick(at(0, 0.5f, 0.1f), 0, 0);
  ASSERT_TRUE(hit);
  // Calling unique_name again with the same text inside one test gives the same name, so the id
  // need not be kept in a variable.
  EXPECT_EQ(hit->layer_id, unique_name("cloud"));
  // Positions are f32: the stored 0.1 comes back as the f32 nearest to it.
  EXPECT_EQ(hit->info, (std::map<std::string, std::string>{{"index", "0"}, {"x", "0"}, {"y", "0.5"}, {"z", "0.1"}}));
  // Point 3 is stored as (0.2, 0.55, 3), with its three coordinates coming from a double, a float
  // and another double array.
  EXPECT_EQ(layer->pick(at(0.2f, 0.55f, 3), 0, 0)->info.at("index"), "3");
}

TEST(ZarrPoint3dLayer, FailuresAndNotReadyData) {
  struct Case {
    const char* what;
    void (*setup)(TestStore&);
    // Merged over the base parameters. A null colour key replaces the usual path and has to be
    // treated like a key that was not given.
    Json extra;
    std::string result;  // "complete", "incomplete" or the prefix of the failure
  };
  // A bool z array is reported here with the storage prefix and its path, while the 2-D layer
  // reports a bool x array with the unprefixed text of the numeric loader. A missing array has the
  // same message in both.
  const std::vector<Case> cases{
      {"integer positions and colour codes", [](TestStore& s) { s.put_array<int32_t>("/obs/z", {1, 2, 3, 4, 5}); },
       Json::object(), "complete"},
      {"no colour key", [](TestStore&) {}, {{"color_key", nullptr}}, "Color key"},
      {"a float colour array", [](TestStore& s) { s.put_array<float>("/obs/c", {0, 1, 2, 3, 4}); }, Json::object(),
       "Storage error during ZarrPoint3dLayer prepare: array \"/obs/c\" has data type \"float32\", not an integer "
       "type"},
      {"a bool z array",
       [](TestStore& s) {
         s.put_metadata("/obs/z", "|b1", {5}, {5});
         s.data.set("obs/z/0", zarrlib::Bytes(5, 1));
       },
       Json::object(), "Storage error during ZarrPoint3dLayer prepare: array \"/obs/z\" has data type \"bool\""},
      {"a z array that is not ready", [](TestStore& s) { s.set_not_ready("obs/z/0"); }, Json::object(), "incomplete"},
      {"a missing z array", [](TestStore&) {}, {{"z_key", "/obs/none"}}, "no array at \"/obs/none\""},
      {"a z column of another length", [](TestStore& s) { s.put_array<double>("/obs/z", {1}); }, Json::object(),
       "z_key \"/obs/z\" has length 1, but x_key \"/obs/x\" has length 5"},
  };
  for (const Case& c : cases) {
    Points pts;
    // Stored before setup runs, so a case can replace the z array or mark its chunk as not ready.
    pts.store->put_array<double>("/obs/z", {0, 1, 2, 3, 4});
    c.setup(*pts.store);
    ViewParams view = pts.view();
    view.cache_enabled = false;
    auto layer = layer_3d(params_3d("cloud", c.extra), view);
    std::string result;
    // Turns the three possible outcomes into one string. The prefix check still tells them apart:
    // the first eight characters of "incomplete" are "incomple", not "complete".
    try {
      result = run_here(layer->prepare(nullptr)) == PrepareResult::Complete ? "complete" : "incomplete";
    } catch (const std::exception& e) {
      result = e.what();
    }
    EXPECT_EQ(result.substr(0, c.result.size()), c.result) << c.what << ": " << result;
    if (result == "incomplete") {
      EXPECT_FALSE(layer->pick(at(0, 0.5f, 0), 0, 0)) << c.what;
    }
  }
}

TEST(ZarrPoint3dLayer, TheSameLayerIdWithAnotherXArrayReadsTheNewArray) {
  Points pts;
  pts.store->put_array<double>("/obs/z", {0, 1, 2, 3, 4});
  pts.store->put_array<double>("/obs/x2", {10, 20, 30, 40, 50});
  const ViewParams view = pts.view();
  const std::string id = unique_name("cloud");
  auto first = layer_3d(params_3d(id), view);
  ASSERT_EQ(run_here(first->prepare(nullptr)), PrepareResult::Complete);
  // No point lies at the origin; point 0 is at (0, 0.5, 0). The pick therefore answers with a
  // nearby point and does not need an exact match.
  EXPECT_EQ(first->pick(at(0, 0, 0), 0, 0)->info.at("x"), "0");

  // The same layer again reads nothing.
  const size_t reads = pts.store->read_count();
  auto again = layer_3d(params_3d(id), view);
  ASSERT_EQ(run_here(again->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(pts.store->read_count(), reads);

  auto moved = layer_3d(params_3d(id, {{"x_key", "/obs/x2"}}), view);
  ASSERT_EQ(run_here(moved->prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(pts.store->reads_of("obs/x2/0"), 1u);
  // With the new array the first point is (10, 0.5, 0), still the closest to the origin. Its x of
  // 10 shows that neither the old column nor a position remembered under the same layer id was
  // used.
  EXPECT_EQ(moved->pick(at(0, 0, 0), 0, 0)->info.at("x"), "10");
}

}  // namespace
}  // namespace varnu_zarr::layers
