#pragma once
// The asynchronous runtime: a pool of worker threads running requests as C++20 coroutines, a
// blocking pool for work that must not hold a worker (handing results to Python), task-local
// values that follow a request across threads, joint waiting and time-outs.

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "per_process.hpp"

namespace varnu::runtime {

template <typename T>
using Task = asio::awaitable<T>;

// Values that belong to one request and are visible to everything it runs (for Python-backed
// requests: the caller's event loop and context). Implemented by the bindings.
struct TaskLocals {
  virtual ~TaskLocals() = default;
  // Set from any thread when the request is cancelled. Its cancellation points read it, so they
  // see a cancel that arrived while the request's own executor was busy running it.
  std::atomic<bool> cancelled{false};
  // Bytes of data the request's layers took in (loaded, or remembered from an earlier load): what
  // the request has to draw, which decides how it is admitted to drawing.
  std::atomic<std::size_t> data_bytes{0};
};

// The task locals of the request whose code runs on this thread right now, or null.
TaskLocals* current_task_locals();

// Adds `bytes` to the data_bytes of the request running on this thread (none: nothing).
void count_data_bytes(std::size_t bytes);

// Runs after every step of a request on a worker thread (set once by the GPU context: it
// releases the thread's OpenGL binding, so a device can be used from the next worker).
void set_after_step_hook(void (*hook)());

// The time limit of a load (with_timeout): it has passed once the clock is beyond the deadline
// and the step that started the load is over, so a load that finishes in that first step (a
// remembered value) is always in time. Loads inside loads see every limit around them.
class LoadClock {
 public:
  LoadClock(std::chrono::steady_clock::time_point deadline, std::shared_ptr<const LoadClock> outer)
      : deadline_(deadline), outer_(std::move(outer)) {}
  // Called at the end of the step that started the load.
  void arm() { armed_.store(true); }
  // True when this limit or one around it has passed.
  bool passed() const;
  // The earliest deadline of this limit and those around it.
  std::chrono::steady_clock::time_point earliest() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<const LoadClock> outer_;
  std::atomic<bool> armed_{false};
};

// The time limit of the load whose code runs on this thread right now, or null.
const std::shared_ptr<const LoadClock>& current_load_clock();
// True when the load running on this thread has run past its time limit: whatever it got must
// neither be used nor remembered.
bool load_time_passed();
// Throws TimedOut when load_time_passed().
void throw_if_load_time_passed();

namespace detail {
void run_after_step_hook();

// What a step of a request sets on its thread while it runs (and restores after): the request's
// task locals (and, at the step's end, the after-step hook runs) ...
class LocalsScope {
 public:
  using State = std::shared_ptr<TaskLocals>;
  explicit LocalsScope(const State& locals);
  ~LocalsScope();
  LocalsScope(const LocalsScope&) = delete;
  LocalsScope& operator=(const LocalsScope&) = delete;

 private:
  TaskLocals* previous_;
};

// ... or the time limit of the load it belongs to.
class LoadClockScope {
 public:
  using State = std::shared_ptr<const LoadClock>;
  explicit LoadClockScope(const State& clock);
  ~LoadClockScope();
  LoadClockScope(const LoadClockScope&) = delete;
  LoadClockScope& operator=(const LoadClockScope&) = delete;

 private:
  State previous_;
};
}  // namespace detail

// An executor that runs its work on `Inner` inside a `Scope` made from its state, so every
// resumption of the coroutines spawned on it, on whichever worker, sees that state.
template <typename Inner, typename Scope>
class ScopedExecutor {
 public:
  using State = typename Scope::State;
  ScopedExecutor(Inner inner, State state) : inner_(std::move(inner)), state_(std::move(state)) {}

  const State& state() const { return state_; }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute([state = state_, f = std::forward<F>(f)]() mutable {
      Scope scope(state);
      std::move(f)();
    });
  }

  template <typename P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename P>
  auto require(const P& p) const
      -> ScopedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>, Scope> {
    return {asio::require(inner_, p), state_};
  }

