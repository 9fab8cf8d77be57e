/*
 * Reduces a numeric column to an extent or a histogram, for two groups at once: the background is
 * every counted element that passes the filter, the foreground the part of it that is also
 * selected. The reduce_ functions choose between a plain CPU loop and a compute shader. The shader
 * path cuts the column into chunks that one dispatch can cover; extents come back as partial
 * results per workgroup and are combined on the CPU, while histogram counts add up in one buffer
 * across the chunks. 64-bit columns and columns too large for one texture take the CPU loop.
 */
#include "compute/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "embedded.hpp"
#include "emphasis_mode.hpp"
#include "gpu_pipelines.hpp"
#include "prepared_texture.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"

namespace varnu::compute {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// The neutral start for min and max: any finite value replaces both ends. A result with min above
// max thus means that nothing was counted.
constexpr MinMax kEmptyExtent{kInf, -kInf};

// cpu_reduce_histogram instantiates this for double as well, although it only runs it for narrower
// types. Integers beyond 2^24 in magnitude may round.
template <class T>
float to_f32(T value) {
  if constexpr (std::is_same_v<T, double>) {
    return narrow_to_f32(value);
  } else {
    return static_cast<float>(value);
  }
}

// Integers have no NaN, so for them the answer is settled at compile time and the check costs
// nothing.
template <class T>
bool is_nan(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(value);
  } else {
    return false;
  }
}

// Every criteria column must match the reduced column, so both paths read only existing elements.
void check_criteria_lengths(const NumericData& column, const CriteriaList& filtering, const CriteriaList& selection) {
  validate_len(filtering, column.len());
  validate_len(selection, column.len());
}

// Calls visit(i, foreground) for every element i that is no NaN and passes the filter.
template <class T, class Visit>
void for_each_counted(const std::vector<T>& values, const CriteriaList& filtering, const CriteriaList& selection,
                      Visit&& visit) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The selection is asked only after the filter has passed, which makes the foreground a subset
    // of the background. An element that is selected but filtered out counts in neither.
    if (is_nan(values[i]) || !passes_all(filtering, i)) continue;
    visit(i, passes_all(selection, i));
  }
}

// Whether every column of the reduction fits one data texture of the device.
bool fits_gpu(const GpuContext& ctx, const NumericData& column, const CriteriaList& filtering,
              const CriteriaList& selection) {
  if (ctx.max_texture_dimension_2d == 0) return true;  // the upload takes the device's own limit
  const auto fits = [&](const NumericData& c) {
    // A capacity below the column's length would mean that some elements have no place in the
    // texture.
    return data_texture_capacity(c.len(), ctx.max_texture_dimension_2d) == c.len();
  };
  if (!fits(column)) return false;
  // The shader reads criteria columns from textures too, so a single oversized one sends the whole
  // reduction to the CPU.
  for (const CriteriaList* list : {&filtering, &selection}) {
    for (const EmphasisCriteria& criterion : *list) {
      if (!fits(criterion.column())) return false;
    }
  }
  return true;
}

wgpu::Buffer create_buffer(const GpuContext& ctx, const char* label, uint64_t size, wgpu::BufferUsage usage) {
  wgpu::BufferDescriptor desc{};
  desc.label = label;
  desc.size = size;
  desc.usage = usage;
  return ctx.device.CreateBuffer(&desc);
}

// The pipeline of one reduction and what its bind groups share.
struct ReducePipeline {
  wgpu::ComputePipeline pipeline;
  wgpu::BindGroupLayout layout;
  wgpu::TextureView input;
  std::vector<PreparedColorTexture> criteria_textures;  // bindings 4, 5, ...
  // 2 for the partial results per workgroup, 3 for the histogram counts. The layout holds just the
  // one in use, and dispatch_reduce must bind its output at the same number.
  uint32_t output_binding = 2;
};

