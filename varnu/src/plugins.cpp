#include "plugins.hpp"

#include <mutex>

#include "registry.hpp"

namespace varnu::plugins {

void register_all_layers() {
  registry::register_builtin_layers();
  static std::once_flag once;
  std::call_once(once, [] {
    // The Zarr-backed layer types register here.
  });
}

}  // namespace varnu::plugins
