#pragma once
// Per-thread memo caches: loaded values kept for the rest of the process, named by a list of
// strings, one map per value type and per worker thread. Only successes that arrived within
// their load's time limit are stored; nothing is ever removed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "numeric_data.hpp"
#include "runtime.hpp"

namespace varnu::cache {

// A kind word naming the load, then everything that determines its result. Compared element by
// element.
using MemoKey = std::vector<std::string>;

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& key) const noexcept;
};

template <typename T>
using MemoMap = std::unordered_map<MemoKey, std::shared_ptr<const T>, MemoKeyHash>;

namespace detail {
// The calling thread's map for one value type, made by `create` on first use. Defined out of
// line so that every call reads the storage of the thread it runs on: a coroutine must call it
// again after each resumption instead of keeping the address.
void* thread_map(std::type_index type, void* (*create)(), void (*destroy)(void*));
}  // namespace detail

// The calling thread's map for T. Never keep the reference across a co_await.
template <typename T>
MemoMap<T>& thread_map() {
  return *static_cast<MemoMap<T>*>(detail::thread_map(
      std::type_index(typeid(T)), []() -> void* { return new MemoMap<T>(); },
      [](void* map) { delete static_cast<MemoMap<T>*>(map); }));
}

// The remembered value of `key`, or the loader's value, remembered when `cache_enabled`. A hit
// drops the loader unstarted; a loader that throws stores nothing and its exception propagates.
// With `cache_enabled` false the map is neither read nor written.
template <typename T>
runtime::Task<std::shared_ptr<const T>> use_memo(MemoKey key, bool cache_enabled, runtime::Task<T> loader) {
  if (!cache_enabled) co_return std::make_shared<const T>(co_await std::move(loader));
  {
    const MemoMap<T>& map = thread_map<T>();
    if (auto it = map.find(key); it != map.end()) co_return it->second;
  }
  auto value = std::make_shared<const T>(co_await std::move(loader));
  // A value that arrived after its load's time limit is neither used nor kept for later requests.
  runtime::throw_if_load_time_passed();
  // We may have resumed on another worker: store in the map of the thread we are on now.
  thread_map<T>().insert_or_assign(std::move(key), value);
  co_return value;
}

runtime::Task<std::shared_ptr<const NumericData>> use_memo_numeric_data(MemoKey key, bool cache_enabled,
                                                                       runtime::Task<NumericData> loader);
runtime::Task<std::shared_ptr<const std::vector<float>>> use_memo_vec_f32(MemoKey key, bool cache_enabled,
                                                                         runtime::Task<std::vector<float>> loader);
runtime::Task<std::shared_ptr<const std::vector<int32_t>>> use_memo_vec_i32(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<int32_t>> loader);
runtime::Task<std::shared_ptr<const std::vector<std::string>>> use_memo_vec_string(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<std::string>> loader);

}  // namespace varnu::cache
