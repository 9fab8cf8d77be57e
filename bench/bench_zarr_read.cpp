// The lib/zarr side of the Zarr read benchmark: reads a whole float32 array from a directory
// store in one of several ways, on request. The store reads each file when the library asks for
// it, so the file reads count in the timing as they do for zarr-python's DirectoryStore.
//
// Usage: bench_zarr_read DIR ARRAY_PATH, then one mode per line on standard input; each is
// answered by a line "<milliseconds> <sum of the elements>" for one read (open included). The
// caller alternates modes and other readers, so that all meet the same conditions of the
// machine. The modes:
//   "pool": files read on a pool of 4 threads (an asynchronous store, as a runtime's store is),
//     chunks decoded on a thread pool of one thread per processor, into a result without
//     zero-fill;
//   "pool,zero-filled": the same into a std::vector<float>;
//   "inline": files read and chunks decoded one after another on the reading thread.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zarrlib/zarrlib.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zarrlib::Bytes;

// Values are the files under a directory, keyed by their relative path. With an executor for
// file reads, a fetch reads there and resumes the reading coroutine when done; without one, it
// reads right away.
class DirectoryStore : public zarrlib::ReadableStore {
 public:
  DirectoryStore(std::string root, asio::any_io_executor files) : root_(std::move(root)), files_(std::move(files)) {}

  zarrlib::Task<std::optional<Bytes>> get(const std::string& key) const override {
    if (!files_) co_return read_file(key);
    auto initiate = [this, key](auto handler) {
      auto work = asio::make_work_guard(handler);
      asio::post(files_, [this, key, handler = std::move(handler), work = std::move(work)]() mutable {
        std::exception_ptr error;
        std::optional<Bytes> value;
        try {
          value = read_file(key);
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
          std::move(handler)(error, std::move(value));
        });
      });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Bytes>)>(
        initiate, asio::use_awaitable);
  }

  // Only whole values: the benchmark's array is not sharded.
  bool supports_get_partial() const override { return false; }
  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>&) const override {
    throw zarrlib::Error("no byte ranges of \"" + key + "\"");
  }

 private:
  std::optional<Bytes> read_file(const std::string& key) const {
    std::ifstream in(root_ + "/" + key, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw zarrlib::StorageError(zarrlib::IoErrorKind::Other, "cannot read \"" + key + "\"");
    return bytes;
  }

  std::string root_;
  asio::any_io_executor files_;
};

template <class T>
T run(asio::io_context& io, zarrlib::Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// Opens the array and reads all of it; the milliseconds taken and the sum of the elements.
template <class Vector>
std::pair<double, double> time_read(asio::io_context& io, std::shared_ptr<const zarrlib::ReadableStore> store,
                                    const std::string& path, const asio::any_io_executor& decode) {
  auto t0 = Clock::now();
  zarrlib::Array a = run(io, zarrlib::Array::open(store, path));
  a.set_read_options({decode});
  Vector values = run(io, a.read<float, typename Vector::allocator_type>(a.whole()));
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  double sum = 0;
  for (float v : values) sum += v;
  return {ms, sum};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR ARRAY_PATH, then one mode per line on standard input\n", argv[0]);
    return 2;
  }
  const std::string path = argv[2];
  asio::io_context io;
  asio::thread_pool decoders(std::max(1u, std::thread::hardware_concurrency()));
  asio::thread_pool files(4);
  auto async_store = std::make_shared<DirectoryStore>(argv[1], files.get_executor());
  auto sync_store = std::make_shared<DirectoryStore>(argv[1], asio::any_io_executor());
  std::string mode;
  while (std::getline(std::cin, mode)) {
    std::pair<double, double> result;
    if (mode == "pool") result = time_read<zarrlib::Buffer<float>>(io, async_store, path, decoders.get_executor());
    else if (mode == "pool,zero-filled") result = time_read<std::vector<float>>(io, async_store, path, decoders.get_executor());
    else if (mode == "inline") result = time_read<zarrlib::Buffer<float>>(io, sync_store, path, {});
    else {
      std::fprintf(stderr, "unknown mode \"%s\"\n", mode.c_str());
      return 2;
    }
    std::printf("%.3f %.17g\n", result.first, result.second);
    std::fflush(stdout);
  }
  return 0;
}
