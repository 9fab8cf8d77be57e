// The multiscale OME-Zarr layers over a three-level pyramid in memory: which levels and tiles a
// view builds, what each tile reads, which coarse tiles finer ones cover, where picks go, and how
// not-ready tiles, empty views and bad pyramids behave.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "layers/ome_zarr_bitmap_multiscale_layer.hpp"
#include "layers/ome_zarr_bitmask_multiscale_layer.hpp"
#include "run_test_util.hpp"
#include "zarr_test_util.hpp"
#include "read_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using Json = nlohmann::ordered_json;
using varnu::PrepareResult;
using varnu::testing::failure_of;
using varnu::testing::TestStore;
using varnu::testing::run_here;

constexpr double kUm = 1e-6;

// Levels of 2 x 40 x 60, 2 x 20 x 30 and 2 x 10 x 15 pixels (c, y, x) in 1 x 8 x 8 chunks, with
// pixel sizes 1, 2 and 4 micrometres; every value is 100 * level + channel.
std::shared_ptr<TestStore> pyramid(std::vector<double> scales = {1, 2, 4}) {
  auto store = std::make_shared<TestStore>("mem");
  Json datasets = Json::array();
  uint64_t h = 40, w = 60;
  for (std::size_t k = 0; k < scales.size(); ++k, h /= 2, w /= 2) {
    std::vector<uint16_t> values;
    for (uint16_t c = 0; c < 2; ++c) values.insert(values.end(), h * w, uint16_t(100 * k + c));
    store->put_v3_array<uint16_t>(std::to_string(k), {2, h, w}, {1, 8, 8}, values);
    datasets.push_back({{"path", std::to_string(k)},
                        {"coordinateTransformations", {{{"type", "scale"}, {"scale", {1, scales[k], scales[k]}}}}}});
  }
  Json axes = {{{"name", "c"}}, {{"name", "y"}, {"unit", "micrometer"}}, {{"name", "x"}, {"unit", "micrometer"}}};
  store->put_v3_group("", {{"ome", {{"version", "0.5"}, {"multiscales", {{{"axes", axes}, {"datasets", datasets}}}}}}});
  return store;
}

// A 120 x 80 pixel view of x0..x1, y0..y1 micrometres. Every store gets a name of its own, so
// that no test finds what another left in the memo.
varnu::ViewParams view_of(const std::shared_ptr<TestStore>& store, double x0, double x1, double y0, double y1) {
  static int stores = 0;
  auto view = varnu::testing::view_with(store, "pyramid" + std::to_string(++stores));
  view.width = 120;
  view.height = 80;
  view.aspect_ratio_mode = varnu::render_traits::AspectRatioMode::Ignore;
  const double sx = 1 / ((x1 - x0) * kUm), sy = 1 / ((y1 - y0) * kUm);
  view.camera_view = std::array<float, 16>{float(sx), 0, 0, 0, 0, float(sy), 0, 0, 0, 0, 1, 0,
                                           float(sx - 1 - 2 * x0 * kUm * sx), float(sy - 1 - 2 * y0 * kUm * sy), 0, 1};
  return view;
}

const Json kChannels = {{{"c_index", 0}, {"window", {0, 300}}, {"color", {1, 0, 0}}},
                        {{"c_index", 1}, {"window", {0, 300}}, {"color", {0, 1, 0}}}};

std::string store_name(const varnu::ViewParams& view) { return view.store_handles->front().first; }

OmeZarrBitmapMultiscaleLayer image(const varnu::ViewParams& view, Json extra = Json::object()) {
  Json p = {{"layer_id", "img"}, {"store_name", store_name(view)}, {"channel_settings", kChannels}};
  for (auto& [k, v] : extra.items()) p[k] = v;
  return OmeZarrBitmapMultiscaleLayer(view, docread::read<OmeZarrBitmapMultiscaleLayerParams>(p));
}

// The pick at the screen point where the view draws (x, y) micrometres.
std::optional<varnu::picking::LayerPickingResult> pick_um(varnu::PreparedAndDraw& layer,
                                                          const varnu::ViewParams& view, double x, double y) {
  return varnu::testing::pick_at(layer, view, x * kUm, y * kUm);
}

std::vector<std::size_t> levels_of(const OmeZarrBitmapMultiscaleLayer& layer) {
  std::vector<std::size_t> out;
  for (const auto& l : layer.level_sublayers()) out.push_back(l.level);
  return out;
}

