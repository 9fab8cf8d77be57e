#include "gpu_devices.hpp"

#include <exception>
#include <utility>

#include "draw_lanes.hpp"
#include "runtime.hpp"

namespace varnu {
namespace {

// Releases devices on the calling thread, which then lets go of the OpenGL context that
// releasing them made current here.
void let_go(std::vector<std::unique_ptr<GpuDevice>>& devices) {
  if (devices.empty()) return;
  devices.clear();
  release_thread_gpu_binding();
}

}  // namespace

GpuLoan::GpuLoan(GpuDevicePool* pool, std::unique_ptr<GpuDevice> device, std::shared_ptr<const GpuErrorSink> errors)
    : pool_(pool), device_(std::move(device)), errors_(std::move(errors)) {}

GpuLoan& GpuLoan::operator=(GpuLoan&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    device_ = std::move(other.device_);
    errors_ = std::move(other.errors_);
  }
  return *this;
}

GpuLoan::~GpuLoan() { give_back(); }

void GpuLoan::give_back() noexcept {
  if (!device_) return;
  // A request that ends by an exception may have stopped anywhere in its use of the device.
  const bool failed = std::uncaught_exceptions() > 0;
  // Dawn reports a validation or out-of-memory error from the call that made it, so every error of
  // the request has reached its sink by now; from here on an error marks the device broken. (No
  // device.Tick() here: it makes no OpenGL context current, and its fence then fails and loses
  // the device.)
  device_->route->route_to(nullptr);
  release_thread_gpu_binding();
  const bool whole = !failed && !errors_->seen() && !device_->route->broken();
  pool_->give_back(std::move(device_), whole, keep_);
  errors_.reset();
}

GpuDevicePool::GpuDevicePool(std::size_t most, std::chrono::milliseconds rest, asio::any_io_executor rest_executor)
    : most_(most), rest_(rest), rest_executor_(rest_executor), rest_timer_(std::move(rest_executor)) {}

std::optional<GpuContext> GpuDevicePool::lend_idle() {
  std::unique_ptr<GpuDevice> found;
  std::vector<std::unique_ptr<GpuDevice>> broken;
  {
    std::lock_guard lock(mutex_);
    while (!found && !idle_.empty()) {
      std::unique_ptr<GpuDevice> device = std::move(idle_.back().device);
      idle_.pop_back();
      if (device->route->broken()) {
        broken.push_back(std::move(device));
        ++counts_.dropped;
      } else {
        found = std::move(device);
      }
    }
  }
  let_go(broken);
  if (!found) return std::nullopt;
  return lend(std::move(found));
}

std::optional<GpuContext> GpuDevicePool::lend() {
  if (std::optional<GpuContext> idle = lend_idle()) return idle;
  std::optional<GpuDevice> made = make_gpu_device();
  if (!made) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    ++counts_.made;
  }
  return lend(std::make_unique<GpuDevice>(std::move(*made)));
}

GpuContext GpuDevicePool::lend(std::unique_ptr<GpuDevice> device) {
  GpuContext ctx;
  static_cast<GpuDevice&>(ctx) = *device;
  ctx.errors = std::make_shared<GpuErrorSink>();
  device->route->route_to(ctx.errors);
  {
    std::lock_guard lock(mutex_);
    ++counts_.lent;
  }
  ctx.loan = GpuLoan(this, std::move(device), ctx.errors);
  return ctx;
}

void GpuDevicePool::give_back(std::unique_ptr<GpuDevice> device, bool whole, bool keep) noexcept {
  bool start_waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (whole && keep && !closed_ && idle_.size() < most_) {
      try {
        idle_.push_back({std::move(device), std::chrono::steady_clock::now()});
        start_waiting = !std::exchange(waiting_, true);
      } catch (const std::exception&) {
        // No room to keep it: it is released below.
      }
    }
    if (device) ++(whole ? counts_.released : counts_.dropped);
  }
  if (device) {
    device.reset();
    release_thread_gpu_binding();
  }
  if (!start_waiting) return;
  try {
    asio::post(rest_executor_, [this] { wait_for_rest(); });
  } catch (const std::exception&) {
    // The next device given back starts the wait.
    std::lock_guard lock(mutex_);
    waiting_ = false;
  }
}

void GpuDevicePool::wait_for_rest() {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    if (idle_.empty() || closed_) {
      waiting_ = false;
      return;
    }
    due = idle_.front().since + rest_;
  }
  rest_timer_.expires_at(due);
  rest_timer_.async_wait([this](const asio::error_code& error) {
    if (error) {
      std::lock_guard lock(mutex_);
      waiting_ = false;
      return;
    }
    release_rested();
    wait_for_rest();
  });
}

void GpuDevicePool::release_rested() {
  std::vector<std::unique_ptr<GpuDevice>> rested;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto end = idle_.begin();
    while (end != idle_.end() && end->since + rest_ <= now) ++end;
    for (auto it = idle_.begin(); it != end; ++it) rested.push_back(std::move(it->device));
    idle_.erase(idle_.begin(), end);
    counts_.released += rested.size();
  }
  if (rested.empty()) return;
  let_go(rested);
  // What llvmpipe kept for the devices' draws went back to the heaps of the lanes that drew.
  runtime::give_back_rested_lane_heaps();
}

void GpuDevicePool::close() {
  std::vector<std::unique_ptr<GpuDevice>> kept;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (Idle& idle : idle_) kept.push_back(std::move(idle.device));
    idle_.clear();
    counts_.released += kept.size();
  }
  let_go(kept);
}

GpuDevicePool::Counts GpuDevicePool::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts = counts_;
  counts.idle = idle_.size();
  return counts;
}

GpuDevicePool& gpu_devices() {
  static GpuDevicePool* pool = [] {
    auto* made = new GpuDevicePool(runtime::draw_lane_count(), runtime::kRest, runtime::device_maker().get_executor());
    runtime::on_shut_down([] { gpu_devices().close(); }, nullptr);
    return made;
  }();
  return *pool;
}

}  // namespace varnu
