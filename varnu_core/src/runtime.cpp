#include "runtime.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "heap_pages.hpp"
#include "spare_buffers.hpp"

namespace varnu::runtime {
namespace {
thread_local TaskLocals* t_current_locals = nullptr;
}

TaskLocals* current_task_locals() { return t_current_locals; }

void count_data_bytes(std::size_t bytes) {
  if (TaskLocals* locals = t_current_locals) locals->data_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

namespace {
std::atomic<void (*)()> g_after_step_hook{nullptr};
}

void set_after_step_hook(void (*hook)()) { g_after_step_hook.store(hook); }

void detail::run_after_step_hook() {
  if (auto hook = g_after_step_hook.load(std::memory_order_relaxed)) hook();
}

namespace {
std::atomic<void (*)()> g_shut_down_hook{nullptr};
}

void set_shut_down_hook(void (*hook)()) { g_shut_down_hook.store(hook); }

detail::LocalsScope::LocalsScope(const State& locals) : previous_(t_current_locals) {
  t_current_locals = locals.get();
}
detail::LocalsScope::~LocalsScope() {
  run_after_step_hook();
  t_current_locals = previous_;
}

namespace {
thread_local std::shared_ptr<const LoadClock> t_load_clock;
}

bool LoadClock::passed() const {
  if (armed_.load() && std::chrono::steady_clock::now() >= deadline_) return true;
  return outer_ && outer_->passed();
}

std::chrono::steady_clock::time_point LoadClock::earliest() const {
  return outer_ ? std::min(deadline_, outer_->earliest()) : deadline_;
}

const std::shared_ptr<const LoadClock>& current_load_clock() { return t_load_clock; }

bool load_time_passed() { return t_load_clock && t_load_clock->passed(); }

void throw_if_load_time_passed() {
  if (load_time_passed()) throw TimedOut();
}

detail::LoadClockScope::LoadClockScope(const State& clock) : previous_(std::exchange(t_load_clock, clock)) {}
detail::LoadClockScope::~LoadClockScope() { t_load_clock = std::move(previous_); }

namespace {
// The pools once made, so that shutting down reaches them without making them.
std::atomic<asio::thread_pool*> g_workers{nullptr};
std::atomic<asio::thread_pool*> g_blocking{nullptr};
std::atomic<asio::thread_pool*> g_device_maker{nullptr};

asio::thread_pool* remember(std::atomic<asio::thread_pool*>& slot, asio::thread_pool* pool) {
  slot.store(pool);
  return pool;
}
}  // namespace

// The heap is the host's: the library sets none of glibc's heap options and never trims the
// process's heaps (it gives back only pages of memory it holds itself). Each device's memory
// inside llvmpipe comes and goes with its request; what a draw uses in the heap of its lane's
// thread is kept there while draws keep coming (LaneHeap).

asio::thread_pool& workers() {
  static asio::thread_pool* pool =
      remember(g_workers, new asio::thread_pool(std::max<unsigned>(1, std::thread::hardware_concurrency())));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = remember(g_blocking, new asio::thread_pool(4));
  return *pool;
}

// Every request's GPU device is made on this one thread. Mesa allocates most of what a device
// holds (a few megabytes, kept until its request ends) on the thread that makes it, and glibc
// serves each thread from an arena of its own that keeps the most it ever held at once: devices
// made on many threads left each of their arenas that large, and the sum crept up round after
// round of concurrent requests. Made here, they share one arena that later devices reuse. Mesa
// makes devices one at a time in any case (about 10 ms each on this thread, 22 ms when eight
// workers made them together).
asio::thread_pool& device_maker() {
  static asio::thread_pool* pool = remember(g_device_maker, new asio::thread_pool(1));
  return *pool;
}

asio::any_io_executor make_request_executor(std::shared_ptr<TaskLocals> locals) {
  return WithLocals<Strand>(asio::make_strand(workers().get_executor()), std::move(locals));
}

namespace {
// What a lane's draws leave in the lane's heap, kept for its next draw while draws keep coming.
//
// A draw's memory inside llvmpipe (the bins of every primitive, about 200-400 bytes a point,
// vertex and texture copies) comes from glibc's heap of the lane's thread and goes back to it
// when the draw ends; glibc then gives whatever lies at the top of that heap back to the system,
// so the next draw faults the same memory in afresh, page by page (a 10^5-point scatter: 2,000-
// 12,000 page faults and 60-100 ms of system time per render, against about 30 faults when the
// host keeps its heaps padded). glibc only gives back memory above the last block in use, and
// heaps with no block in use. So once a lane has drawn, it takes kMostBytes of its heap in large
// blocks, takes one more block (the mark) above them and frees the others: that room stays in the
// heap, in place, for the draws to use, and is not given back while the mark is held. Only the
// pages a draw touches become the process's memory, and they stay: the first draw of a larger size
// keeps what it faulted in for the next one. Draws do not take the same blocks every time,
// though, and spread over the room page by page (a draw that faults in a few pages may reach over
// many more); so after a draw that faulted in 16 MiB, or more than a quarter of what was written,
// four times what it faulted in is written at once, or all of the room once that is more than half
// of it. Nothing of glibc's settings changes, and other threads' heaps are left alone. Once the
// lane has drawn nothing for kDrawLaneIdleRelease, the pages of its heap's free memory are given
// back and the mark is freed, and with it everything kept; at shutdown the mark is freed.
class LaneHeap {
 public:
  static constexpr std::size_t kMostBytes = std::size_t(384) << 20;

  // On the lane's thread, when its last task has ended. True when the lane should take its room
  // now that the draw has ended (see take_room).
  bool after_draw() {
    // Everything the lane faulted in since the room was last seen to.
    const std::size_t now = thread_faults();
    const std::size_t faulted = (now - std::exchange(faults_seen_, now)) * kPageBytes;
    if (mark_ == nullptr) return true;
    // The first draw in a new room faults in more than the draws after it (a 10^4-point draw
    // about four times what it faults in at the heap's fresh top): it says nothing of growth.
    if (std::exchange(new_room_, false)) return false;
    if (faulted < kGrowBytes || (faulted < kLargeGrowBytes && faulted < written_ / 4)) return false;
    if (taken_ < kMostBytes) keep();
    written_ = std::min(taken_, written_ + 4 * faulted);
    if (written_ > taken_ / 2) written_ = taken_;  // draws that large spread over all of it
    write(written_);
    faults_seen_ = thread_faults();
    return false;
  }

  // On the lane's thread, with no task on it: takes the room for the draws to come (some
  // milliseconds, mostly for the pages of the blocks' headers). The first draw after a rest runs
  // in the heap as glibc left it: for a single draw now and then, a room would cost more than it
  // saves.
  void take_room() {
    if (mark_ != nullptr) return;
    keep();
    faults_seen_ = thread_faults();
    new_room_ = true;
  }

  // Gives everything kept back to the heap, which may return it to the system; the next draw
  // takes it anew.
  void release() {
    std::free(mark_);
    mark_ = nullptr;
    taken_ = 0;
    written_ = 0;
    new_room_ = false;
    held_.store(0);
  }

  // On the lane's thread, once it has rested: releases everything kept and gives its pages back
  // to the system. The free memory of the lane's heap, the room and whatever the draws left free
  // around it, is taken once more and its pages given back before the mark goes: glibc would give
  // back only what lies above the last block in use, and draws leave a few blocks (caches of the
  // libraries they call) anywhere in the room.
  void release_after_rest() {
    if (mark_ == nullptr) return;
    const std::vector<std::pair<void*, std::size_t>> blocks = take_blocks(taken_);
    for (const auto& [block, bytes] : blocks) give_pages_back(block, bytes);
    release();
    for (const auto& block : blocks) std::free(block.first);
  }

  // What is kept now, read from any thread.
  std::size_t held() const { return held_.load(); }

 private:
  // The room is taken in blocks of the largest of these sizes that glibc serves from the heap
  // (it maps blocks above a threshold of its own on their own, and raises that threshold as
  // such blocks are freed). Each block writes one page (its successor's header), so large blocks
  // keep the first take cheap: 96 pages in blocks of 4 MiB, 6,144 in blocks of 64 KiB. The mark
  // is a block of the last size taken: every free piece of the heap that large went to the
  // blocks before it, so it comes from above them.
  static constexpr std::array<std::size_t, 3> kBlockBytes{std::size_t(4) << 20, std::size_t(1) << 20,
                                                          std::size_t(64) << 10};

  // Whether glibc took `block` of `bytes` from the heap: a block from the heap holds a few words
  // more than asked at most, a block mapped on its own the rest of its last page (4,080 bytes).
  static bool from_heap(void* block, std::size_t bytes) { return malloc_usable_size(block) < bytes + 64; }

  // Takes `bytes` of the heap in blocks of the largest size it serves from the heap (64 KiB
  // blocks: at most kSmallRoomBytes), the free pieces first; yields each block with its size.
  std::vector<std::pair<void*, std::size_t>> take_blocks(std::size_t bytes) {
    std::vector<std::pair<void*, std::size_t>> blocks;
    std::size_t taken = 0;
    std::size_t size = 0;
    while (taken < bytes && size < kBlockBytes.size()) {
      void* block = std::malloc(kBlockBytes[size]);
      if (block == nullptr) break;
      if (size + 1 < kBlockBytes.size() && !from_heap(block, kBlockBytes[size])) {
        std::free(block);
        // Blocks of 64 KiB write a page for every 16: the room they take is kept small until a
        // draw needs more, when glibc will mostly serve larger blocks.
        if (++size + 1 == kBlockBytes.size()) bytes = std::min(bytes, kSmallRoomBytes);
        continue;
      }
      blocks.emplace_back(block, kBlockBytes[size]);
      taken += kBlockBytes[size];
    }
    return blocks;
  }

  // Takes the room anew above whatever is in use, the room held before included.
  void keep() {
    std::vector<std::pair<void*, std::size_t>> blocks = take_blocks(kMostBytes);
    std::size_t taken = 0;
    for (const auto& block : blocks) taken += block.second;
    void* held = mark_;
    // The mark is a block of the last size taken (see kBlockBytes).
    mark_ = std::malloc(blocks.empty() ? kBlockBytes.back() : blocks.back().second);
    std::free(held);
    for (const auto& block : blocks) std::free(block.first);
    taken_ = mark_ != nullptr ? taken : 0;
    written_ = std::min(written_, taken_);
    held_.store(taken_);
  }

  static std::size_t thread_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<std::size_t>(usage.ru_minflt);
  }

  // Writes a byte of every page of `bytes` of the room, taken and freed again under the mark.
  void write(std::size_t bytes) {
    std::vector<volatile char*> blocks;
    for (std::size_t taken = 0; taken < bytes; taken += kBlockBytes.back()) {
      auto* block = static_cast<volatile char*>(std::malloc(kBlockBytes.back()));
      if (block == nullptr) break;
      for (std::size_t at = 0; at < kBlockBytes.back(); at += kPageBytes) block[at] = 0;
      blocks.push_back(block);
    }
    for (volatile char* block : blocks) std::free(const_cast<char*>(block));
  }

  static constexpr std::size_t kPageBytes = 4096;
  static constexpr std::size_t kGrowBytes = std::size_t(4) << 20;
  static constexpr std::size_t kLargeGrowBytes = std::size_t(16) << 20;
  static constexpr std::size_t kSmallRoomBytes = std::size_t(64) << 20;
  void* mark_ = nullptr;
  std::size_t taken_ = 0;
  std::size_t written_ = 0;
  std::size_t faults_seen_ = 0;
  bool new_room_ = false;  // no draw has ended since the room was taken
  std::atomic<std::size_t> held_{0};
};

// One thread of the draw lanes, with what its draws keep in its heap (used on its thread only).
struct Lane {
  Lane() : pool(1), idle(pool.get_executor()) {}

  // On the lane's thread, once it has nothing to run: what it keeps is given back unless a task
  // comes within kDrawLaneIdleRelease.
  void rest() {
    idle.expires_after(kDrawLaneIdleRelease);
    idle.async_wait([this](const asio::error_code& error) {
      if (!error && running == 0) heap.release_after_rest();
    });
  }

  asio::thread_pool pool;
  asio::steady_timer idle;
  LaneHeap heap;
  std::size_t running = 0;
  bool room_wanted = false;  // a draw has ended that wants the room taken (see letting_go_after)
};

// Single-thread pools, so that a lane is one thread; made on first use, live for the process.
class DrawLanes {
 public:
  static DrawLanes& instance() {
    static DrawLanes* lanes = remember(new DrawLanes(std::max<unsigned>(1, std::thread::hardware_concurrency())));
    return *lanes;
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
  std::vector<size_t> kept_bytes() {
    std::vector<size_t> kept;
    for (auto& lane : lanes_) kept.push_back(lane->heap.held());
    return kept;
  }
  Lane& lane(size_t lane) { return *lanes_[lane]; }
  size_t count() const { return lanes_.size(); }

  void stop() {
    for (auto& lane : lanes_) lane->pool.stop();
  }
  // Once every thread is joined, what the lanes kept goes back to the heap.
  void join() {
    for (auto& lane : lanes_) lane->pool.join();
    for (auto& lane : lanes_) lane->heap.release();
  }

 private:
  explicit DrawLanes(size_t count) : loads_(count) {
    for (size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>());
  }
  static DrawLanes* remember(DrawLanes* lanes);

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::mutex mutex_;
  std::vector<size_t> loads_;
};

std::atomic<DrawLanes*> g_draw_lanes{nullptr};

DrawLanes* DrawLanes::remember(DrawLanes* lanes) {
  g_draw_lanes.store(lanes);
  return lanes;
}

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
}  // namespace

namespace {
// Runs `task` on the lane's thread, then lets the thread go of what a step holds (the after-step
// hook) before the awaiting request can resume on another thread. The first task on an idle lane
// takes what the lane's heap keeps for draws; the last one to end starts the wait after which it
// is given back.
Task<void> letting_go_after(Task<void> task, Lane& lane) {
  struct OnLane {
    explicit OnLane(Lane& lane) : lane(lane) {
      // A task that came before the room was taken (its post may reach the pool after the task,
      // when the lane's thread is slow to end the draw that wanted it) takes it first.
      if (++lane.running == 1 && std::exchange(lane.room_wanted, false)) lane.heap.take_room();
    }
    ~OnLane() {
      detail::run_after_step_hook();
      if (--lane.running > 0) return;
      if (lane.heap.after_draw()) {
        lane.room_wanted = true;
        asio::post(lane.pool, [lane = &lane] {
          if (lane->running == 0 && std::exchange(lane->room_wanted, false)) lane->heap.take_room();
        });
      }
      lane.rest();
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

namespace {
void throw_cancelled() { throw Cancelled(); }
}  // namespace

Task<void> cancellation_point() {
  const TaskLocals* locals = current_task_locals();
  const bool flagged = locals != nullptr && locals->cancelled.load();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (flagged || state.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

Request::Request(std::shared_ptr<TaskLocals> locals)
    : locals_(locals ? std::move(locals) : std::make_shared<TaskLocals>()),
      executor_(make_request_executor(locals_)) {}

void Request::cancel() {
  locals_->cancelled.store(true);
  asio::post(executor_, [self = shared_from_this()] {
    if (!self->body_ended_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

namespace {
struct InFlight {
  std::mutex mutex;
  std::condition_variable retired;
  std::unordered_set<std::shared_ptr<Request>> requests;
  bool closed = false;
};

InFlight& in_flight() {
  static InFlight* state = new InFlight();
  return *state;
}
}  // namespace

bool admit(const std::shared_ptr<Request>& request) {
  InFlight& state = in_flight();
  std::lock_guard lock(state.mutex);
  if (state.closed) return false;
  state.requests.insert(request);
  return true;
}

void retire(const std::shared_ptr<Request>& request) {
  InFlight& state = in_flight();
  std::lock_guard lock(state.mutex);
  state.requests.erase(request);
  if (state.requests.empty()) state.retired.notify_all();
}

void shut_down(std::chrono::milliseconds wait) {
  InFlight& state = in_flight();
  std::vector<std::shared_ptr<Request>> running;
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    running.assign(state.requests.begin(), state.requests.end());
  }
  for (auto& request : running) request->cancel();
  running.clear();
  bool all_retired = false;
  {
    std::unique_lock lock(state.mutex);
    all_retired = state.retired.wait_for(lock, wait, [&state] { return state.requests.empty(); });
  }
  asio::thread_pool* pools[] = {g_workers.load(), g_blocking.load(), g_device_maker.load()};
  DrawLanes* lanes = g_draw_lanes.load();
  for (asio::thread_pool* pool : pools) {
    if (pool != nullptr) pool->stop();
  }
  if (lanes != nullptr) lanes->stop();
  // What the spare buffers keep goes, and what is given to them from now on is freed.
  spare_buffers().close();
  if (auto hook = g_shut_down_hook.load()) hook();
  if (!all_retired) return;
  for (asio::thread_pool* pool : pools) {
    if (pool != nullptr) pool->join();
  }
  if (lanes != nullptr) lanes->join();
}

struct Places::Waiter {
  Waiter(const asio::any_io_executor& ex, size_t amount) : channel(ex), amount(amount) {}
  OneShot<bool> channel;
  const size_t amount;
  bool granted = false;  // guarded by the mutex of the places
  bool gone = false;     // likewise
};

bool Places::queue_unless_free(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (free_ >= waiter->amount && waiters_.empty()) {
    free_ -= waiter->amount;
    return false;
  }
  waiters_.push_back(waiter);
  return true;
}

void Places::leave(const std::shared_ptr<Waiter>& waiter) {
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
    waiter->gone = true;
  }
  if (granted) {
    give_back(waiter->amount);  // handed over while the wait was being cancelled
  } else {
    give_back(0);  // a waiter behind this one may fit now
  }
  throw Cancelled();
}

void Places::give_back(size_t amount) {
  std::lock_guard lock(mutex_);
  free_ += amount;
  // In order of arrival: the first waiter that does not fit keeps those behind it waiting.
  while (!waiters_.empty()) {
    if (waiters_.front()->gone) {
      waiters_.pop_front();
      continue;
    }
    if (waiters_.front()->amount > free_) return;
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    free_ -= next->amount;
    next->granted = true;
    next->channel.send(true);
  }
}

Task<void> Places::take(Held& into, size_t amount) {
  amount = std::min(amount, count_);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, amount);
  if (queue_unless_free(waiter)) {
    bool cancelled = false;
    co_await waiter->channel.receive(&cancelled);
    if (cancelled) leave(waiter);
  }
  into = Held(this, amount);
}

}  // namespace varnu::runtime
