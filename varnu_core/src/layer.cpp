#include "layer.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cache.hpp"
#include "layers/text/fonts.hpp"

namespace varnu {
namespace {

// The process-wide handles of store names that a request's `stores` map did not hold, one per
// name and wait flag: a request that asks to wait for store gets never inherits the flag of an
// earlier request that did not.
struct ZarrStores {
  std::mutex mutex;
  std::map<std::pair<std::string, bool>, StoreHandle> handles;
};

ZarrStores& zarr_stores() {
  static ZarrStores* stores = new ZarrStores();
  return *stores;
}

// A string in double quotes with backslash escapes of quotes, backslashes and control characters.
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The process-wide handle of `name` for requests with this wait flag. A handle is made outside
// the registry's lock (the host is asked which store it serves) and kept while its registration is
// the name's current one. A name the host does not serve, or a handle whose registration was
// replaced while it was made, gets a handle for the caller alone: only current registrations of
// served names are kept, so the handles stay as many as the names served, whatever names
// documents give.
StoreHandle registered_store(const std::string& name, bool wait_for_store_gets) {
  auto& registry = zarr_stores();
  const std::pair<std::string, bool> key{name, wait_for_store_gets};
  {
    std::lock_guard lock(registry.mutex);
    const auto it = registry.handles.find(key);
    if (it != registry.handles.end() && zarr::is_current(it->second->stamp())) return it->second;
  }
  StoreHandle made = zarr::make_store(name, wait_for_store_gets);
  if (made->stamp().registration == 0) return made;
  StoreHandle replaced;  // released once the registry's lock is let go
  std::lock_guard lock(registry.mutex);
  const auto it = registry.handles.find(key);
  // Another caller may have kept a handle of the current registration meanwhile: all share it.
  if (it != registry.handles.end() && zarr::is_current(it->second->stamp())) return it->second;
  if (!zarr::is_current(made->stamp())) return made;
  if (it == registry.handles.end()) {
    registry.handles.emplace(key, made);
  } else {
    replaced = std::exchange(it->second, made);
  }
  return made;
}

}  // namespace

ViewParams ViewParams::from_params(const params::RenderParams& params, std::optional<StoreHandles> handles) {
  ViewParams view;
  view.width = params.width;
  view.height = params.height;
  view.device_pixel_ratio = params.device_pixel_ratio;
  view.camera_view = params.camera_view;
  view.aspect_ratio_mode = params.aspect_ratio_mode;
  view.aspect_ratio_alignment_mode = params.aspect_ratio_alignment_mode;
  view.margins = MarginParams{params.margin_left.value_or(0.0f), params.margin_right.value_or(0.0f),
                              params.margin_top.value_or(0.0f), params.margin_bottom.value_or(0.0f)};
  view.plot_id = params.plot_id;
  view.stores = params.stores;
  view.store_handles = std::move(handles);
  view.taken_stores = std::make_shared<TakenStores>();
  view.wait_for_store_gets = params.wait_for_store_gets;
  view.timeout = params.timeout;
  view.cache_enabled = params.cache_enabled;
  return view;
}

std::chrono::nanoseconds ViewParams::load_timeout() const {
  if (!timeout) return std::chrono::seconds(86400);
  return std::chrono::seconds(*timeout / 1000) + std::chrono::nanoseconds(uint64_t(*timeout % 1000) * 1000000);
}

StoreHandle ViewParams::get_store(const std::string& name) const {
  if (store_handles) {
    for (const auto& [key, handle] : *store_handles) {
      if (key == name) return handle;
    }
  }
  if (!taken_stores) return registered_store(name, wait_for_store_gets);
  // A request that reads a store may wait on it for long: it is bound no more by the lanes (one
  // whose document names its stores took no place among them). Made before the lock, the place is
  // given back after it.
  runtime::Places::Held storeless_place;
  std::lock_guard lock(taken_stores->mutex);
  storeless_place = std::move(taken_stores->storeless_place);
  for (const auto& [key, handle] : taken_stores->handles) {
    if (key == name) return handle;
  }
  StoreHandle handle = registered_store(name, wait_for_store_gets);
  taken_stores->handles.emplace_back(name, handle);
  return handle;
}

uint64_t forget_store(const std::string& name, bool served) {
  // Counted first: whatever is remembered after this under the earlier registration is dropped
  // below or refused when it lands.
  const uint64_t registration = zarr::count_registration(name, served);
  std::vector<StoreHandle> dropped;  // released once the registry's lock is let go
  {
    auto& registry = zarr_stores();
    std::lock_guard lock(registry.mutex);
    for (const bool wait : {false, true}) {
      const auto it = registry.handles.find({name, wait});
      if (it == registry.handles.end()) continue;
      dropped.push_back(std::move(it->second));
      registry.handles.erase(it);
    }
  }
  cache::forget_store(name);
  text::font_atlas_forget_store(name);
  return registration;
}

namespace render_traits {

std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view) {
  if (!store_name) {
    if (!view.stores) {
      throw std::runtime_error(
          "A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were "
          "provided.");
    }
    if (view.stores->empty()) {
      throw std::runtime_error("A Zarr layer requires a `store_name`, but the top-level `stores` map is empty.");
    }
    if (view.stores->size() == 1) return view.stores->front().first;
    throw std::runtime_error(
        "A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` map.");
  }
  if (!view.stores) return *store_name;
  std::string available = "[";
  for (const auto& [key, info] : *view.stores) {
    (void)info;
    if (key == *store_name) return *store_name;
    if (available.size() > 1) available += ", ";
    available += debug_quoted(key);
  }
  available += "]";
  throw std::runtime_error("Zarr layer store_name " + debug_quoted(*store_name) +
                           " is not present in the top-level `stores` map (available store names: " + available +
                           ").");
}

}  // namespace render_traits
}  // namespace varnu
