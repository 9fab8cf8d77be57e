#pragma once
// A room in the heap of a draw lane's thread, where the lane's draws find the pages of the draws
// before them.
//
// What a draw uses inside llvmpipe (the bins of its primitives, copies of its vertices and
// textures) comes from glibc's heap of the thread that draws, and goes back to it when the draw
// ends; glibc then gives whatever lies at the top of that heap back to the system, so the next
// draw faults the same memory in afresh, page by page. A fresh page costs 13 us to fault in on a
// quiet machine here (90-115 us on a busy one): a 10^5-point scatter faulted 2,000-12,000 pages a
// render, 10^6 points 30,000-45,000, where a heap that keeps its memory faults about 40.
//
// So once a draw has faulted in a megabyte or more, the lane takes half as much again of its heap
// as the draw faulted in, in blocks, and keeps the last block in use (the mark) and frees the
// others: glibc gives back nothing below a block in use, so the room stays in the heap, and the
// next draw finds it (a 10^5-point render then faults about 40 pages). Its pages are faulted in by
// another thread (RoomPages), so that a draw that comes meanwhile is not kept waiting. A draw that
// still faults in a megabyte or more grows the room by what it faulted in, to at most 1.5 times
// what it would have faulted in without the room, reckoned by the bytes of data it draws as the
// draws the room was sized by faulted in for theirs: what is left may be memory the room cannot
// serve, blocks glibc maps on their own. A draw of more than twice their data sizes the room anew,
// at once to as much as its size may need. Two draws in a row that fault in half as much as
// without the room or more show that it does not serve the lane's draws (their memory comes from
// elsewhere), and the lane gives it up until it has rested. Once the lane has rested, the free
// memory of the lane's heap is taken once more and its pages given back before it is freed (glibc
// would give back only what lies above the last block in use, and draws leave a few blocks in use,
// caches of the libraries they call, anywhere).
//
// A room is taken, and pages given back, only in a heap that is the lane's alone, and that is
// checked before each time, not inferred from settings: glibc's malloc serves the process (not
// another allocator preloaded, nor a sanitizer's), and the arena glibc gives the lane's thread is
// one no other thread is attached to, as glibc's own record of the arena says (a host's
// mallopt(M_ARENA_MAX, n), a tunable, or more threads than arenas put threads in arenas they
// share, the main one included). Elsewhere the lane keeps off the heap, as under another allocator.
// Taking blocks, for a room or to give pages back, stops at the first block that does not come
// from that heap (one glibc mapped on its own, as it does for all of them below a host's low mmap
// threshold). The room moves none of glibc's settings: its blocks are below the least mmap
// threshold, so glibc serves them from the heap and freeing them changes neither threshold. All
// rooms together hold at most a sixteenth of the memory the process may use (RoomBudget).

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace varnu {

// What all rooms may hold together, reckoned before any room asks, and what they hold now.
class RoomBudget {
 public:
  explicit RoomBudget(std::size_t bytes) noexcept : bytes_(bytes) {}

  // Sets a room's share to `wanted` bytes, or to what the other rooms leave of the budget; `held`
  // is the room's share until now. Returns the share.
  std::size_t share(std::size_t held, std::size_t wanted) noexcept;

 private:
  const std::size_t bytes_;
  std::atomic<std::size_t> held_{0};
};

// The pages of a room just taken, faulted in from a thread other than the lane's, while a draw may
// already run there: madvise(MADV_POPULATE_WRITE) faults pages in without writing a byte, so what
// the draw has put there stays as it is. Measured, 10^6 points back to back after 10^5: the first
// four renders at the new size faulted 11,000-15,000 pages each on the lane (45-60 MB, 410-460 ms
// against 310 ms once warm); faulted in beside them, the slowest of nine renders took 1.11-1.28
// times their median in three runs (1.28-1.78 before).
class RoomPages {
 public:
  // The blocks (of the room's size each) whose pages are to be faulted in.
  explicit RoomPages(std::vector<char*> blocks) noexcept;

  // On a thread other than the lane's: faults the blocks' pages in until done or until the room
  // is given back.
  void fault_in() noexcept;

  // The bytes not faulted in yet.
  std::size_t left() const noexcept { return left_.load(std::memory_order_relaxed); }

  // On the lane's thread, before its room goes: returns once no page is being faulted in, and
  // none will be.
  void cancel() noexcept;

  // When the lanes stop: every fault-in ends at its next block, so that none holds up the exit.
  static void stop_all() noexcept;

 private:
  std::mutex mutex_;  // held while a block is faulted in
  bool cancelled_ = false;
  std::vector<char*> blocks_;
  std::atomic<std::size_t> left_{0};
};

class LaneRoom {
 public:
  explicit LaneRoom(RoomBudget& budget) noexcept : budget_(budget) {}

  // On the lane's thread, when its draws begin: notes what of the room is not faulted in yet.
  void before_draws() noexcept;

  // On the lane's thread, once its draws have ended, with the bytes of data the last of them drew:
  // reads what they faulted in and returns the bytes the room should hold from now on (0: leave
  // it as it is), for take(). A room that does not help is given up here.
  std::size_t after_draws(std::size_t data_bytes) noexcept;

  // On the lane's thread with no draw running: holds a room of `bytes` (as much of it as the budget
  // and the heap allow; none where the heap is not the lane's own). Returns the pages of the blocks
  // taken, for another thread to fault in (null when none were taken, or no memory to note them:
  // the draw then faults in what it uses itself).
  std::shared_ptr<RoomPages> take(std::size_t bytes) noexcept;

  // On the lane's thread once it has rested: gives the room back, pages and all, and the pages of
  // whatever else its heap holds free. The next draws may take a room anew.
  void give_back() noexcept;

  // On the lane's thread with no room held and no draw running: gives back the pages of the free
  // memory of the lane's heap, where what others let go of after the lane rested was left (a kept
  // GPU device holds what llvmpipe binned on the lane, 200-400 bytes a point, until it is
  // released after its own rest: 16 concurrent 10^6-point renders left 1.2 GB free but resident).
  void give_back_heap() noexcept;

  // Once the lane's thread has ended: frees what the room holds.
  void drop() noexcept;

  // The bytes held now, read from any thread.
  std::size_t held() const noexcept { return bytes_.load(std::memory_order_relaxed); }

  // Whether the calling thread's heap is its alone (see above), as glibc's records say now.
  static bool heap_is_own() noexcept;

 private:
  void forget() noexcept;
  void cancel_pages() noexcept;

  RoomBudget& budget_;
  void* mark_ = nullptr;             // the block kept in use above the room
  std::shared_ptr<RoomPages> pages_;  // of the room taken last
  std::atomic<std::size_t> bytes_{0};
  std::size_t faults_seen_ = 0;  // the thread's minor faults when last read
  std::size_t unwritten_ = 0;    // bytes of the room not faulted in when the draws began
  // Bytes a draw faults in without the room, for each byte of data it draws (and a megabyte), by
  // the draws the room was sized by, the largest of which drew `sized_for_` bytes of data.
  double rate_ = 0;
  std::size_t sized_for_ = 0;
  std::size_t misses_ = 0;  // draws in a row that faulted in about as much as without the room
  bool given_up_ = false;   // until the lane rests
};

}  // namespace varnu
