// ZarrHistogramLayer prepared on this thread only: what is remembered, under which keys, and the brush's data interval.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "composite_layers/bar_plot_layer.hpp"
#include "layers/zarr_histogram_layer.hpp"
#include "zarr_emphasis_criteria.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"

using namespace varnu::testing;
using varnu::PrepareResult;
using varnu::ViewParams;
using varnu::composite_layers::BarPlotLayer;
using varnu_zarr::layers::ZarrHistogramLayer;

namespace {

// Prepares histogram layers from JSON parameters over a small test store and checks bar heights,
// bin labels and brush answers. Each preparation builds a layer, runs it to its end and hands back
// the layer with its result. Tests about remembering prepare repeatedly under one store name and
// compare chunk reads or bars in between. The values stored here span 0 to 10, so five bins are 2
// wide and hold two values each.
std::shared_ptr<TestStore> values_store() {
  auto s = std::make_shared<TestStore>("memory");
  s->put_array<float>("v", {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}, {}, {4});
  s->put_array<uint8_t>("even", {1, 0, 1, 0, 1, 0, 1, 0, 1, 1});
  return s;
}

// A view whose only store is `store`, under `name`. The memo keys name stores by their names, so
// each test's store has a name of its own.
ViewParams view_of(const std::shared_ptr<TestStore>& store, const std::string& name) {
  ViewParams view;
  view.width = 400;
  view.store_handles = varnu::StoreHandles{{name, store}};
  return view;
}

// The result is kept beside the layer because an incomplete preparation still leaves a layer that
// can be asked for its sub-layers and for brush answers.
struct Prepared {
  std::unique_ptr<ZarrHistogramLayer> layer;
  PrepareResult result;
  // The bar heights of sub-layer i (background 0, foreground 1).
  std::vector<float> bars(std::size_t i) const {
    return *dynamic_cast<const BarPlotLayer&>(*layer->sub_layers().at(i)).params().quantity;
  }
};

// Each call creates a new layer, so whatever a second call does not compute again must have been
// remembered outside the layer.
Prepared prepare(const ViewParams& view, const std::string& params) {
  Prepared out;
  out.layer = std::make_unique<ZarrHistogramLayer>(
      view, varnu_zarr::layers::read_layer_params<varnu_zarr::layers::ZarrHistogramLayerParams>(
                docread::Json::parse(params)));
  out.result = run_here(out.layer->prepare(nullptr));
  return out;
}

// With the codes stored under "even" this picks rows 0, 2, 4, 6, 8 and 9, whose values are 0, 2,
// 4, 6, 8 and 10.
const std::string kSelectEven =
    R"({"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/even", "included_codes": [1]}})";

TEST(ZarrHistogramLayer, BinsTheFilteredExtentAndCountsTheSelection) {
  auto store = values_store();
  const auto p = prepare(view_of(store, "s1"), R"({"layer_id": "h1", "store_name": "s1", "data_key": "/v", "num_bins": 5,
                                            "selection_criteria": [)" + kSelectEven + "]}");
  EXPECT_EQ(p.result, PrepareResult::Complete);
  ASSERT_EQ(p.layer->sub_layers().size(), 3u);
  EXPECT_EQ(p.bars(0), (std::vector<float>{2, 2, 2, 2, 2}));
  // The last bin includes its upper edge, so the selected 8 and 10 both land in it, while the
  // other bins hold one selected value each.
  EXPECT_EQ(p.bars(1), (std::vector<float>{1, 1, 1, 1, 2}));
  EXPECT_EQ(*dynamic_cast<const BarPlotLayer&>(*p.layer->sub_layers()[0]).params().identifier,
            (std::vector<std::string>{"0.00\u20132.00", "2.00\u20134.00", "4.00\u20136.00", "6.00\u20138.00",
                                      "8.00\u201310.00"}));
}

