/*
 * Gathers the names through a dl_iterate_phdr callback that fills a local struct.
 */
#include "loaded_objects.hpp"

#include <link.h>

namespace varnu {

std::optional<std::vector<std::string>> loaded_object_names() noexcept {
  struct Objects {
    std::vector<std::string> names;
    bool whole = true;
  } objects;
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        auto& objects = *static_cast<Objects*>(data);
        try {
          objects.names.emplace_back(object->dlpi_name != nullptr ? object->dlpi_name : "");
          return 0;
        } catch (...) {
          // An exception must not unwind through the C iterator, so the flag carries the failure
          // out and returning 1 stops the iteration.
          objects.whole = false;
          return 1;
        }
      },
      &objects);
  if (!objects.whole) return std::nullopt;
  return std::move(objects.names);
}

}  // namespace varnu