TEST(OmeZarrMultiscaleLayer, AFineViewBuildsEveryLevelCoarsestFirstAndFinerTilesCoverCoarser) {
  auto store = pyramid();
  const auto view = view_of(store, 0, 60, 0, 40);
  auto layer = image(view);
  ASSERT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(levels_of(layer), (std::vector<std::size_t>{2, 1, 0}));
  const auto& levels = layer.level_sublayers();
  EXPECT_EQ(levels[0].tile_layers.size(), 4u);
  EXPECT_EQ(levels[1].tile_layers.size(), 12u);
  EXPECT_EQ(levels[2].tile_layers.size(), 40u);
  // Level 1, tile row 2 (the short top row: array rows 0..4), column 3 (columns 24..30).
  const auto& tile = levels[1].tile_layers[2 * 4 + 3]->params();
  EXPECT_EQ(tile.layer_id, "img_level1_tile_2_3");
  EXPECT_EQ(tile.array_path, "/1");
  EXPECT_TRUE(tile.array_metadata);
  EXPECT_EQ(tile.array_shape, (std::vector<uint64_t>{2, 20, 30}));
  EXPECT_EQ(tile.slice_x, (std::array<uint64_t, 2>{24, 30}));
  EXPECT_EQ(tile.slice_y, (std::array<uint64_t, 2>{0, 4}));
  EXPECT_EQ(tile.model_matrix->at(0), float(2 * kUm));
  // Every tile of the two coarser levels lies under complete level-0 tiles.
  for (std::size_t p = 0; p < 2; ++p) {
    for (const auto& rect : levels[p].tile_rects) EXPECT_TRUE(is_tile_occluded(levels, rect, p + 1));
  }
  // Tiles read only chunks: the level arrays' metadata came with the pyramid's.
  EXPECT_EQ(store->reads_of("1/zarr.json"), 1u);

  const auto hit = pick_um(layer, view, 25.5, 39.5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->layer_id, "img_level0_tile_4_3");
  EXPECT_EQ(hit->info.at("array_x"), "25");
  EXPECT_EQ(hit->info.at("array_y"), "0");
  EXPECT_EQ(hit->info.at("channel_1"), "1");
  EXPECT_FALSE(pick_um(layer, view, 61, 20));
}

TEST(OmeZarrMultiscaleLayer, ACoarseViewStopsAtTheLevelItChooses) {
  auto store = pyramid();
  // 300 micrometres across 120 pixels: 2.5 micrometres per device pixel selects level 1.
  const auto view = view_of(store, 0, 300, 0, 200);
  auto layer = image(view);
  ASSERT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(levels_of(layer), (std::vector<std::size_t>{2, 1}));
  const auto hit = pick_um(layer, view, 25.5, 39.5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->layer_id, "img_level1_tile_2_1");
  EXPECT_EQ(hit->info.at("channel_0"), "100");
}

TEST(OmeZarrMultiscaleLayer, ATileNotReadyLetsTheCoarserLevelShowAndAnswer) {
  auto store = pyramid();
  store->set_not_ready("0/c/0/0/0");  // level 0, channel 0, array rows 0..8, columns 0..8
  const auto view = view_of(store, 0, 60, 0, 40);
  auto layer = image(view);
  EXPECT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Incomplete);
  const auto& levels = layer.level_sublayers();
  ASSERT_EQ(levels.size(), 3u);
  ASSERT_EQ(levels[2].tile_results.size(), 40u);
  EXPECT_EQ(std::count(levels[2].tile_results.begin(), levels[2].tile_results.end(), PrepareResult::Incomplete), 1);
  // Level 0 is incomplete and covers nothing; level 1 covers level 2 but shows itself.
  for (const auto& rect : levels[0].tile_rects) EXPECT_TRUE(is_tile_occluded(levels, rect, 1));
  for (const auto& rect : levels[1].tile_rects) EXPECT_FALSE(is_tile_occluded(levels, rect, 2));
  const auto fallback = pick_um(layer, view, 3.5, 36.5);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->layer_id, "img_level1_tile_2_0");
  EXPECT_EQ(fallback->info.at("array_x"), "1");
  EXPECT_EQ(fallback->info.at("array_y"), "1");
  const auto fine = pick_um(layer, view, 12.5, 36.5);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->layer_id, "img_level0_tile_4_1");
}

