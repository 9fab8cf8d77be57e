#pragma once
// The store handle through which every Zarr read goes back to the host (the package's Python
// module varnu.zarr), and the storage errors that tell data that is not ready from failures.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime.hpp"

namespace varnu::zarr {

using Bytes = std::vector<uint8_t>;

// A byte range of a stored value.
struct ByteRange {
  struct FromOffset {
    uint64_t offset;
    std::optional<uint64_t> length;  // none: to the end (not supported by the host protocol)
  };
  struct Suffix {
    uint64_t length;
  };
  std::variant<FromOffset, Suffix> value;
};

// An I/O-kind storage error; `timed_out` marks data that is not ready or a load that ran out of
// time, which layers treat as "leave it out of this frame".
struct StorageError {
  enum class Kind { Io, Other };
  Kind kind = Kind::Other;
  int os_code = 0;         // the operating-system error number, when one is known
  bool timed_out = false;  // the I/O kind "timed out"
  std::string message;
};

// The not-ready error: I/O kind "timed out", message "too slow".
StorageError make_storage_error();

// True for the not-ready error and for any I/O error of kind "timed out" or OS code 110.
bool is_timed_out_storage_error(const StorageError& error);

// Thrown by reads that fail with a storage error.
struct StorageFailure : std::runtime_error {
  explicit StorageFailure(StorageError e) : std::runtime_error(e.message), error(std::move(e)) {}
  StorageError error;
};

// A key that the host says does not exist.
struct Absent {};

using RangeResult = std::variant<Bytes, StorageError, Absent>;

class AsyncZarritaStore {
 public:
  AsyncZarritaStore(std::string store_id, bool wait_for_store_gets)
      : store_id_(std::move(store_id)), wait_for_store_gets_(wait_for_store_gets) {}

  const std::string& store_id() const { return store_id_; }
  bool wait_for_store_gets() const { return wait_for_store_gets_; }

  // The whole value; none when the host answers that the key does not exist.
  runtime::Task<std::optional<Bytes>> get(const std::string& key) const;
  // One result per range, in range order, read one after another.
  runtime::Task<std::vector<RangeResult>> get_partial_many(const std::string& key,
                                                           const std::vector<ByteRange>& ranges) const;
  runtime::Task<RangeResult> get_partial(const std::string& key, const ByteRange& range) const;
  // The host protocol has no size query: always unknown.
  runtime::Task<std::optional<uint64_t>> size_key(const std::string& key) const;
  bool supports_get_partial() const { return true; }

 private:
  runtime::Task<RangeResult> fetch_byte_range(const std::string& key, const ByteRange& range) const;

  std::string store_id_;
  bool wait_for_store_gets_;
};

}  // namespace varnu::zarr
