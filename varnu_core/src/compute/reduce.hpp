#pragma once
// Statistics of a column for the elements that pass a layer's filtering criteria (background) and
// for those that pass both its filtering and its selection criteria (foreground): the extent and
// the histogram over a known extent, computed in one pass for both.
//
// With a GPU context the reductions of columns of up to 32 bits run as the compute shader
// "compute/reduce.wgsl", one dispatch per chunk of the column (a chunk is at most
// maxComputeWorkgroupsPerDimension x 64 elements); without one they run on the CPU, in single
// precision like the shader. 64-bit columns (Uint64, Int64, Float64) are always reduced on the
// CPU from their own values, in double precision: their extents are their least and greatest
// values and their bins those of histogram_bin_f64. Both paths give the same results:
//   - NaN values are skipped (they count in no extent and no bin);
//   - the extent is that of the finite values; infinite values are counted in the end bins of a
//     histogram (-inf in the first, +inf in the last), like every value outside its range;
//   - no finite counted element gives the extent (+inf, -inf);
//   - a histogram of 0 bins is empty; more than kMaxHistogramBins bins are counted on the CPU;
//   - columns (or criteria columns) longer than one data texture holds are reduced on the CPU;
//   - every criteria column must have the column's length (LengthMismatch otherwise).
//
//   auto extent = co_await compute::reduce_extent(values, filtering, selection, ctx);
//   auto counts = co_await compute::reduce_histogram_with_known_extent(
//       values, 20, extent.background.min, extent.background.max, filtering, selection, ctx);
//
// The operations block their worker while they wait for the GPU (read-back without time limit).
// Each call creates its own textures, buffers and pipeline; calls share nothing.

#include <webgpu/webgpu_cpp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "emphasis_criteria.hpp"
#include "gpu_context.hpp"
#include "numeric_data.hpp"
#include "runtime.hpp"

namespace varnu::compute {

// A reduction result for background (filter passed) and foreground (filter and selection passed)
// elements.
template <class T>
struct ForegroundBackground {
  T background;
  T foreground;
  bool operator==(const ForegroundBackground&) const = default;
};

// Minimum and maximum of the counted finite elements; (+inf, -inf) when there is none. Exact for
// columns of up to 32 bits; 64-bit integers as their nearest double.
struct MinMax {
  double min;
  double max;
  bool operator==(const MinMax&) const = default;
};

constexpr uint32_t kWorkgroupSize = 64;
constexpr uint32_t kMaxHistogramBins = 256;

// The shader's mode numbers.
enum class ReduceKind : uint32_t { Min = 0, Max = 1, Sum = 2, Extent = 3, Histogram = 4, Count = 5, Mean = 6 };

struct ReduceMode {
  ReduceKind kind = ReduceKind::Extent;
  // Histogram only: bins (1 to kMaxHistogramBins on the GPU) over [data_min, data_max].
  uint32_t num_bins = 0;
  float data_min = 0.0f;
  float data_max = 0.0f;

  static ReduceMode histogram(uint32_t num_bins, float data_min, float data_max) {
    return {ReduceKind::Histogram, num_bins, data_min, data_max};
  }
};

// The uniform block of one dispatch (24 bytes, little-endian, in this order).
struct ReduceUniforms {
  uint32_t mode;
  uint32_t num_elements;  // elements of this chunk
  uint32_t num_bins;
  float data_min;
  float data_max;
  uint32_t base_offset;  // flat index of the chunk's first element
};
static_assert(sizeof(ReduceUniforms) == 24);

// Background and foreground extents. `ctx` null: CPU.
runtime::Task<ForegroundBackground<MinMax>> reduce_extent(NumericData column, CriteriaList filtering,
                                                          CriteriaList selection, const GpuContext* ctx);
runtime::Task<ForegroundBackground<MinMax>> reduce_extent(std::shared_ptr<const std::vector<float>> column,
                                                          CriteriaList filtering, CriteriaList selection,
                                                          const GpuContext* ctx);

// Background and foreground counts of num_bins bins over [data_min, data_max]: for columns of up
// to 32 bits as histogram_bin bins them, the range narrowed to f32; for 64-bit columns as
// histogram_bin_f64 does.
runtime::Task<ForegroundBackground<std::vector<uint32_t>>> reduce_histogram_with_known_extent(
    NumericData column, uint32_t num_bins, double data_min, double data_max, CriteriaList filtering,
    CriteriaList selection, const GpuContext* ctx);
runtime::Task<ForegroundBackground<std::vector<uint32_t>>> reduce_histogram_with_known_extent(
    std::shared_ptr<const std::vector<float>> column, uint32_t num_bins, double data_min, double data_max,
    CriteriaList filtering, CriteriaList selection, const GpuContext* ctx);

// Whether the column's elements are 64 bits wide (Uint64, Int64, Float64): reduced in double
// precision, on the CPU.
bool is_64_bit(const NumericData& column);

// The GPU pass: for scalar modes the per-workgroup partials split into background and foreground
// (Extent and Mean: two values per workgroup each, (min, max) or (sum, count)); for Histogram the
// two halves of the counts, each u32 carried bit for bit in an f32 slot. num_bins must be 1 to
// kMaxHistogramBins and the column must fit one data texture (the reduce_* operations see to it).
// Chunks hold dispatch_chunk_size(ctx.max_compute_workgroups_per_dimension) elements, so a copy of
// the context with a lower limit dispatches smaller chunks.
runtime::Task<ForegroundBackground<std::vector<float>>> compute_reduce_fg_bg(const GpuContext& ctx,
                                                                             NumericData column, ReduceMode mode,
                                                                             CriteriaList filtering,
                                                                             CriteriaList selection);

// Elements per dispatch: max_workgroups x 64, at least 64, at most the largest u32.
uint32_t dispatch_chunk_size(uint32_t max_workgroups_per_dimension);

// Maps the whole buffer for reading, waits for the GPU and returns its contents as f32 values.
// Throws "Failed to map buffer for reading" when the mapping fails.
std::vector<float> read_back_f32(const GpuContext& ctx, const wgpu::Buffer& buffer);

// The CPU passes. Extents compare in the column's own element type.
ForegroundBackground<MinMax> cpu_reduce_extent(const NumericData& column, const CriteriaList& filtering,
                                               const CriteriaList& selection);
ForegroundBackground<std::vector<uint32_t>> cpu_reduce_histogram(const NumericData& column, uint32_t num_bins,
                                                                 double data_min, double data_max,
                                                                 const CriteriaList& filtering,
                                                                 const CriteriaList& selection);

// The bin of value v (num_bins >= 1), computed in f32 as the shader does: 0 when the range
// data_max - data_min is not positive; else t = (v - data_min) / (data_max - data_min) x num_bins
// clamped to [0, num_bins - 1] and truncated, a t that is not a number giving 0.
uint32_t histogram_bin(float v, uint32_t num_bins, float data_min, float data_max);

// The bin of value v (num_bins >= 1) in double precision, where numpy's histogram puts it: the
// bins are split at the edges data_min + k x (data_max - data_min) / num_bins (k = 1 ..
// num_bins - 1), a value at an edge belonging to the bin above it. Values below data_min go to
// bin 0, values at or above data_max to the last; 0 when the range is not positive, and for a
// value that is not a number.
uint32_t histogram_bin_f64(double v, uint32_t num_bins, double data_min, double data_max);

}  // namespace varnu::compute
