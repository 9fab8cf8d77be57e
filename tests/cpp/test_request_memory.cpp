// Admission of requests by the memory they need: what a request's document holds, the budget the
// requests at once share, the refusal of a need beyond it, the wait for room in the group, and
// what the layers that read stores will read, from the stores' metadata before they read it.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "layers/adata_zarr_dotplot_layer.hpp"
#include "layers/ome_zarr_bitmap_layer.hpp"
#include "layers/ome_zarr_bitmask_layer.hpp"
#include "layers/zarr_bar_plot_layer.hpp"
#include "layers/zarr_point_3d_layer.hpp"
#include "params.hpp"
#include "request_memory.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"
#include "zarr_test_util.hpp"

using namespace varnu;
using namespace std::chrono_literals;
using varnu::testing::failure_of;
using varnu::testing::run_here;
using varnu::testing::run_request;
using varnu::testing::TestStore;
using varnu::testing::view_with;

namespace {

constexpr std::size_t kMebibyte = std::size_t(1) << 20;

runtime::Task<int> admitted(MemoryAdmission& admission, std::size_t need, runtime::Places::Held& into) {
  co_await admission.admit(need, into);
  co_return 1;
}

// Runs the admission of `need` for at most `wait`: true when admitted in time.
bool admits_within(MemoryAdmission& admission, std::size_t need, runtime::Places::Held& into,
                   std::chrono::milliseconds wait) {
  try {
    return run_request(runtime::with_timeout(admitted(admission, need, into), wait)) == 1;
  } catch (const runtime::TimedOut&) {
    return false;
  }
}

params::Json float_column(std::size_t count) {
  docread::NumberListWriter list(docread::NumberListWriter::Kind::Floats, count);
  list.append_floats(count);
  return std::move(list).finish();
}

}  // namespace

TEST(RequestMemory, ADocumentsDataIsItsNumberListsWhereverTheyLie) {
  params::Json layer = params::Json::object();
  layer["position_x"] = {{"dtype", "Float32"}, {"values", float_column(1000)}};
  layer["fill_color"] = {{"color_mode", "Categorical"},
                         {"color_params", {{"codes", {{"dtype", "Int32"}, {"values", float_column(500)}}}}}};
  layer["camera"] = params::Json::array({1.0, 2.0, 3.0});  // numbers the reader did not pack
  layer["layer_id"] = "p";
  EXPECT_EQ(document_data_bytes(layer), 8 * 1000 + 8 * 500 + 3 * sizeof(params::Json));
  EXPECT_EQ(document_data_bytes(params::Json::object()), 0u);
  // A kind measured to take more per byte of data is reckoned so; a kind not measured takes the
  // default, and a need too large to reckon saturates instead of wrapping round.
  EXPECT_GT(layer_memory("PolygonLayer", kMebibyte), layer_memory("PointLayer", kMebibyte));
  EXPECT_GT(layer_memory("NoSuchLayer", kMebibyte), 0u);
  EXPECT_EQ(layer_memory("PolygonLayer", SIZE_MAX / 2), SIZE_MAX);
}

TEST(RequestMemory, RequestsTakeTheirNeedOfOneBudgetAndARequestBeyondItIsRefusedAtOnce) {
  MemoryAdmission admission(1024 * kMebibyte, 0, nullptr);
  ASSERT_EQ(admission.budget(), 384 * kMebibyte);
  runtime::Places::Held first, second, third;
  EXPECT_TRUE(admits_within(admission, 300 * kMebibyte, first, 5000ms));
  EXPECT_FALSE(admits_within(admission, 100 * kMebibyte, second, 50ms));  // queued, then gave up
  EXPECT_TRUE(admits_within(admission, 84 * kMebibyte, second, 5000ms));
  first = {};
  EXPECT_TRUE(admits_within(admission, 300 * kMebibyte, third, 5000ms));
  // Beyond the budget: refused without waiting for the others, naming the need and the limit.
  const auto started = std::chrono::steady_clock::now();
  runtime::Places::Held too_large;
  const std::string message = failure_of([&] { run_request(admitted(admission, 2000 * kMebibyte, too_large)); });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_NE(message.find("2000 MiB"), std::string::npos) << message;
  EXPECT_NE(message.find("memory limit of 1024 MiB"), std::string::npos) << message;
  EXPECT_EQ(too_large.amount(), 0u);
}

