#include "heap_rest.hpp"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>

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

void give_back_own_heap_top() noexcept {
  if (!glibc_malloc_serves()) return;
  // Blocks below glibc's least mmap threshold (128 KiB), so that it serves them from the heap; it
  // maps one on its own only where the host fixed a lower threshold, which freeing it then leaves
  // as it is. glibc serves a block from its bins and the heap's top before it grows a heap, so the
  // blocks taken before the heaps grow cover the top; their whole pages are given back, and freed
  // they return to the top without them.
  constexpr std::size_t kBlock = 124 << 10;
  constexpr std::size_t kMostBlocks = (256u << 20) / kBlock;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const struct mallinfo2 before = mallinfo2();
  std::array<void*, kMostBlocks> blocks;
  std::size_t taken = 0;
  while (taken < kMostBlocks) {
    void* const block = malloc(kBlock);
    if (block == nullptr) break;
    blocks[taken++] = block;
    const struct mallinfo2 now = mallinfo2();
    if (now.arena != before.arena || now.hblks != before.hblks) break;  // a heap grew, or it was mapped
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + kBlock) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  for (std::size_t i = 0; i < taken; ++i) free(blocks[i]);
}

void give_back_rested_memory() noexcept {
  zarrlib::release_kept_memory();
  give_back_free_heap_pages();
}

}  // namespace varnu