  template <typename P>
  auto prefer(const P& p) const
      -> ScopedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>, Scope> {
    return {asio::prefer(inner_, p), state_};
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.state_ == b.state_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  State state_;
};

// Runs its work with the request's task locals current.
template <typename Inner>
using WithLocals = ScopedExecutor<Inner, detail::LocalsScope>;

using Strand = asio::strand<asio::thread_pool::executor_type>;

// One worker per processor the process may use (usable_processors()); created on first use in
// each process (per_process.hpp), lives for the process.
asio::thread_pool& workers();
// Whether this process has made its workers (it has run a request), without making them.
bool workers_made();
// Threads for completions that need the interpreter or may block.
asio::thread_pool& blocking_pool();
// The one thread that makes every request's GPU device, so that Mesa allocates what devices hold
// from one heap arena (see runtime.cpp).
asio::thread_pool& device_maker();
// The one thread that makes the objects holding requests' results for the interpreter (see
// runtime.cpp); it may block on the interpreter like the blocking pool.
asio::thread_pool& result_maker();

// Counts the `threads` of `pool`, made for this process, among those a fork parks (ParkedThreads).
void count_pool_threads(asio::thread_pool& pool, std::size_t threads);

// Every thread of this process's pools (count_pool_threads) held between two of its tasks until
// this is destroyed, so that a fork copies none of them inside a task (holding a lock, or in the
// GPU driver). Waits until `deadline` for all of them to stop; those stopped by then are let go
// at destruction all the same.
class ParkedThreads {
 public:
  explicit ParkedThreads(std::chrono::steady_clock::time_point deadline);
  ~ParkedThreads();
  ParkedThreads(const ParkedThreads&) = delete;
  ParkedThreads& operator=(const ParkedThreads&) = delete;
  bool all_parked() const { return all_parked_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  unsigned generation_ = fork_generation();
  bool all_parked_ = false;
};

// Runs `job` once on each thread of this process's pools (count_pool_threads), one thread at a
// time, then `after` on the thread that finishes last, and returns at once. A thread that has run
// `job` waits, up to 100 ms, until every thread has taken its turn, so that none takes two while
// another is left out.
void run_on_every_pool_thread(void (*job)(), void (*after)()) noexcept;

// What the library keeps for the next request (spare column buffers, idle GPU devices with their
// pipelines) goes once nothing has used it for this long: a person looking at a plot renders the
// next one a few seconds to a minute later, and finds what the last render left. Once no request
// has been in flight for as long, the process has rested and gives back the free pages of its
// heaps (give_back_rested_memory(), and give_back_own_heap_top() on each of the runtime's threads).
inline constexpr std::chrono::seconds kRest{60};

// The process's rest: kRest unless set here (tests shorten it). Read when a rest begins.
void set_process_rest(std::chrono::milliseconds rest);

// The executor of a new request: its own strand, so the request's coroutines never run on two
// threads at once, carrying the request's task locals.
asio::any_io_executor make_request_executor(std::shared_ptr<TaskLocals> locals);

// The error a request ends with when it was cancelled by its caller.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("request cancelled") {}
};

// Throws Cancelled when the request running this coroutine has been cancelled. Work that neither
// waits nor can be interrupted (making a GPU context, drawing, reading back) is preceded by one,
// so a cancelled request stops there instead of starting it.
Task<void> cancellation_point();

// A request in flight: its executor, its cancellation, and its place among the requests that
// shutting down cancels and waits for.
class Request : public std::enable_shared_from_this<Request> {
 public:
  // A new request on its own executor (make_request_executor) carrying `locals`, or plain task
  // locals when none are given.
  explicit Request(std::shared_ptr<TaskLocals> locals);

  const asio::any_io_executor& executor() const { return executor_; }
  // Bound to the request's body when it is spawned.
  asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  // Thread-safe: the body stops at its current wait or its next cancellation point.
  void cancel();
  // Called on the request's executor when the body has ended; later cancels leave it alone.
  void body_ended() { body_ended_ = true; }

