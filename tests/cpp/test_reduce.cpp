// Extent and histogram reductions for background and foreground, on the GPU and on the CPU.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "compute/reduce.hpp"
#include "gpu_test_util.hpp"
#include "read_test_util.hpp"
#include "run_test_util.hpp"

using namespace varnu;
using namespace varnu::compute;

namespace varnu::compute {
void PrintTo(const MinMax& m, std::ostream* os) { *os << "(" << m.min << ", " << m.max << ")"; }
}  // namespace varnu::compute

namespace {

using varnu::testing::kInf;
using varnu::testing::kNaN;
constexpr MinMax kEmpty{kInf, -kInf};

using varnu::testing::gpu;

// Runs a reduction to completion on this thread (where the GPU context was made).
template <class T>
T run(runtime::Task<T> task) {
  return varnu::testing::run_here(std::move(task));
}

EmphasisCriteria above(const NumericData& values, float min) {
  return EmphasisCriteria{QuantitativeCriteriaParams{values, min, std::nullopt, true, std::nullopt}};
}

EmphasisCriteria codes_in(const NumericData& codes, std::vector<IncludedCode> included) {
  return EmphasisCriteria{CategoricalCriteriaParams{codes, std::move(included)}};
}

struct Both {
  ForegroundBackground<MinMax> extent;
  ForegroundBackground<std::vector<uint32_t>> histogram;
};

// Extent and a histogram over [lo, hi] with `bins` bins on the GPU (ctx) or the CPU (null).
Both reduce(const NumericData& column, const CriteriaList& filtering, const CriteriaList& selection,
            const GpuContext* ctx, uint32_t bins, float lo, float hi) {
  return {run(reduce_extent(column, filtering, selection, ctx)),
          run(reduce_histogram_with_known_extent(column, bins, lo, hi, filtering, selection, ctx))};
}

void expect_paths_agree(const NumericData& column, const CriteriaList& filtering, const CriteriaList& selection,
                        uint32_t bins, float lo, float hi, const GpuContext& ctx) {
  const Both cpu = reduce(column, filtering, selection, nullptr, bins, lo, hi);
  const Both gpu_result = reduce(column, filtering, selection, &ctx, bins, lo, hi);
  EXPECT_EQ(gpu_result.extent.background, cpu.extent.background);
  EXPECT_EQ(gpu_result.extent.foreground, cpu.extent.foreground);
  EXPECT_EQ(gpu_result.histogram.background, cpu.histogram.background);
  EXPECT_EQ(gpu_result.histogram.foreground, cpu.histogram.foreground);
}

}  // namespace

