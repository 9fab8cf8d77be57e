#include "draw_lanes.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lane_room.hpp"
#include "process_memory.hpp"

namespace varnu::runtime {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_rest{std::chrono::duration_cast<std::chrono::milliseconds>(kRest).count()};

// One thread of the draw lanes, with the room its draws keep in its heap (used on its thread only).
struct Lane {
  Lane(asio::thread_pool& pages, RoomBudget& budget) : pool(1), idle(pool.get_executor()), pages(pages), room(budget) {}

  // On the lane's thread, when the first task comes to a lane with nothing to run.
  void begin() noexcept {
    if (++running > 1) return;
    take_wanted_room();
    room.before_draws();
  }

  // On the lane's thread, when a task has ended: once the last one has, the room is taken or grown
  // as the draws ask (after the awaiting request has its result), and given back unless a task
  // comes within the rest. Where either cannot be arranged (no memory to note the work), the room
  // goes now and the lane draws on without one.
  void end() noexcept {
    if (--running > 0) return;
    const TaskLocals* locals = current_task_locals();
    const std::size_t wanted = room.after_draws(locals != nullptr ? locals->data_bytes.load() : 0);
    try {
      if (wanted > 0) {
        room_wanted = wanted;
        asio::post(pool, [this] {
          if (running == 0) take_wanted_room();
        });
      }
      idle.expires_after(std::chrono::milliseconds(g_rest.load()));
      idle.async_wait([this](const asio::error_code& error) {
        if (!error && running == 0) room.give_back();
      });
    } catch (...) {
      room_wanted = 0;
      room.give_back();
    }
  }

  // A task that comes before the posted room-taking (its post may reach the pool after the task,
  // when the lane's thread is slow to end the draw that wanted it) takes the room first.
  void take_wanted_room() noexcept {
    const std::size_t wanted = std::exchange(room_wanted, 0);
    if (wanted == 0) return;
    if (std::shared_ptr<RoomPages> taken = room.take(wanted)) {
      try {
        asio::post(pages, [taken] { taken->fault_in(); });
      } catch (...) {
        // No memory to post it: the draw faults in what it uses itself.
      }
    }
  }

  asio::thread_pool pool;
  asio::steady_timer idle;
  asio::thread_pool& pages;  // where the pages of its room are faulted in
  LaneRoom room;
  std::size_t running = 0;
  std::size_t room_wanted = 0;  // bytes a draw that has ended wants the room to hold
};

// Single-thread pools, so that a lane is one thread; made on first use, live for the process.
class DrawLanes {
 public:
  static DrawLanes& instance() {
    static DrawLanes* lanes = [] {
      auto* made = new DrawLanes(usable_processors());
      on_shut_down([] { instance().stop(); }, [] { instance().join(); });
      g_made.store(made);
      return made;
    }();
    return *lanes;
  }

  // The lanes once made, else null.
  static DrawLanes* made() noexcept { return g_made.load(); }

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
  std::vector<size_t> kept_bytes() const {
    std::vector<size_t> kept;
    for (const auto& lane : lanes_) kept.push_back(lane->room.held());
    return kept;
  }
  Lane& lane(size_t lane) { return *lanes_[lane]; }
  void give_back_rested_heaps() noexcept {
    for (auto& lane : lanes_) {
      try {
        asio::post(lane->pool, [lane = lane.get()] {
          if (lane->running == 0) lane->room.give_back_heap();
        });
      } catch (...) {
        // No memory to post it: the lane's heap stays as it is until its next rest.
      }
    }
  }
  size_t count() const { return lanes_.size(); }

 private:
  // The rooms' budget is reckoned here, before any room asks for a share of it.
  explicit DrawLanes(size_t count) : budget_(usable_memory() / 16), pages_(count), loads_(count) {
    for (size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>(pages_, budget_));
  }

  void stop() {
    for (auto& lane : lanes_) lane->pool.stop();
    RoomPages::stop_all();
    pages_.stop();
  }
  // Once every thread is joined, what the lanes kept goes back to the heap.
  void join() {
    for (auto& lane : lanes_) lane->pool.join();
    pages_.join();
    for (auto& lane : lanes_) lane->room.drop();
  }

  static inline std::atomic<DrawLanes*> g_made{nullptr};
  RoomBudget budget_;  // a sixteenth of the memory the process may use, for all rooms
  // Threads faulting in the pages of the rooms, one for each lane: the rooms that concurrent draws
  // ask for are faulted in side by side, as the lanes would write them (with one thread for all,
  // 8 concurrent 10^6-point scatters took 1.03 of their time in sequence, against 0.74).
  asio::thread_pool pages_;
  std::vector<std::unique_ptr<Lane>> lanes_;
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
Task<void> letting_go_after(Task<void> task, Lane& lane) {
  struct OnLane {
    explicit OnLane(Lane& lane) : lane(lane) { lane.begin(); }
    ~OnLane() {
      detail::run_after_step_hook();
      lane.end();
    }
    Lane& lane;
  } on_lane(lane);
  co_await std::move(task);
}

}  // namespace

Task<void> on_draw_lane(Task<void> task) {
  const asio::any_io_executor awaiting = co_await asio::this_coro::executor;
  std::shared_ptr<TaskLocals> locals;
  if (const auto* request = awaiting.target<WithLocals<Strand>>()) locals = request->state();
  const LaneHeld held;
  Lane& lane_state = DrawLanes::instance().lane(held.lane());
  const asio::any_io_executor lane =
      WithLocals<Strand>(asio::make_strand(lane_state.pool.get_executor()), std::move(locals));
  // The lane and the request are different strands, so either may run while the other's step is
  // still ending: each lets go of a device's OpenGL context (current on one thread at a time)
  // before the other may take it.
  detail::run_after_step_hook();
  co_await asio::co_spawn(lane, letting_go_after(std::move(task), lane_state), asio::use_awaitable);
}

size_t draw_lane_count() { return DrawLanes::instance().count(); }

std::vector<size_t> draw_lane_loads() { return DrawLanes::instance().loads(); }

std::vector<size_t> draw_lane_kept_bytes() { return DrawLanes::instance().kept_bytes(); }

void give_back_rested_lane_heaps() noexcept {
  // Lanes not made yet have drawn nothing to give back.
  if (DrawLanes* lanes = DrawLanes::made()) lanes->give_back_rested_heaps();
}

void set_draw_lane_rest(std::chrono::milliseconds rest) { g_rest.store(rest.count()); }

}  // namespace varnu::runtime
