#pragma once
// Running a coroutine to its end on the calling thread, on a private event loop: everything it
// does sees this thread's per-thread state (memo maps, a GPU context made here).

#include <asio.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "runtime.hpp"

namespace varnu::testing {

template <typename T>
T run_here(runtime::Task<T> task) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) error = e;
    else result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace varnu::testing
