#pragma once
// Pages of a block of the heap that the library is about to free, given back to the system first.
//
// glibc returns freed memory to the system only from the top of a heap: a large block freed below
// a block still in use stays resident, however long the process lives. The library gives back
// the pages of what it kept for a while (a draw lane's room, spare column buffers) before it
// frees it, so that what it kept leaves the process's memory when it lets go, wherever it lay.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace varnu {

// The whole pages inside [p, p + bytes) read as zero again and stop counting as the process's
// memory; p must be a block (or part of one) the caller owns and no longer reads.
inline void give_pages_back(void* p, std::size_t bytes) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes) & ~(page - 1);
  if (p != nullptr && end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace varnu
