#pragma once
// The process's memory as the library sees it: how much the process may use, and pages of memory
// the library kept for a while given back to the system before it lets go of them.

#include <cstddef>

namespace varnu {

// The memory this process may use: physical memory, or its control group's limit when lower.
// Read once; the budgets of what the library keeps between requests are parts of it.
std::size_t usable_memory();

// The whole pages inside [p, p + bytes) read as zero again and stop counting as the process's
// memory; p must be a block (or part of one) the caller owns and no longer reads.
//
// glibc returns freed memory to the system only from the top of a heap: a large block freed below
// a block still in use stays resident, however long the process lives. The library gives back
// the pages of what it kept for a while (a draw lane's room, spare column buffers) before it
// frees it, so that what it kept leaves the process's memory when it lets go, wherever it lay.
void give_pages_back(void* p, std::size_t bytes) noexcept;

}  // namespace varnu