 private:
  std::shared_ptr<TaskLocals> locals_;
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;  // used only on the executor
  bool body_ended_ = false;           // used only on the executor
};

// False once shutting down has begun.
bool accepting();

// Counts `request` as in flight until it is retired. False, counting nothing, once shutting
// down has begun: the request must not start.
bool admit(const std::shared_ptr<Request>& request);
// The request's outcome has been handed on: it no longer counts as in flight.
void retire(const std::shared_ptr<Request>& request);

// The end of the process: accepts no more requests, cancels those in flight and waits, at most
// `wait`, for every one to be retired. Then the worker pools stop, and what was registered with
// on_shut_down; their threads are joined when every request was retired in time (otherwise a
// thread is still inside a request and joining it could hang the exit). Called once, from a
// thread that is not a pool thread.
void shut_down(std::chrono::milliseconds wait);

// What another unit keeps beside the runtime's pools (threads of its own, memory kept for later
// requests): shut_down calls `stop` as it stops the pools, and `join` (when given) once it has
// joined them.
void on_shut_down(void (*stop)(), void (*join)());

// A load that ran past its time limit.
struct TimedOut : std::runtime_error {
  TimedOut() : std::runtime_error("timed out") {}
};

// Awaits every task, all of them advancing together on the calling coroutine's executor. When
// one fails, the others are cancelled at their next wait, and the first failure is rethrown once
// all have stopped. Results come back in task order.
template <typename T>
Task<std::vector<T>> when_all(std::vector<Task<T>> tasks);

// Runs `task`; when it has not finished after `limit`, it is cancelled at its current wait and
// TimedOut is thrown. A task that ends after `limit` has passed (its worker was busy when the
// timer was due) also ends in TimedOut, whatever it returned: the limit came first. While the
// task runs, current_load_clock() tells its code the limit.
template <typename T>
Task<T> with_timeout(Task<T> task, std::chrono::nanoseconds limit);

// A one-shot value delivered from any thread (for example Python's event loop) to a coroutine.
template <typename T>
class OneShot {
 public:
  explicit OneShot(const asio::any_io_executor& ex) : channel_(ex, 1) {}
  // Thread-safe; only the first value counts.
  void send(T value) { channel_.try_send(asio::error_code{}, std::make_shared<T>(std::move(value))); }
  // Dropping the sender without a value: the receiver sees none.
  void close() { channel_.try_send(asio::error_code{}, std::shared_ptr<T>{}); }
  // Waits (cancellably) for the value; none when the sender closed without one. With `cancelled`
  // given, a cancelled wait sets it and returns none instead of throwing.
  Task<std::optional<T>> receive(bool* cancelled = nullptr) {
    std::shared_ptr<T> value;
    if (cancelled == nullptr) {
      value = co_await channel_.async_receive(asio::use_awaitable);
    } else {
      asio::error_code ec;
      value = co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      *cancelled = static_cast<bool>(ec);
    }
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<T>)> channel_;
};

// A fixed number of places that requests take in turn (for example GPU devices alive at once),
// one or several at a time (for example bytes of a budget).
class Places {
 public:
  explicit Places(size_t count) : count_(count), free_(count) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Places taken; destroying them gives them back.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept
        : places_(std::exchange(other.places_, nullptr)), amount_(std::exchange(other.amount_, 0)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        if (places_) places_->give_back(amount_);
        places_ = std::exchange(other.places_, nullptr);
        amount_ = std::exchange(other.amount_, 0);
      }
      return *this;
    }
    ~Held() {
      if (places_) places_->give_back(amount_);
    }
    // How many places are held (none when empty).
    size_t amount() const { return amount_; }

   private:
    friend class Places;
    Held(Places* places, size_t amount) : places_(places), amount_(amount) {}
    Places* places_ = nullptr;
    size_t amount_ = 0;
  };

  // Waits (cancellably, first come first served) until `amount` places are free at once and puts
  // them into `into`. More than there are places waits for all of them: its holder is alone.
  // `ahead` waits before everyone already waiting.
  Task<void> take(Held& into, size_t amount = 1, bool ahead = false);
  size_t count() const { return count_; }
  // How many places are free now.
  size_t available() {
    std::lock_guard lock(mutex_);
    return free_;
  }
  // How many takers are queued now, counting one that gave up until it is cleared out (for tests
  // that must know a wait has begun).
  size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  struct Waiter;
  bool queue_unless_free(const std::shared_ptr<Waiter>& waiter, bool ahead);
  [[noreturn]] void leave(const std::shared_ptr<Waiter>& waiter);
  void give_back(size_t amount);

  const size_t count_;
  std::mutex mutex_;
  size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// ---------------------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct JoinState {
  explicit JoinState(const asio::any_io_executor& ex, size_t n)
      : results(n), signals(n), done(ex, std::chrono::steady_clock::time_point::max()) {}
  std::vector<std::optional<T>> results;
  std::vector<asio::cancellation_signal> signals;
  asio::steady_timer done;
  size_t remaining = 0;
  std::exception_ptr error;
  bool cancelling = false;

  void cancel_all() {
    if (cancelling) return;
    cancelling = true;
    for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
  }
};

}  // namespace detail

