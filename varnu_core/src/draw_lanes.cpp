#include "draw_lanes.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "process_memory.hpp"

namespace varnu::runtime {
namespace {

// Single-thread pools, so that a lane is one thread; made on first use in each process, live for
// the process.
class DrawLanes {
 public:
  static DrawLanes& instance() {
    static constinit PerProcess<DrawLanes> lanes([] {
      auto* made = new DrawLanes(std::max<size_t>(2, usable_processors()));
      on_shut_down([] { instance().stop(); }, [] { instance().join(); });
      return made;
    });
    return lanes.get();
  }

  // The lane with the fewest tasks now, the first of them on a tie.
  size_t take() {
    std::lock_guard lock(mutex_);
    const size_t lane = static_cast<size_t>(std::min_element(loads_.begin(), loads_.end()) - loads_.begin());
    ++loads_[lane];
    return lane;
  }
  void give_back(size_t lane) {
    std::lock_guard lock(mutex_);
    --loads_[lane];
  }
  std::vector<size_t> loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  asio::thread_pool& lane(size_t lane) { return *lanes_[lane]; }
  size_t count() const { return lanes_.size(); }

 private:
  explicit DrawLanes(size_t count) : loads_(count) {
    for (size_t i = 0; i < count; ++i) {
      lanes_.push_back(std::make_unique<asio::thread_pool>(1));
      count_pool_threads(*lanes_.back(), 1);
    }
  }

  void stop() {
    for (auto& lane : lanes_) lane->stop();
  }
  void join() {
    for (auto& lane : lanes_) lane->join();
  }

  std::vector<std::unique_ptr<asio::thread_pool>> lanes_;
  std::mutex mutex_;
  std::vector<size_t> loads_;
};

// A lane taken; given back when the task on it has ended.
class LaneHeld {
 public:
  LaneHeld() : lane_(DrawLanes::instance().take()) {}
  ~LaneHeld() { DrawLanes::instance().give_back(lane_); }
  LaneHeld(const LaneHeld&) = delete;
  LaneHeld& operator=(const LaneHeld&) = delete;
  size_t lane() const { return lane_; }

 private:
  size_t lane_;
};

// Runs `task` on the lane's thread, then lets the thread go of what a step holds (the after-step
// hook) before the awaiting request can resume on another thread.
Task<void> letting_go_after(Task<void> task) {
  struct OnLane {
    ~OnLane() { detail::run_after_step_hook(); }
  } on_lane;
  co_await std::move(task);
}

}  // namespace

Task<void> on_draw_lane(Task<void> task) {
  const asio::any_io_executor awaiting = co_await asio::this_coro::executor;
  std::shared_ptr<TaskLocals> locals;
  if (const auto* request = awaiting.target<WithLocals<Strand>>()) locals = request->state();
  const LaneHeld held;
  const asio::any_io_executor lane =
      WithLocals<Strand>(asio::make_strand(DrawLanes::instance().lane(held.lane()).get_executor()), std::move(locals));
  // The lane and the request are different strands, so either may run while the other's step is
  // still ending: each lets go of a device's OpenGL context (current on one thread at a time)
  // before the other may take it.
  detail::run_after_step_hook();
  co_await asio::co_spawn(lane, letting_go_after(std::move(task)), asio::use_awaitable);
}

size_t draw_lane_count() { return DrawLanes::instance().count(); }

std::vector<size_t> draw_lane_loads() { return DrawLanes::instance().loads(); }

}  // namespace varnu::runtime