TEST(OmeZarrMultiscaleLayer, AViewOutsideTheImageBuildsAndReadsNothing) {
  auto store = pyramid();
  const auto view = view_of(store, -500, -100, 0, 40);
  auto layer = image(view);
  EXPECT_EQ(run_here(layer.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_TRUE(layer.level_sublayers().empty());
  EXPECT_TRUE(store->chunk_reads().empty());
  EXPECT_FALSE(pick_um(layer, view, -300, 20));
}

TEST(OmeZarrMultiscaleLayer, EachLayerTypeReadsTheGroupOnceAndMasksTakeTheirDefaults) {
  auto store = pyramid();
  const auto view = view_of(store, 0, 60, 0, 40);
  const auto group_reads = [&] { return store->reads_of("zarr.json"); };
  ASSERT_EQ(run_here(image(view).prepare(nullptr)), PrepareResult::Complete);
  ASSERT_EQ(run_here(image(view).prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(group_reads(), 1u);
  // Positional: the ninth value is the stroke unit, the tenth the opacity.
  OmeZarrBitmaskMultiscaleLayer mask(
      view, docread::read<OmeZarrBitmaskMultiscaleLayerParams>(
                Json::array({"cells", nullptr, store_name(view), nullptr, nullptr, nullptr, nullptr,
                             Json::array({Json::array({1})}), "Data", 0.5})));
  ASSERT_EQ(run_here(mask.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(group_reads(), 2u);
  const auto& tile = mask.level_sublayers().back().tile_layers.front()->params();
  EXPECT_EQ(tile.stroke_width_unit_mode, varnu::UnitsMode::Data);
  EXPECT_EQ(tile.opacity, 0.5f);
  EXPECT_EQ(tile.channel_settings.at(0).c_index, 1u);
  EXPECT_TRUE(tile.channel_settings.at(0).settings.filled);
  EXPECT_EQ(tile.layer_id.rfind("cells_level0_tile_", 0), 0u);
  const auto defaults = varnu::testing::read_text<OmeZarrBitmaskMultiscaleLayerParams>(R"({"store_name": "mem"})");
  EXPECT_EQ(defaults.stroke_width_unit_mode, varnu::UnitsMode::Pixels);
  EXPECT_EQ(varnu::testing::read_error<OmeZarrBitmapMultiscaleLayerParams>("[1]"),
            "invalid type: integer `1`, expected a string");
}

TEST(OmeZarrMultiscaleLayer, BadPyramidsFailWithTheirMessage) {
  // A pixel size that vanishes in the 32-bit placement.
  EXPECT_EQ(failure_of(image(view_of(pyramid({1, 2, 1e-40}), 0, 60, 0, 40)).prepare(nullptr)),
            "model_matrix must be invertible to compute visible tiles");
  EXPECT_EQ(failure_of(image(view_of(pyramid(), 0, 60, 0, 40), {{"channel_settings", Json::array()}}).prepare(nullptr)),
            "channel_settings must contain at least one channel");
  EXPECT_EQ(failure_of(image(view_of(pyramid(), 0, 60, 0, 40), {{"multiscale_index", 2}}).prepare(nullptr)),
            "index out of range: multiscale_index 2 but the group has 1 multiscale image(s)");
  // A single level of 1-pixel chunks seen whole.
  auto store = std::make_shared<TestStore>("mem");
  store->data.set("0/zarr.json", varnu::testing::v3_array_metadata({2, 400, 600}, "uint16", {1, 1, 1}).dump());
  store->put_v3_group(
      "",
      {{"ome", {{"version", "0.5"},
                {"multiscales", {{{"axes", {{{"name", "c"}}, {{"name", "y"}}, {{"name", "x"}}}},
                                  {"datasets", {{{"path", "0"}, {"coordinateTransformations", Json::array()}}}}}}}}}});
  EXPECT_EQ(failure_of(image(view_of(store, 0, 600, 0, 400)).prepare(nullptr)),
            "level 0 needs 240000 tiles for this view, more than 16384: the pyramid has no coarser level for it");
  // Two levels naming one array of 100 x 100 one-pixel chunks, seen magnified: each level alone
  // is within the bound, both together are not.
  auto twice = std::make_shared<TestStore>("mem");
  twice->data.set("0/zarr.json", varnu::testing::v3_array_metadata({2, 100, 100}, "uint16", {1, 1, 1}).dump());
  const Json level = {{"path", "0"}, {"coordinateTransformations", Json::array()}};
  twice->put_v3_group(
      "", {{"ome", {{"version", "0.5"},
                    {"multiscales", {{{"axes", {{{"name", "c"}}, {{"name", "y"}}, {{"name", "x"}}}},
                                      {"datasets", {level, level}}}}}}}});
  auto magnified = view_of(twice, 0, 100, 0, 100);
  magnified.width = magnified.height = 400;
  EXPECT_EQ(failure_of(image(magnified).prepare(nullptr)),
            "levels 0 to 1 need 20000 tiles together for this view, more than 16384 for one request");
  EXPECT_TRUE(twice->chunk_reads().empty());
}

TEST(OmeZarrMultiscaleLayer, WithTimeoutZeroTilesInTheMemoCompleteAndOthersAreNotStarted) {
  auto store = pyramid();
  auto view = view_of(store, 0, 60, 0, 40);
  view.timeout = 0;
  EXPECT_EQ(run_here(image(view).prepare(nullptr)), PrepareResult::Incomplete);
  // The metadata load may have finished at once; no tile read began after the time-out.
  EXPECT_TRUE(store->chunk_reads().empty());
  auto warm = view.clone();
  warm.timeout.reset();
  ASSERT_EQ(run_here(image(warm).prepare(nullptr)), PrepareResult::Complete);
  const std::size_t reads = store->chunk_reads().size();
  auto cached = image(view);
  EXPECT_EQ(run_here(cached.prepare(nullptr)), PrepareResult::Complete);
  EXPECT_EQ(store->chunk_reads().size(), reads);
  EXPECT_EQ(cached.level_sublayers().size(), 3u);
}

}  // namespace
}  // namespace varnu_zarr::layers
