#pragma once
// A host store for tests: Zarr v2 arrays held in memory, written from plain vectors, with reads
// that are counted and, key by key, can be "not ready", slow, or fail.

#include <gtest/gtest.h>
#include <zarrlib/zarrlib.hpp>

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "layer.hpp"
#include "zarr.hpp"

namespace varnu::testing {

// The v2 "dtype" text of a numeric element type (little endian).
template <class T>
std::string v2_dtype() {
  const std::string name = zarrlib::data_type_name_of<T>();
  const char order = sizeof(T) == 1 ? '|' : '<';
  const char kind = name[0] == 'f' ? 'f' : name[0] == 'u' ? 'u' : 'i';
  return std::string{order, kind} + std::to_string(sizeof(T));
}

// "/a/b" -> "a/b/": where the keys of a node live.
inline std::string node_prefix(const std::string& path) { return path == "/" ? "" : path.substr(1) + "/"; }

// The key of the chunk with indices `c` of the array at `path` ("." between indices).
inline std::string chunk_key(const std::string& path, const std::vector<uint64_t>& c) {
  std::string key = node_prefix(path);
  for (size_t d = 0; d < c.size(); ++d) key += (d ? "." : "") + std::to_string(c[d]);
  return key;
}

// A name no other test uses: per-thread memo caches outlive a test when several tests share a
// process.
inline std::string unique_name(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return prefix + "/" + info->test_suite_name() + "." + info->name();
}

class TestStore final : public zarr::HostStore {
 public:
  explicit TestStore(std::string store_id = "test_store", bool wait_for_store_gets = false)
      : HostStore(std::move(store_id), wait_for_store_gets) {}

  // ".zarray" of an uncompressed C-order array.
  void put_metadata(const std::string& path, const std::string& dtype, const std::vector<uint64_t>& shape,
                    const std::vector<uint64_t>& chunks, const zarrlib::Json& fill_value = 0) {
    zarrlib::Json m = {{"zarr_format", 2},      {"shape", shape},          {"chunks", chunks}, {"dtype", dtype},
                       {"compressor", nullptr}, {"fill_value", fill_value}, {"order", "C"},     {"filters", nullptr}};
    memory_.set(node_prefix(path) + ".zarray", m.dump());
  }

  void put_chunk(const std::string& key, zarrlib::Bytes bytes) { memory_.set(key, std::move(bytes)); }
  void erase(const std::string& key) { memory_.erase(key); }

  // An array of `values` in row-major order, of `shape` (default: 1-D) cut into chunks of
  // `chunks` (default: one chunk); edge chunks are padded to full size as Zarr stores them.
  template <class T>
  void put_array(const std::string& path, const std::vector<T>& values, std::vector<uint64_t> shape = {},
                 std::vector<uint64_t> chunks = {}) {
    if (shape.empty()) shape = {values.size()};
    if (chunks.empty()) chunks = shape;
    put_metadata(path, v2_dtype<T>(), shape, chunks);
    const size_t nd = shape.size();
    std::vector<uint64_t> grid(nd), c(nd, 0);
    uint64_t chunk_len = 1;
    for (size_t d = 0; d < nd; ++d) {
      grid[d] = (shape[d] + chunks[d] - 1) / chunks[d];
      if (grid[d] == 0) return;  // an empty array has no chunks
      chunk_len *= chunks[d];
    }
    while (true) {
      std::vector<T> chunk(chunk_len, T{});
      for (uint64_t i = 0; i < chunk_len; ++i) {
        // Element i of the chunk, row-major within the chunk, and its flat index in the array.
        uint64_t rest = i, flat = 0, stride = 1;
        bool inside = true;
        for (size_t d = nd; d-- > 0;) {
          const uint64_t at = c[d] * chunks[d] + rest % chunks[d];
          rest /= chunks[d];
          inside = inside && at < shape[d];
          flat += at * stride;
          stride *= shape[d];
        }
        if (inside) chunk[i] = values.at(flat);
      }
      zarrlib::Bytes bytes(chunk_len * sizeof(T));
      std::memcpy(bytes.data(), chunk.data(), bytes.size());
      put_chunk(chunk_key(path, c), std::move(bytes));
      size_t d = nd;
      while (d-- > 0 && ++c[d] == grid[d]) c[d] = 0;
      if (d == size_t(-1)) return;
    }
  }

