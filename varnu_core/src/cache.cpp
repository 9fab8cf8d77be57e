#include "cache.hpp"

#include <functional>

namespace varnu::cache {

std::size_t MemoKeyHash::operator()(const MemoKey& key) const noexcept {
  std::size_t h = key.size();
  for (const std::string& part : key) {
    // Mix each element separately, so ["ab", "c"] and ["a", "bc"] hash apart too.
    h ^= std::hash<std::string>{}(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

namespace detail {
namespace {

struct ThreadMaps {
  struct Entry {
    void* map;
    void (*destroy)(void*);
  };
  std::unordered_map<std::type_index, Entry> maps;
  ~ThreadMaps() {
    for (auto& [type, entry] : maps) entry.destroy(entry.map);
  }
};

thread_local ThreadMaps t_maps;

}  // namespace

void* thread_map(std::type_index type, void* (*create)(), void (*destroy)(void*)) {
  auto [it, inserted] = t_maps.maps.try_emplace(type, ThreadMaps::Entry{nullptr, destroy});
  if (inserted) it->second.map = create();
  return it->second.map;
}

}  // namespace detail

runtime::Task<std::shared_ptr<const NumericData>> use_memo_numeric_data(MemoKey key, bool cache_enabled,
                                                                       runtime::Task<NumericData> loader) {
  return use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader));
}

runtime::Task<std::shared_ptr<const std::vector<float>>> use_memo_vec_f32(MemoKey key, bool cache_enabled,
                                                                         runtime::Task<std::vector<float>> loader) {
  return use_memo<std::vector<float>>(std::move(key), cache_enabled, std::move(loader));
}

runtime::Task<std::shared_ptr<const std::vector<int32_t>>> use_memo_vec_i32(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<int32_t>> loader) {
  return use_memo<std::vector<int32_t>>(std::move(key), cache_enabled, std::move(loader));
}

runtime::Task<std::shared_ptr<const std::vector<std::string>>> use_memo_vec_string(
    MemoKey key, bool cache_enabled, runtime::Task<std::vector<std::string>> loader) {
  return use_memo<std::vector<std::string>>(std::move(key), cache_enabled, std::move(loader));
}

}  // namespace varnu::cache