TEST(ZarrHistogramLayer, A64BitColumnIsBinnedAndLabelledFromItsOwnValues) {
  auto store = std::make_shared<TestStore>("memory");
  std::vector<int64_t> times;
  // The values span 900, so ten bins are 90 wide and each receives one value. Rounded to f32, the
  // offsets 200 and 300 would both become 256, leaving too few distinct values to fill ten bins.
  for (int64_t k = 0; k < 10; ++k) times.push_back(1'700'000'000 + 100 * k);  // 128 apart at best in f32
  store->put_array<int64_t>("t", times);
  const auto p = prepare(view_of(store, "s6"), R"({"layer_id": "h8", "store_name": "s6", "data_key": "/t", "num_bins": 10})");
  EXPECT_EQ(p.bars(0), std::vector<float>(10, 1));
  const auto& labels = *dynamic_cast<const BarPlotLayer&>(*p.layer->sub_layers()[0]).params().identifier;
  // Edges 90 apart read within half a bin in exponent form, as the value axis prints them.
  EXPECT_EQ(labels.front(), "1.70000000e9\u20131.70000009e9");
  EXPECT_EQ(labels.back(), "1.70000081e9\u20131.70000090e9");
}

// Without a finite value there is no extent to divide, yet the three requested bins remain, each
// with height 0 and an empty label.
TEST(ZarrHistogramLayer, AColumnWithoutFiniteValuesHasEmptyBinsWithoutLabels) {
  auto store = std::make_shared<TestStore>("memory");
  store->put_array<float>("n", {NAN, NAN});
  const auto p =
      prepare(view_of(store, "s8"), R"({"layer_id": "h10", "store_name": "s8", "data_key": "/n", "num_bins": 3})");
  EXPECT_EQ(p.bars(0), std::vector<float>(3, 0));
  EXPECT_EQ(*dynamic_cast<const BarPlotLayer&>(*p.layer->sub_layers()[0]).params().identifier,
            std::vector<std::string>(3));
}

TEST(ZarrHistogramLayer, OnlyWhatChangedIsComputedAgain) {
  auto store = values_store();
  const ViewParams view = view_of(store, "s2");
  // The closing brace is left off so that calls can append members. With cache_data false the
  // column is not kept but finished histograms still are, so new chunk reads reveal that a
  // histogram was computed again.
  const std::string base = R"({"layer_id": "h2", "store_name": "s2", "data_key": "/v", "num_bins": 5, "cache_data": false)";
  prepare(view, base + "}");
  // Identical: both histograms come from the memo; nothing is read.
  std::size_t reads = store->chunk_reads().size();
  prepare(view, base + "}");
  EXPECT_EQ(store->chunk_reads().size(), reads);
  // A new selection recomputes the foreground only, reading the column again (it is not kept).
  const auto p = prepare(view, base + R"(, "selection_criteria": [)" + kSelectEven + "]}");
  EXPECT_GT(store->chunk_reads().size(), reads);
  EXPECT_EQ(p.bars(1), (std::vector<float>{1, 1, 1, 1, 2}));
}

TEST(ZarrHistogramLayer, ABoundBeyondF32IsNotAnAbsentBound) {
  auto store = values_store();
  const ViewParams view = view_of(store, "s3");
  // The bound is pasted directly after the key's value, so it must be empty or begin with a comma.
  const auto criteria = [](const std::string& bound) {
    return R"({"layer_id": "h3", "store_name": "s3", "data_key": "/v", "num_bins": 2, "filtering_criteria": [
      {"criteria_mode": "Quantitative", "criteria_params": {"values_key": "/v")" + bound + "}}]}";
  };
  // Two bins over 0 to 10 meet at 5: the values 0 to 4 fall left, 5 to 8 and 10 fall right.
  EXPECT_EQ(prepare(view, criteria("")).bars(0), (std::vector<float>{5, 5}));
  // min 1e39 is +inf in f32: nothing passes, which the remembered counts of no bound must not hide.
  EXPECT_EQ(prepare(view, criteria(R"(, "min": 1e39)")).bars(0), (std::vector<float>{0, 0}));
  EXPECT_NE(varnu_zarr::to_compact_json(
                docread::read<varnu_zarr::ZarrCriteriaList>(docread::Json::parse(R"([["Quantitative", ["/v", 1e39, null]]])"))),
            varnu_zarr::to_compact_json(
                docread::read<varnu_zarr::ZarrCriteriaList>(docread::Json::parse(R"([["Quantitative", ["/v", null, null]]])"))));
}

