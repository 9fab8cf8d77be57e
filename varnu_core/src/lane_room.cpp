#include "lane_room.hpp"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "process_memory.hpp"

namespace varnu {
namespace {

// The room is taken in blocks below glibc's least mmap threshold (128 KiB): glibc serves them
// from the heap however its thresholds have moved, and freeing them moves none.
constexpr std::size_t kBlockBytes = std::size_t(64) << 10;
// A draw that faults in less than this takes no room and grows none: its pages cost less than a
// millisecond or two, and a room sized by so little would be mostly noise.
constexpr std::size_t kLeastBytes = std::size_t(1) << 20;

std::size_t page_bytes() noexcept {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

// The minor page faults of the calling thread so far.
std::size_t thread_faults() noexcept {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<std::size_t>(usage.ru_minflt);
}

// Whether glibc serves malloc in this process: a preloaded allocator (jemalloc, tcmalloc), a
// sanitizer's or one the program is built with replaces malloc for every caller, and its blocks
// say nothing of glibc's heap. Every loaded object is asked for the malloc it sees: one defined
// anywhere but in glibc means another allocator is loaded. (A program not built position-
// independent refers to malloc through an entry of its own, which the dynamic linker names as
// its malloc too; that entry defines nothing.) The objects are only named while the loader
// iterates over them, and asked once it is done: it iterates holding a lock of its own, and a
// dlopen, dlsym or dladdr inside takes its main lock, the two locks a dlopen on another thread
// takes in the other order, and the two threads would wait for each other for good.
bool glibc_malloc() noexcept {
  static const bool glibc = [] {
    struct Objects {
      std::vector<std::string> names;  // "" for the program
      bool whole = true;
    } objects;
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
          auto& objects = *static_cast<Objects*>(data);
          try {
            objects.names.emplace_back(object->dlpi_name != nullptr ? object->dlpi_name : "");
            return 0;
          } catch (...) {
            objects.whole = false;
            return 1;
          }
        },
        &objects);
    if (!objects.whole) return false;
    const auto malloc_of = [](const char* name) -> void* {
      void* const handle = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
      if (handle == nullptr) return nullptr;
      void* const seen = dlsym(handle, "malloc");
      dlclose(handle);
      return seen;
    };
    void* const own = malloc_of("libc.so.6");
    if (own == nullptr) return false;
    for (const std::string& name : objects.names) {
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

// glibc's records of its heap, read to know whose heap a block is in. In the word before a block,
// glibc keeps its size and flags: mapped on its own (2), from an arena other than the main one
// (4). The heaps of such an arena are mappings aligned to 64 MiB, each beginning with a record
// (heap_info) of its arena, the heap before it and the bytes it holds; the arena's own record
// (malloc_state) lies after that of its first heap and counts the threads attached to the arena
// and the bytes its heaps hold. These are glibc's internals, laid out so from 2.35 (when the heap's
// record gained its page size) to 2.41 at least, and read only there, only while no tunable
// changes the heaps' size (glibc.malloc.hugetlb=2 and above), through process_vm_readv, which
// fails where a read would fault, and where the arena's record lies where the layout puts it.
constexpr std::uintptr_t kHeapBytes = std::uintptr_t(64) << 20;
constexpr std::uintptr_t kHeapRecordBytes = 48;
constexpr std::uintptr_t kAttachedAt = 2176;  // in malloc_state, then the bytes its heaps hold
constexpr std::size_t kMappedFlag = 2, kOtherArenaFlag = 4;

struct HeapRecord {
  std::uintptr_t arena;
  std::uintptr_t before;
  std::size_t bytes;
};

struct ArenaCounts {
  std::size_t attached;
  std::size_t system_bytes;
};

template <class T>
bool read_record(std::uintptr_t at, T& out) noexcept {
  iovec local{&out, sizeof out};
  iovec remote{reinterpret_cast<void*>(at), sizeof out};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof out);
}

bool layout_known() noexcept {
  static const bool known = [] {
    unsigned major = 0, minor = 0;
    if (std::sscanf(gnu_get_libc_version(), "%u.%u", &major, &minor) != 2 || major != 2 || minor < 35 ||
        minor > 41) {
      return false;
    }
    // glibc.malloc.hugetlb=0 or 1 leave the heaps' size as it is.
    static constexpr char kHugetlb[] = "glibc.malloc.hugetlb=";
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    const char* value = tunables != nullptr ? std::strstr(tunables, kHugetlb) : nullptr;
    if (value == nullptr) return true;
    value += sizeof kHugetlb - 1;
    return (value[0] == '0' || value[0] == '1') && (value[1] == '\0' || value[1] == ':');
  }();
  return known;
}

// The heap of the calling thread's arena, where it is the thread's alone: blocks malloc gives the
// thread are checked to come from it.
class OwnHeap {
 public:
  // Read from a block taken for the purpose, above the sizes glibc caches for each thread across
  // arenas; empty unless the arena is proven the thread's alone.
  OwnHeap() noexcept {
    if (!glibc_malloc() || !layout_known()) return;
    void* const probe = std::malloc(4096);
    if (probe == nullptr) return;
    const std::uintptr_t arena = arena_of(probe);
    ArenaCounts counts{};
    if (arena != 0 && read_record(arena + kAttachedAt, counts) && counts.attached == 1) {
      arena_ = arena;
      heap_ = reinterpret_cast<std::uintptr_t>(probe) & ~(kHeapBytes - 1);
    }
    std::free(probe);
  }

  explicit operator bool() const noexcept { return arena_ != 0; }

  // Whether `block`, given by malloc on this thread, comes from this heap: not mapped on its own,
  // nor from another arena.
  bool holds(const void* block) noexcept {
    const std::uintptr_t heap = reinterpret_cast<std::uintptr_t>(block) & ~(kHeapBytes - 1);
    if (heap == heap_) return (flags(block) & (kMappedFlag | kOtherArenaFlag)) == kOtherArenaFlag;
    if (arena_of(block) != arena_) return false;
    heap_ = heap;
    return true;
  }

  // The bytes the arena's heaps hold (0 when it cannot be read).
  std::size_t system_bytes() const noexcept {
    ArenaCounts counts{};
    return read_record(arena_ + kAttachedAt, counts) ? counts.system_bytes : 0;
  }

 private:
  // The word glibc keeps before the block (read through its address: the compiler knows the
  // block's bounds, not glibc's words around it).
  static std::size_t flags(const void* block) noexcept {
    return *reinterpret_cast<const std::size_t*>(reinterpret_cast<std::uintptr_t>(block) - sizeof(std::size_t));
  }

  // The arena a block comes from, or 0 (mapped on its own, from the main arena, or glibc's records
  // not as known).
  static std::uintptr_t arena_of(const void* block) noexcept {
    if ((flags(block) & (kMappedFlag | kOtherArenaFlag)) != kOtherArenaFlag) return 0;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t heap = at & ~(kHeapBytes - 1);
    HeapRecord record{};
    if (!read_record(heap, record) || at - heap >= record.bytes || record.arena % kHeapBytes != kHeapRecordBytes) {
      return 0;
    }
    return record.arena;
  }

  std::uintptr_t arena_ = 0;
  std::uintptr_t heap_ = 0;  // the heap of the arena a block was last found in
};

// The free memory of the lane's heap, taken in blocks until glibc grows the heap for one (or gives
// one that does not come from it): the pages of all of them are given back before they are
// freed. glibc alone would give back only what lies at the top of the heap, above the last block
// in use. The blocks are linked through their first bytes, so that nothing is allocated.
void give_back_free_pages(OwnHeap& heap) noexcept {
  void* taken = nullptr;
  const std::size_t system = heap.system_bytes();
  while (void* block = std::malloc(kBlockBytes)) {
    if (!heap.holds(block)) {
      std::free(block);
      break;
    }
    *static_cast<void**>(block) = taken;
    taken = block;
    if (heap.system_bytes() != system) break;
  }
  while (taken != nullptr) {
    void* const block = std::exchange(taken, *static_cast<void**>(taken));
    // The first page holds the link and, once freed, glibc's own words.
    give_pages_back(static_cast<char*>(block) + sizeof(void*), kBlockBytes - sizeof(void*));
    std::free(block);
  }
}

std::atomic<bool> g_pages_stopped{false};

}  // namespace

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

std::size_t RoomBudget::share(std::size_t held, std::size_t wanted) noexcept {
  std::size_t total = held_.load();
  for (;;) {
    const std::size_t others = total - held;
    const std::size_t granted = std::min(wanted, bytes_ > others ? bytes_ - others : 0);
    if (held_.compare_exchange_weak(total, others + granted)) return granted;
  }
}

RoomPages::RoomPages(std::vector<char*> blocks) noexcept
    : blocks_(std::move(blocks)), left_(blocks_.size() * kBlockBytes) {}

void RoomPages::fault_in() noexcept {
  static std::atomic<bool> unsupported{false};
  const auto page = static_cast<std::uintptr_t>(page_bytes());
  for (char* block : blocks_) {
    std::lock_guard lock(mutex_);
    if (cancelled_ || g_pages_stopped.load()) return;
    // The block's whole pages.
    const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(block) + kBlockBytes) & ~(page - 1);
    if (unsupported.load(std::memory_order_relaxed) ||
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) {
      // An older kernel (EINVAL) leaves the pages to the draw, as does anything else: what the
      // draw faults in of them then counts as its own.
      if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
      left_.store(0, std::memory_order_relaxed);
      return;
    }
    left_.fetch_sub(kBlockBytes, std::memory_order_relaxed);
  }
}

void RoomPages::stop_all() noexcept { g_pages_stopped.store(true); }

void RoomPages::cancel() noexcept {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool LaneRoom::heap_is_own() noexcept { return static_cast<bool>(OwnHeap()); }

void LaneRoom::before_draws() noexcept { unwritten_ = pages_ ? pages_->left() : 0; }

std::size_t LaneRoom::after_draws(std::size_t data_bytes) noexcept {
  const std::size_t now = thread_faults();
  // The pages of the room not faulted in when the draws began, faulted in by them, are the room
  // serving them: they stay.
  const std::size_t faulted_in = (now - std::exchange(faults_seen_, now)) * page_bytes();
  const std::size_t faulted = faulted_in - std::min(faulted_in, std::exchange(unwritten_, 0));
  // What a draw faults in grows with the data it draws; a draw of little data still faults in a
  // megabyte or more (its targets and read-back).
  const double size = static_cast<double>(data_bytes + kLeastBytes);
  if (given_up_) return 0;
  if (faulted < kLeastBytes) {
    misses_ = 0;
    return 0;
  }
  // At most half as much again as the draw would have faulted in without the room (draws do not
  // take the same pieces of it every time): what is left may be memory the room cannot serve
  // (blocks glibc maps on their own).
  const auto most = [&] { return static_cast<std::size_t>(1.5 * rate_ * size); };
  if (mark_ == nullptr) {
    rate_ = static_cast<double>(faulted) / size;
    sized_for_ = data_bytes;
    misses_ = 0;
    return most();
  }
  if (data_bytes > 2 * sized_for_) {
    // A larger draw than the room was sized by: without the room it would have faulted in about
    // what the room served and what it faulted in beside it (reckoned afresh: the first draw after
    // a rest may have faulted in much more for its size, things done once). The next one of its
    // size finds all the room it may need.
    rate_ = static_cast<double>(held() + faulted) / size;
    sized_for_ = data_bytes;
    misses_ = 0;
    return most();
  }
  if (static_cast<double>(faulted) < rate_ * size / 2) {
    misses_ = 0;
  } else if (++misses_ == 2) {
    // Twice in a row half as much as without a room or more: the room is not where the lane's
    // draws find their memory.
    give_back();
    given_up_ = true;
    return 0;
  }
  // The room grows by what the draw faulted in.
  return std::min(held() + faulted, most());
}

std::shared_ptr<RoomPages> LaneRoom::take(std::size_t bytes) noexcept {
  if (given_up_) return nullptr;
  OwnHeap heap;
  if (!heap) return nullptr;
  const std::size_t held = this->held();
  const std::size_t granted = budget_.share(held, bytes);
  // Room to note every block is made first: nothing below allocates.
  std::vector<char*> blocks;
  bool grows = granted > held;
  try {
    if (grows) blocks.reserve(granted / kBlockBytes + 1);
  } catch (...) {
    grows = false;
  }
  if (!grows) {
    budget_.share(granted, held);  // the room stays as it is
    return nullptr;
  }
  // Blocks are taken from the heap's free pieces first (the room held so far among them), then
  // from its top: the last one taken lies above every other taken from the top. It is kept in
  // use, a mark below which glibc gives nothing back, and the mark before it and the other blocks
  // are freed, all of it one room again.
  while (blocks.size() * kBlockBytes < granted) {
    void* const block = std::malloc(kBlockBytes);
    if (block == nullptr) break;
    if (!heap.holds(block)) {
      std::free(block);
      break;
    }
    blocks.push_back(static_cast<char*>(block));
  }
  if (blocks.empty()) {
    budget_.share(granted, held);
    return nullptr;
  }
  const std::size_t kept = blocks.size() * kBlockBytes;
  std::free(std::exchange(mark_, blocks.back()));
  blocks.pop_back();
  for (char* block : blocks) std::free(block);
  budget_.share(granted, kept);
  bytes_.store(kept);
  faults_seen_ = thread_faults();
  cancel_pages();
  try {
    pages_ = std::make_shared<RoomPages>(std::move(blocks));
    return pages_;
  } catch (...) {
    return nullptr;
  }
}

void LaneRoom::cancel_pages() noexcept {
  if (pages_) std::exchange(pages_, nullptr)->cancel();
}

void LaneRoom::give_back() noexcept {
  cancel_pages();
  // With or without a room: what the lane's draws left in its heap is given back too. Only while
  // the lane's heap is its own: should threads have come to share its arena since, the room is
  // freed as it is.
  if (OwnHeap heap; heap) give_back_free_pages(heap);
  forget();
  faults_seen_ = thread_faults();
}

void LaneRoom::give_back_heap() noexcept {
  if (mark_ != nullptr) return;
  if (OwnHeap heap; heap) give_back_free_pages(heap);
  faults_seen_ = thread_faults();
}

void LaneRoom::drop() noexcept { forget(); }

void LaneRoom::forget() noexcept {
  cancel_pages();
  std::free(std::exchange(mark_, nullptr));
  budget_.share(held(), 0);
  bytes_.store(0);
  unwritten_ = 0;
  rate_ = 0;
  sized_for_ = 0;
  misses_ = 0;
  given_up_ = false;
}

}  // namespace varnu