TEST(Reduce, WorkedColumnOnBothPaths) {
  // NaN is skipped; -1 lands in bin 0, 2 in bin 1 (t = 1.5), 3 in bin 2, 7 = data_max in the last.
  const NumericData values(std::vector<float>{3, kNaN, -1, 7, 2});
  const CriteriaList selection{above(values, 2.0f)};
  for (const GpuContext* ctx : std::vector<const GpuContext*>{nullptr, &gpu()}) {
    SCOPED_TRACE(ctx ? "gpu" : "cpu");
    const Both r = reduce(values, {}, selection, ctx, 4, -1.0f, 7.0f);
    EXPECT_EQ(r.extent.background, (MinMax{-1, 7}));
    EXPECT_EQ(r.extent.foreground, (MinMax{3, 7}));
    EXPECT_EQ(r.histogram.background, (std::vector<uint32_t>{1, 1, 1, 1}));
    EXPECT_EQ(r.histogram.foreground, (std::vector<uint32_t>{0, 0, 1, 1}));

    // Out-of-range values clamp to the end bins; an empty range puts everything in bin 0.
    const Both clamped = reduce(values, {}, {}, ctx, 2, 0.0f, 2.5f);
    EXPECT_EQ(clamped.histogram.background, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(clamped.histogram.foreground, clamped.histogram.background);  // no selection
    EXPECT_EQ(clamped.extent.foreground, clamped.extent.background);
    EXPECT_EQ(reduce(values, {}, {}, ctx, 3, 5.0f, 5.0f).histogram.background, (std::vector<uint32_t>{4, 0, 0}));

    // A NaN first element does not poison the extent.
    const NumericData nan_first(std::vector<double>{std::nan(""), 2.5, -4.0, std::nan("")});
    EXPECT_EQ(reduce(nan_first, {}, {}, ctx, 1, 0, 1).extent.background, (MinMax{-4.0f, 2.5f}));
  }
}

TEST(Reduce, GpuMatchesCpuOverColumnsAndCriteria) {
  std::vector<float> floats;
  std::vector<int32_t> codes;
  for (int i = 0; i < 300; ++i) {
    floats.push_back(i % 17 == 0 ? kNaN : std::sin(float(i)) * 100.0f + float(i % 7));
    codes.push_back(i % 5 - 1);
  }
  floats[10] = kInf;
  floats[11] = -kInf;
  const NumericData f(floats);
  const NumericData c(codes);
  const std::vector<NumericData> columns{
      f,
      c,
      NumericData(std::vector<uint8_t>{0, 255, 7, 7, 100}),
      NumericData(std::vector<int16_t>{-300, 5, 32767, -32768, 0}),
      NumericData(std::vector<double>{1e300, -0.5, 0.25, std::nan(""), -1e300}),
      // Beyond 32 bits: compared as the CPU converts them, not by their low 32 bits.
      NumericData(std::vector<uint64_t>{(uint64_t(1) << 32) + 3, 1, uint64_t(1) << 40, 9, 0}),
      NumericData(std::vector<int64_t>{-(int64_t(1) << 35), 4, (int64_t(1) << 33) + 1, -1, 2}),
  };
  for (const NumericData& column : columns) {
    SCOPED_TRACE(column.to_string().substr(0, 60));
    const std::size_t n = column.len();
    std::vector<int32_t> own_codes(n);
    for (std::size_t i = 0; i < n; ++i) own_codes[i] = int32_t(i % 3);
    const NumericData k(own_codes);
    const CriteriaList filter{codes_in(k, {0, 1})};
    const CriteriaList select{above(column, 0.0f)};
    const CriteriaList nothing{codes_in(k, {})};
    for (uint32_t bins : {1u, 7u, 256u}) {
      expect_paths_agree(column, {}, {}, bins, -50.0f, 60.0f, gpu());
      expect_paths_agree(column, filter, select, bins, -50.0f, 60.0f, gpu());
      expect_paths_agree(column, {}, select, bins, 0.0f, 1e10f, gpu());
    }
    // Nothing passes the filter: the empty extent and no counts on both paths.
    expect_paths_agree(column, nothing, select, 4, 0.0f, 1.0f, gpu());
    EXPECT_EQ(run(reduce_extent(column, nothing, {}, &gpu())).background, kEmpty);
    // Nothing passes the selection.
    expect_paths_agree(column, filter, nothing, 4, 0.0f, 1.0f, gpu());
  }
}

TEST(Reduce, ColumnLongerThanOneDispatchChunk) {
  // Two workgroups per dispatch: chunks of 128 elements, so 1000 elements take 8 dispatches.
  GpuContext small = varnu::testing::share(gpu());
  small.max_compute_workgroups_per_dimension = 2;
  ASSERT_EQ(dispatch_chunk_size(small.max_compute_workgroups_per_dimension), 128u);
  std::vector<float> values(1000);
  std::vector<uint8_t> codes(1000);
  for (int i = 0; i < 1000; ++i) {
    values[i] = float((i * 37) % 1000) - 200.0f;
    codes[i] = uint8_t(i % 4);
  }
  values[999] = 5000.0f;   // the maximum in the last, partial chunk
  values[129] = -9000.0f;  // the minimum, in the second chunk
  values[500] = kNaN;
  const NumericData column(values);
  const NumericData k(codes);
  const CriteriaList filter{codes_in(k, {0, 1, 3})};
  const CriteriaList select{above(column, 100.0f)};
  expect_paths_agree(column, filter, select, 50, -200.0f, 800.0f, small);
  const Both chunked = reduce(column, filter, select, &small, 50, -200.0f, 800.0f);
  const Both whole = reduce(column, filter, select, &gpu(), 50, -200.0f, 800.0f);
  EXPECT_EQ(chunked.extent, whole.extent);
  EXPECT_EQ(chunked.histogram, whole.histogram);
  EXPECT_EQ(chunked.extent.background, (MinMax{-9000.0f, 5000.0f}));
}

TEST(Reduce, EmptyColumnsBinCountsAndMismatchedCriteria) {
  const NumericData empty(std::vector<float>{});
  const NumericData values(std::vector<float>{1, 2, 3});
  for (const GpuContext* ctx : std::vector<const GpuContext*>{nullptr, &gpu()}) {
    SCOPED_TRACE(ctx ? "gpu" : "cpu");
    const Both none = reduce(empty, {}, {}, ctx, 3, 0, 1);
    EXPECT_EQ(none.extent.background, kEmpty);
    EXPECT_EQ(none.extent.foreground, kEmpty);
    EXPECT_EQ(none.histogram.background, (std::vector<uint32_t>{0, 0, 0}));

    // Zero bins give empty histograms; more than the GPU holds are counted on the CPU.
    const auto zero = run(reduce_histogram_with_known_extent(values, 0, 0, 3, {}, {}, ctx));
    EXPECT_TRUE(zero.background.empty());
    EXPECT_TRUE(zero.foreground.empty());
    const auto many = run(reduce_histogram_with_known_extent(values, 300, 0, 3, {}, {}, ctx));
    ASSERT_EQ(many.background.size(), 300u);
    EXPECT_EQ(many.background[100] + many.background[200] + many.background[299], 3u);

    // A criteria column of another length fails with the length check instead of reading past it.
    const CriteriaList short_filter{codes_in(NumericData(std::vector<int32_t>{0, 1}), {0})};
    try {
      run(reduce_extent(values, short_filter, {}, ctx));
      ADD_FAILURE() << "expected a length mismatch";
    } catch (const LengthMismatch& e) {
      EXPECT_EQ(e.message(), "EmphasisCriteria codes has length 2 but layer has 3 elements");
      EXPECT_EQ(e.actual(), 2u);
      EXPECT_EQ(e.expected(), 3u);
    }
  }
}

TEST(Reduce, ScalarModesOfTheShader) {
  // Integer-valued data so that the sums are exact in f32.
  std::vector<float> values;
  for (int i = 0; i < 200; ++i) values.push_back(float(i % 23) - 11.0f);
  values[7] = kNaN;  // skipped by every mode
  const NumericData column(values);
  const CriteriaList select{above(column, 0.0f)};
  GpuContext small = varnu::testing::share(gpu());
  small.max_compute_workgroups_per_dimension = 1;  // one workgroup per dispatch
  const auto total = [](const std::vector<float>& partials, std::size_t stride, std::size_t offset) {
    float sum = 0;
    for (std::size_t k = offset; k < partials.size(); k += stride) sum += partials[k];
    return sum;
  };
  float bg_sum = 0, fg_sum = 0, bg_count = 0, fg_count = 0;
  for (float v : values) {
    if (std::isnan(v)) continue;
    bg_sum += v;
    bg_count += 1;
    if (v > 0) {
      fg_sum += v;
      fg_count += 1;
    }
  }
  const auto sum = run(compute_reduce_fg_bg(small, column, ReduceMode{ReduceKind::Sum}, {}, select));
  EXPECT_EQ(sum.background.size(), 4u);  // one partial per workgroup: ceil(200 / 64)
  EXPECT_EQ(total(sum.background, 1, 0), bg_sum);
  EXPECT_EQ(total(sum.foreground, 1, 0), fg_sum);
  const auto count = run(compute_reduce_fg_bg(small, column, ReduceMode{ReduceKind::Count}, {}, select));
  EXPECT_EQ(total(count.background, 1, 0), bg_count);
  EXPECT_EQ(total(count.foreground, 1, 0), fg_count);
  const auto mean = run(compute_reduce_fg_bg(small, column, ReduceMode{ReduceKind::Mean}, {}, select));
  EXPECT_EQ(total(mean.background, 2, 0), bg_sum);
  EXPECT_EQ(total(mean.background, 2, 1), bg_count);
  EXPECT_EQ(total(mean.foreground, 2, 1), fg_count);
  const auto min = run(compute_reduce_fg_bg(small, column, ReduceMode{ReduceKind::Min}, {}, select));
  const auto max = run(compute_reduce_fg_bg(small, column, ReduceMode{ReduceKind::Max}, {}, select));
  EXPECT_EQ(*std::min_element(min.background.begin(), min.background.end()), -11.0f);
  EXPECT_EQ(*std::min_element(min.foreground.begin(), min.foreground.end()), 1.0f);
  EXPECT_EQ(*std::max_element(max.background.begin(), max.background.end()), 11.0f);
}

TEST(Reduce, ChunkSizeAndBinFormula) {
  EXPECT_EQ(dispatch_chunk_size(0), 64u);
  EXPECT_EQ(dispatch_chunk_size(1), 64u);
  EXPECT_EQ(dispatch_chunk_size(65535), 65535u * 64u);
  EXPECT_EQ(dispatch_chunk_size(std::numeric_limits<uint32_t>::max()), std::numeric_limits<uint32_t>::max());

  EXPECT_EQ(histogram_bin(10.0f, 4, 0.0f, 10.0f), 3u);   // data_max: last bin
  EXPECT_EQ(histogram_bin(-5.0f, 4, 0.0f, 10.0f), 0u);   // below: first bin
  EXPECT_EQ(histogram_bin(50.0f, 4, 0.0f, 10.0f), 3u);   // above: last bin
  EXPECT_EQ(histogram_bin(2.5f, 4, 0.0f, 10.0f), 1u);    // a bin's lower edge belongs to it
  EXPECT_EQ(histogram_bin(kInf, 4, 0.0f, 10.0f), 3u);
  EXPECT_EQ(histogram_bin(kInf, 4, 0.0f, kInf), 0u);     // inf / inf is no number: bin 0
  EXPECT_EQ(histogram_bin(3.0f, 4, 5.0f, 5.0f), 0u);     // empty range
  EXPECT_EQ(histogram_bin(3.0f, 4, 9.0f, 1.0f), 0u);     // reversed range
  EXPECT_EQ(histogram_bin(3.0f, 4, kNaN, 1.0f), 0u);
}

TEST(Reduce, SixtyFourBitColumnsAreBinnedFromTheirOwnValues) {
  // 1e8 + 0..9 and Unix times 100 s apart: single precision holds them 8 and 128 apart at best.
  std::vector<double> near;
  std::vector<int64_t> times;
  std::vector<uint64_t> positions;
  for (int k = 0; k < 10; ++k) {
    near.push_back(1e8 + k);
    times.push_back(1'700'000'000 + 100 * k);
    positions.push_back(uint64_t(250'000'000) - 7 * k);
  }
  struct Case {
    NumericData column;
    MinMax extent;
  };
  const std::vector<Case> cases = {
      {NumericData(near), {1e8, 1e8 + 9}},
      {NumericData(times), {1'700'000'000, 1'700'000'900}},
      {NumericData(positions), {249'999'937, 250'000'000}},
  };
  const CriteriaList select_first_half{above(NumericData(std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}), 4.5f)};
  for (const GpuContext* ctx : std::vector<const GpuContext*>{nullptr, &gpu()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ctx ? "gpu " : "cpu ") + c.column.to_string().substr(0, 40));
      const auto extent = run(reduce_extent(c.column, {}, select_first_half, ctx));
      EXPECT_EQ(extent.background, c.extent);
      const auto counts = run(reduce_histogram_with_known_extent(c.column, 10, c.extent.min, c.extent.max, {},
                                                                 select_first_half, ctx));
      EXPECT_EQ(counts.background, std::vector<uint32_t>(10, 1));
      EXPECT_EQ(std::accumulate(counts.foreground.begin(), counts.foreground.end(), 0u), 5u);
    }
  }
}