varnu::BrushParams range(varnu::params::BrushMode mode, std::vector<varnu::ScreenCoord> vertices) {
  varnu::BrushParams b;
  b.brush_mode = mode;
  b.screen_vertices = std::move(vertices);
  return b;
}

// The stored values are 0 and 100 and the view is 400 pixels wide, so without bounds of its own
// the layer makes one pixel along x worth 0.25.
TEST(ZarrHistogramLayer, BrushAnswersTheDataIntervalAlongTheBins) {
  auto store = std::make_shared<TestStore>("memory");
  store->put_array<float>("v", {0, 100});
  ViewParams view = view_of(store, "s4");
  using varnu::params::BrushMode;
  const auto p = prepare(view, R"({"layer_id": "h4", "store_name": "s4", "data_key": "/v"})");
  // Vertices may come in any order, and one whose x is NaN is skipped: pixels 150 and 50 become
  // 37.5 and 12.5, answered as max and min.
  const auto answer = p.layer->brush(range(BrushMode::RangeX, {{150, 10}, {50, 10}, {NAN, 0}}), std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->layer_id, "h4");
  EXPECT_EQ(answer->info, (std::map<std::string, std::string>{{"min", "12.5"}, {"max", "37.5"}}));
  EXPECT_TRUE(answer->element_info.empty());
  for (const auto mode : {BrushMode::RangeY, BrushMode::Rect, BrushMode::Polygon}) {
    EXPECT_FALSE(p.layer->brush(range(mode, {{150, 10}, {50, 10}}), std::nullopt));
  }
  // Without vertices there is no interval to answer, while a single vertex, as in the next call,
  // is enough for one.
  EXPECT_FALSE(p.layer->brush(range(BrushMode::RangeX, {}), std::nullopt));
  // Beyond the plot the interval is extrapolated; with its own bounds the layer maps its own plot.
  EXPECT_EQ(p.layer->brush(range(BrushMode::RangeX, {{500, 0}}), std::nullopt)->info.at("max"), "125");
  // Margins of 100 on both sides leave a plot from pixel 100 to 300, so 150 and 250 lie a quarter
  // and three quarters along it.
  const auto bounded = prepare(view, R"({"layer_id": "h5", "store_name": "s4", "data_key": "/v",
                                         "bounds": {"margin_left": 100, "margin_right": 100}})");
  EXPECT_EQ(bounded.layer->brush(range(BrushMode::RangeX, {{150, 0}, {250, 0}}), std::nullopt)->info,
            (std::map<std::string, std::string>{{"min", "25"}, {"max", "75"}}));
  // Horizontal bars answer y ranges over the height.
  view.height = 200;
  // Pixels 50 and 150 are a quarter and three quarters of the height of 200.
  const auto horizontal = prepare(view, R"({"layer_id": "h6", "store_name": "s4", "data_key": "/v",
                                            "orientation": "Horizontal"})");
  EXPECT_FALSE(horizontal.layer->brush(range(BrushMode::RangeX, {{0, 50}}), std::nullopt));
  EXPECT_EQ(horizontal.layer->brush(range(BrushMode::RangeY, {{0, 50}, {0, 150}}), std::nullopt)->info,
            (std::map<std::string, std::string>{{"min", "25"}, {"max", "75"}}));
}

// A brush can reach a layer whose data has not arrived yet; it must then get no answer instead of
// failing on the absent background.
TEST(ZarrHistogramLayer, WithoutItsBackgroundTheLayerHasNothingToBrush) {
  auto store = values_store();
  store->set_chunks_not_ready();
  const auto p = prepare(view_of(store, "s5"), R"({"layer_id": "h7", "store_name": "s5", "data_key": "/v"})");
  EXPECT_EQ(p.result, PrepareResult::Incomplete);
  EXPECT_TRUE(p.layer->sub_layers().empty());
  EXPECT_FALSE(p.layer->brush(range(varnu::params::BrushMode::RangeX, {{1, 1}}), std::nullopt));
}

}  // namespace
