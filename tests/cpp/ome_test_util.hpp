#pragma once
// OME-Zarr test stores in memory: Zarr v3 arrays and groups written into a host store that
// counts its reads and can answer "not ready" for chosen chunk keys.

#include <asio.hpp>
#include <nlohmann/json.hpp>
#include <zarrlib/zarrlib.hpp>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "layer.hpp"
#include "run_test_util.hpp"
#include "runtime.hpp"
#include "zarr.hpp"

namespace varnu::testing {

// A host store over values in memory.
struct OmeMemoryStore : zarr::HostStore {
  OmeMemoryStore() : HostStore("mem", false) {}
  zarrlib::MemoryStore values;
  std::set<std::string> not_ready;  // chunk keys answered as not ready
  mutable std::vector<std::string> chunk_reads;
  mutable std::vector<std::string> metadata_reads;

  zarr::ZarrPeekResult peek(const std::string& key) const override {
    if (not_ready.count(key)) return zarr::ZarrPeekResult::NotReady;
    return values.values().count(key) ? zarr::ZarrPeekResult::Ready : zarr::ZarrPeekResult::Absent;
  }
  runtime::Task<std::optional<zarrlib::Bytes>> get(const std::string& key) const override {
    metadata_reads.push_back(key);
    return values.get(key);
  }
  runtime::Task<std::optional<zarrlib::Bytes>> get_chunk(const std::string& key) const override {
    chunk_reads.push_back(key);
    if (not_ready.count(key)) throw zarr::make_storage_error();
    return values.get(key);
  }
  runtime::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override {
    chunk_reads.push_back(key);
    return values.get_partial_many(key, ranges);
  }
};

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

// A Zarr v3 array at `path` ("" for the root, else "a/b") holding `values` (row-major over
// `shape`), every chunk stored in full (edge chunks padded with zeros).
template <class T>
void write_v3_array(zarrlib::MemoryStore& store, const std::string& path, const std::vector<uint64_t>& shape,
                    const std::vector<uint64_t>& chunks, const std::vector<T>& values) {
  const std::string prefix = path.empty() ? "" : path + "/";
  store.set(prefix + "zarr.json", v3_array_metadata(shape, zarrlib::data_type_name_of<T>(), chunks).dump());
  const std::size_t n = shape.size();
  std::vector<uint64_t> grid(n), index(n, 0);
  uint64_t chunk_len = 1;
  for (std::size_t d = 0; d < n; ++d) {
    grid[d] = (shape[d] + chunks[d] - 1) / chunks[d];
    chunk_len *= chunks[d];
    if (grid[d] == 0) return;
  }
  while (true) {
    std::vector<T> block(chunk_len, T{});
    for (uint64_t i = 0; i < chunk_len; ++i) {
      // Element i of the chunk, in array coordinates.
      uint64_t rest = i, flat = 0;
      bool inside = true;
      std::vector<uint64_t> at(n);
      for (std::size_t d = n; d-- > 0;) {
        at[d] = index[d] * chunks[d] + rest % chunks[d];
        rest /= chunks[d];
        inside = inside && at[d] < shape[d];
      }
      if (!inside) continue;
      for (std::size_t d = 0; d < n; ++d) flat = flat * shape[d] + at[d];
      block[i] = values[flat];
    }
    std::string key = prefix + "c";
    for (uint64_t c : index) key += "/" + std::to_string(c);
    zarrlib::Bytes bytes(block.size() * sizeof(T));
    std::memcpy(bytes.data(), block.data(), bytes.size());
    store.set(key, std::move(bytes));
    std::size_t d = n;
    while (d-- > 0 && ++index[d] == grid[d]) index[d] = 0;
    if (d == static_cast<std::size_t>(-1)) break;
  }
}

inline void write_v3_group(zarrlib::MemoryStore& store, const std::string& path, const nlohmann::ordered_json& attrs) {
  const std::string prefix = path.empty() ? "" : path + "/";
  store.set(prefix + "zarr.json",
            nlohmann::ordered_json{{"zarr_format", 3}, {"node_type", "group"}, {"attributes", attrs}}.dump());
}

// A view whose store `name` is `store`.
inline ViewParams view_with(const std::shared_ptr<OmeMemoryStore>& store, const std::string& name = "mem") {
  ViewParams view;
  view.store_handles = StoreHandles{{name, store}};
  return view;
}

// The failure text of a task, or "<no error>".
template <typename T>
std::string failure_of(runtime::Task<T> task) {
  try {
    run_here(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace varnu::testing
