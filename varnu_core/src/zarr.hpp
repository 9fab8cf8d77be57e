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

namespace varnu::zarr {

using Bytes = zarrlib::Bytes;

// The host's answer to a status peek.
enum class ZarrPeekResult : uint8_t { NotReady = 0, Ready = 1, Absent = 2 };

// A store served by the host under a name. Metadata reads (get) always wait for their value;
// chunk and byte-range reads first ask the host whether the data is ready, unless
// `wait_for_store_gets` is set, and answer the not-ready error (make_storage_error) when it is not.
class HostStore : public zarrlib::ReadableStore {
 public:
  HostStore(std::string store_id, bool wait_for_store_gets)
      : store_id_(std::move(store_id)), wait_for_store_gets_(wait_for_store_gets) {}

  const std::string& store_id() const { return store_id_; }
  bool wait_for_store_gets() const { return wait_for_store_gets_; }

  // Whether the whole value of `key` is ready; blocks the calling thread.
  virtual ZarrPeekResult peek(const std::string& key) const = 0;

 private:
  std::string store_id_;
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
