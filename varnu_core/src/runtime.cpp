#include "runtime.hpp"

#include "heap_rest.hpp"
#include "per_process.hpp"
#include "process_memory.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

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
// The threads of this process's pools, for parking them before a fork.
struct PoolThreads {
  std::mutex mutex;
  std::vector<std::pair<asio::thread_pool*, std::size_t>> pools;
};
constinit PerProcess<PoolThreads> g_pool_threads([] { return new PoolThreads(); });

asio::thread_pool* counted(asio::thread_pool* pool, std::size_t threads) {
  count_pool_threads(*pool, threads);
  return pool;
}

constinit PerProcess<asio::thread_pool> g_workers([] { return counted(new asio::thread_pool(usable_processors()), usable_processors()); });
constinit PerProcess<asio::thread_pool> g_blocking([] { return counted(new asio::thread_pool(4), 4); });
constinit PerProcess<asio::thread_pool> g_device_maker([] { return counted(new asio::thread_pool(1), 1); });
constinit PerProcess<asio::thread_pool> g_result_maker([] { return counted(new asio::thread_pool(1), 1); });
}  // namespace

void count_pool_threads(asio::thread_pool& pool, std::size_t threads) {
  PoolThreads& all = g_pool_threads.get();
  std::lock_guard lock(all.mutex);
  all.pools.emplace_back(&pool, threads);
}

asio::thread_pool& workers() { return g_workers.get(); }

bool workers_made() { return g_workers.if_made() != nullptr; }

asio::thread_pool& blocking_pool() { return g_blocking.get(); }

// Every request's GPU device is made on this one thread. Mesa allocates most of what a device
// holds (a few megabytes, kept until its request ends) on the thread that makes it, and glibc
// serves each thread from an arena of its own that keeps the most it ever held at once: devices
// made on many threads left each of their arenas that large, and the sum crept up round after
// round of concurrent requests. Made here, they share one arena that later devices reuse. Mesa
// makes devices one at a time in any case (about 10 ms each on this thread, 22 ms when eight
// workers made them together).
asio::thread_pool& device_maker() { return g_device_maker.get(); }

// The interpreter's allocator takes a result of more than 128 KiB from the heap arena of the
// thread that asks for it, and the caller frees it back there. Asked for on one thread, the next
// result of that size finds the last one's pages in that arena; asked for on any of four threads,
// each of the first renders after a start faulted its result in afresh (a 1024 x 1024 image:
// 1,024 pages, 8-13 ms, as much as the draw of 10^4 points itself).
asio::thread_pool& result_maker() { return g_result_maker.get(); }

struct ParkedThreads::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t parked = 0;
  bool released = false;
};

namespace {
// This process's pools and how many threads each has, as counted so far.
std::vector<std::pair<asio::thread_pool*, std::size_t>> pools_made() {
  PoolThreads* all = g_pool_threads.if_made();
  if (all == nullptr) return {};
  std::lock_guard lock(all->mutex);
  return all->pools;
}
}  // namespace

ParkedThreads::ParkedThreads(std::chrono::steady_clock::time_point deadline) : state_(std::make_shared<State>()) {
  const std::vector<std::pair<asio::thread_pool*, std::size_t>> pools = pools_made();
  std::size_t threads = 0;
  for (const auto& [pool, count] : pools) {
    for (std::size_t i = 0; i < count; ++i) {
      // Each thread of the pool takes one and stays in it: the pool runs nothing else meanwhile.
      asio::post(*pool, [state = state_] {
        std::unique_lock lock(state->mutex);
        ++state->parked;
        state->changed.notify_all();
        state->changed.wait(lock, [&] { return state->released; });
      });
      ++threads;
    }
  }
  std::unique_lock lock(state_->mutex);
  all_parked_ = state_->changed.wait_until(lock, deadline, [&] { return state_->parked == threads; });
}

ParkedThreads::~ParkedThreads() {
  // In a child the parked threads are the parent's: nobody waits here, and the state is left alone.
  if (generation_ != fork_generation()) {
    new std::shared_ptr<State>(std::move(state_));
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

void run_on_every_pool_thread(void (*job)(), void (*after)()) noexcept {
  struct Turns {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t threads = 0;
    std::size_t taken = 0;
    std::size_t done = 0;
    std::mutex one_at_a_time;
  };
  try {
    const std::vector<std::pair<asio::thread_pool*, std::size_t>> pools = pools_made();
    auto turns = std::make_shared<Turns>();
    for (const auto& [pool, count] : pools) turns->threads += count;
    for (const auto& [pool, count] : pools) {
      for (std::size_t i = 0; i < count; ++i) {
        asio::post(*pool, [turns, job, after] {
          {
            std::lock_guard lock(turns->mutex);
            ++turns->taken;
            turns->changed.notify_all();
          }
          {
            std::lock_guard turn(turns->one_at_a_time);
            job();
          }
          std::unique_lock lock(turns->mutex);
          if (++turns->done == turns->threads) {
            lock.unlock();
            after();
            return;
          }
          // Idle threads take theirs at once; a busy one is not waited for long.
          turns->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return turns->taken == turns->threads; });
        });
      }
    }
  } catch (...) {
    // No memory to post them all: the threads reached run it, the others do not.
  }
}