TEST(Reduce, InfiniteValuesLeaveTheExtentAndLandInTheEndBins) {
  struct Case {
    NumericData column;
    MinMax extent;
    std::vector<uint32_t> counts;  // 2 bins over the extent
  };
  const std::vector<Case> cases = {
      {NumericData(std::vector<float>{0, 1, 2, 3, kInf}), {0, 3}, {2, 3}},
      {NumericData(std::vector<float>{-kInf, 0, 1, 2, 3}), {0, 3}, {3, 2}},
      {NumericData(std::vector<double>{0, 1, -kInf, kNaN, 2, 3, kInf}), {0, 3}, {3, 3}},
      // No finite value: the empty extent; every value in bin 0 of the reversed range.
      {NumericData(std::vector<float>{kInf, -kInf}), kEmpty, {2, 0}},
  };
  for (const GpuContext* ctx : std::vector<const GpuContext*>{nullptr, &gpu()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ctx ? "gpu " : "cpu ") + c.column.to_string());
      const Both r = reduce(c.column, {}, {}, ctx, 2, float(c.extent.min), float(c.extent.max));
      EXPECT_EQ(r.extent.background, c.extent);
      EXPECT_EQ(r.histogram.background, c.counts);
    }
  }
}

TEST(Reduce, DoublePrecisionBinsSplitAtNumpysEdges) {
  struct Case {
    double v;
    uint32_t bins;
    double lo, hi;
    uint32_t bin;
  };
  // The bins numpy.histogram(v, bins, range=(lo, hi)) puts v in (the first two: a quotient that
  // rounds below the edge v lies on).
  const std::vector<Case> cases = {
      {17.01775677896501, 2, 13.664634705496859, 20.37087885243316, 1},
      {1.5270889246978032, 10, 1.257302210933933, 3.9551693485726362, 1},
      {0.3, 10, 0, 1, 2},  // 3 x 0.1 is 0.30000000000000004: above 0.3
      {6, 5, 0, 10, 3},
      {10, 4, 0, 10, 3},   // the upper end: the last bin
      {-5, 4, 0, 10, 0},   // below: the first bin
      {50, 4, 0, 10, 3},   // above: the last bin
      {kInf, 4, 0, 10, 3},
      {-kInf, 4, 0, 10, 0},
      {kNaN, 4, 0, 10, 0},
      {3, 4, 5, 5, 0},     // empty range
      {3, 4, 9, 1, 0},     // reversed range
      {1e8 + 7, 10, 1e8, 1e8 + 9, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(histogram_bin_f64(c.v, c.bins, c.lo, c.hi), c.bin) << c.v << " in " << c.bins << " over " << c.lo;
  }
}
