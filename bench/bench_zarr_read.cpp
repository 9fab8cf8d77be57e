// The lib/zarr side of the Zarr read benchmark: reads a whole float32 array from a directory
// store REPS times and prints the median. The store reads each file when the library asks for it,
// so the file reads count in the timing as they do for zarr-python's DirectoryStore.
//
// Usage: bench_zarr_read DIR ARRAY_PATH REPS
// Prints one line per way of reading: "<mode> median_ms=<t> sum=<sum of the elements>", where the
// mode is "pool" (chunks decoded on a thread pool of one thread per processor, into a result
// without zero-fill), "pool,zero-filled" (the same into a std::vector<float>) or "inline"
// (decoded one after another on the reading thread).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zarrlib/zarrlib.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Values are the files under a directory, keyed by their relative path.
class DirectoryStore : public zarrlib::ReadableStore {
 public:
  explicit DirectoryStore(std::string root) : root_(std::move(root)) {}

  zarrlib::Task<std::optional<zarrlib::Bytes>> get(const std::string& key) const override {
    co_return read_file(key);
  }

  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override {
    std::vector<zarrlib::RangeResult> out;
    std::optional<zarrlib::Bytes> whole = read_file(key);
    for (const zarrlib::ByteRange& r : ranges) {
      if (!whole) {
        out.emplace_back(zarrlib::Absent{});
        continue;
      }
      uint64_t n = whole->size();
      uint64_t begin = r.suffix ? n - std::min(r.length, n) : r.offset;
      if (begin > n || r.length > n - begin) {
        out.emplace_back(std::make_exception_ptr(zarrlib::Error("byte range outside \"" + key + "\"")));
        continue;
      }
      out.emplace_back(zarrlib::Bytes(whole->begin() + begin, whole->begin() + begin + r.length));
    }
    co_return out;
  }

 private:
  std::optional<zarrlib::Bytes> read_file(const std::string& key) const {
    std::ifstream in(root_ + "/" + key, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    zarrlib::Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw zarrlib::StorageError(zarrlib::IoErrorKind::Other, "cannot read \"" + key + "\"");
    return bytes;
  }

  std::string root_;
};

template <class T>
T run(asio::io_context& io, zarrlib::Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

// The median milliseconds of REPS reads, and the sum of the elements of the last.
template <class Vector>
std::pair<double, double> time_reads(asio::io_context& io, std::shared_ptr<const zarrlib::ReadableStore> store,
                                     const std::string& path, int reps, const asio::any_io_executor& decode) {
  std::vector<double> times;
  double sum = 0;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    zarrlib::Array a = run(io, zarrlib::Array::open(store, path));
    a.set_read_options({decode});
    Vector values = run(io, a.read<float, typename Vector::allocator_type>(a.whole()));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    sum = 0;
    for (float v : values) sum += v;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], sum};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR ARRAY_PATH REPS\n", argv[0]);
    return 2;
  }
  auto store = std::make_shared<DirectoryStore>(argv[1]);
  const std::string path = argv[2];
  const int reps = std::atoi(argv[3]);
  asio::io_context io;
  asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  struct Mode {
    const char* name;
    asio::any_io_executor decode;
    bool zero_filled;
  };
  for (const Mode& m : {Mode{"pool", pool.get_executor(), false}, Mode{"pool,zero-filled", pool.get_executor(), true},
                        Mode{"inline", {}, false}}) {
    auto [ms, sum] = m.zero_filled ? time_reads<std::vector<float>>(io, store, path, reps, m.decode)
                                   : time_reads<zarrlib::Buffer<float>>(io, store, path, reps, m.decode);
    std::printf("%s median_ms=%.2f sum=%.17g\n", m.name, ms, sum);
  }
  return 0;
}
