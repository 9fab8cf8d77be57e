#include "runtime.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace varnu::runtime {
namespace {
thread_local TaskLocals* t_current_locals = nullptr;
}

TaskLocals* current_task_locals() { return t_current_locals; }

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
// The pools once made, so that shutting down reaches them without making them.
std::atomic<asio::thread_pool*> g_workers{nullptr};
std::atomic<asio::thread_pool*> g_blocking{nullptr};

asio::thread_pool* remember(std::atomic<asio::thread_pool*>& slot, asio::thread_pool* pool) {
  slot.store(pool);
  return pool;
}
}  // namespace

namespace {
// The heap. Every request makes a new GPU device, and llvmpipe gives each one fresh
// multi-megabyte buffers. With glibc's defaults those are mapped and unmapped per request, and
// faulting their pages in again costs more than drawing a million points (measured: 1.9 s
// against 0.8 s per 10^6-point frame). Blocks up to 64 MiB are therefore served from the heap,
// and freed memory at its top goes back on its own only beyond 256 MiB: a 10^6-point request
// works in about 150 MiB, which with a lower bound went back and was faulted in again by the
// next request (25 000 to 40 000 page faults a render; about 50 when kept).
//
// All threads allocate from the one main heap: a request moves between worker threads at every
// wait and each device starts rasterizer threads of its own, so with glibc's per-thread arenas a
// request's memory lands in whichever arena its thread has (at 10^4 points: bursts of 7000-9800
// page faults in one render out of four, which then takes twice the median; with one heap,
// about 20 a render), and resident memory follows the number of threads ever busy at once, not
// the memory in use (64 concurrent requests: 315 MB after round 1, 415 MB after round 20).
// This runs when the library is loaded, before any thread is started, since a thread keeps the
// arena it was first given.
bool set_up_heap() {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_ARENA_MAX, 1);
  return true;
}
[[maybe_unused]] const bool g_heap_set_up = set_up_heap();

// What the heap keeps goes back to the system once no request has been in flight for a while:
// at once, or after a pause as short as a caller's own work between two renders, would have the
// next request fault its memory in again (at 10^6 points 25 000-38 000 page faults, 100-200 ms a
// render, when another program ran between renders for a second or more and the wait was
// 200 ms). Ten seconds, as jemalloc waits before giving back unused pages.
constexpr std::chrono::milliseconds kIdleBeforeTrim{10'000};
std::atomic<uint64_t> g_activity{0};  // bumped whenever a request is admitted or the last one ends

void return_free_memory_when_idle();
}  // namespace

asio::thread_pool& workers() {
  static asio::thread_pool* pool =
      remember(g_workers, new asio::thread_pool(std::max<unsigned>(1, std::thread::hardware_concurrency())));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = remember(g_blocking, new asio::thread_pool(4));
  return *pool;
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
  g_activity.fetch_add(1);
  return true;
}

void retire(const std::shared_ptr<Request>& request) {
  InFlight& state = in_flight();
  bool last = false;
  bool closed = false;
  {
    std::lock_guard lock(state.mutex);
    state.requests.erase(request);
    last = state.requests.empty();
    closed = state.closed;
    if (last) state.retired.notify_all();
  }
  // Once shutting down, nothing is scheduled: the pools are about to stop.
  if (last && !closed) return_free_memory_when_idle();
}

namespace {
void return_free_memory_when_idle() {
  const uint64_t seen = g_activity.fetch_add(1) + 1;
  auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), kIdleBeforeTrim);
  timer->async_wait([timer, seen](const std::error_code& error) {
    if (!error && g_activity.load() == seen) malloc_trim(0);
  });
}
}  // namespace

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
  asio::thread_pool* pools[] = {g_workers.load(), g_blocking.load()};
  for (asio::thread_pool* pool : pools) {
    if (pool != nullptr) pool->stop();
  }
  if (!all_retired) return;
  for (asio::thread_pool* pool : pools) {
    if (pool != nullptr) pool->join();
  }
}

struct Places::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex) {}
  OneShot<bool> channel;
  bool granted = false;  // guarded by the mutex of the places
  bool gone = false;     // likewise
};

bool Places::queue_unless_free(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (free_ > 0 && waiters_.empty()) {
    --free_;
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
  if (granted) give_back();  // handed over while the wait was being cancelled
  throw Cancelled();
}

void Places::give_back() {
  std::lock_guard lock(mutex_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next->gone) continue;
    next->granted = true;
    next->channel.send(true);
    return;
  }
  ++free_;
}

Task<void> Places::take(Held& into) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  if (queue_unless_free(waiter)) {
    bool cancelled = false;
    co_await waiter->channel.receive(&cancelled);
    if (cancelled) leave(waiter);
  }
  into = Held(this);
}

}  // namespace varnu::runtime
