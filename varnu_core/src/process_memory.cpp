#include "process_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace varnu {

std::size_t usable_memory() {
  static const std::size_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::size_t usable = pages > 0 && page_size > 0 ? std::size_t(pages) * std::size_t(page_size) : std::size_t(8) << 30;
    std::ifstream limit("/sys/fs/cgroup/memory.max");
    unsigned long long cgroup = 0;
    if (limit >> cgroup && cgroup > 0) usable = std::min<std::size_t>(usable, cgroup);
    return usable;
  }();
  return bytes;
}

void give_pages_back(void* p, std::size_t bytes) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (p != nullptr && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace varnu
