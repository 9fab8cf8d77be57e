// Extent and 50-bin histogram of one column, as the histogram layers compute them: a Float32
// column on the GPU and on the CPU (single precision) beside Float64 and Int64 columns of the same
// values (double precision, on the CPU), at 10^6 and 10^7 elements. Then the HistogramLayer's
// prepare of 10^7 values: without the memo cache (no fingerprint), with it on new data (fingerprint
// and binning) and on data it remembers (fingerprint only), beside the fingerprint alone.

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "composite_layers/histogram_layer.hpp"
#include "compute/reduce.hpp"
#include "gpu_context.hpp"
#include "numeric_data.hpp"

using Clock = std::chrono::steady_clock;

namespace {

template <class T>
T run(varnu::runtime::Task<T> task) {
  asio::io_context io;
  std::exception_ptr error;
  T out{};
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    out = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of one extent and one histogram over it (median of `reps`).
double time_histogram(const varnu::NumericData& column, const varnu::GpuContext* ctx, int reps) {
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    const auto extent = run(varnu::compute::reduce_extent(column, {}, {}, ctx));
    const auto counts = run(varnu::compute::reduce_histogram_with_known_extent(
        column, 50, extent.background.min, extent.background.max, {}, {}, ctx));
    const auto t1 = Clock::now();
    if (counts.background.size() != 50) std::abort();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return median(times);
}

// Milliseconds of one HistogramLayer prepare of `data` in 50 bins (median of `reps`). With
// `fresh_id` each prepare draws under a new layer_id, so the memo cache never serves it.
double time_layer(const std::shared_ptr<const std::vector<double>>& data, bool cache_enabled, bool fresh_id,
                  const varnu::GpuContext* ctx, int reps) {
  static int ids = 0;
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    varnu::ViewParams view;
    view.cache_enabled = cache_enabled;
    varnu::composite_layers::HistogramLayerParams params;
    params.layer_id = fresh_id ? "bench_" + std::to_string(ids++) : "bench";
    params.data = data;
    params.num_bins = 50;
    varnu::composite_layers::HistogramLayer layer(view, std::move(params));
    const auto t0 = Clock::now();
    run(layer.prepare(ctx));
    const auto t1 = Clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return median(times);
}

// Milliseconds of one fingerprint of `data` (median of `reps`).
double time_fingerprint(const std::vector<double>& data, int reps) {
  std::vector<double> times;
  uint64_t all = 0;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    all ^= varnu::composite_layers::values_fingerprint(data);
    const auto t1 = Clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  if (all == 1) std::puts("");  // keeps the fingerprints computed
  return median(times);
}

}  // namespace

int main() {
  const auto ctx = varnu::get_or_init_gpu_context();
  if (!ctx) {
    std::fprintf(stderr, "no GPU adapter\n");
    return 1;
  }
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal(0.0, 1e4);
  const int reps = 5;
  std::printf("extent + 50-bin histogram of one column, no criteria (median of %d, ms)\n", reps);
  std::printf("  %10s %14s %14s %14s %14s\n", "elements", "Float32 GPU", "Float32 CPU", "Float64 CPU", "Int64 CPU");
  for (std::size_t n : {std::size_t(1'000'000), std::size_t(10'000'000)}) {
    // Unix times in seconds around 1.7e9: distinct in 64 bits, 128 apart at best in f32.
    std::vector<double> f64(n);
    std::vector<int64_t> i64(n);
    for (std::size_t i = 0; i < n; ++i) {
      f64[i] = 1.7e9 + std::round(normal(rng));
      i64[i] = static_cast<int64_t>(f64[i]);
    }
    const varnu::NumericData f32_column(std::vector<float>(f64.begin(), f64.end()));
    const varnu::NumericData f64_column(std::move(f64));
    const varnu::NumericData i64_column(std::move(i64));
    std::printf("  %10zu %14.1f %14.1f %14.1f %14.1f\n", n, time_histogram(f32_column, &*ctx, reps),
                time_histogram(f32_column, nullptr, reps), time_histogram(f64_column, &*ctx, reps),
                time_histogram(i64_column, &*ctx, reps));
  }
  const std::size_t n = 10'000'000;
  std::printf("HistogramLayer prepare of %zu values in 50 bins (median of %d, ms)\n", n, reps);
  std::printf("  %-32s %12s %14s %14s %12s\n", "values", "no cache", "cache, new", "cache, again", "fingerprint");
  auto wide = std::make_shared<std::vector<double>>(n);
  for (double& v : *wide) v = normal(rng);
  // The same values rounded to single precision: binned as a Float32 column, on the GPU.
  auto narrow = std::make_shared<std::vector<double>>(wide->begin(), wide->end());
  for (double& v : *narrow) v = static_cast<float>(v);
  for (const auto& [name, data] : {std::pair{"Float64 (double precision, CPU)", wide},
                                   std::pair{"exact f32 (Float32, GPU)", narrow}}) {
    std::printf("  %-32s %12.1f %14.1f %14.1f %12.1f\n", name, time_layer(data, false, false, &*ctx, reps),
                time_layer(data, true, true, &*ctx, reps), time_layer(data, true, false, &*ctx, reps),
                time_fingerprint(*data, reps));
  }
  return 0;
}
