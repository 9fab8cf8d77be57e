// What every Zarr layer shares: the store it resolves at construction, and how a prepare step
// decides between complete, incomplete (data not there yet) and a failed request.

#include "layers/zarr_layer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_test_util.hpp"
#include "zarr_numeric_data.hpp"
#include "zarr_test_util.hpp"

namespace varnu_zarr::layers {
namespace {

using namespace std::chrono_literals;
using varnu::testing::run_here;
using varnu::testing::TestStore;
using varnu::testing::unique_name;
using Clock = std::chrono::steady_clock;

// What a step ended with: "complete", "incomplete" or the failure's text.
struct Outcome {
  std::string result;
  Clock::duration took;
};

// Runs one step loading each of `paths` (memoised under `name`), with the given time limit.
Outcome run_step(const std::shared_ptr<TestStore>& store, const std::string& name,
                 const std::vector<std::string>& paths, std::optional<uint32_t> timeout_ms, bool cache = true) {
  ViewParams view = varnu::testing::view_with(store);
  view.timeout = timeout_ms;
  view.cache_enabled = cache;
  std::vector<std::shared_ptr<const varnu::NumericData>> columns(paths.size());
  std::vector<Load> loads;
  for (size_t i = 0; i < paths.size(); ++i) {
    loads.push_back(assign(columns[i], load_arr_as_numeric_data_memoized(store, name, paths[i], cache)));
  }
  const auto start = Clock::now();
  std::string result;
  try {
    result = run_here(run_loads("ZarrPointLayer", view, std::move(loads))) ? "complete" : "incomplete";
  } catch (const std::runtime_error& e) {
    result = e.what();
  }
  const auto took = Clock::now() - start;
  if (result == "complete") {
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_TRUE(columns[i]) << paths[i];
  }
  return {result, took};
}

std::shared_ptr<TestStore> store_of(const std::vector<std::string>& paths) {
  auto store = std::make_shared<TestStore>();
  for (const auto& p : paths) store->put_array<float>(p, {1, 2, 3});
  return store;
}

TEST(ZarrLayerFrame, AStepIsCompleteIncompleteOrFailsTheRequest) {
  struct Case {
    const char* what;
    void (*setup)(TestStore&);
    std::optional<uint32_t> timeout_ms;
    std::string result;
  };
  const std::vector<Case> cases{
      {"every load arrives", [](TestStore&) {}, std::nullopt, "complete"},
      {"every load arrives in time", [](TestStore& s) { s.set_delay("b/0", 20ms); }, 2000, "complete"},
      {"a load runs past the time limit", [](TestStore& s) { s.set_delay("b/0", 5s); }, 100, "incomplete"},
      // The read arrives after the limit, and the worker only then gets to look: still too late.
      {"a load ends after the limit on a busy worker",
       [](TestStore& s) {
         s.set_delay("b/0", 5ms);
         s.set_busy("b/0", 300ms);
       },
       50, "incomplete"},
      {"a chunk is not ready", [](TestStore& s) { s.set_not_ready("b/0"); }, std::nullopt, "incomplete"},
      {"a chunk read fails", [](TestStore& s) { s.set_failure("b/0", "disk on fire"); }, std::nullopt,
       "Storage error during ZarrPointLayer prepare: disk on fire"},
      {"a chunk does not decode", [](TestStore& s) { s.data.set("b/0", zarrlib::Bytes(3, 0)); }, std::nullopt,
       "Storage error during ZarrPointLayer prepare: chunk \"b/0\" has 3 bytes, expected 12"},
      // A broken load does not stop the step: the slow one then runs out of time.
      {"a failure while another load runs past the limit",
       [](TestStore& s) {
         s.set_failure("a/0", "disk on fire");
         s.set_delay("b/0", 5s);
       },
       100, "incomplete"},
      // When all finish in time, the first failure in join order decides, not the first to happen.
      {"not ready first in join order, broken first in time",
       [](TestStore& s) {
         s.set_delay("a/0", 50ms);
         s.set_not_ready("a/0");
         s.set_failure("b/0", "disk on fire");
       },
       2000, "incomplete"},
      {"broken first in join order, not ready first in time",
       [](TestStore& s) {
         s.set_delay("a/0", 50ms);
         s.set_failure("a/0", "disk on fire");
         s.set_not_ready("b/0");
       },
       2000, "Storage error during ZarrPointLayer prepare: disk on fire"},
      {"an array that cannot be opened", [](TestStore& s) { s.data.erase("b/.zarray"); }, std::nullopt,
       "no array at \"/b\" (neither \"b/zarr.json\" nor \"b/.zarray\" exists)"},
  };
  for (const Case& c : cases) {
    auto store = store_of({"/a", "/b"});
    c.setup(*store);
    const Outcome outcome = run_step(store, unique_name(c.what), {"/a", "/b"}, c.timeout_ms);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    // A time-out ends the step at once: the slow read is dropped, not awaited.
    EXPECT_LT(outcome.took, 2s) << c.what;
  }
}

TEST(ZarrLayerFrame, NotReadyDataIsNotRememberedButWhatArrivedIs) {
  auto store = store_of({"/a", "/b"});
  store->set_not_ready("b/0");
  const std::string name = unique_name("s");
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, std::nullopt).result, "incomplete");
  EXPECT_TRUE(varnu::testing::numeric_memo_has({"zarr_numeric_data_arr", name, "/a"}, *store));
  EXPECT_FALSE(varnu::testing::numeric_memo_has({"zarr_numeric_data_arr", name, "/b"}, *store));
  store->set_not_ready("b/0", false);
  const size_t a_reads = store->reads_of("a/0");
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, std::nullopt).result, "complete");
  EXPECT_EQ(store->reads_of("a/0"), a_reads);
  EXPECT_EQ(store->reads_of("b/0"), 2u);
}