// Uploads the columns, assembles the shader and describes its bindings: 0 uniforms, 1 the input
// column, 2 or 3 the output, and from 4 on the criteria textures. The generated shader code, this
// layout and the bind group in dispatch_reduce have to agree on these numbers. The result does not
// depend on a chunk, so one pipeline serves them all.
ReducePipeline create_pipeline(const GpuContext& ctx, const NumericData& column, bool histogram,
                               const CriteriaList& filtering, const CriteriaList& selection) {
  ReducePipeline out;
  out.output_binding = histogram ? 3 : 2;
  const DataTexture input = column.create_data_texture(ctx.device, ctx.queue, "reduce_input");
  out.input = input.view;
  const auto filter = emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, filtering, "is_filtered_in",
                                                               "filter_data", 4);
  // Selection bindings continue where the filter's end: with two filter textures on 4 and 5, the
  // first selection texture is 6.
  const auto select = emphasis_mode::prepare_emphasis_criteria(
      ctx.device, ctx.queue, selection, "is_selected_in", "select_data", 4 + uint32_t(filter.textures.size()));
  out.criteria_textures = filter.textures;
  // Filter textures first, then selection textures. Element k is bound at 4 + k, so another order
  // would hand the shader the wrong columns.
  out.criteria_textures.insert(out.criteria_textures.end(), select.textures.begin(), select.textures.end());

  const std::string code = shader_modules::ShaderBuilder(embedded::find("compute/reduce.wgsl"))
                               .inject_dtype("input", input.format)
                               .define_function("flat_texel_coord")
                               .define("filtering_wgsl", filter.wgsl)
                               .define("selection_wgsl", select.wgsl)
                               .build();
  std::vector<wgpu::BindGroupLayoutEntry> entries(3);
  entries[0].binding = 0;
  entries[0].buffer.type = wgpu::BufferBindingType::Uniform;
  entries[0].buffer.minBindingSize = sizeof(ReduceUniforms);
  entries[1].binding = 1;
  entries[1].texture.sampleType = shader_modules::sample_type(input.format);
  entries[1].texture.viewDimension = wgpu::TextureViewDimension::e2D;
  entries[2].binding = out.output_binding;
  entries[2].buffer.type = wgpu::BufferBindingType::Storage;
  for (std::size_t k = 0; k < out.criteria_textures.size(); ++k) {
    wgpu::BindGroupLayoutEntry entry{};
    entry.binding = 4 + uint32_t(k);
    entry.texture.sampleType = out.criteria_textures[k].sample_type;
    entry.texture.viewDimension = wgpu::TextureViewDimension::e2D;
    entries.push_back(entry);
  }
  // Runs after the criteria entries are appended, so that they become visible to the compute stage
  // as well.
  for (auto& entry : entries) entry.visibility = wgpu::ShaderStage::Compute;

  // WebGPU zero-initialises workgroup memory (the histogram's workgroup bins rely on it).
  wgpu::ComputePipelineDescriptor pipeline_desc{};
  pipeline_desc.label = "reduce.wgsl";
  pipeline_desc.compute.entryPoint = histogram ? "main_histogram" : "main_scalar";
  auto [layout, pipeline] = compute_pipeline(ctx, {code, "reduce.wgsl", entries, "reduce BGL"}, pipeline_desc);
  out.layout = std::move(layout);
  out.pipeline = std::move(pipeline);
  ctx.check_errors();
  return out;
}

// One chunk: writes its uniforms, binds `output` and records one dispatch into `encoder`.
void dispatch_reduce(const GpuContext& ctx, const ReducePipeline& p, wgpu::CommandEncoder& encoder,
                     const ReduceUniforms& uniforms, const wgpu::Buffer& output) {
  const wgpu::Buffer uniform_buffer = create_buffer(ctx, "reduce_uniforms", sizeof(ReduceUniforms),
                                                    wgpu::BufferUsage::Uniform | wgpu::BufferUsage::CopyDst);
  // The queue performs this write before any command buffer submitted later, so the pass recorded
  // below sees these values once the caller submits the encoder.
  ctx.queue.WriteBuffer(uniform_buffer, 0, &uniforms, sizeof uniforms);

  std::vector<wgpu::BindGroupEntry> entries(3);
  entries[0].binding = 0;
  entries[0].buffer = uniform_buffer;
  entries[1].binding = 1;
  entries[1].textureView = p.input;
  entries[2].binding = p.output_binding;
  entries[2].buffer = output;
  for (std::size_t k = 0; k < p.criteria_textures.size(); ++k) {
    wgpu::BindGroupEntry entry{};
    entry.binding = 4 + uint32_t(k);
    entry.textureView = p.criteria_textures[k].view;
    entries.push_back(entry);
  }
  wgpu::BindGroupDescriptor group_desc{};
  group_desc.label = "reduce BG";
  group_desc.layout = p.layout;
  group_desc.entryCount = entries.size();
  group_desc.entries = entries.data();
  const wgpu::BindGroup group = ctx.device.CreateBindGroup(&group_desc);

  wgpu::ComputePassEncoder pass = encoder.BeginComputePass();
  pass.SetPipeline(p.pipeline);
  pass.SetBindGroup(0, group);
  // Rounds up, so a last group that is only partly filled is still dispatched. The chunk size
  // keeps the group count within the device's limit.
  pass.DispatchWorkgroups((uniforms.num_elements + kWorkgroupSize - 1) / kWorkgroupSize, 1, 1);
  pass.End();
}