asio::any_io_executor make_request_executor(std::shared_ptr<TaskLocals> locals) {
  return WithLocals<Strand>(asio::make_strand(workers().get_executor()), std::move(locals));
}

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
  std::chrono::steady_clock::time_point idle_since;  // when the last request in flight was retired
  bool rest_waiting = false;  // a wait for the process's rest is posted or under way
  asio::steady_timer* rest_timer = nullptr;  // on the device maker, made by the first wait there
};

constinit PerProcess<InFlight> g_in_flight([] { return new InFlight(); });
InFlight& in_flight() { return g_in_flight.get(); }

std::atomic<std::chrono::milliseconds::rep> g_process_rest{std::chrono::milliseconds(kRest).count()};

// Whether no request is in flight, so that the process still rests.
bool still_rested() noexcept {
  InFlight& state = in_flight();
  std::lock_guard lock(state.mutex);
  return state.requests.empty();
}

// On the device maker's thread (where idle devices are released after their rest, which began no
// later than this one): waits until no request has been in flight for the rest, then gives back
// what the process rests on. A request admitted meanwhile ends the wait; the next time none is in
// flight, a new one begins.
void wait_for_process_rest() noexcept {
  InFlight& state = in_flight();
  std::chrono::steady_clock::time_point due;
  bool rested = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.closed || !state.requests.empty()) {
      state.rest_waiting = false;
      return;
    }
    due = state.idle_since + std::chrono::milliseconds(g_process_rest.load());
    rested = std::chrono::steady_clock::now() >= due;
    state.rest_waiting = !rested;
  }
  if (rested) {
    give_back_rested_memory();
    // A request admitted meanwhile finds the threads as they are, not waiting for their turns.
    run_on_every_pool_thread([] { if (still_rested()) give_back_own_heap_top(); },
                             [] { if (still_rested()) give_back_free_heap_pages(); });
    return;
  }
  try {
    if (state.rest_timer == nullptr) state.rest_timer = new asio::steady_timer(device_maker());
    state.rest_timer->expires_at(due);
    state.rest_timer->async_wait([](const asio::error_code& error) {
      if (!error) return wait_for_process_rest();
      std::lock_guard lock(in_flight().mutex);
      in_flight().rest_waiting = false;
    });
  } catch (...) {
    // No memory to wait: the next request retired tries again.
    std::lock_guard lock(state.mutex);
    state.rest_waiting = false;
  }
}

// What other units registered with on_shut_down.
struct Kept {
  void (*stop)();
  void (*join)();
};
struct KeptBeside {
  std::mutex mutex;
  std::vector<Kept> units;
};

constinit PerProcess<KeptBeside> g_kept_beside([] { return new KeptBeside(); });
KeptBeside& kept_beside() { return g_kept_beside.get(); }
}  // namespace

void on_shut_down(void (*stop)(), void (*join)()) {
  KeptBeside& kept = kept_beside();
  std::lock_guard lock(kept.mutex);
  kept.units.push_back({stop, join});
}

bool accepting() {
  InFlight& state = in_flight();
  std::lock_guard lock(state.mutex);
  return !state.closed;
}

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
  if (!state.requests.empty()) return;
  state.retired.notify_all();
  state.idle_since = std::chrono::steady_clock::now();
  if (state.closed || std::exchange(state.rest_waiting, true)) return;
  try {
    asio::post(device_maker(), [] { wait_for_process_rest(); });
  } catch (...) {
    state.rest_waiting = false;
  }
}

void set_process_rest(std::chrono::milliseconds rest) { g_process_rest.store(rest.count()); }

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
  asio::thread_pool* pools[] = {g_workers.if_made(), g_blocking.if_made(), g_device_maker.if_made(),
                                g_result_maker.if_made()};
  std::vector<Kept> kept;
  {
    KeptBeside& beside = kept_beside();
    std::lock_guard lock(beside.mutex);
    kept = beside.units;
  }
  for (asio::thread_pool* pool : pools) {
    if (pool != nullptr) pool->stop();
  }
  for (const Kept& unit : kept) unit.stop();
  if (!all_retired) return;
  for (asio::thread_pool* pool : pools) {
    if (pool != nullptr) pool->join();
  }
  for (const Kept& unit : kept) {
    if (unit.join != nullptr) unit.join();
  }
}

struct Places::Waiter {
  Waiter(const asio::any_io_executor& ex, size_t amount) : channel(ex), amount(amount) {}
  OneShot<bool> channel;
  const size_t amount;
  bool granted = false;  // guarded by the mutex of the places
  bool gone = false;     // likewise
};

bool Places::queue_unless_free(const std::shared_ptr<Waiter>& waiter, bool ahead) {
  std::lock_guard lock(mutex_);
  if (free_ >= waiter->amount && (waiters_.empty() || ahead)) {
    free_ -= waiter->amount;
    return false;
  }
  if (ahead) {
    waiters_.push_front(waiter);
  } else {
    waiters_.push_back(waiter);
  }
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

Task<void> Places::take(Held& into, size_t amount, bool ahead) {
  amount = std::min(amount, count_);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, amount);
  if (queue_unless_free(waiter, ahead)) {
    bool cancelled = false;
    co_await waiter->channel.receive(&cancelled);
    if (cancelled) leave(waiter);
  }
  into = Held(this, amount);
}

}  // namespace varnu::runtime
