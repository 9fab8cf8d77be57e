#include "lane_room.hpp"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "process_memory.hpp"

namespace varnu {
namespace {

// The room is taken in blocks below glibc's least mmap threshold (128 KiB): glibc serves them
// from the heap however its thresholds have moved, and freeing them moves none.
constexpr std::size_t kBlockBytes = std::size_t(64) << 10;
// A draw that faults in less than this takes no room and grows none: its pages cost less than a
// millisecond or two, and a room sized by so little would be mostly noise.
constexpr std::size_t kLeastBytes = std::size_t(1) << 20;

std::size_t page_bytes() {
  static const std::size_t bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return bytes;
}

// What all rooms hold together, against their budget: a sixteenth of the memory the process may
// use.
std::atomic<std::size_t> g_held{0};

std::size_t budget() {
  static const std::size_t bytes = usable_memory() / 16;
  return bytes;
}

// Sets a room's share of the budget to `wanted` bytes, or to what the other rooms leave of it;
// `held` is the room's share until now. Returns the share.
std::size_t share(std::size_t held, std::size_t wanted) noexcept {
  std::size_t total = g_held.load();
  for (;;) {
    const std::size_t others = total - held;
    const std::size_t granted = std::min(wanted, budget() > others ? budget() - others : 0);
    if (g_held.compare_exchange_weak(total, others + granted)) return granted;
  }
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
// its malloc too; that entry defines nothing.)
bool glibc_malloc() noexcept {
  static const bool glibc = [] {
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) return false;
    void* const own = dlsym(libc, "malloc");
    dlclose(libc);
    if (own == nullptr) return false;
    struct Search {
      void* own;
      bool other = false;
    } search{own};
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
          auto& search = *static_cast<Search*>(data);
          const bool program = object->dlpi_name == nullptr || object->dlpi_name[0] == '\0';
          void* handle = dlopen(program ? nullptr : object->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
          if (handle == nullptr) return 0;
          void* const seen = dlsym(handle, "malloc");
          dlclose(handle);
          Dl_info info{};
          ElfW(Sym)* symbol = nullptr;
          if (seen != nullptr && seen != search.own &&
              dladdr1(seen, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) != 0 && symbol != nullptr &&
              symbol->st_shndx != SHN_UNDEF) {
            search.other = true;
          }
          return search.other ? 1 : 0;
        },
        &search);
    return !search.other;
  }();
  return glibc;
}

// The most arenas glibc makes before threads share them: what MALLOC_ARENA_MAX or the tunable
// glibc.malloc.arena_max sets (the smaller when both do), else 8 per processor.
std::size_t arena_limit() noexcept {
  static const std::size_t limit = [] {
    std::size_t set = 0;
    const auto note = [&set](const char* text) {
      if (text == nullptr) return;
      const unsigned long value = std::strtoul(text, nullptr, 10);
      if (value > 0) set = set == 0 ? value : std::min<std::size_t>(set, value);
    };
    note(std::getenv("MALLOC_ARENA_MAX"));
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
      static constexpr char kArenaMax[] = "glibc.malloc.arena_max=";
      if (const char* at = std::strstr(tunables, kArenaMax)) note(at + sizeof kArenaMax - 1);
    }
    return set > 0 ? set : std::size_t(8) * static_cast<std::size_t>(std::max(1, get_nprocs()));
  }();
  return limit;
}

// The threads of the process now (field 20 of /proc/self/stat), read without allocating; 0 when
// it cannot be read.
std::size_t process_threads() noexcept {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return 0;
  text[length] = '\0';
  // The fields after the command's name (which may hold spaces) start at its closing parenthesis:
  // the state is field 3, the threads field 20.
  const char* at = std::strrchr(text, ')');
  for (int field = 2; at != nullptr && field < 20; ++field) at = std::strchr(at + 1, ' ');
  return at != nullptr ? std::strtoul(at + 1, nullptr, 10) : 0;
}

// Whether glibc took `block` from the heap: a block from the heap holds a few bytes more than
// asked at most, a block mapped on its own the rest of its last page.
bool from_heap(void* block) noexcept { return malloc_usable_size(block) < kBlockBytes + 64; }

// The whole pages of blocks of kBlockBytes, as spans: blocks that glibc laid one after another
// (a few words of its own between them) make one span.
std::vector<std::pair<char*, std::size_t>> page_spans(std::vector<char*> blocks) {
  std::sort(blocks.begin(), blocks.end());
  std::vector<std::pair<char*, std::size_t>> spans;
  const auto page = static_cast<std::uintptr_t>(page_bytes());
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  const auto close = [&] {
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = end & ~(page - 1);
    if (last > first) spans.emplace_back(reinterpret_cast<char*>(first), last - first);
  };
  for (char* block : blocks) {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    if (end != 0 && at <= end + 64) {
      end = std::max(end, at + kBlockBytes);
      continue;
    }
    if (end != 0) close();
    begin = at;
    end = at + kBlockBytes;
  }
  if (end != 0) close();
  return spans;
}

// The blocks a room takes and frees are linked through their first bytes.
void*& next_of(void* block) noexcept { return *static_cast<void**>(block); }

}  // namespace

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {
std::atomic<bool> g_pages_stopped{false};
}  // namespace

