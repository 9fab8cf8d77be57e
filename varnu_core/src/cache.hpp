#pragma once
// The memo caches: loaded values named by a list of strings, one process-wide set of maps (one per
// value type) shared by every worker thread. Only successes that arrived within their load's time
// limit are stored. Requests that miss the same key at the same time await one load. All maps
// together hold at most a byte budget; beyond it the least recently used values are dropped.
//
// A value read from a store is remembered with the store's stamp (its source), which is part of its
// key: a request sees only values of the registrations its store handles were made under, so once
// the host serves something else under a name nothing read from the earlier store is served again,
// even to a request that looks while the name is being forgotten. forget_store drops every value of
// the name, and a load begun under the earlier registration is not remembered when it ends.
//
// The budget: VARNU_MEMO_CACHE_BYTES when the process sets it (a number of bytes, optionally
// followed by K, M or G for binary multiples; 0 remembers nothing), read once at the first use;
// else an eighth of the memory the process may use (physical memory, or its control group's limit
// when lower), at most 1 GiB.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numeric_data.hpp"
#include "runtime.hpp"
#include "zarr.hpp"

namespace varnu::cache {

// A kind word naming the load, then everything that determines its result. Compared element by
// element.
using MemoKey = std::vector<std::string>;

// The store (and its registration) a value was read from; none for values that no store gave.
using MemoSource = std::optional<zarr::StoreStamp>;

struct MemoKeyHash {
  std::size_t operator()(const MemoKey& key) const noexcept;
};

// The bytes a remembered value holds, counted against the budget. Other value types declare a
// `memo_bytes` beside them (found by argument-dependent lookup); without one, the object itself
// is counted.
std::size_t memo_bytes(const NumericData& value);
std::size_t memo_bytes(const std::vector<std::string>& value);
template <typename T>
  requires std::is_trivially_copyable_v<T>
std::size_t memo_bytes(const std::vector<T>& value) {
  return sizeof(value) + value.capacity() * sizeof(T);
}

namespace detail {

template <typename T>
std::size_t bytes_of(const T& value) {
  if constexpr (requires { memo_bytes(value); }) {
    return memo_bytes(value);
  } else {
    return sizeof(T);
  }
}

// "123", "512M", "2G", "64KiB": a number of bytes, K, M and G binary multiples. None for anything
// else.
std::optional<std::size_t> parse_bytes(std::string_view text);

// What a caller of use_memo does about a key: take the remembered value, await the load that
// another caller has under way (`wait` then receives once it has ended, whatever its outcome,
// and the caller asks again), or, with neither, load it and then call `land` exactly once.
struct Claim {
  std::shared_ptr<const void> value;
  std::shared_ptr<runtime::OneShot<bool>> wait;
};

// Maps of every value type within one byte budget: values by type and key, the least recently
// used dropped first, and the loads under way with the callers awaiting them. Thread-safe; its
// one mutex is never held across a wait.
class MemoStore {
 public:
  explicit MemoStore(std::size_t budget) : budget_(budget) {}
  MemoStore(const MemoStore&) = delete;
  MemoStore& operator=(const MemoStore&) = delete;

  std::size_t budget() const { return budget_; }
  std::size_t held();

  // The value under `key` read from `source` (now the most recently used), or null.
  std::shared_ptr<const void> find(std::type_index type, const MemoKey& key, const MemoSource& source);
  // Stores `value` under `key`, replacing what was there, unless it alone is beyond the budget or
  // its source is no longer the current registration of its store.
  void remember(std::type_index type, const MemoKey& key, std::shared_ptr<const void> value, std::size_t bytes,
                const MemoSource& source);
  Claim claim(std::type_index type, const MemoKey& key, const MemoSource& source,
              const asio::any_io_executor& executor);
  // Ends the caller's load of `key`: remembers `value` as remember() does unless it is null (a
  // failed, cancelled or late load) and wakes every caller awaiting it.
  void land(std::type_index type, const MemoKey& key, std::shared_ptr<const void> value, std::size_t bytes,
            const MemoSource& source);
  // Drops every value read from the store `name` (callers holding one keep it).
  void forget(const std::string& name);

 private:
  struct Slot {
    std::type_index type;
    MemoKey key;
    MemoSource source;
    bool operator==(const Slot&) const = default;
  };
  struct SlotHash {
    std::size_t operator()(const Slot& slot) const noexcept;
  };
  struct Entry {
    std::shared_ptr<const void> value;
    std::size_t bytes;
    std::list<const Slot*>::iterator recency;
  };
  using Entries = std::unordered_map<Slot, Entry, SlotHash>;

  std::shared_ptr<const void> find_locked(const Slot& slot);
  // Returns the erased value, to be released once the mutex is let go.
  std::shared_ptr<const void> erase_locked(Entries::iterator it);
  // Returns what it replaced or pushed out, to be released once the mutex is let go.
  std::vector<std::shared_ptr<const void>> store_locked(const Slot& slot, std::shared_ptr<const void> value,
                                                        std::size_t bytes);