// Copies `source` into a new "reduce_download" buffer, submits `encoder` and reads it back.
std::vector<float> download(const GpuContext& ctx, wgpu::CommandEncoder& encoder, const wgpu::Buffer& source,
                            uint64_t size) {
  // WebGPU allows MapRead only together with CopyDst, so a storage buffer cannot be mapped itself
  // and its contents need this second buffer.
  const wgpu::Buffer staging =
      create_buffer(ctx, "reduce_download", size, wgpu::BufferUsage::MapRead | wgpu::BufferUsage::CopyDst);
  // Recorded after whatever the encoder already holds, so a dispatch in the same encoder has
  // finished writing before the copy reads.
  encoder.CopyBufferToBuffer(source, 0, staging, 0, size);
  const wgpu::CommandBuffer commands = encoder.Finish();
  ctx.queue.Submit(1, &commands);
  ctx.check_errors();
  return read_back_f32(ctx, staging);
}

// Min and max over the (min, max) pairs of the partials, NaN ignored.
MinMax combine_extent(const std::vector<float>& pairs) {
  // Starts from the empty extent, and pairs of (inf, -inf) change nothing: (3, 7), (inf, -inf) and
  // (1, 5) give 1 to 7. No pairs at all give the empty extent.
  MinMax out = kEmptyExtent;
  for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) {
    if (!std::isnan(pairs[k])) out.min = std::min(out.min, static_cast<double>(pairs[k]));
    if (!std::isnan(pairs[k + 1])) out.max = std::max(out.max, static_cast<double>(pairs[k + 1]));
  }
  return out;
}

// The histogram buffer holds 32-bit integers, but read_back_f32 hands every buffer over as floats.
// Copying the bytes restores the counts; converting by value would not, since the bits of the
// count 1 read as a float of about 1.4e-45 and would become 0.
std::vector<uint32_t> as_counts(const std::vector<float>& slots) {
  std::vector<uint32_t> counts(slots.size());
  // An empty vector may return a null pointer, which memcpy does not accept even for zero bytes.
  if (!slots.empty()) std::memcpy(counts.data(), slots.data(), slots.size() * sizeof(float));
  return counts;
}

}  // namespace

