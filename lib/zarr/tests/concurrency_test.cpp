// Reads fetch their chunks side by side and decode them on the executor of the array's read
// options; a store's errors still pass through unchanged, and a cancelled read stops fetching
// and ends only after every decoding step it started.

// Asio first, before any standard header: it must still choose aligned_alloc, as every other file
// does, or one file's recycled handler memory is freed with another's operator delete.
#include <asio.hpp>
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error "Asio's allocation depends on include order: define ASIO_HAS_STD_ALIGNED_ALLOC for every file"
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "test_support.hpp"

using namespace zarrlib;
using namespace zarrlib::testing;

namespace {

// A store whose chunk fetches each wait `delay` on a timer. It counts fetches and the most that
// were waiting at once, and answers `not_ready_key` with a StorageError of kind TimedOut.
struct SlowStore : MemoryStore {
  std::chrono::milliseconds delay{2};
  std::string not_ready_key;
  mutable int fetches = 0, waiting = 0, most_waiting = 0;

  Task<std::optional<Bytes>> get_chunk(const std::string& key) const override {
    ++fetches;
    most_waiting = std::max(most_waiting, ++waiting);
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    --waiting;
    if (ec) throw asio::system_error(ec);
    if (key == not_ready_key) throw StorageError(IoErrorKind::TimedOut, "not ready: " + key);
    co_return co_await MemoryStore::get(key);
  }

