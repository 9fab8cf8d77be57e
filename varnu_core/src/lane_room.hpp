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
// as the draw faulted in, in blocks, writing each of their pages while no draw is on its way to the
// lane (one that comes is not kept waiting: it faults in what it uses of the rest itself; back to
// back, writing the room of a first 10^6-point draw held the next render up by 700 ms); it keeps
// the last block in use (the mark) and frees the others: glibc gives back nothing below a block
// in use, so the room stays in the heap with its pages, and the next draw finds them (a
// 10^5-point render then faults about 40 pages). A draw that still faults in a megabyte or more grows the room by what it faulted in,
// to at most 1.5 times what it would have faulted in without the room, reckoned by the bytes of data
// it draws as the draws the room was sized by faulted in for theirs: what is left may be memory
// the room cannot serve, blocks glibc maps on their own. A draw of more than twice their data
// sizes the room anew, at once to as much as its size may need. Two draws in a row that fault in half as
// much as without the room or more show that it does not serve the lane's draws (their memory
// comes from elsewhere, or other threads take the room), and the lane gives it up until it has
// rested. Once the lane has rested, the free memory of the lane's heap is taken once more and its
// pages given back before it is freed (glibc would give back only what lies above the last block
// in use, and draws leave a few blocks in use, caches of the libraries they call, anywhere).
//
// A room is taken only where it can work: where glibc's malloc serves the process (not another
// allocator preloaded, nor a sanitizer's), and while no more threads run than glibc makes arenas
// for (MALLOC_ARENA_MAX, or 8 per processor), so that each thread has an arena of its own, only
// the lane's own draws use its room, and its give-back touches no other thread's memory. It moves none of glibc's settings: its blocks are below
// the least mmap threshold, so glibc serves them from the heap and freeing them changes neither
// threshold. All rooms together hold at most a sixteenth of the memory the process may use.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace varnu {

// The pages of a room its lane left unwritten because a draw came: faulted in from another thread
// while that draw runs, so that it finds them. madvise(MADV_POPULATE_WRITE) faults pages in
// without writing a byte, so what the draw has already put there stays as it is. Measured, 10^6
// points back to back after 10^5: the first four renders at the new size faulted 11,000-15,000
// pages each on the lane (45-60 MB, 410-460 ms against 310 ms once warm); faulted in beside them,
// the slowest of nine renders took 1.11-1.28 times their median in three runs (1.28-1.78 before).
class UnwrittenPages {
 public:
  explicit UnwrittenPages(std::vector<std::pair<char*, std::size_t>> spans) : spans_(std::move(spans)) {}

  // On a thread other than the lane's: faults the pages in, a megabyte at a time, until done or
  // until the room is given back.
  void fault_in() noexcept;

  // On the lane's thread, before its room goes: returns once no page is being faulted in, and
  // none will be.
  void cancel() noexcept;

  // When the lanes stop: every fault-in ends at its next megabyte, so that none holds up the exit.
  static void stop_all() noexcept;

 private:
  std::mutex mutex_;  // held while a megabyte is faulted in
  bool cancelled_ = false;
  std::vector<std::pair<char*, std::size_t>> spans_;
};

class LaneRoom {
 public:
  // On the lane's thread, once its draws have ended, with the bytes of data the last of them drew:
  // reads what they faulted in and returns the bytes the room should hold from now on (0: leave
  // it as it is), for take(). A room that does not help is given up here.
  std::size_t after_draws(std::size_t data_bytes) noexcept;

  // On the lane's thread with no draw running: holds a room of `bytes` (as much of it as the budget
  // and the heap allow; none where a room cannot work). Its pages are written while `arriving` (the
  // draws on their way to the lane) stays 0, none of them when it is null: a draw that comes in the
  // meantime is not kept waiting. Returns the pages left unwritten, for another thread to fault in
  // (null when none are, or no memory to note them: the draw faults in what it uses itself).
  std::shared_ptr<UnwrittenPages> take(std::size_t bytes, const std::atomic<std::size_t>* arriving) noexcept;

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

  // Whether a room can work in this process now (see above).
  static bool can_work() noexcept;

 private:
  void forget() noexcept;
  void cancel_unwritten_pages() noexcept;
  void give_back_free_pages() noexcept;

  void* mark_ = nullptr;  // the block kept in use above the room
  std::shared_ptr<UnwrittenPages> unwritten_pages_;  // of the room taken last
  std::atomic<std::size_t> bytes_{0};
  std::size_t faults_seen_ = 0;  // the thread's minor faults when last read
  std::size_t unwritten_ = 0;    // bytes of the room taken last whose pages were not written
  // Bytes a draw faults in without the room, for each byte of data it draws (and a megabyte), by
  // the draws the room was sized by, the largest of which drew `sized_for_` bytes of data.
  double rate_ = 0;
  std::size_t sized_for_ = 0;
  std::size_t misses_ = 0;  // draws in a row that faulted in about as much as without the room
  bool given_up_ = false;   // until the lane rests
};

}  // namespace varnu
