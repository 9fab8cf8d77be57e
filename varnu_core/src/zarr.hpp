#pragma once
// Stores as layers see them: a named store that the host serves, read through the Zarr array
// library's store interface, and the storage errors that tell data that is not ready from
// failures. The host's implementation (the package's Python module varnu.zarr) is installed by
// the bindings; nothing here knows of Python.

#include <zarrlib/zarrlib.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace varnu::zarr {

using Bytes = zarrlib::Bytes;

// A store name and the registration of it that a read was made under. The host counts every time
// it starts serving something else under a name (it registers the name again or unregisters it):
// what was read under an earlier registration no longer stands for the name.
struct StoreStamp {
  std::string name;
  uint64_t registration = 0;
  bool operator==(const StoreStamp&) const = default;
};

// The current registration of `store_id`: 0 while the host serves nothing under it.
uint64_t current_registration(const std::string& store_id);
// Whether `stamp` is of its name's current registration.
bool is_current(const StoreStamp& stamp);
// The host serves something else under `store_id` from now on: a new store when `served`, none
// otherwise. Stamps taken before are no longer current. Every registration takes a number never
// taken before, so a name that is no longer served is not kept. Returns the new registration (0
// when nothing is served).
uint64_t count_registration(const std::string& store_id, bool served);

// The host's answer to a status peek.
enum class ZarrPeekResult : uint8_t { NotReady = 0, Ready = 1, Absent = 2 };

// A store served by the host under a name, stamped with the registration it reads: every read
// through the handle goes to the store that registration served, even after the host serves
// another under the name, and what is read is remembered under that registration. Metadata reads
// (get) always wait for their value; chunk and byte-range reads first ask the host whether the
// data is ready, unless `wait_for_store_gets` is set, and answer the not-ready error
// (make_storage_error) when it is not.
class HostStore : public zarrlib::ReadableStore {
 public:
  HostStore(StoreStamp stamp, bool wait_for_store_gets)
      : stamp_(std::move(stamp)), wait_for_store_gets_(wait_for_store_gets) {}
  // Stamped with the name's current registration.
  HostStore(const std::string& store_id, bool wait_for_store_gets)
      : HostStore(StoreStamp{store_id, current_registration(store_id)}, wait_for_store_gets) {}

  const std::string& store_id() const { return stamp_.name; }
  const StoreStamp& stamp() const { return stamp_; }
  bool wait_for_store_gets() const { return wait_for_store_gets_; }

  // Whether the whole value of `key` is ready; blocks the calling thread.
  virtual ZarrPeekResult peek(const std::string& key) const = 0;

 private:
  StoreStamp stamp_;
  bool wait_for_store_gets_;
};

using StoreHandle = std::shared_ptr<const HostStore>;

// Makes the store handle of a name; installed once by whoever serves stores (the bindings).
using StoreFactory = StoreHandle (*)(const std::string& store_id, bool wait_for_store_gets);
void set_store_factory(StoreFactory factory);

// A handle for `store_id` from the installed factory. Without one, a handle whose every read
// fails with "no host serves store ...".
StoreHandle make_store(const std::string& store_id, bool wait_for_store_gets);

// The not-ready error: I/O kind "timed out", message "too slow".
zarrlib::StorageError make_storage_error();

// True when `error` is a storage error of kind "timed out" or with OS error 110 (ETIMEDOUT),
// directly or nested inside another error (std::throw_with_nested); false for everything else.
bool is_timed_out_storage_error(const std::exception_ptr& error);

}  // namespace varnu::zarr