  const std::size_t budget_;
  std::mutex mutex_;
  Entries entries_;
  std::list<const Slot*> recency_;  // front: the most recently used
  std::size_t held_ = 0;
  using Flights = std::unordered_map<Slot, std::vector<std::shared_ptr<runtime::OneShot<bool>>>, SlotHash>;
  Flights flights_;
  // The process whose loads flights_ holds (runtime::fork_generation()).
  unsigned flights_generation_ = runtime::fork_generation();
  // Under the mutex: in a forked child the loads under way, and those waiting for them, are the
  // parent's. They are left behind (neither woken nor destroyed: their executors are the parent's)
  // and the child loads afresh; what was remembered stays.
  void leave_parents_flights_locked();
};

// The process's memo store, made on first use with the budget described above; never destroyed
// (values may be released by threads still running at exit).
MemoStore& memo_store();

// Lands a load in `store` however its coroutine ends: failed, cancelled, or destroyed unfinished.
class Landing {
 public:
  Landing(MemoStore& store, std::type_index type, const MemoKey& key, const MemoSource& source)
      : store_(store), type_(type), key_(key), source_(source) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() {
    if (!landed_) store_.land(type_, key_, nullptr, 0, source_);
  }
  void succeed(std::shared_ptr<const void> value, std::size_t bytes) {
    landed_ = true;
    store_.land(type_, key_, std::move(value), bytes, source_);
  }

 private:
  MemoStore& store_;
  std::type_index type_;
  const MemoKey& key_;
  const MemoSource& source_;
  bool landed_ = false;
};

}  // namespace detail

// A memo of a request's own, within a byte budget: loads of equal keys by the parts of a request
// that runs with the process's memo off share one read, and what it holds goes with its last
// holder. Handed to lookup and use_memo in place of the process's memo.
using RequestMemo = detail::MemoStore;

// A new request memo, within the process memo's budget.
std::shared_ptr<RequestMemo> make_request_memo();

// Where use_memo remembers, and whether the value it hands out counts towards the data its request
// draws.
struct MemoUse {
  RequestMemo* own = nullptr;  // a request's memo, outliving the load, in place of the process's
  bool counted = true;         // false: the request draws a part of the value, which its caller counts
};

// The remembered value of `key` in the map of T, read from `source`, or null. Never waits.
// `own` (a request's memo) is looked in instead of the process's when given.
template <typename T>
std::shared_ptr<const T> lookup(const MemoKey& key, const MemoSource& source, RequestMemo* own = nullptr) {
  detail::MemoStore& store = own != nullptr ? *own : detail::memo_store();
  return std::static_pointer_cast<const T>(store.find(std::type_index(typeid(T)), key, source));
}

// Remembers `value`, read from `source`, under `key` in the map of T (replacing what was there),
// unless it alone is beyond the budget or `source` is no longer its store's current registration.
template <typename T>
void remember(const MemoKey& key, std::shared_ptr<const T> value, const MemoSource& source) {
  const std::size_t bytes = detail::bytes_of(*value);
  detail::memo_store().remember(std::type_index(typeid(T)), key, std::move(value), bytes, source);
}

// Forgets every value read from the store `name`: the host serves something else under it now.
// Requests holding such a value keep it.
void forget_store(const std::string& name);

// The remembered value of `key`, or the loader's value, remembered when `cache_enabled`. A hit
// drops the loader unstarted and returns without waiting. While another caller loads the key,
// this one waits for it (cancellably) and then looks again; should that load fail, be cancelled or
// run late, its waiters run their own loaders in turn. A loader that throws stores nothing and its
// exception propagates. With `cache_enabled` false the maps are neither read nor written. `source`
// names the store the loader reads, if any (see remember); `use` says where it is remembered and
// whether the value is counted.
template <typename T>
runtime::Task<std::shared_ptr<const T>> use_memo(MemoKey key, bool cache_enabled, runtime::Task<T> loader,
                                                 MemoSource source, MemoUse use = {}) {
  // Every value handed out counts towards the data its request draws, remembered or not.
  const auto count = [&](std::size_t bytes) {
    if (use.counted) runtime::count_data_bytes(bytes);
  };
  if (!cache_enabled) {
    auto value = std::make_shared<const T>(co_await std::move(loader));
    count(detail::bytes_of(*value));
    co_return value;
  }
  const std::type_index type(typeid(T));
  detail::MemoStore& store = use.own != nullptr ? *use.own : detail::memo_store();
  for (;;) {
    detail::Claim claim = store.claim(type, key, source, co_await asio::this_coro::executor);
    if (claim.value) {
      auto value = std::static_pointer_cast<const T>(std::move(claim.value));
      count(detail::bytes_of(*value));
      co_return value;
    }
    if (!claim.wait) break;
    bool cancelled = false;
    co_await claim.wait->receive(&cancelled);
    if (cancelled) throw runtime::Cancelled();
  }
  detail::Landing landing(store, type, key, source);
  auto value = std::make_shared<const T>(co_await std::move(loader));
  // A value that arrived after its load's time limit is neither used nor kept for later requests.
  runtime::throw_if_load_time_passed();
  const std::size_t bytes = detail::bytes_of(*value);
  landing.succeed(value, bytes);
  count(bytes);
  co_return value;
}

runtime::Task<std::shared_ptr<const NumericData>> use_memo_numeric_data(MemoKey key, bool cache_enabled,
                                                                       runtime::Task<NumericData> loader,
                                                                       MemoSource source, MemoUse use = {});
runtime::Task<std::shared_ptr<const std::vector<float>>> use_memo_vec_f32(MemoKey key, bool cache_enabled,
                                                                         runtime::Task<std::vector<float>> loader,
                                                                         MemoSource source);
runtime::Task<std::shared_ptr<const std::vector<int32_t>>> use_memo_vec_i32(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<int32_t>> loader, MemoSource source);
runtime::Task<std::shared_ptr<const std::vector<std::string>>> use_memo_vec_string(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<std::string>> loader, MemoSource source);

}  // namespace varnu::cache
