/*
 * Serves values held in memory, whole or by byte ranges, and fills such a store from a directory
 * tree. Both read methods append the key to reads_ before the lookup, so a missing key is recorded
 * too, and a call for many ranges adds one entry. Ranges are answered one by one in request order,
 * so a bad range becomes an error in its own slot and the rest still get their bytes.
 */
#include <filesystem>
#include <fstream>

#include "zarrlib/zarrlib.hpp"

namespace zarrlib {

Task<std::optional<Bytes>> MemoryStore::get(const std::string& key) const {
  reads_.push_back(key);
  auto it = values_.find(key);
  if (it == values_.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::vector<RangeResult>> MemoryStore::get_partial_many(const std::string& key,
                                                             const std::vector<ByteRange>& ranges) const {
  reads_.push_back(key);
  std::vector<RangeResult> out;
  auto it = values_.find(key);
  for (const ByteRange& r : ranges) {
    if (it == values_.end()) {
      out.emplace_back(Absent{});
      continue;
    }
    const Bytes& v = it->second;
    // A suffix longer than the value is clamped to the whole value: the last 10 bytes of 4 give
    // begin 0.
    uint64_t begin = r.suffix ? v.size() - std::min<uint64_t>(r.length, v.size()) : r.offset;
    uint64_t end = r.suffix ? v.size() : r.offset + r.length;
    // The third test catches a sum that wraps: on a 4-byte value, offset 2 with length 2^64 - 1
    // gives begin 2 and end 1, which pass the first two.
    if (begin > v.size() || end > v.size() || end < begin) {
      out.emplace_back(std::make_exception_ptr(Error("byte range " + std::to_string(r.offset) + "+" +
                                                     std::to_string(r.length) + " lies outside the value of key \"" +
                                                     key + "\" (" + std::to_string(v.size()) + " bytes)")));
      continue;
    }
    out.emplace_back(Bytes(v.begin() + begin, v.begin() + end));
  }
  co_return out;
}

void load_directory(MemoryStore& store, const std::string& directory) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    store.set(fs::relative(entry.path(), directory).generic_string(), std::move(bytes));
  }
}

}  // namespace zarrlib
