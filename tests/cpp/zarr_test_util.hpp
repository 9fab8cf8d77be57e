#pragma once
// The host store of the tests: values held in memory, written as Zarr v2 or v3 arrays and groups
// from plain vectors, with reads that are logged and, key by key, can be "not ready", slow, or
// fail. And what tests of Zarr-backed layers share besides: views over one store, test-unique
// names, the numeric-column memo.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zarrlib/zarrlib.hpp>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <thread>
#include <vector>

#include "cache.hpp"
#include "layer.hpp"
#include "positioning.hpp"
#include "viewport.hpp"
#include "zarr.hpp"

namespace varnu::testing {

// The v2 "dtype" text of an element type (little endian).
template <class T>
const char* v2_dtype() {
  if constexpr (std::is_same_v<T, uint8_t>) return "|u1";
  else if constexpr (std::is_same_v<T, uint16_t>) return "<u2";
  else if constexpr (std::is_same_v<T, uint32_t>) return "<u4";
  else if constexpr (std::is_same_v<T, uint64_t>) return "<u8";
  else if constexpr (std::is_same_v<T, int8_t>) return "|i1";
  else if constexpr (std::is_same_v<T, int16_t>) return "<i2";
  else if constexpr (std::is_same_v<T, int32_t>) return "<i4";
  else if constexpr (std::is_same_v<T, int64_t>) return "<i8";
  else if constexpr (std::is_same_v<T, float>) return "<f4";
  else if constexpr (std::is_same_v<T, double>) return "<f8";
  else if constexpr (std::is_same_v<T, bool>) return "|b1";
  else static_assert(sizeof(T) == 0, "no dtype");
}

// Where the keys of the node at `path` live: "/a/b" or "a/b" -> "a/b/"; "/" or "" (the root) -> "".
inline std::string node_prefix(const std::string& path) {
  const std::string inner = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  return inner.empty() ? "" : inner + "/";
}

// The v2 key of the chunk with indices `c` of the array at `path` ("." between indices).
inline std::string chunk_key(const std::string& path, const std::vector<uint64_t>& c) {
  std::string key = node_prefix(path);
  for (size_t d = 0; d < c.size(); ++d) key += (d ? "." : "") + std::to_string(c[d]);
  return key;
}

// The "zarr.json" of an uncompressed little-endian v3 array with "/" chunk keys.
inline nlohmann::ordered_json v3_array_metadata(const std::vector<uint64_t>& shape, const std::string& dtype,
                                                const std::vector<uint64_t>& chunks) {
  return {{"zarr_format", 3},
          {"node_type", "array"},
          {"shape", shape},
          {"data_type", dtype},
          {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", chunks}}}}},
          {"chunk_key_encoding", {{"name", "default"}, {"configuration", {{"separator", "/"}}}}},
          {"codecs", {{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}}},
          {"fill_value", 0u}};
}

// Calls `chunk(indices, bytes)` for every chunk of an array of `values` (row-major over `shape`)
// cut into chunks of `chunks`, each chunk in full: edge chunks, and values the array has no
// element for, are padded with zeros, as Zarr stores them. An array without elements has no chunks.
template <class T, class F>
void for_each_chunk(const std::vector<T>& values, const std::vector<uint64_t>& shape,
                    const std::vector<uint64_t>& chunks, F chunk) {
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
  const size_t nd = shape.size();
  std::vector<uint64_t> grid(nd), c(nd, 0);
  uint64_t chunk_len = 1;
  for (size_t d = 0; d < nd; ++d) {
    grid[d] = (shape[d] + chunks[d] - 1) / chunks[d];
    if (grid[d] == 0) return;
    chunk_len *= chunks[d];
  }
  while (true) {
    std::vector<Stored> block(chunk_len, Stored{});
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
      if (inside && flat < values.size()) block[i] = values[flat];
    }
    zarrlib::Bytes bytes(block.size() * sizeof(Stored));
    std::memcpy(bytes.data(), block.data(), bytes.size());
    chunk(c, std::move(bytes));
    size_t d = nd;
    while (d-- > 0 && ++c[d] == grid[d]) c[d] = 0;
    if (d == size_t(-1)) return;
  }
}

class TestStore final : public zarr::HostStore {
 public:
  explicit TestStore(std::string store_id = "test_store", bool wait_for_store_gets = false)
      : HostStore(std::move(store_id), wait_for_store_gets) {}

  // The stored values, by key; the put_* members below write whole nodes into it.
  zarrlib::MemoryStore data;

  // ---- Zarr v2 (paths "/a/b" or "a/b"; "/" or "" is the root) ----