// The most elements one dispatch can cover. With groups of 64, a limit of 65535 groups would give
// 4194240. A limit of 0 still yields one group's worth, so the chunk loop always advances, and the
// product is formed in 64 bits and capped to fit the return type.
uint32_t dispatch_chunk_size(uint32_t max_workgroups_per_dimension) {
  const uint64_t size = std::max<uint64_t>(uint64_t(max_workgroups_per_dimension) * kWorkgroupSize, kWorkgroupSize);
  return static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

// Single precision cannot hold all values of these types, so the reduce_ functions keep such
// columns on the CPU.
bool is_64_bit(const NumericData& column) {
  const NumericDtype dtype = column.dtype();
  return dtype == NumericDtype::Uint64 || dtype == NumericDtype::Int64 || dtype == NumericDtype::Float64;
}

// Bins include their lower edge; the last one also takes data_max. Values outside the range go to
// the first or last bin. For [0, 10] in 5 bins, 4 falls in bin 2, 10 in bin 4 and -3 in bin 0.
// num_bins must be at least 1, as num_bins - 1 would wrap otherwise.
uint32_t histogram_bin_f64(double v, uint32_t num_bins, double data_min, double data_max) {
  const double range = data_max - data_min;
  // Written as a negation so that a NaN range also ends here, along with empty and reversed ones.
  if (!(range > 0.0)) return 0;
  const double t = (v - data_min) / range * static_cast<double>(num_bins);
  // Possible with infinite ends, and it must be caught before the cast, because clamp passes NaN
  // through and converting it to an integer is undefined.
  if (std::isnan(t)) return 0;
  const uint32_t last = num_bins - 1;
  uint32_t bin = static_cast<uint32_t>(std::clamp(t, 0.0, static_cast<double>(last)));
  // The quotient may round across an edge; the edge itself decides.
  const double step = range / static_cast<double>(num_bins);
  // One step either way is enough to undo the rounding. For 0.3 in [0, 1] with 10 bins the
  // quotient rounds to exactly 3, but the edge 3 * 0.1 is 0.30000000000000004, so the value
  // belongs to bin 2.
  if (bin > 0 && v < static_cast<double>(bin) * step + data_min) {
    --bin;
  } else if (bin < last && v >= static_cast<double>(bin + 1) * step + data_min) {
    ++bin;
  }
  return bin;
}

// The single-precision counterpart, without the correction at the edges. It shares the
// precondition of at least one bin.
uint32_t histogram_bin(float v, uint32_t num_bins, float data_min, float data_max) {
  const float range = data_max - data_min;
  if (!(range > 0.0f)) return 0;
  const float t = (v - data_min) / range * static_cast<float>(num_bins);
  if (std::isnan(t)) return 0;
  const float last = static_cast<float>(num_bins - 1);
  // The outer min matters for huge counts, where num_bins - 1 can round up as a float: 16777219
  // becomes 16777220, one past the last bin.
  return std::min(static_cast<uint32_t>(std::clamp(t, 0.0f, last)), num_bins - 1);
}

// Needs a buffer with MapRead usage whose writes have already been submitted. Blocks until the
// mapping completes, then returns the raw contents as floats, whatever type the shader wrote.
std::vector<float> read_back_f32(const GpuContext& ctx, const wgpu::Buffer& buffer) {
  const uint64_t size = buffer.GetSize();
  GpuWork reading(ctx);
  bool mapped = false;
  // The callback writes to a local through a reference, so the wait must not return to this
  // function with the callback still pending.
  ctx.wait(buffer.MapAsync(wgpu::MapMode::Read, 0, size, wgpu::CallbackMode::WaitAnyOnly,
                           [&mapped](wgpu::MapAsyncStatus status, wgpu::StringView) {
                             mapped = status == wgpu::MapAsyncStatus::Success;
                           }));
  if (!mapped) throw std::runtime_error("Failed to map buffer for reading");
  const void* data = buffer.GetConstMappedRange(0, size);
  if (data == nullptr) {
    buffer.Unmap();
    throw std::runtime_error("Failed to access the mapped range of a read-back buffer");
  }
  std::vector<float> out(size / sizeof(float));
  // The mapped pointer dies with Unmap, so the data is copied out first.
  std::memcpy(out.data(), data, out.size() * sizeof(float));
  buffer.Unmap();
  reading.done();
  return out;
}

// Runs the shader and returns its uncombined output for both halves. Extent and Mean give two
// floats per workgroup, the histogram gives num_bins counts as raw bits for as_counts, and the
// remaining modes give one float per workgroup. Columns must fit one texture, which the callers
// here check beforehand with fits_gpu. An empty column dispatches nothing and yields no partials,
// or counts of zero.
runtime::Task<ForegroundBackground<std::vector<float>>> compute_reduce_fg_bg(const GpuContext& ctx,
                                                                             NumericData column, ReduceMode mode,
                                                                             CriteriaList filtering,
                                                                             CriteriaList selection) {
  const bool histogram = mode.kind == ReduceKind::Histogram;
  if (histogram && (mode.num_bins == 0 || mode.num_bins > kMaxHistogramBins)) {
    throw std::invalid_argument("compute_reduce_fg_bg: num_bins must be 1 to 256, got " +
                                std::to_string(mode.num_bins));
  }
  check_criteria_lengths(column, filtering, selection);
  const ReducePipeline p = create_pipeline(ctx, column, histogram, filtering, selection);
  const uint64_t n = column.len();
  const uint32_t chunk = dispatch_chunk_size(ctx.max_compute_workgroups_per_dimension);
  // These modes write a pair for the background and a pair for the foreground, 16 bytes per
  // workgroup; the others write one float for each, 8 bytes.
  const bool four_per_group = mode.kind == ReduceKind::Extent || mode.kind == ReduceKind::Mean;

  wgpu::Buffer hist_output;
  // Two 32-bit counts per bin, background and foreground: 10 bins take 80 bytes.
  const uint64_t hist_size = uint64_t(8) * mode.num_bins;
  if (histogram) {
    // Created once, before the loop, so that every chunk adds to the same counts. WebGPU hands out
    // new buffers zeroed, which is why nothing clears it.
    hist_output = create_buffer(ctx, "reduce_histogram_output", hist_size,
                                wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopySrc);
  }
  std::vector<float> partials;
  // The 64-bit base cannot wrap when the last chunk is added. With chunks of 4194240, ten million
  // elements take three rounds, the last with 1611520.
  for (uint64_t base = 0; base < n; base += chunk) {
    ReduceUniforms uniforms{};
    uniforms.mode = static_cast<uint32_t>(mode.kind);
    uniforms.num_elements = static_cast<uint32_t>(std::min<uint64_t>(chunk, n - base));
    uniforms.base_offset = static_cast<uint32_t>(base);  // the column fits one texture: below 2^32
    if (histogram) {
      uniforms.num_bins = mode.num_bins;
      uniforms.data_min = mode.data_min;
      uniforms.data_max = mode.data_max;
    }
    wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
    // A histogram chunk is only submitted, since its counts stay on the device until the loop
    // ends. The other modes have an output buffer per chunk and must read it back here.
    if (histogram) {
      dispatch_reduce(ctx, p, encoder, uniforms, hist_output);
      const wgpu::CommandBuffer commands = encoder.Finish();
      ctx.queue.Submit(1, &commands);
      ctx.check_errors();
    } else {
      const uint64_t workgroups = (uniforms.num_elements + kWorkgroupSize - 1) / kWorkgroupSize;
      const uint64_t size = workgroups * (four_per_group ? 16 : 8);
      const wgpu::Buffer output =
          create_buffer(ctx, "reduce_output", size, wgpu::BufferUsage::Storage | wgpu::BufferUsage::CopySrc);
      dispatch_reduce(ctx, p, encoder, uniforms, output);
      const std::vector<float> values = download(ctx, encoder, output, size);
      partials.insert(partials.end(), values.begin(), values.end());
    }
  }

  ForegroundBackground<std::vector<float>> out;
  if (histogram) {
    wgpu::CommandEncoder encoder = ctx.device.CreateCommandEncoder();
    const std::vector<float> counts = download(ctx, encoder, hist_output, hist_size);
    // The background counts fill the first num_bins slots and the foreground counts the rest. The
    // slots are still integer bits in float form, so no arithmetic may touch them.
    out.background.assign(counts.begin(), counts.begin() + mode.num_bins);
    out.foreground.assign(counts.begin() + mode.num_bins, counts.end());
  } else if (four_per_group) {
    // Each workgroup left background min and max (or its Mean pair), then the foreground's two;
    // this separates them into one list per half.
    for (std::size_t k = 0; k + 3 < partials.size(); k += 4) {
      out.background.insert(out.background.end(), {partials[k], partials[k + 1]});
      out.foreground.insert(out.foreground.end(), {partials[k + 2], partials[k + 3]});
    }
  } else {
    for (std::size_t k = 0; k + 1 < partials.size(); k += 2) {
      out.background.push_back(partials[k]);
      out.foreground.push_back(partials[k + 1]);
    }
  }
  co_return out;
}

ForegroundBackground<MinMax> cpu_reduce_extent(const NumericData& column, const CriteriaList& filtering,
                                               const CriteriaList& selection) {
  check_criteria_lengths(column, filtering, selection);
  return std::visit(
      [&](const auto& list) {
        using T = typename std::decay_t<decltype(*list)>::value_type;
        // Compares in the column's own type, so large 64-bit integers are ordered exactly; only
        // the final conversion to double may round them.
        struct Range {
          bool any = false;
          T min{};
          T max{};
          void add(T v) {
            // Infinities would make the extent unusable as a range, so they are left out. A column
            // holding nothing else ends up with the empty extent.
            if (std::isinf(v)) return;  // false for every integer
            // The first value sets both ends, which avoids needing a start value that suits every
            // element type.
            if (!any) {
              any = true;
              min = max = v;
            } else {
              if (max < v) max = v;
              if (v < min) min = v;
            }
          }
          MinMax result() const {
            return any ? MinMax{static_cast<double>(min), static_cast<double>(max)} : kEmptyExtent;
          }
        };
        Range background, foreground;
        const std::vector<T>& values = *list;
        for_each_counted(values, filtering, selection, [&](std::size_t i, bool selected) {
          background.add(values[i]);
          if (selected) foreground.add(values[i]);
        });
        return ForegroundBackground<MinMax>{background.result(), foreground.result()};
      },
      column.values());
}

ForegroundBackground<std::vector<uint32_t>> cpu_reduce_histogram(const NumericData& column, uint32_t num_bins,
                                                                 double data_min, double data_max,
                                                                 const CriteriaList& filtering,
                                                                 const CriteriaList& selection) {
  check_criteria_lengths(column, filtering, selection);
  ForegroundBackground<std::vector<uint32_t>> out{std::vector<uint32_t>(num_bins), std::vector<uint32_t>(num_bins)};
  // Comes after the length check, so mismatched criteria are still reported, and before the
  // binning, which needs at least one bin.
  if (num_bins == 0) return out;
  // Narrowed with the same function the shader path uses for its uniforms, so both paths start
  // from identical ends.
  const float min32 = narrow_to_f32(data_min);
  const float max32 = narrow_to_f32(data_max);
  std::visit(
      [&](const auto& list) {
        const auto& values = *list;
        using T = typename std::decay_t<decltype(values)>::value_type;
        // 64-bit types are binned in double precision against the original ends, the others in
        // single precision against the narrowed ends.
        constexpr bool wide = sizeof(T) == 8;
        for_each_counted(values, filtering, selection, [&](std::size_t i, bool selected) {
          const uint32_t bin = wide ? histogram_bin_f64(static_cast<double>(values[i]), num_bins, data_min, data_max)
                                    : histogram_bin(to_f32(values[i]), num_bins, min32, max32);
          ++out.background[bin];
          if (selected) ++out.foreground[bin];
        });
      },
      column.values());
  return out;
}

runtime::Task<ForegroundBackground<MinMax>> reduce_extent(NumericData column, CriteriaList filtering,
                                                          CriteriaList selection, const GpuContext* ctx) {
  // A null context selects the CPU, so callers without a device get their result through the same
  // function.
  if (ctx == nullptr || is_64_bit(column) || !fits_gpu(*ctx, column, filtering, selection)) {
    co_return cpu_reduce_extent(column, filtering, selection);
  }
  // The columns may be moved away only here, after the checks above have read them.
  const auto partials = co_await compute_reduce_fg_bg(*ctx, std::move(column), ReduceMode{ReduceKind::Extent},
                                                      std::move(filtering), std::move(selection));
  co_return ForegroundBackground<MinMax>{combine_extent(partials.background), combine_extent(partials.foreground)};
}

runtime::Task<ForegroundBackground<MinMax>> reduce_extent(std::shared_ptr<const std::vector<float>> column,
                                                          CriteriaList filtering, CriteriaList selection,
                                                          const GpuContext* ctx) {
  co_return co_await reduce_extent(NumericData(std::move(column)), std::move(filtering), std::move(selection), ctx);
}

runtime::Task<ForegroundBackground<std::vector<uint32_t>>> reduce_histogram_with_known_extent(
    NumericData column, uint32_t num_bins, double data_min, double data_max, CriteriaList filtering,
    CriteriaList selection, const GpuContext* ctx) {
  // Bin counts the shader path would reject go to the CPU loop, which has no upper limit and
  // returns empty lists for 0, so callers never meet that exception.
  if (ctx == nullptr || num_bins == 0 || num_bins > kMaxHistogramBins || is_64_bit(column) ||
      !fits_gpu(*ctx, column, filtering, selection)) {
    co_return cpu_reduce_histogram(column, num_bins, data_min, data_max, filtering, selection);
  }
  const ReduceMode mode = ReduceMode::histogram(num_bins, narrow_to_f32(data_min), narrow_to_f32(data_max));
  const auto halves =
      co_await compute_reduce_fg_bg(*ctx, std::move(column), mode, std::move(filtering), std::move(selection));
  co_return ForegroundBackground<std::vector<uint32_t>>{as_counts(halves.background), as_counts(halves.foreground)};
}

runtime::Task<ForegroundBackground<std::vector<uint32_t>>> reduce_histogram_with_known_extent(
    std::shared_ptr<const std::vector<float>> column, uint32_t num_bins, double data_min, double data_max,
    CriteriaList filtering, CriteriaList selection, const GpuContext* ctx) {
  // Wraps the shared vector as a column and awaits the main overload, which makes the choice
  // between CPU and GPU.
  co_return co_await reduce_histogram_with_known_extent(NumericData(std::move(column)), num_bins, data_min, data_max,
                                                        std::move(filtering), std::move(selection), ctx);
}

}  // namespace varnu::compute
