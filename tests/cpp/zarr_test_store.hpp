#pragma once
// An in-memory store for the Zarr readers' tests, with small hand-written Zarr v2 arrays and
// groups, and a way to run one coroutine to its end on the calling thread.

#include <gtest/gtest.h>
#include <zarrlib/zarrlib.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime.hpp"
#include "zarr.hpp"

namespace varnu::testing {

// Values held in memory; chunk reads may be answered "not ready" (the store's not-ready error).
class MemoryHostStore final : public zarr::HostStore {
 public:
  MemoryHostStore() : HostStore("memory", true) {}

  zarrlib::MemoryStore data;
  bool chunks_not_ready = false;

  zarr::ZarrPeekResult peek(const std::string&) const override { return zarr::ZarrPeekResult::Ready; }
  runtime::Task<std::optional<zarrlib::Bytes>> get(const std::string& key) const override { return data.get(key); }
  runtime::Task<std::optional<zarrlib::Bytes>> get_chunk(const std::string& key) const override {
    if (chunks_not_ready) return not_ready();
    return data.get(key);
  }
  runtime::Task<std::vector<zarrlib::RangeResult>> get_partial_many(
      const std::string& key, const std::vector<zarrlib::ByteRange>& ranges) const override {
    return data.get_partial_many(key, ranges);
  }
  // Keys of chunks read so far (not metadata: "zarr.json", ".zarray", ...).
  std::vector<std::string> chunk_reads() const {
    std::vector<std::string> out;
    for (const auto& key : data.reads()) {
      const std::string name = key.substr(key.rfind('/') + 1);
      if (name != "zarr.json" && name.rfind('.', 0) != 0) out.push_back(key);
    }
    return out;
  }

 private:
  static runtime::Task<std::optional<zarrlib::Bytes>> not_ready() {
    throw_not_ready();
    co_return std::nullopt;
  }
  static void throw_not_ready() { throw zarr::make_storage_error(); }
};

template <class T>
const char* v2_dtype() {
  if constexpr (std::is_same_v<T, uint8_t>) return "|u1";
  else if constexpr (std::is_same_v<T, uint16_t>) return "<u2";
  else if constexpr (std::is_same_v<T, uint32_t>) return "<u4";
  else if constexpr (std::is_same_v<T, uint64_t>) return "<u8";
  else if constexpr (std::is_same_v<T, int8_t>) return "|i1";
  else if constexpr (std::is_same_v<T, int16_t>) return "<i2";
  else if constexpr (std::is_same_v<T, int32_t>) return "<i4";
  else if constexpr (std::is_same_v<T, int64_t>) return "<i8";
  else if constexpr (std::is_same_v<T, float>) return "<f4";
  else if constexpr (std::is_same_v<T, double>) return "<f8";
  else if constexpr (std::is_same_v<T, bool>) return "|b1";
  else static_assert(sizeof(T) == 0, "no dtype");
}

inline std::string key_of(const std::string& path, const std::string& name) {
  return path.empty() ? name : path + "/" + name;
}

// A group at `path` ("" for the root, else "a/b") with the given attributes.
inline void put_group(MemoryHostStore& store, const std::string& path, const nlohmann::json& attributes) {
  store.data.set(key_of(path, ".zgroup"), std::string(R"({"zarr_format": 2})"));
  store.data.set(key_of(path, ".zattrs"), attributes.dump());
}

// A C-order array of `shape` holding `values` (little-endian, uncompressed), chunked by `chunks`
// along the first axis (whole along the others). `values` is not checked against the shape.
template <class T>
void put_array(MemoryHostStore& store, const std::string& path, const std::vector<T>& values,
               std::vector<uint64_t> shape = {}, uint64_t chunk_rows = 0,
               const nlohmann::json& attributes = nlohmann::json::object()) {
  if (shape.empty()) shape = {values.size()};
  uint64_t row_size = 1;
  for (std::size_t d = 1; d < shape.size(); ++d) row_size *= shape[d];
  if (chunk_rows == 0) chunk_rows = std::max<uint64_t>(shape[0], 1);
  nlohmann::json chunks = shape;
  chunks[0] = chunk_rows;
  nlohmann::json meta = {{"zarr_format", 2}, {"shape", shape},      {"chunks", chunks},
                         {"dtype", v2_dtype<T>()}, {"compressor", nullptr}, {"fill_value", 0},
                         {"order", "C"},      {"filters", nullptr}};
  store.data.set(key_of(path, ".zarray"), meta.dump());
  store.data.set(key_of(path, ".zattrs"), attributes.dump());
  using Stored = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
  const uint64_t per_chunk = chunk_rows * row_size;
  for (uint64_t c = 0; c * chunk_rows < shape[0]; ++c) {
    std::vector<Stored> chunk(per_chunk, Stored{});
    for (uint64_t i = 0; i < per_chunk && c * per_chunk + i < values.size(); ++i) chunk[i] = values[c * per_chunk + i];
    zarrlib::Bytes bytes(per_chunk * sizeof(Stored));
    std::memcpy(bytes.data(), chunk.data(), bytes.size());
    std::string key = std::to_string(c);
    for (std::size_t d = 1; d < shape.size(); ++d) key += ".0";
    store.data.set(key_of(path, key), std::move(bytes));
  }
}

// A one-dimensional string array (vlen-utf8, one chunk).
inline void put_strings(MemoryHostStore& store, const std::string& path, const std::vector<std::string>& values,
                        const nlohmann::json& attributes = nlohmann::json::object()) {
  nlohmann::json meta = {{"zarr_format", 2},  {"shape", {values.size()}},
                         {"chunks", {std::max<std::size_t>(values.size(), 1)}},
                         {"dtype", "|O"},     {"compressor", nullptr},
                         {"fill_value", 0},   {"order", "C"},
                         {"filters", {{{"id", "vlen-utf8"}}}}};
  store.data.set(key_of(path, ".zarray"), meta.dump());
  store.data.set(key_of(path, ".zattrs"), attributes.dump());
  zarrlib::Bytes bytes;
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(values.size()));
  for (const auto& s : values) {
    u32(static_cast<uint32_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  store.data.set(key_of(path, "0"), std::move(bytes));
}

// Runs `task` to its end on this thread and returns its value (or rethrows its failure).
template <class T>
T run(runtime::Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// The text of the exception that `f` throws, or "<no error>".
inline std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace varnu::testing
