#pragma once
// Waiting for several pieces of work at once: coroutines side by side on one executor, and
// decoding jobs on another executor. Both waits last until every piece has finished, also when
// the waiting coroutine is cancelled, because the pieces borrow memory that the waiter owns.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zarrlib/zarrlib.hpp"

namespace zarrlib::detail {

inline std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
}

// Posts `handler(error)` to the handler's own executor.
template <class Handler>
void complete_later(Handler handler, std::exception_ptr error) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
}

// Runs every task side by side on `ex` (the awaiting coroutine's executor) and completes when all
// have finished, with the first failure. A failure cancels the other tasks, and so does a
// cancellation of the wait, which still lasts until every task has finished.
inline Task<void> join_all(asio::any_io_executor ex, std::vector<Task<void>> tasks) {
  auto initiate = [ex](auto handler, std::vector<Task<void>> tasks) {
    using Handler = decltype(handler);
    struct State {
      State(Handler h, size_t n) : handler(std::move(h)), signals(n), remaining(n) {}
      Handler handler;
      std::vector<asio::cancellation_signal> signals;
      size_t remaining;
      std::exception_ptr error;
      bool cancelled = false;
      void cancel() {
        if (cancelled) return;
        cancelled = true;
        for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
      }
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto state = std::make_shared<State>(std::move(handler), tasks.size());
    // The awaiting coroutine clears the slot (and so this handler) when the wait completes.
    if (slot.is_connected()) {
      slot.assign([state](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) {
          if (!state->error) state->error = cancelled_error();
          state->cancel();
        }
      });
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      asio::co_spawn(ex, std::move(tasks[i]),
                     asio::bind_cancellation_slot(state->signals[i].slot(), [state](std::exception_ptr e) {
                       if (e) {
                         if (!state->error) state->error = e;
                         state->cancel();
                       }
                       if (--state->remaining > 0) return;
                       complete_later(std::move(state->handler), state->error);
                     }));
    }
  };
  if (tasks.empty()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate, asio::use_awaitable,
                                                                                           std::move(tasks));
}

using Job = std::function<void()>;

// Runs the jobs on `pool`, all at once, and completes on the awaiting coroutine's executor when
// every one has finished, with the first failure. After a failure or a cancellation of the wait,
// jobs that have not started yet are skipped (the wait then fails); jobs already running finish
// before the wait completes. Without a pool the jobs run one after another right here.
inline Task<void> run_jobs(const asio::any_io_executor& pool, std::vector<Job> jobs) {
  if (!pool || jobs.empty()) {
    for (Job& job : jobs) job();
    co_return;
  }
  auto initiate = [pool](auto handler, std::vector<Job> jobs) {
    using Handler = decltype(handler);
    struct State {
      State(Handler h, size_t n) : handler(std::move(h)), work(asio::make_work_guard(handler)), remaining(n) {}
      Handler handler;
      asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
      std::atomic<size_t> remaining;
      std::atomic<bool> stop{false};
      std::mutex mutex;
      std::exception_ptr error;
      void fail(std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (!error) error = e;
        stop = true;
      }
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto state = std::make_shared<State>(std::move(handler), jobs.size());
    // A cancellation only skips jobs that have not started.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type type) {
        if (auto s = weak.lock(); s && type != asio::cancellation_type::none) s->fail(cancelled_error());
      });
    }
    for (Job& job : jobs) {
      asio::post(pool, [state, job = std::move(job)] {
        if (!state->stop) {
          try {
            job();
          } catch (...) {
            state->fail(std::current_exception());
          }
        }
        if (state->remaining.fetch_sub(1) != 1) return;
        std::exception_ptr error;
        {
          std::lock_guard lock(state->mutex);
          error = state->error;
        }
        complete_later(std::move(state->handler), error);
        state->work.reset();
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate, asio::use_awaitable,
                                                                                           std::move(jobs));
}

}  // namespace zarrlib::detail