TEST(RequestMemory, UnderAGroupLimitARequestWaitsForRoomBesideWhatTheGroupUses) {
  std::atomic<std::size_t> used{0};
  MemoryAdmission admission(1024 * kMebibyte, 1024 * kMebibyte, [&used]() -> std::optional<std::size_t> { return used.load(); });
  // Alone in this process, a request goes on whatever the group's other processes use.
  used = 1000 * kMebibyte;
  runtime::Places::Held first, second;
  EXPECT_TRUE(admits_within(admission, 100 * kMebibyte, first, 5000ms));
  // Beside it, another waits while the group has no room for its need (3/4 of the limit: 768 MiB).
  used = 700 * kMebibyte;
  auto waiting = std::async(std::launch::async, [&] { return admits_within(admission, 100 * kMebibyte, second, 5000ms); });
  EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
  used = 600 * kMebibyte;  // another process gave memory back
  EXPECT_TRUE(waiting.get());
  // Once the others are done, one that waited for the group goes on.
  runtime::Places::Held third;
  used = 1000 * kMebibyte;
  auto last = std::async(std::launch::async, [&] { return admits_within(admission, 100 * kMebibyte, third, 5000ms); });
  EXPECT_EQ(last.wait_for(150ms), std::future_status::timeout);
  first = {};
  second = {};
  EXPECT_TRUE(last.get());
}

TEST(RequestMemory, RequestsWaitingForTheGroupTogetherDoNotWaitForEachOther) {
  // The group stays full (other processes, or what this one keeps): two requests that have both
  // taken their part of the budget and wait for the group go on, rather than each waiting for the
  // other to end.
  MemoryAdmission admission(1024 * kMebibyte, 1024 * kMebibyte, []() -> std::optional<std::size_t> { return 1000 * kMebibyte; });
  runtime::Places::Held running, first, second;
  EXPECT_TRUE(admits_within(admission, 100 * kMebibyte, running, 5000ms));  // alone: it goes on
  auto one = std::async(std::launch::async, [&] { return admits_within(admission, 100 * kMebibyte, first, 5000ms); });
  auto other = std::async(std::launch::async, [&] { return admits_within(admission, 100 * kMebibyte, second, 5000ms); });
  EXPECT_EQ(one.wait_for(150ms), std::future_status::timeout);  // both wait beside the running one
  running = {};
  // One of them goes on at once (before, each waited for the other's part of the budget until its
  // time-out); the other, beside it, waits until it has ended.
  const auto deadline = std::chrono::steady_clock::now() + 4s;
  while (one.wait_for(10ms) != std::future_status::ready && other.wait_for(0ms) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither waiting request went on";
  }
  const bool one_first = one.wait_for(0ms) == std::future_status::ready;
  EXPECT_TRUE(one_first ? one.get() : other.get());
  (one_first ? first : second) = {};
  EXPECT_TRUE(one_first ? other.get() : one.get());
}

namespace {

template <class Layer>
std::unique_ptr<varnu::PreparedAndDraw> layer_over_store(const std::shared_ptr<TestStore>& store, params::Json layer_params) {
  layer_params["store_name"] = "mem";
  return Layer::from_json(std::move(layer_params), view_with(store));
}

std::size_t store_read_need(varnu::PreparedAndDraw& layer) { return run_here(layer.memory_need()); }

}  // namespace