template <typename T>
Task<std::vector<T>> when_all(std::vector<Task<T>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  const size_t n = tasks.size();
  if (n == 0) co_return std::vector<T>{};
  auto state = std::make_shared<detail::JoinState<T>>(ex, n);
  state->remaining = n;
  for (size_t i = 0; i < n; ++i) {
    asio::co_spawn(ex, std::move(tasks[i]),
                   asio::bind_cancellation_slot(
                       state->signals[i].slot(), [state, i](std::exception_ptr e, T value) {
                         if (e) {
                           if (!state->error) state->error = e;
                           state->cancel_all();
                         } else {
                           state->results[i].emplace(std::move(value));
                         }
                         if (--state->remaining == 0) state->done.cancel();
                       }));
  }
  bool cancelled_by_caller = false;
  while (state->remaining > 0) {
    asio::error_code ec;
    co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->remaining == 0) break;
    // Woken without every task done: our caller cancelled us. Stop the tasks, then wait for
    // them to unwind before anything they borrow goes away.
    cancelled_by_caller = true;
    state->cancel_all();
    co_await asio::this_coro::reset_cancellation_state();
  }
  if (cancelled_by_caller) throw Cancelled();
  if (state->error) std::rethrow_exception(state->error);
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : state->results) out.push_back(std::move(*r));
  co_return out;
}

namespace detail {
// Runs `task`, then lets `state` know it has ended (whether it returned or threw).
template <typename T, typename State>
Task<T> noting_end(Task<T> task, std::shared_ptr<State> state) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(task));
  } catch (...) {
    error = std::current_exception();
  }
  state->ended();
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}
}  // namespace detail

template <typename T>
Task<T> with_timeout(Task<T> task, std::chrono::nanoseconds limit) {
  struct State {
    State(const asio::any_io_executor& ex, std::shared_ptr<const LoadClock> clock) : wake(ex), clock(std::move(clock)) {}
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
    std::shared_ptr<const LoadClock> clock;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    bool late = false;
    // Runs in the task's last step: an end after the limit passed is a time-out, however soon
    // this coroutine gets to look (a busy worker may reach the timer long after).
    void ended() { late = clock->passed(); }
  };
  auto ex = co_await asio::this_coro::executor;
  auto clock = std::make_shared<LoadClock>(std::chrono::steady_clock::now() + limit, current_load_clock());
  auto state = std::make_shared<State>(ex, clock);
  state->wake.expires_after(limit);
  asio::any_io_executor timed = ScopedExecutor<asio::any_io_executor, detail::LoadClockScope>(ex, clock);
  asio::co_spawn(timed, detail::noting_end(std::move(task), state),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, T value) {
                   state->done = true;
                   if (e) state->error = e;
                   else state->value.emplace(std::move(value));
                   state->wake.cancel();
                 }));
  clock->arm();
  asio::error_code ec;
  co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->done) {
    // Either the limit passed (no error) or our caller cancelled us. Stop the task and wait for
    // it to unwind before anything it borrows goes away.
    const bool cancelled_by_caller = static_cast<bool>(ec);
    state->cancel.emit(asio::cancellation_type::terminal);
    co_await asio::this_coro::reset_cancellation_state();
    while (!state->done) {
      state->wake.expires_at(std::chrono::steady_clock::time_point::max());
      co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (cancelled_by_caller) throw Cancelled();
    throw TimedOut();
  }
  if (state->late) throw TimedOut();
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

}  // namespace varnu::runtime
