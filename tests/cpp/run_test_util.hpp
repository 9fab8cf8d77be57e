#pragma once
// Running coroutines to their end from a test.

#include <asio.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime.hpp"

namespace varnu::testing {

// Runs a task on a private event loop on the calling thread, so per-thread caches are this
// thread's and every resumption happens here. Rethrows the task's failure.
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

}  // namespace varnu::testing
