#pragma once
// Runs a task of the reader to completion on an io_context of the calling thread (for the tests
// and the fuzz targets).

#include "zarrlib/zarrlib.hpp"

namespace zarrlib::testing {

template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace zarrlib::testing
