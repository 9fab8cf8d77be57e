/*
 * Keeps memoized values for the whole process under a byte budget, evicting the least recently
 * used first, and lets concurrent callers share one load. A caller of claim gets the value, a
 * signal to wait on, or neither; with neither it has to load and finish with land, which stores
 * the value and wakes the waiters. One mutex guards the entries, the recency list, the byte count
 * and the flights, and the methods ending in _locked expect it to be held.
 */
#include "cache.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "log.hpp"
#include "process_memory.hpp"

namespace varnu::cache {

std::size_t MemoKeyHash::operator()(const MemoKey& key) const noexcept {
  // Seeding with the element count makes the number of parts count as well as their text.
  std::size_t h = key.size();
  for (const std::string& part : key) {
    // Mix each element separately, so ["ab", "c"] and ["a", "bc"] hash apart too.
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

std::size_t memo_bytes(const NumericData& value) {
  return std::visit([](const auto& list) { return memo_bytes(*list); }, value.values());
}

std::size_t memo_bytes(const std::vector<std::string>& value) {
  std::size_t bytes = sizeof(value) + value.capacity() * sizeof(std::string);
  for (const std::string& s : value) {
    if (s.capacity() >= sizeof(std::string)) bytes += s.capacity() + 1;  // beyond the inline buffer
  }
  return bytes;
}

namespace {

constexpr std::string_view kLogTarget = "varnu_core::cache";
constexpr std::size_t kBudgetCeiling = std::size_t{1} << 30;
constexpr const char* kBudgetVariable = "VARNU_MEMO_CACHE_BYTES";

// An eighth of the usable memory, at most 1 GiB: 4 GiB usable gives 512 MiB, 16 GiB gives 1 GiB.
// The ceiling does not apply to a value set in the environment, and a value of 0 keeps nothing,
// since an entry's overhead alone exceeds it.
std::size_t choose_budget() {
  const std::size_t fallback = std::min(kBudgetCeiling, usable_memory() / 8);
  std::size_t budget = fallback;
  if (const char* set = std::getenv(kBudgetVariable)) {
    if (const auto parsed = detail::parse_bytes(set)) {
      budget = *parsed;
    } else {
      log::warn(kLogTarget, std::string(kBudgetVariable) + " is not a number of bytes (with an optional K, M or G): \"" +
                                set + "\"; the memo caches keep at most " + std::to_string(fallback) + " bytes");
    }
  }
  log::debug(kLogTarget, "the memo caches keep at most " + std::to_string(budget) + " bytes");
  return budget;
}

// What an entry costs beyond its value: its key, the map's node and the recency list's.
std::size_t entry_overhead(const MemoKey& key) {
  std::size_t bytes = 128 + key.capacity() * sizeof(std::string);
  for (const std::string& part : key) bytes += part.size();
  return bytes;
}

}  // namespace

namespace detail {

// Accepts digits, then optionally K, M or G in either case, then optionally B or iB: "2K", "2kB"
// and "2KiB" all give 2 << 10 = 2048. A bare "2B", a space or an empty text gives none.
std::optional<std::size_t> parse_bytes(std::string_view text) {
  std::size_t i = 0;
  unsigned long long n = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Tested before multiplying, so that n * 10 plus a digit cannot wrap around.
    if (n > (~0ULL - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(text[i++] - '0');
  }
  if (i == 0) return std::nullopt;
  std::string_view unit = text.substr(i);
  unsigned shift = 0;
  if (!unit.empty()) {
    switch (std::toupper(static_cast<unsigned char>(unit[0]))) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return std::nullopt;
    }
    unit.remove_prefix(1);
    if (!unit.empty() && unit != "B" && unit != "iB") return std::nullopt;
  }
  // Refuses a number whose top bits the shift would drop; with G, 2^34 and above.
  if (n > (~0ULL >> shift)) return std::nullopt;
  return static_cast<std::size_t>(n << shift);
}

std::size_t MemoStore::SlotHash::operator()(const Slot& slot) const noexcept {
  std::size_t h = MemoKeyHash{}(slot.key) ^ (slot.type.hash_code() * 0x9e3779b97f4a7c15ULL);
  if (slot.source) {
    h ^= (std::hash<std::string>{}(slot.source->name) + slot.source->registration) * 0xc2b2ae3d27d4eb4fULL;
  }
  return h;
}

// After a fork the loads begun in the parent have no thread here to land them, so a claim would
// wait forever on their flights. They are moved to a heap object that is never freed, which keeps
// the destructors of the parent's waiters from running in this process.
void MemoStore::leave_parents_flights_locked() {
  if (flights_generation_ == runtime::fork_generation()) return;
  flights_generation_ = runtime::fork_generation();
  new Flights(std::move(flights_));
  flights_.clear();
}

std::size_t MemoStore::held() {
  std::lock_guard lock(mutex_);
  return held_;
}

std::shared_ptr<const void> MemoStore::find(std::type_index type, const MemoKey& key, const MemoSource& source) {
  std::lock_guard lock(mutex_);
  return find_locked(Slot{type, key, source});
}

void MemoStore::remember(std::type_index type, const MemoKey& key, std::shared_ptr<const void> value,
                         std::size_t bytes, const MemoSource& source) {
  // Declared before the lock, so destroyed after it: the destructors of evicted values run with
  // the mutex free.
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(mutex_);
  released = store_locked(Slot{type, key, source}, std::move(value), bytes);
}

Claim MemoStore::claim(std::type_index type, const MemoKey& key, const MemoSource& source,
                       const asio::any_io_executor& executor) {
  Slot slot{type, key, source};
  std::lock_guard lock(mutex_);
  leave_parents_flights_locked();
  Claim claim;
  claim.value = find_locked(slot);
  if (claim.value) return claim;
  // The first caller to miss creates the flight and leaves with an empty claim; later ones find it
  // and queue a signal.
  auto [flight, started] = flights_.try_emplace(std::move(slot));
  if (!started) {
    claim.wait = std::make_shared<runtime::OneShot<bool>>(executor);
    flight->second.push_back(claim.wait);
  }
  return claim;
}

void MemoStore::land(std::type_index type, const MemoKey& key, std::shared_ptr<const void> value,
                     std::size_t bytes, const MemoSource& source) {
  const Slot slot{type, key, source};
  std::vector<std::shared_ptr<runtime::OneShot<bool>>> waiters;
  std::vector<std::shared_ptr<const void>> released;
  {
    std::lock_guard lock(mutex_);
    leave_parents_flights_locked();
    // Storing and removing the flight under one lock leaves no gap in which a claim could miss
    // both and load again. A null value stores nothing but still wakes the waiters.
    if (value) released = store_locked(slot, std::move(value), bytes);
    if (auto flight = flights_.find(slot); flight != flights_.end()) {
      waiters = std::move(flight->second);
      flights_.erase(flight);
    }
  }
  for (auto& waiter : waiters) waiter->send(true);
}

std::shared_ptr<const void> MemoStore::find_locked(const Slot& slot) {
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return nullptr;
  // Splicing relinks the node in place, so the iterator kept in the entry stays valid.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.value;
}

// Removes the name's entries under every registration. Loads still in flight are left alone;
// store_locked turns their results away once their registration is no longer current.
void MemoStore::forget(const std::string& name) {
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto next = std::next(it);
    if (it->first.source && it->first.source->name == name) released.push_back(erase_locked(it));
    it = next;
  }
}

std::shared_ptr<const void> MemoStore::erase_locked(Entries::iterator it) {
  std::shared_ptr<const void> value = std::move(it->second.value);
  held_ -= it->second.bytes;
  // Has to precede the erase from the map, which destroys the entry holding this iterator.
  recency_.erase(it->second.recency);
  entries_.erase(it);
  return value;
}

std::vector<std::shared_ptr<const void>> MemoStore::store_locked(const Slot& slot, std::shared_ptr<const void> value,
                                                                 std::size_t bytes) {
  std::vector<std::shared_ptr<const void>> released;
  // Read under an earlier registration of its store: the data may be the old store's.
  if (slot.source && !zarr::is_current(*slot.source)) return released;
  if (auto old = entries_.find(slot); old != entries_.end()) released.push_back(erase_locked(old));
  bytes += entry_overhead(slot.key);
  // This also keeps the eviction loop from emptying the recency list and reading its back: once
  // nothing is held, the entry fits. With a budget of 1000, 900 held and 300 to add, entries go
  // until at most 700 are held.
  if (bytes > budget_) return released;  // would push out everything else and still not fit
  while (held_ + bytes > budget_) released.push_back(erase_locked(entries_.find(*recency_.back())));
  // The list points at the key inside the map's node, whose address survives rehashing, so the
  // recency iterator can only be filled in after the insertion.
  auto [it, inserted] = entries_.try_emplace(slot, Entry{std::move(value), bytes, {}});
  recency_.push_front(&it->first);
  it->second.recency = recency_.begin();
  held_ += bytes;
  return released;
}

MemoStore& memo_store() {
  // Never deleted, so it stays usable while other statics are destroyed at exit; the budget is
  // chosen once, on first use.
  static MemoStore* store = new MemoStore(choose_budget());
  return *store;
}

}  // namespace detail

void forget_store(const std::string& name) { detail::memo_store().forget(name); }

std::shared_ptr<RequestMemo> make_request_memo() {
  return std::make_shared<RequestMemo>(detail::memo_store().budget());
}

runtime::Task<std::shared_ptr<const NumericData>> use_memo_numeric_data(MemoKey key, bool cache_enabled,
                                                                       runtime::Task<NumericData> loader,
                                                                       MemoSource source, MemoUse use) {
  return use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader), std::move(source), use);
}

runtime::Task<std::shared_ptr<const std::vector<float>>> use_memo_vec_f32(MemoKey key, bool cache_enabled,
                                                                         runtime::Task<std::vector<float>> loader,
                                                                         MemoSource source) {
  return use_memo<std::vector<float>>(std::move(key), cache_enabled, std::move(loader), std::move(source));
}

runtime::Task<std::shared_ptr<const std::vector<int32_t>>> use_memo_vec_i32(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<int32_t>> loader, MemoSource source) {
  return use_memo<std::vector<int32_t>>(std::move(key), cache_enabled, std::move(loader), std::move(source));
}

runtime::Task<std::shared_ptr<const std::vector<std::string>>> use_memo_vec_string(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<std::string>> loader, MemoSource source) {
  return use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader), std::move(source));
}

}  // namespace varnu::cache
