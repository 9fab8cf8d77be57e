#pragma once
// Running coroutines to their end from a test, and the failures they end with.

#include <asio.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime.hpp"

namespace varnu::testing {

// Runs a task on a private event loop on the calling thread, so that every resumption happens
// here. Rethrows the task's failure.
template <typename T>
T run_here(runtime::Task<T> task) {
  asio::io_context io;
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) error = e;
      else result.emplace(std::move(value));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Runs a task as a request does, on the runtime's worker pool with the given task locals, and
// waits for its result. Rethrows the task's failure.
template <typename T>
T run_request(runtime::Task<T> task, std::shared_ptr<runtime::TaskLocals> locals = nullptr) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(runtime::make_request_executor(std::move(locals)), std::move(task),
                 [&promise](std::exception_ptr e, T value) {
                   if (e) promise.set_exception(e);
                   else promise.set_value(std::move(value));
                 });
  return future.get();
}

// The text of the exception that `f` throws, or "<no error>".
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The text of the exception that `task` ends with, or "<no error>".
template <typename T>
std::string failure_of(runtime::Task<T> task) {
  return failure_of([&] { run_here(std::move(task)); });
}

}  // namespace varnu::testing
