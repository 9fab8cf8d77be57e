#include "heap_rest.hpp"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include <zarrlib/zarrlib.hpp>

#include "loaded_objects.hpp"

namespace varnu {

// Every loaded object is asked for the malloc it sees: one defined anywhere but in glibc means
// another allocator serves the process. (A program not built position-independent refers to
// malloc through an entry of its own, which the dynamic linker names as its malloc too; that entry
// defines nothing.)
bool glibc_malloc_serves() noexcept {
  static const bool glibc = [] {
    const std::optional<std::vector<std::string>> names = loaded_object_names();
    if (!names) return false;
    const auto malloc_of = [](const char* name) -> void* {
      void* const handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
      if (handle == nullptr) return nullptr;
      void* const seen = dlsym(handle, "malloc");
      dlclose(handle);
      return seen;
    };
    void* const own = malloc_of("libc.so.6");
    if (own == nullptr) return false;
    for (const std::string& name : *names) {
      void* const seen = malloc_of(name.empty() ? nullptr : name.c_str());
      Dl_info info{};
      ElfW(Sym)* symbol = nullptr;
      if (seen != nullptr && seen != own &&
          dladdr1(seen, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) != 0 && symbol != nullptr &&
          symbol->st_shndx != SHN_UNDEF) {
        return false;
      }
    }
    return true;
  }();
  return glibc;
}

void give_back_free_heap_pages() noexcept {
  if (glibc_malloc_serves()) malloc_trim(0);
}

void give_back_rested_memory() noexcept {
  zarrlib::release_kept_memory();
  give_back_free_heap_pages();
}

}  // namespace varnu