  // ".zarray" of an uncompressed C-order array.
  void put_metadata(const std::string& path, const std::string& dtype, const std::vector<uint64_t>& shape,
                    const std::vector<uint64_t>& chunks, const zarrlib::Json& fill_value = 0) {
    zarrlib::Json m = {{"zarr_format", 2},      {"shape", shape},          {"chunks", chunks}, {"dtype", dtype},
                       {"compressor", nullptr}, {"fill_value", fill_value}, {"order", "C"},     {"filters", nullptr}};
    data.set(node_prefix(path) + ".zarray", m.dump());
  }

  // An array of `values` in row-major order, of `shape` (default: 1-D) cut into chunks of
  // `chunks` (default: one chunk), with ".zattrs" when `attributes` has any.
  template <class T>
  void put_array(const std::string& path, const std::vector<T>& values, std::vector<uint64_t> shape = {},
                 std::vector<uint64_t> chunks = {}, const nlohmann::json& attributes = nlohmann::json::object()) {
    if (shape.empty()) shape = {values.size()};
    if (chunks.empty()) {
      chunks = shape;
      for (auto& n : chunks) n = std::max<uint64_t>(n, 1);
    }
    put_metadata(path, v2_dtype<T>(), shape, chunks);
    if (!attributes.empty()) data.set(node_prefix(path) + ".zattrs", attributes.dump());
    for_each_chunk(values, shape, chunks, [&](const std::vector<uint64_t>& c, zarrlib::Bytes bytes) {
      data.set(chunk_key(path, c), std::move(bytes));
    });
  }

  // A group with the given attributes.
  void put_group(const std::string& path, const nlohmann::json& attributes) {
    data.set(node_prefix(path) + ".zgroup", std::string(R"({"zarr_format": 2})"));
    data.set(node_prefix(path) + ".zattrs", attributes.dump());
  }

