#pragma once
// Calls into the host's store protocol, the callables of the Python module varnu.zarr. Status
// calls block the worker; fetches run on the request's captured event loop and are awaited.

#include <cstdint>
#include <optional>
#include <string>

#include "runtime.hpp"
#include "zarr.hpp"

namespace varnu::bindings {

// 0: not ready, 1: ready, 2: absent. Other answers fail the request.
uint8_t zarr_get_status(const std::string& store_id, const std::string& key);
uint8_t zarr_get_range_from_offset_status(const std::string& store_id, const std::string& key, uint64_t offset,
                                          uint64_t length);
uint8_t zarr_get_range_from_end_status(const std::string& store_id, const std::string& key, uint64_t length);

// The bytes, or none when the host answers None (the key does not exist).
runtime::Task<std::optional<zarr::Bytes>> zarr_get(const std::string& store_id, const std::string& key);
runtime::Task<std::optional<zarr::Bytes>> zarr_get_range_from_offset(const std::string& store_id,
                                                                     const std::string& key, uint64_t offset,
                                                                     uint64_t length);
runtime::Task<std::optional<zarr::Bytes>> zarr_get_range_from_end(const std::string& store_id,
                                                                  const std::string& key, uint64_t length);

}  // namespace varnu::bindings
