#pragma once
// The asynchronous runtime: a pool of worker threads running requests as C++20 coroutines, a
// blocking pool for work that must not hold a worker (handing results to Python), task-local
// values that follow a request across threads, joint waiting and time-outs.

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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
};

// The task locals of the request whose code runs on this thread right now, or null.
TaskLocals* current_task_locals();

// Runs after every step of a request on a worker thread (set once by the GPU context: it
// releases the thread's OpenGL binding, so a device can be used from the next worker).
void set_after_step_hook(void (*hook)());

namespace detail {
void run_after_step_hook();

class LocalsScope {
 public:
  explicit LocalsScope(TaskLocals* locals);
  ~LocalsScope();
  LocalsScope(const LocalsScope&) = delete;
  LocalsScope& operator=(const LocalsScope&) = delete;

 private:
  TaskLocals* previous_;
};
}  // namespace detail

// An executor that runs its work on `Inner` and makes the request's task locals current while
// doing so, so every resumption of a request's coroutines, on whichever worker, sees them.
template <typename Inner>
class WithLocals {
 public:
  WithLocals(Inner inner, std::shared_ptr<TaskLocals> locals)
      : inner_(std::move(inner)), locals_(std::move(locals)) {}

  template <typename F>
  void execute(F&& f) const {
    inner_.execute([locals = locals_, f = std::forward<F>(f)]() mutable {
      detail::LocalsScope scope(locals.get());
      std::move(f)();
      detail::run_after_step_hook();
    });
  }

  template <typename P>
  auto query(const P& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename P>
  auto require(const P& p) const
      -> WithLocals<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), locals_};
  }

  template <typename P>
  auto prefer(const P& p) const
      -> WithLocals<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), locals_};
  }

  friend bool operator==(const WithLocals& a, const WithLocals& b) noexcept {
    return a.inner_ == b.inner_ && a.locals_ == b.locals_;
  }
  friend bool operator!=(const WithLocals& a, const WithLocals& b) noexcept { return !(a == b); }

  const std::shared_ptr<TaskLocals>& locals() const { return locals_; }

 private:
  Inner inner_;
  std::shared_ptr<TaskLocals> locals_;
};

using Strand = asio::strand<asio::thread_pool::executor_type>;

// One worker per available processor; created on first use, lives for the process.
asio::thread_pool& workers();
// Threads for completions that need the interpreter or may block.
asio::thread_pool& blocking_pool();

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

// Counts `request` as in flight until it is retired. False, counting nothing, once shutting
// down has begun: the request must not start.
bool admit(const std::shared_ptr<Request>& request);
// The request's outcome has been handed on: it no longer counts as in flight.
void retire(const std::shared_ptr<Request>& request);

// The end of the process: accepts no more requests, cancels those in flight and waits, at most
// `wait`, for every one to be retired. Then the worker pools stop; their threads are joined when
// every request was retired in time (otherwise a thread is still inside a request and joining
// it could hang the exit). Called once, from a thread that is not a pool thread.
void shut_down(std::chrono::milliseconds wait);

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
// TimedOut is thrown.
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
  // Waits (cancellably) for the value; none when the sender closed without one.
  Task<std::optional<T>> receive() {
    std::shared_ptr<T> value = co_await channel_.async_receive(asio::use_awaitable);
    if (!value) co_return std::nullopt;
    co_return std::move(*value);
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<T>)> channel_;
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

template <typename T>
Task<T> with_timeout(Task<T> task, std::chrono::nanoseconds limit) {
  struct State {
    explicit State(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    asio::cancellation_signal cancel;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->wake.expires_after(limit);
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e, T value) {
                   state->done = true;
                   if (e) state->error = e;
                   else state->value.emplace(std::move(value));
                   state->wake.cancel();
                 }));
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
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(*state->value);
}

}  // namespace varnu::runtime