TEST(RequestMemory, LayersReadingStoresCountTheElementsTheyWillReadFromTheArraysMetadata) {
  using namespace varnu_zarr::layers;
  // Metadata alone: nothing of these arrays could be read, and nothing need be to reckon them.
  auto store = std::make_shared<TestStore>("mem");
  for (const char* axis : {"x", "y", "z"}) store->put_metadata(axis, "<f4", {1000}, {100});
  store->put_metadata("codes", "<i4", {1000}, {100});
  store->put_metadata("quantities", "<i8", {50}, {50});
  store->put_strings("names", std::vector<std::string>(50, "a category"));
  store->put_metadata("image", "<u2", {3, 40, 60}, {1, 20, 20});
  store->put_metadata("labels", "<u4", {40, 60}, {20, 20});
  const params::Json image = {{"array_path", "/image"},
                              {"array_shape", {3, 40, 60}},
                              {"array_dimension_order", "cyx"},
                              {"slice_x", {10, 30}},
                              {"channel_settings",
                               {{{"c_index", 0}, {"window", {0, 1}}, {"color", {1, 0, 0}}},
                                {{"c_index", 2}, {"window", {0, 1}}, {"color", {0, 1, 0}}}}}};
  params::Json reversed_slice = image;
  reversed_slice["slice_x"] = {30, 10};
  const params::Json labels = {{"array_path", "/labels"}, {"array_shape", {40, 60}}, {"channel_settings", {{{"c_index", 0}}}}};
  // AnnData: the obs columns' codes claim 10^6 and 30 cells.
  store->put_metadata("obs/cell_type/codes", "|i1", {1'000'000}, {100'000});
  store->put_metadata("obs/batch/codes", "|i1", {30}, {30});
  const params::Json three_genes = {{"var_names", {"a", "b", "c"}}, {"groupby", "cell_type"}};
  params::Json by_batch = three_genes;
  by_batch["groupby"] = "batch";
  params::Json missing_column = three_genes;
  missing_column["groupby"] = "none";
  struct Case {
    const char* what;
    std::unique_ptr<varnu::PreparedAndDraw> layer;
    std::size_t bytes;
  };
  Case cases[] = {
      {"3-D points: x, y, z and codes", layer_over_store<ZarrPoint3dLayer>(
           store, {{"x_key", "/x"}, {"y_key", "/y"}, {"z_key", "/z"}, {"color_key", "/codes"}}), 4 * 4000},
      {"3-D points whose codes are missing: the load reports them", layer_over_store<ZarrPoint3dLayer>(
           store, {{"x_key", "/x"}, {"y_key", "/y"}, {"z_key", "/z"}, {"color_key", "/none"}}), 3 * 4000},
      {"bar plot: names at 8 bytes each and int64 lengths", layer_over_store<ZarrBarPlotLayer>(
           store, {{"identifier_key", "/names"}, {"quantity_key", "/quantities"}}), 50 * 8 + 50 * 8},
      {"image: two channels of a 40 x 20 slice of uint16", layer_over_store<OmeZarrBitmapLayer>(store, image),
       2 * 40 * 20 * 2},
      {"image with a reversed slice: the load reports it", layer_over_store<OmeZarrBitmapLayer>(store, reversed_slice), 0},
      {"label mask: one whole 40 x 60 plane of uint32", layer_over_store<OmeZarrBitmaskLayer>(store, labels), 40 * 60 * 4},
      {"dot plot: three genes' columns and the codes of 10^6 cells",
       layer_over_store<AdataZarrDotPlotLayer>(store, three_genes), 1'000'000 * 4 * 4},
      {"dot plot grouped by a column of 30 cells", layer_over_store<AdataZarrDotPlotLayer>(store, by_batch), 30 * 4 * 4},
      {"dot plot whose obs column is missing: the load reports it",
       layer_over_store<AdataZarrDotPlotLayer>(store, missing_column), 0},
  };
  for (Case& c : cases) EXPECT_EQ(store_read_need(*c.layer), c.bytes) << c.what;
}

TEST(RequestMemory, AStoreLayerWhoseArraysAreTooLargeForTheLimitIsRefusedBeforeItReadsThem) {
  // 10^8 3-D points declared by their metadata (no chunk written) need far more than a request
  // may take of 256 MiB: refused at once, naming the limit, with no read begun.
  auto store = std::make_shared<TestStore>("mem");
  for (const char* axis : {"x", "y", "z"}) store->put_metadata(axis, "<f4", {100'000'000}, {1'000'000});
  store->put_metadata("codes", "<i4", {100'000'000}, {1'000'000});
  const auto layer = layer_over_store<varnu_zarr::layers::ZarrPoint3dLayer>(
      store, {{"x_key", "/x"}, {"y_key", "/y"}, {"z_key", "/z"}, {"color_key", "/codes"}});
  const std::size_t need = layer_memory("ZarrPoint3dLayer", store_read_need(*layer));
  EXPECT_GE(need, 1'600'000'000u);
  MemoryAdmission admission(256 * kMebibyte, 0, nullptr);
  runtime::Places::Held held;
  const std::string message = failure_of([&] { run_request(admitted(admission, need, held)); });
  EXPECT_NE(message.find("memory limit of 256 MiB"), std::string::npos) << message;
  EXPECT_EQ(held.amount(), 0u);
}