  Task<std::vector<RangeResult>> get_partial_many(const std::string& key,
                                                  const std::vector<ByteRange>& ranges) const override {
    std::vector<RangeResult> out = co_await MemoryStore::get_partial_many(key, ranges);
    // The inner chunks of a shard that is not ready: its index comes, its data does not.
    if (key == not_ready_key && ranges.size() > 0 && !ranges[0].suffix) {
      out.back() = std::make_exception_ptr(StorageError(IoErrorKind::TimedOut, "not ready: " + key));
    }
    co_return out;
  }
};

int32_t value_at(uint64_t r, uint64_t c) { return int32_t(r * 1000 + c) - 7; }

// A rows x cols int32 array at "a" (v2, blosc) in chunks of chunk_rows x chunk_cols, and the same
// values at "s" (v3, shards of 2 x 2 inner chunks of that size, zstd).
void write_arrays(MemoryStore& store, uint64_t rows, uint64_t cols, uint64_t chunk_rows, uint64_t chunk_cols) {
  auto chunk = [&](uint64_t cr, uint64_t cc) {
    Bytes b;
    for (uint64_t i = 0; i < chunk_rows; ++i) {
      for (uint64_t j = 0; j < chunk_cols; ++j) {
        uint64_t r = cr * chunk_rows + i, c = cc * chunk_cols + j;
        int32_t v = r < rows && c < cols ? value_at(r, c) : 0;
        for (int k = 0; k < 4; ++k) b.push_back((uint32_t(v) >> (8 * k)) & 0xFF);
      }
    }
    return b;
  };
  auto list = [](uint64_t a, uint64_t b) { return "[" + std::to_string(a) + "," + std::to_string(b) + "]"; };
  store.set("a/.zarray", R"({"zarr_format":2,"shape":)" + list(rows, cols) + R"(,"chunks":)" +
                             list(chunk_rows, chunk_cols) +
                             R"(,"dtype":"<i4","compressor":{"id":"blosc","cname":"lz4","clevel":5,"shuffle":1},)"
                             R"("fill_value":0,"order":"C","filters":null})");
  store.set("s/zarr.json", R"({"zarr_format":3,"node_type":"array","shape":)" + list(rows, cols) +
                               R"(,"data_type":"int32","chunk_grid":{"name":"regular","configuration":{"chunk_shape":)" +
                               list(2 * chunk_rows, 2 * chunk_cols) +
                               R"(}},"fill_value":0,"codecs":[{"name":"sharding_indexed","configuration":{"chunk_shape":)" +
                               list(chunk_rows, chunk_cols) + R"(,"codecs":[{"name":"bytes"},{"name":"zstd"}]}}]})");
  uint64_t grid_rows = (rows + chunk_rows - 1) / chunk_rows, grid_cols = (cols + chunk_cols - 1) / chunk_cols;
  for (uint64_t cr = 0; cr < grid_rows; ++cr) {
    for (uint64_t cc = 0; cc < grid_cols; ++cc) store.set("a/" + std::to_string(cr) + "." + std::to_string(cc), blosc(chunk(cr, cc)));
  }
  for (uint64_t sr = 0; sr < (grid_rows + 1) / 2; ++sr) {
    for (uint64_t sc = 0; sc < (grid_cols + 1) / 2; ++sc) {
      std::vector<Bytes> inner;
      for (uint64_t i = 0; i < 4; ++i) inner.push_back(zstd(chunk(2 * sr + i / 2, 2 * sc + i % 2)));
      store.set("s/c/" + std::to_string(sr) + "/" + std::to_string(sc), make_shard(inner, true));
    }
  }
}

std::vector<int32_t> expected(const Subset& s) {
  std::vector<int32_t> v;
  for (uint64_t r = s.start[0]; r < s.start[0] + s.shape[0]; ++r) {
    for (uint64_t c = s.start[1]; c < s.start[1] + s.shape[1]; ++c) v.push_back(value_at(r, c));
  }
  return v;
}

TEST(Concurrency, PoolDecodingGivesTheSameElementsAndFetchesOverlap) {
  asio::thread_pool pool(4);
  for (const char* path : {"/a", "/s"}) {
    for (bool on_pool : {false, true}) {
      auto store = std::make_shared<SlowStore>();
      write_arrays(*store, 40, 30, 7, 4);
      Array a = run(Array::open(store, path));
      if (on_pool) a.set_read_options({pool.get_executor()});
      for (const Subset& s : {a.whole(), Subset{{3, 5}, {30, 17}}, Subset{{39, 29}, {1, 1}}}) {
        std::vector<int32_t> want = expected(s);
        EXPECT_EQ(run(a.read<int32_t>(s)), want) << path << (on_pool ? " on a pool" : " inline");
        EXPECT_EQ(run(a.read<int32_t, DefaultInitAllocator<int32_t>>(s)), Buffer<int32_t>(want.begin(), want.end()));
      }
      // (Shards come through byte ranges, which this store serves at once.)
      if (std::string(path) == "/a") {
        EXPECT_GT(store->most_waiting, 1);
      }
    }
  }
}

// A result of a megabyte or more given back is kept for the next one of about its size: that read
// writes into the same block (already faulted in) and leaves none of the earlier elements behind.
TEST(Concurrency, GivenBackResultBlocksAreReusedWholeUntilReleased) {
  asio::thread_pool pool(4);
  auto store = std::make_shared<MemoryStore>();
  write_arrays(*store, 1024, 512, 100, 128);
  Array a = run(Array::open(store, "/a"));
  a.set_read_options({pool.get_executor()});
  const void* first = nullptr;
  {
    Buffer<int32_t> whole = run(a.read<int32_t, DefaultInitAllocator<int32_t>>(a.whole()));
    std::vector<int32_t> want = expected(a.whole());
    EXPECT_EQ(whole, Buffer<int32_t>(want.begin(), want.end()));
    first = whole.data();
  }
  for (const Subset& s : {Subset{{1, 0}, {1023, 512}}, Subset{{0, 3}, {1020, 509}}}) {
    Buffer<int32_t> again = run(a.read<int32_t, DefaultInitAllocator<int32_t>>(s));
    EXPECT_EQ(again.data(), first);
    std::vector<int32_t> want = expected(s);
    EXPECT_EQ(again, Buffer<int32_t>(want.begin(), want.end()));
  }
  release_kept_memory();
  Buffer<int32_t> fresh = run(a.read<int32_t, DefaultInitAllocator<int32_t>>(a.whole()));
  std::vector<int32_t> want = expected(a.whole());
  EXPECT_EQ(fresh, Buffer<int32_t>(want.begin(), want.end()));
}

// A store's large value takes a kept block too (a store that reads a fresh value per chunk
// faults no page once warm), and a new value is zero-filled as a std::vector's is, whatever the
// block held before.
TEST(Concurrency, StoredBytesReuseKeptBlocksAndStartZeroed) {
  const size_t size = (size_t{3} << 20) + 5;
  const void* first = nullptr;
  {
    Bytes used(size, 0xab);
    first = used.data();
  }
  Bytes again(size);
  EXPECT_EQ(again.data(), first);
  EXPECT_TRUE(std::all_of(again.begin(), again.end(), [](uint8_t b) { return b == 0; }));
  Bytes copied(again.begin(), again.begin() + 100);
  EXPECT_EQ(copied, Bytes(100));
  release_kept_memory();
}

TEST(Concurrency, StorageErrorsPassThroughWhileOtherChunksDecode) {
  asio::thread_pool pool(4);
  for (const auto& [path, key] : {std::pair{"/a", "a/3.2"}, std::pair{"/s", "s/c/1/1"}}) {
    for (bool on_pool : {false, true}) {
      auto store = std::make_shared<SlowStore>();
      write_arrays(*store, 40, 30, 7, 4);
      store->not_ready_key = key;
      Array a = run(Array::open(store, path));
      if (on_pool) a.set_read_options({pool.get_executor()});
      try {
        run(a.read<int32_t>(a.whole()));
        ADD_FAILURE() << "no error";
      } catch (const StorageError& e) {
        EXPECT_EQ(e.kind, IoErrorKind::TimedOut);
        EXPECT_EQ(std::string(e.what()), std::string("not ready: ") + key);
      }
    }
  }
}

// Starts a read whose completion lands in `result`; cancelled through `cancel`.
void start_read(asio::io_context& io, const Array& a, asio::cancellation_signal& cancel,
                std::optional<std::exception_ptr>& result) {
  asio::co_spawn(io, a.read<int32_t>(a.whole()),
                 asio::bind_cancellation_slot(cancel.slot(), [&result](std::exception_ptr e, std::vector<int32_t>) {
                   result = e;
                 }));
}

void expect_cancelled(const std::optional<std::exception_ptr>& result) {
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result);
  try {
    std::rethrow_exception(*result);
  } catch (const asio::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

TEST(Concurrency, CancelledReadStopsFetchingAndWaitsForItsDecodes) {
  auto store = std::make_shared<MemoryStore>();
  write_arrays(*store, 400, 3, 4, 3);  // 100 chunks
  asio::io_context io;
  // The pool's only thread is held until the gate opens, so decoding jobs queue up.
  asio::thread_pool pool(1);
  std::promise<void> gate;
  asio::post(pool, [opened = gate.get_future().share()] { opened.wait(); });
  Array a = run(Array::open(store, "/a"));
  a.set_read_options({pool.get_executor()});
  size_t reads_before = store->reads().size();

  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> result;
  start_read(io, a, cancel, result);
  io.poll();
  size_t fetched = store->reads().size() - reads_before;
  EXPECT_GT(fetched, 1u);
  EXPECT_LT(fetched, 100u);
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_FALSE(result.has_value()) << "the read ended while its decoding jobs were still queued";
  gate.set_value();
  io.run();
  expect_cancelled(result);
  EXPECT_EQ(store->reads().size() - reads_before, fetched);
}

TEST(Concurrency, CancelledReadAbandonsItsWaitingFetches) {
  auto store = std::make_shared<SlowStore>();
  write_arrays(*store, 400, 3, 4, 3);
  store->delay = std::chrono::hours(1);
  asio::io_context io;
  asio::thread_pool pool(2);
  Array a = run(Array::open(store, "/a"));
  a.set_read_options({pool.get_executor()});
  asio::cancellation_signal cancel;
  std::optional<std::exception_ptr> result;
  start_read(io, a, cancel, result);
  io.poll();
  int fetched = store->fetches;
  EXPECT_GT(store->waiting, 1);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();  // returns once nothing waits any more
  expect_cancelled(result);
  EXPECT_EQ(store->fetches, fetched);
  EXPECT_EQ(store->waiting, 0);
}

}  // namespace