  // Chunk reads of `key` answer "not ready" (when the store may say so).
  void set_not_ready(const std::string& key, bool not_ready = true) {
    std::lock_guard lock(mutex_);
    if (not_ready) not_ready_.insert(key);
    else not_ready_.erase(key);
  }
  // Every read of `key` waits `delay` first.
  void set_delay(const std::string& key, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[key] = delay;
  }
  // Every read of `key`, once past its delay, holds its thread for `busy` before it answers (as a
  // worker does that has other work to finish first).
  void set_busy(const std::string& key, std::chrono::milliseconds busy) {
    std::lock_guard lock(mutex_);
    busy_[key] = busy;
  }
  // Every read of `key` fails with a storage error of kind Other and this message.
  void set_failure(const std::string& key, std::string message) {
    std::lock_guard lock(mutex_);
    failures_[key] = std::move(message);
  }

  // Keys asked for so far by any read, in order (a not-ready or failed read counts).
  std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  size_t read_count() const { return reads().size(); }
  size_t reads_of(const std::string& key) const {
    size_t n = 0;
    for (const auto& k : reads()) n += k == key;
    return n;
  }
  // Reads that got past their delay (to deliver, answer "not ready" or fail), in that order.
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  zarr::ZarrPeekResult peek(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    return not_ready_.count(key) ? zarr::ZarrPeekResult::NotReady : zarr::ZarrPeekResult::Ready;
  }

  zarrlib::Task<std::optional<zarrlib::Bytes>> get(const std::string& key) const override {
    co_await begin_read(key, false);
    co_return co_await memory_.get(key);
  }

  // As the host-backed store does: a chunk that is not ready yet is the not-ready error.
  zarrlib::Task<std::optional<zarrlib::Bytes>> get_chunk(const std::string& key) const override {
    co_await begin_read(key, true);
    co_return co_await memory_.get(key);
  }

  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override {
    co_await begin_read(key, false);
    co_return co_await memory_.get_partial_many(key, ranges);
  }

 private:
  [[noreturn]] static void throw_not_ready() { throw zarr::make_storage_error(); }
  [[noreturn]] static void throw_failure(const std::string& message) {
    throw zarrlib::StorageError(zarrlib::IoErrorKind::Other, message);
  }

  // Counts the read, waits its delay, then answers "not ready" (chunks only, when the store may
  // say so) or fails it when asked to.
  zarrlib::Task<void> begin_read(const std::string& key, bool chunk) const {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds busy{0};
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(key);
      if (auto it = delays_.find(key); it != delays_.end()) delay = it->second;
      if (auto it = busy_.find(key); it != busy_.end()) busy = it->second;
      if (auto it = failures_.find(key); it != failures_.end()) failure = it->second;
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::this_thread::sleep_for(busy);
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(key);
    }
    if (chunk && !wait_for_store_gets() && peek(key) == zarr::ZarrPeekResult::NotReady) throw_not_ready();
    if (failure) throw_failure(*failure);
  }

  zarrlib::MemoryStore memory_;
  mutable std::mutex mutex_;
  std::set<std::string> not_ready_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::chrono::milliseconds> busy_;
  std::map<std::string, std::string> failures_;
  mutable std::vector<std::string> reads_;
  mutable std::vector<std::string> finished_;
};

// A view whose only store is `store`, served under its id through the request's own handles.
inline ViewParams view_with(const std::shared_ptr<TestStore>& store) {
  ViewParams view;
  view.stores = params::StoreMap{{store->store_id(), params::ZarrStoreInfo{}}};
  view.store_handles = StoreHandles{{store->store_id(), store}};
  return view;
}

// Whether this thread's numeric-column memo holds `key`.
inline bool numeric_memo_has(const cache::MemoKey& key) {
  return cache::thread_map<NumericData>().count(key) > 0;
}

}  // namespace varnu::testing
