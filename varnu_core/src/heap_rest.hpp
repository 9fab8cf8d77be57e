#pragma once
// What the process gives back once it has rested: no request in flight for the runtime's rest
// (runtime::kRest). By then what the library kept for the next request has gone (idle GPU
// devices, spare buffers), but glibc keeps the memory its arenas were given back: it returns to
// the system only what lies at the top of a heap above the last block in use, once that passes its
// trim threshold, and draws and SVG scenes leave blocks in use (caches of the libraries they call)
// anywhere in the heaps of the threads that ran them.

namespace varnu {

// Whether glibc's malloc serves the process: no other allocator (a preloaded jemalloc or tcmalloc,
// a sanitizer's, one linked into the program) defines malloc. Asked once.
bool glibc_malloc_serves() noexcept;

// Where glibc's malloc serves the process, gives the free pages of all its heaps back to the
// system (malloc_trim(0), which sets nothing: thresholds and options stay as the host set them).
void give_back_free_heap_pages() noexcept;

// Gives back to the system what the process rests on: the blocks the Zarr library keeps for
// reads, and the free pages of the heaps (give_back_free_heap_pages).
void give_back_rested_memory() noexcept;

// Where glibc's malloc serves the process, gives back the pages of the free top of the calling
// thread's heap, which malloc_trim leaves in place: glibc keeps a thread heap's top up to its trim
// threshold, which rises to twice any block it mapped on its own and saw freed (up to 64 MiB). Run
// on each of the runtime's threads once the process has rested, one thread at a time: it stops
// when any heap grows, so another thread's growing would end it early.
void give_back_own_heap_top() noexcept;

}  // namespace varnu
