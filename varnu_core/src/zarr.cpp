#include "zarr.hpp"

#include <cerrno>
#include <stdexcept>

#include "bindings/python_store.hpp"

namespace varnu::zarr {
namespace {
RangeResult as_range_result(std::optional<Bytes> bytes) {
  if (!bytes) return Absent{};
  return std::move(*bytes);
}
}  // namespace

StorageError make_storage_error() {
  return StorageError{StorageError::Kind::Io, 0, true, "too slow"};
}

bool is_timed_out_storage_error(const StorageError& error) {
  if (error.kind != StorageError::Kind::Io) return false;
  return error.timed_out || error.os_code == ETIMEDOUT;
}

runtime::Task<std::optional<Bytes>> AsyncZarritaStore::get(const std::string& key) const {
  co_return co_await bindings::zarr_get(store_id_, key);
}

runtime::Task<RangeResult> AsyncZarritaStore::fetch_byte_range(const std::string& key,
                                                               const ByteRange& range) const {
  if (const auto* from = std::get_if<ByteRange::FromOffset>(&range.value)) {
    if (!from->length) throw std::runtime_error("Unsupported ByteRange variant");
    if (!wait_for_store_gets_ &&
        bindings::zarr_get_range_from_offset_status(store_id_, key, from->offset, *from->length) == 0) {
      co_return make_storage_error();
    }
    co_return as_range_result(
        co_await bindings::zarr_get_range_from_offset(store_id_, key, from->offset, *from->length));
  }
  const auto& suffix = std::get<ByteRange::Suffix>(range.value);
  if (!wait_for_store_gets_ && bindings::zarr_get_range_from_end_status(store_id_, key, suffix.length) == 0) {
    co_return make_storage_error();
  }
  co_return as_range_result(co_await bindings::zarr_get_range_from_end(store_id_, key, suffix.length));
}

runtime::Task<std::vector<RangeResult>> AsyncZarritaStore::get_partial_many(
    const std::string& key, const std::vector<ByteRange>& ranges) const {
  std::vector<RangeResult> results;
  results.reserve(ranges.size());
  for (const auto& range : ranges) results.push_back(co_await fetch_byte_range(key, range));
  co_return results;
}

runtime::Task<RangeResult> AsyncZarritaStore::get_partial(const std::string& key, const ByteRange& range) const {
  std::vector<ByteRange> one(1, range);
  auto results = co_await get_partial_many(key, one);
  co_return std::move(results.front());
}

runtime::Task<std::optional<uint64_t>> AsyncZarritaStore::size_key(const std::string&) const {
  co_return std::nullopt;
}

}  // namespace varnu::zarr