TEST(ZarrLayerFrame, ALoadThatEndsAfterItsLimitIsNotRemembered) {
  auto store = store_of({"/a", "/b"});
  // /a has the 250 ms before /b's read holds the only worker to arrive, even on a loaded machine
  // under a sanitizer; /b's read then runs on past the 500 ms limit.
  store->set_delay("b/0", 250ms);
  store->set_busy("b/0", 500ms);
  const std::string name = unique_name("s");
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, 500).result, "incomplete");
  EXPECT_TRUE(varnu::testing::numeric_memo_has({"zarr_numeric_data_arr", name, "/a"}, *store));
  EXPECT_FALSE(varnu::testing::numeric_memo_has({"zarr_numeric_data_arr", name, "/b"}, *store));
}

TEST(ZarrLayerFrame, ATimeLimitOfZeroCompletesWithRememberedData) {
  auto store = store_of({"/a", "/b"});
  store->set_delay("a/0", 20ms);
  const std::string name = unique_name("s");
  // Data that must be waited for does not arrive within 0 ms...
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, 0).result, "incomplete");
  // ...but once remembered, every load completes when first run.
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, std::nullopt).result, "complete");
  const size_t reads = store->read_count();
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, 0).result, "complete");
  EXPECT_EQ(store->read_count(), reads);
  // Without the cache the same step has to wait again.
  EXPECT_EQ(run_step(store, name, {"/a", "/b"}, 0, false).result, "incomplete");
}

TEST(ZarrLayerFrame, TheStoreIsResolvedFromTheNameAndTheStoresMap) {
  auto cells = std::make_shared<TestStore>("cells");
  auto genes = std::make_shared<TestStore>("genes");
  const varnu::params::StoreMap two{{"cells", {}}, {"genes", {}}};
  const varnu::StoreHandles handles{{"cells", cells}, {"genes", genes}};
  struct Case {
    const char* what;
    std::optional<varnu::params::StoreMap> stores;
    std::optional<std::string> store_name;
    std::string result;  // the resolved name, or the failure
  };
  const std::vector<Case> cases{
      {"the only store", varnu::params::StoreMap{{"genes", {}}}, std::nullopt, "genes"},
      {"a named store", two, "cells", "cells"},
      {"no name among two stores", two, std::nullopt,
       "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` map."},
      {"no name and no stores", std::nullopt, std::nullopt,
       "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were provided."},
      {"no name and an empty map", varnu::params::StoreMap{}, std::nullopt,
       "A Zarr layer requires a `store_name`, but the top-level `stores` map is empty."},
      {"a name the map lacks", two, "blood",
       "Zarr layer store_name \"blood\" is not present in the top-level `stores` map (available store names: "
       "[\"cells\", \"genes\"])."},
  };
  for (const Case& c : cases) {
    ViewParams view;
    view.stores = c.stores;
    view.store_handles = handles;
    std::string result;
    try {
      const LayerStore store = LayerStore::resolve(c.store_name, view);
      result = store.name;
      // The request's own handle for that name.
      EXPECT_EQ(store.handle, store.name == "cells" ? varnu::StoreHandle(cells) : varnu::StoreHandle(genes)) << c.what;
    } catch (const std::runtime_error& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result) << c.what;
  }
}

}  // namespace
}  // namespace varnu_zarr::layers
