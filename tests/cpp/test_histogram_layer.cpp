#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "composite_layers/bar_plot_layer.hpp"
#include "composite_layers/histogram_layer.hpp"
#include "runtime.hpp"

using namespace varnu;
using composite_layers::BarPlotLayer;
using composite_layers::HistogramLayer;
using composite_layers::HistogramLayerParams;

namespace {

// Prepares on the calling thread only and returns the bar heights the histogram hands to its bar plot.
std::vector<float> counts_of(const std::string& layer_id, std::vector<float> data, bool cache_enabled) {
  ViewParams view;
  view.cache_enabled = cache_enabled;
  HistogramLayerParams params;
  params.layer_id = layer_id;
  params.data = std::make_shared<const std::vector<double>>(data.begin(), data.end());
  params.num_bins = 2;
  HistogramLayer layer(view, params);
  asio::io_context io;
  std::exception_ptr error;
  asio::co_spawn(io, layer.prepare(nullptr), [&](std::exception_ptr e, PrepareResult) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  const auto* bars = dynamic_cast<const BarPlotLayer*>(layer.sub_layers().at(0).get());
  return *bars->params().quantity;
}

TEST(HistogramLayer, CachedCountsFollowTheLayerIdNotTheData) {
  EXPECT_EQ(counts_of("memo_a", {0, 0, 1}, true), (std::vector<float>{2, 1}));
  // Same layer_id on the same thread: the first data's extent and counts are reused.
  EXPECT_EQ(counts_of("memo_a", {0, 1, 1}, true), (std::vector<float>{2, 1}));
  EXPECT_EQ(counts_of("memo_b", {0, 1, 1}, true), (std::vector<float>{1, 2}));
  // Without the cache every prepare counts its own data and stores nothing.
  EXPECT_EQ(counts_of("memo_c", {0, 1, 1}, false), (std::vector<float>{1, 2}));
  EXPECT_EQ(counts_of("memo_c", {0, 0, 1}, true), (std::vector<float>{2, 1}));
}

}  // namespace