  // A one-dimensional string array (vlen-utf8, one chunk).
  void put_strings(const std::string& path, const std::vector<std::string>& values,
                   const nlohmann::json& attributes = nlohmann::json::object()) {
    nlohmann::json meta = {{"zarr_format", 2},  {"shape", {values.size()}},
                           {"chunks", {std::max<std::size_t>(values.size(), 1)}},
                           {"dtype", "|O"},     {"compressor", nullptr},
                           {"fill_value", 0},   {"order", "C"},
                           {"filters", {{{"id", "vlen-utf8"}}}}};
    data.set(node_prefix(path) + ".zarray", meta.dump());
    data.set(node_prefix(path) + ".zattrs", attributes.dump());
    zarrlib::Bytes bytes;
    const auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(static_cast<uint32_t>(values.size()));
    for (const auto& s : values) {
      u32(static_cast<uint32_t>(s.size()));
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    data.set(node_prefix(path) + "0", std::move(bytes));
  }

  // ---- Zarr v3 ----

  // An array holding `values` (row-major over `shape`), chunks "c/i/j/...".
  template <class T>
  void put_v3_array(const std::string& path, const std::vector<uint64_t>& shape, const std::vector<uint64_t>& chunks,
                    const std::vector<T>& values) {
    const std::string prefix = node_prefix(path);
    data.set(prefix + "zarr.json", v3_array_metadata(shape, zarrlib::data_type_name_of<T>(), chunks).dump());
    for_each_chunk(values, shape, chunks, [&](const std::vector<uint64_t>& c, zarrlib::Bytes bytes) {
      std::string key = prefix + "c";
      for (const uint64_t i : c) key += "/" + std::to_string(i);
      data.set(key, std::move(bytes));
    });
  }

  void put_v3_group(const std::string& path, const nlohmann::ordered_json& attributes) {
    data.set(node_prefix(path) + "zarr.json",
             nlohmann::ordered_json{{"zarr_format", 3}, {"node_type", "group"}, {"attributes", attributes}}.dump());
  }

  // ---- answers ----

  // Chunk reads of `key` answer "not ready" (when the store may say so).
  void set_not_ready(const std::string& key, bool not_ready = true) {
    std::lock_guard lock(mutex_);
    if (not_ready) not_ready_.insert(key);
    else not_ready_.erase(key);
  }
  // Every chunk read answers "not ready" (when the store may say so).
  void set_chunks_not_ready(bool not_ready = true) {
    std::lock_guard lock(mutex_);
    all_not_ready_ = not_ready;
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

  // ---- what was read ----

  // Keys asked for so far by any read, in order (a not-ready or failed read counts).
  std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // The same, of whole-value reads (metadata) only, and of chunk reads (whole or in ranges) only.
  std::vector<std::string> metadata_reads() const {
    std::lock_guard lock(mutex_);
    return metadata_reads_;
  }
  std::vector<std::string> chunk_reads() const {
    std::lock_guard lock(mutex_);
    return chunk_reads_;
  }
  size_t read_count() const { return reads().size(); }
  size_t reads_of(const std::string& key) const {
    const auto all = reads();
    return static_cast<size_t>(std::count(all.begin(), all.end(), key));
  }
  // Reads that got past their delay (to deliver, answer "not ready" or fail), in that order.
  std::vector<std::string> finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  void clear_reads() {
    std::lock_guard lock(mutex_);
    reads_.clear();
    metadata_reads_.clear();
    chunk_reads_.clear();
    finished_.clear();
  }

  zarr::ZarrPeekResult peek(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    if (not_ready_.count(key)) return zarr::ZarrPeekResult::NotReady;
    return data.values().count(key) ? zarr::ZarrPeekResult::Ready : zarr::ZarrPeekResult::Absent;
  }

  zarrlib::Task<std::optional<zarrlib::Bytes>> get(const std::string& key) const override {
    co_await begin_read(key, Read::Metadata);
    co_return co_await data.get(key);
  }

  // As the host-backed store does: a chunk that is not ready yet is the not-ready error.
  zarrlib::Task<std::optional<zarrlib::Bytes>> get_chunk(const std::string& key) const override {
    co_await begin_read(key, Read::Chunk);
    co_return co_await data.get(key);
  }

  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override {
    co_await begin_read(key, Read::Ranges);
    co_return co_await data.get_partial_many(key, ranges);
  }

 private:
  enum class Read { Metadata, Chunk, Ranges };

  // Logs the read, waits its delay, then answers "not ready" (whole chunks only, when the store
  // may say so) or fails it when asked to.
  zarrlib::Task<void> begin_read(const std::string& key, Read read) const {
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds busy{0};
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      reads_.push_back(key);
      (read == Read::Metadata ? metadata_reads_ : chunk_reads_).push_back(key);
      if (auto it = delays_.find(key); it != delays_.end()) delay = it->second;
      if (auto it = busy_.find(key); it != busy_.end()) busy = it->second;
      if (auto it = failures_.find(key); it != failures_.end()) failure = it->second;
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::this_thread::sleep_for(busy);
    bool not_ready = false;
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(key);
      not_ready = read == Read::Chunk && !wait_for_store_gets() && (all_not_ready_ || not_ready_.count(key) > 0);
    }
    if (not_ready) throw zarr::make_storage_error();
    if (failure) throw zarrlib::StorageError(zarrlib::IoErrorKind::Other, *failure);
  }

  mutable std::mutex mutex_;
  std::set<std::string> not_ready_;
  bool all_not_ready_ = false;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, std::chrono::milliseconds> busy_;
  std::map<std::string, std::string> failures_;
  mutable std::vector<std::string> reads_;
  mutable std::vector<std::string> metadata_reads_;
  mutable std::vector<std::string> chunk_reads_;
  mutable std::vector<std::string> finished_;
};

// A view whose only store is `store`, served under `name` (default: its id) through the request's
// own handles.
inline ViewParams view_with(const std::shared_ptr<TestStore>& store, const std::string& name = "") {
  const std::string key = name.empty() ? store->store_id() : name;
  ViewParams view;
  view.stores = params::StoreMap{{key, params::ZarrStoreInfo{}}};
  view.store_handles = StoreHandles{{key, store}};
  return view;
}

// Asks `layer` about the screen point where `view` draws the data point (x, y) (in the view's plot
// area), handing it the data point that a pick request finds there.
inline std::optional<picking::LayerPickingResult> pick_at(PreparedAndDraw& layer, const ViewParams& view, double x,
                                                          double y) {
  const PlotArea area = plot_area(std::nullopt, view);
  const auto [px, py] = positioning::get_point_position(
      positioning::camera_of(view), UnitsMode::Data, UnitsMode::Data, view.aspect_ratio_mode, float(x), float(y),
      area.width, area.height, view.aspect_ratio_alignment_mode);
  const float sx = area.margins.left + px, sy = area.margins.bottom + py;
  return layer.pick(viewport::unproject(view, std::nullopt, sx, sy), sx, sy);
}

// A name no other test uses: the memo caches outlive a test when several tests share a process.
inline std::string unique_name(const std::string& prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return prefix + "/" + info->test_suite_name() + "." + info->name();
}

// Whether the numeric-column memo holds `key` read from `store`.
inline bool numeric_memo_has(const cache::MemoKey& key, const zarr::HostStore& store) {
  return cache::lookup<NumericData>(key, store.stamp()) != nullptr;
}

}  // namespace varnu::testing
