#include "gpu_devices.hpp"

#include <atomic>
#include <utility>

#include "draw_lanes.hpp"
#include "heap_rest.hpp"
#include "process_memory.hpp"
#include "runtime.hpp"

namespace varnu {
namespace {

// Whether a give-back of the heaps' free pages is posted and not yet begun: releases that come
// meanwhile are served by it. A forked child's posts are its own.
std::atomic<bool> g_give_back_posted{false};
[[maybe_unused]] const bool g_give_back_reset_in_child = (runtime::at_fork_in_child([] { g_give_back_posted = false; }), true);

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

bool GpuLoan::may_be_kept() const noexcept { return pool_ != nullptr && holds_ <= pool_->holdings_; }

void GpuLoan::give_back() noexcept {
  if (!device_) return;
  // Dawn reports a validation or out-of-memory error from the call that made it, so every error of
  // the request has reached its sink by now; from here on an error marks the device broken. (No
  // device.Tick() here: it makes no OpenGL context current, and its fence then fails and loses
  // the device.)
  device_->route->route_to(nullptr);
  release_thread_gpu_binding();
  const bool whole = !errors_->spoiled() && !device_->route->broken();
  pool_->give_back(std::move(device_), whole, holds_);
  errors_.reset();
}

GpuDevicePool::GpuDevicePool(std::size_t most, std::size_t holdings, std::chrono::milliseconds rest,
                             asio::any_io_executor rest_executor)
    : most_(most), holdings_(holdings), rest_(rest), rest_executor_(rest_executor), rest_timer_(std::move(rest_executor)) {
  idle_.reserve(most_);
}

std::optional<GpuContext> GpuDevicePool::lend_idle() {
  std::unique_ptr<GpuDevice> found;
  std::vector<std::unique_ptr<GpuDevice>> broken;
  {
    std::lock_guard lock(mutex_);
    while (!found && !idle_.empty()) {
      std::unique_ptr<GpuDevice> device = std::move(idle_.back().device);
      held_ -= idle_.back().holds;
      idle_.pop_back();
      if (device->route->broken()) {
        broken.push_back(std::move(device));
        ++counts_.dropped;
      } else {
        found = std::move(device);
      }
    }
  }
  // Released here (a device lets go of the context its release made current on this thread).
  broken.clear();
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

void GpuDevicePool::give_back(std::unique_ptr<GpuDevice> device, bool whole, std::size_t holds) noexcept {
  bool start_waiting = false;
  {
    std::lock_guard lock(mutex_);
    // idle_ has room for most_ devices: keeping one allocates nothing.
    if (whole && !closed_ && idle_.size() < most_ && held_ + holds <= holdings_) {
      idle_.push_back({std::move(device), holds, std::chrono::steady_clock::now()});
      held_ += holds;
      start_waiting = !std::exchange(waiting_, true);
    }
    if (device) ++(whole ? counts_.released : counts_.dropped);
  }
  if (device) {
    device.reset();
    if (holds >= kGiveBackPagesFrom && !g_give_back_posted.exchange(true)) {
      try {
        asio::post(rest_executor_, [] {
          g_give_back_posted = false;
          give_back_free_heap_pages();
        });
      } catch (...) {
        g_give_back_posted = false;  // no memory to post it: the process's rest gives the pages back
      }
    }
  }
  if (!start_waiting) return;
  try {
    asio::post(rest_executor_, [this] { wait_for_rest(); });
  } catch (...) {
    // No memory to arrange the rest: the device goes now.
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
    }
    release_idle(std::chrono::steady_clock::time_point::max());
  }
}

void GpuDevicePool::wait_for_rest() noexcept {
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(mutex_);
    if (idle_.empty() || closed_) {
      waiting_ = false;
      return;
    }
    due = idle_.front().since + rest_;
  }
  try {
    rest_timer_.expires_at(due);
    rest_timer_.async_wait([this](const asio::error_code& error) {
      if (error) {
        std::lock_guard lock(mutex_);
        waiting_ = false;
        return;
      }
      release_idle(std::chrono::steady_clock::now() - rest_);
      wait_for_rest();
    });
  } catch (...) {
    // No memory to wait: what is idle goes now, and the next device given back waits anew.
    {
      std::lock_guard lock(mutex_);
      waiting_ = false;
    }
    release_idle(std::chrono::steady_clock::time_point::max());
  }
}

void GpuDevicePool::release_idle(std::chrono::steady_clock::time_point before) noexcept {
  for (;;) {
    std::unique_ptr<GpuDevice> device;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty() || idle_.front().since > before) break;
      device = std::move(idle_.front().device);
      held_ -= idle_.front().holds;
      idle_.erase(idle_.begin());
      ++counts_.released;
    }
    device.reset();
  }
}

void GpuDevicePool::close() noexcept {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  release_idle(std::chrono::steady_clock::time_point::max());
}

GpuDevicePool::Counts GpuDevicePool::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts = counts_;
  counts.idle = idle_.size();
  return counts;
}

namespace {
constinit runtime::PerProcess<GpuDevicePool> g_gpu_devices([] {
  auto* made = new GpuDevicePool(runtime::draw_lane_count(), usable_memory() / 16, runtime::kRest,
                                 runtime::device_maker().get_executor());
  runtime::on_shut_down([] { gpu_devices().close(); }, nullptr);
  return made;
});
}  // namespace

GpuDevicePool& gpu_devices() { return g_gpu_devices.get(); }

GpuDevicePool* gpu_devices_if_made() { return g_gpu_devices.if_made(); }

}  // namespace varnu
