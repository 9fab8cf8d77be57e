#include "request_memory.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <docread/docread.hpp>

#include "process_memory.hpp"

namespace varnu {
namespace {

constexpr std::size_t kMiB = std::size_t(1) << 20;

// What a request of each layer kind took at its peak per byte of its data, measured alone and 16
// at once (bench/bench_memory_kinds.py; docs/runtime.md): document data is counted as the
// document holds it (8 bytes a float), store data as the array's elements. A kind not measured
// takes the rate of the measured kind it is nearest: 3-D points that of 2-D points, a Zarr bar
// plot the Zarr histogram's, a single-array OME image or mask (its region's elements) the pyramid's.
struct KindCost {
  std::string_view layer_type;
  std::size_t per_data_byte;
};
constexpr KindCost kKindCosts[] = {
    // Columns, their upload and what llvmpipe bins for every point.
    {"PointLayer", 6},
    {"Point3dLayer", 6},
    {"ZarrPointLayer", 8},
    {"ZarrPoint3dLayer", 8},
    // Rings, their triangulation, the triangles' vertices and their upload.
    {"PolygonLayer", 16},
    {"CurveLayer", 16},
    // A column read and reduced.
    {"ZarrHistogramLayer", 4},
    {"ZarrBarPlotLayer", 4},
    // The tiles in view or the region read (memory_need reckons them): read, decoded, uploaded.
    {"OmeZarrBitmapMultiscaleLayer", 2},
    {"OmeZarrBitmaskMultiscaleLayer", 2},
    {"OmeZarrBitmapLayer", 2},
    {"OmeZarrBitmaskLayer", 2},
};
constexpr std::size_t kOtherKindCost = 4;

// A raster request's device works in some 16 MiB beside its frame whatever it draws (llvmpipe's
// scene and its bins for the frame's tiles); an SVG document's scene and text are of that order.
constexpr std::size_t kDeviceWorkingBytes = 16 * kMiB;
constexpr std::size_t kSvgSceneBytes = 16 * kMiB;

// The requests at once take at most three eighths of the memory the process may use: beside them
// are the host's own memory, the library's code and what it keeps between requests (the memo
// cache, idle devices, spare buffers, frames), together within the rest.
std::size_t budget_of(std::size_t limit) { return limit / 8 * 3; }

// Where a group limits the process, a request waits while other requests run until the group's
// usage and its need together are within this part of the limit.
std::size_t group_room_of(std::size_t group_limit) { return group_limit / 4 * 3; }

constexpr auto kGroupPoll = std::chrono::milliseconds(20);

std::string mib(std::size_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB) + " MiB"; }

}  // namespace

std::size_t document_data_bytes(const params::Json& layer_params) {
  std::size_t bytes = 0;
  std::vector<const params::Json*> pending{&layer_params};
  while (!pending.empty()) {
    const params::Json& next = *pending.back();
    pending.pop_back();
    if (docread::NumberList::is(next)) {
      bytes += next.get_binary().size();
    } else if (next.is_array() && !next.empty() && next.front().is_number()) {
      bytes += next.size() * sizeof(params::Json);
    } else if (next.is_structured()) {
      for (const auto& element : next) pending.push_back(&element);
    }
  }
  return bytes;
}

std::size_t layer_memory(std::string_view layer_type, std::size_t data_bytes) {
  const auto* found = std::find_if(std::begin(kKindCosts), std::end(kKindCosts),
                                   [&](const KindCost& cost) { return cost.layer_type == layer_type; });
  const std::size_t per_byte = found != std::end(kKindCosts) ? found->per_data_byte : kOtherKindCost;
  return data_bytes > SIZE_MAX / per_byte ? SIZE_MAX : data_bytes * per_byte;
}

std::size_t request_base_memory(const params::RenderParams& params) {
  if (params.format != params::GraphicsFormat::Raster) return kSvgSceneBytes;
  return 3 * std::size_t(params.width) * 4 * params.height + kDeviceWorkingBytes;
}

MemoryAdmission::MemoryAdmission(std::size_t limit, std::size_t group_limit,
                                 std::function<std::optional<std::size_t>()> in_use)
    : places_(budget_of(limit)), limit_(limit), group_limit_(group_limit), in_use_(std::move(in_use)) {}

std::string MemoryAdmission::refusal(std::size_t need) const {
  return "The request needs about " + mib(need) + " of memory to load, prepare and draw its layers, more than the " +
         mib(budget()) + " a request may take within the process's memory limit of " + mib(limit_) +
         (group_limit_ > 0 ? " (its control group's)" : " (the machine's memory)") +
         "; draw less data in one request, or a part of it at a time";
}

runtime::Task<void> MemoryAdmission::admit(std::size_t need, runtime::Places::Held& into) {
  if (need > budget()) throw std::runtime_error(refusal(need));
  co_await places_.take(into, need);
  if (group_limit_ == 0 || !in_use_) co_return;
  asio::steady_timer wait(co_await asio::this_coro::executor);
  // While no request that has gone on holds any of the budget, it goes on whatever the group uses:
  // what the other processes hold may never be given back, and this process must not stand still
  // (nor two requests waiting for each other to end).
  waiting_ += need;
  struct Waited {
    std::atomic<std::size_t>& waiting;
    std::size_t need;
    ~Waited() { waiting -= need; }
  } waited{waiting_, need};
  while (places_.available() + waiting_.load() < budget()) {
    const std::optional<std::size_t> used = in_use_();
    if (!used || *used + need <= group_room_of(group_limit_)) co_return;
    wait.expires_after(kGroupPoll);
    asio::error_code ignored;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await runtime::cancellation_point();
  }
}

MemoryAdmission& request_memory() {
  static constinit runtime::PerProcess<MemoryAdmission> admission([] {
    return new MemoryAdmission(usable_memory(), memory_limited_by_group() ? usable_memory() : 0,
                               [] { return group_memory_in_use(); });
  });
  return admission.get();
}

}  // namespace varnu
