/*
 * Makes handles for named stores and tracks which registration of a name is the current one. The
 * host installs a factory that make_store calls; without one, the handles throw on use.
 * Registration numbers let holders of a StoreStamp notice that a name was dropped or registered
 * again.
 */
#include "zarr.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace varnu::zarr {
namespace {

std::atomic<StoreFactory> g_factory{nullptr};

// The registrations of the names the host serves a store under; never destroyed (handles may be
// made by threads still running at exit).
struct Registrations {
  std::mutex mutex;
  // Grows with each registration and is not reset when a name is dropped. If "a" gets 1, "b" gets
  // 2 and "a" is dropped and registered again, it gets 3, so a stamp holding 1 stays outdated.
  uint64_t last = 0;
  std::unordered_map<std::string, uint64_t> counts;
};

Registrations& registrations() {
  static Registrations* made = new Registrations();
  return *made;
}

// What a store name gives when nothing serves stores (a process without the Python module).
class UnservedStore final : public HostStore {
 public:
  using HostStore::HostStore;
  ZarrPeekResult peek(const std::string&) const override { throw unserved(); }
  // Not a coroutine, so the error is thrown by the call itself, not when the task is awaited.
  zarrlib::Task<std::optional<Bytes>> get(const std::string&) const override { throw unserved(); }
  zarrlib::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string&, const std::vector<zarrlib::ByteRange>&) const override {
    throw unserved();
  }

 private:
  zarrlib::StorageError unserved() const {
    return zarrlib::StorageError(zarrlib::IoErrorKind::Other, "no host serves store \"" + store_id() + "\"");
  }
};

}  // namespace

uint64_t current_registration(const std::string& store_id) {
  Registrations& all = registrations();
  std::lock_guard lock(all.mutex);
  const auto it = all.counts.find(store_id);
  // 0 stands for a name that is not registered; real numbers start at 1.
  return it == all.counts.end() ? 0 : it->second;
}

bool is_current(const StoreStamp& stamp) { return stamp.registration == current_registration(stamp.name); }

uint64_t count_registration(const std::string& store_id, bool served) {
  Registrations& all = registrations();
  std::lock_guard lock(all.mutex);
  if (!served) {
    all.counts.erase(store_id);
    return 0;
  }
  return all.counts[store_id] = ++all.last;
}

void set_store_factory(StoreFactory factory) { g_factory.store(factory, std::memory_order_release); }

StoreHandle make_store(const std::string& store_id, bool wait_for_store_gets) {
  // The pointer is loaded once, so a concurrent change cannot come between test and call. Acquire
  // pairs with the release in set_store_factory.
  if (StoreFactory factory = g_factory.load(std::memory_order_acquire)) return factory(store_id, wait_for_store_gets);
  return std::make_shared<UnservedStore>(store_id, wait_for_store_gets);
}

zarrlib::StorageError make_storage_error() {
  return zarrlib::StorageError(zarrlib::IoErrorKind::TimedOut, "too slow");
}

bool is_timed_out_storage_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const zarrlib::StorageError& e) {
    // A timeout may show as the error kind or as the system code.
    return e.kind == zarrlib::IoErrorKind::TimedOut || e.os_code == ETIMEDOUT;
  } catch (const std::nested_exception& e) {
    // Looks through wrapped exceptions one level at a time; a wrapper with nothing inside ends at
    // the null check above.
    return is_timed_out_storage_error(e.nested_ptr());
  } catch (...) {
    return false;
  }
}

}  // namespace varnu::zarr