void UnwrittenPages::fault_in() noexcept {
  static std::atomic<bool> unsupported{false};
  constexpr std::size_t kStep = std::size_t(1) << 20;
  for (const auto& [begin, bytes] : spans_) {
    for (std::size_t at = 0; at < bytes; at += kStep) {
      std::lock_guard lock(mutex_);
      if (cancelled_ || unsupported.load(std::memory_order_relaxed) || g_pages_stopped.load()) return;
      if (madvise(begin + at, std::min(kStep, bytes - at), MADV_POPULATE_WRITE) != 0) {
        // An older kernel (EINVAL) leaves the pages to the draw, as does anything else.
        if (errno == EINVAL) unsupported.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
}

void UnwrittenPages::stop_all() noexcept { g_pages_stopped.store(true); }

void UnwrittenPages::cancel() noexcept {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

bool LaneRoom::can_work() noexcept {
  if (!glibc_malloc()) return false;
  const std::size_t threads = process_threads();
  return threads > 0 && threads <= arena_limit();
}

std::size_t LaneRoom::after_draws(std::size_t data_bytes) noexcept {
  const std::size_t now = thread_faults();
  // The pages of the room that were left unwritten, faulted in by the draw, are the room serving
  // it: they stay.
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
    return can_work() ? most() : 0;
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

std::shared_ptr<UnwrittenPages> LaneRoom::take(std::size_t bytes, const std::atomic<std::size_t>* arriving) noexcept {
  if (given_up_ || !can_work()) return nullptr;
  const std::size_t held = this->held();
  const std::size_t granted = share(held, bytes);
  if (granted <= held) {
    share(granted, held);  // the room stays as it is
    return nullptr;
  }
  // Blocks are taken from the heap's free pieces first (the room held so far among them), then
  // from its top: the last one taken lies above every other taken from the top. It is kept in
  // use, a mark below which glibc gives nothing back, and the mark before it and the other blocks
  // are freed, all of it one room again.
  void* taken = nullptr;
  std::size_t count = 0;
  while (count * kBlockBytes < granted) {
    void* block = std::malloc(kBlockBytes);
    if (block == nullptr) break;
    if (!from_heap(block)) {
      std::free(block);
      break;
    }
    next_of(block) = taken;
    taken = block;
    ++count;
  }
  if (taken != nullptr) {
    std::free(mark_);
    mark_ = std::exchange(taken, next_of(taken));
  }
  std::size_t unwritten = count > 0 ? (count - 1) * kBlockBytes : 0;
  // The blocks left unwritten, noted while there is memory for it.
  std::vector<char*> unwritten_blocks;
  bool noting = true;
  try {
    unwritten_blocks.reserve(count);
  } catch (...) {
    noting = false;
  }
  while (taken != nullptr) {
    void* const block = std::exchange(taken, next_of(taken));
    if (arriving != nullptr && arriving->load(std::memory_order_relaxed) == 0) {
      for (std::size_t at = page_bytes(); at < kBlockBytes; at += page_bytes()) {
        static_cast<volatile char*>(block)[at] = 0;
      }
      unwritten -= kBlockBytes;
    } else if (noting) {
      try {
        unwritten_blocks.push_back(static_cast<char*>(block));
      } catch (...) {
        noting = false;
      }
    }
    std::free(block);
  }
  const std::size_t kept = count > 0 ? count * kBlockBytes : held;
  share(granted, kept);
  bytes_.store(kept);
  unwritten_ = count > 0 ? unwritten : unwritten_;
  faults_seen_ = thread_faults();
  if (!noting || unwritten_blocks.empty()) return nullptr;
  try {
    cancel_unwritten_pages();
    unwritten_pages_ = std::make_shared<UnwrittenPages>(page_spans(std::move(unwritten_blocks)));
    return unwritten_pages_;
  } catch (...) {
    return nullptr;
  }
}

void LaneRoom::cancel_unwritten_pages() noexcept {
  if (unwritten_pages_) std::exchange(unwritten_pages_, nullptr)->cancel();
}

void LaneRoom::give_back() noexcept {
  cancel_unwritten_pages();
  // With or without a room: what the lane's draws left in its heap is given back too. Only while
  // the lane's heap is its own: should threads have come to share arenas since, the room is
  // freed as it is.
  if (can_work()) give_back_free_pages();
  forget();
  faults_seen_ = thread_faults();
  unwritten_ = 0;
}

void LaneRoom::give_back_heap() noexcept {
  if (mark_ != nullptr || !can_work()) return;
  give_back_free_pages();
  faults_seen_ = thread_faults();
}

void LaneRoom::give_back_free_pages() noexcept {
  // The free memory of the lane's heap, the room's and whatever the draws left free beside it,
  // taken once more in blocks until glibc has to grow a heap for the next: their pages are given
  // back before they are freed (glibc alone would give back only what lies at the top of the
  // heap, above the last block in use). glibc's totals are read every 64 blocks (4 MiB), not at
  // every block: reading them locks every arena of the process in turn, the host's too, and a
  // heap of a gigabyte free took 16,000 blocks. At most 4 MiB of the heap's new top is taken
  // past the free memory, and its pages given back with the rest.
  void* taken = nullptr;
  const std::size_t system = mallinfo2().arena;
  std::size_t count = 0;
  while (void* block = std::malloc(kBlockBytes)) {
    next_of(block) = taken;
    taken = block;
    if (++count % 64 == 0 && mallinfo2().arena > system) break;
  }
  while (taken != nullptr) {
    void* const block = std::exchange(taken, next_of(taken));
    // The first page holds the link and, once freed, glibc's own words.
    give_pages_back(static_cast<char*>(block) + sizeof(void*), kBlockBytes - sizeof(void*));
    std::free(block);
  }
}

void LaneRoom::drop() noexcept { forget(); }

void LaneRoom::forget() noexcept {
  cancel_unwritten_pages();
  std::free(std::exchange(mark_, nullptr));
  share(held(), 0);
  bytes_.store(0);
  rate_ = 0;
  sized_for_ = 0;
  misses_ = 0;
  given_up_ = false;
}

}  // namespace varnu
