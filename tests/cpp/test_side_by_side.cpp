#include "side_by_side.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace varnu {
namespace {

TEST(SideBySide, SlicesCoverEveryIndexOnceAndUseTheThreadsAllowed) {
  struct Case {
    std::size_t n, min_slice;
    unsigned max_threads;
    std::size_t slices;  // expected number of calls
  };
  const std::vector<Case> cases{
      {0, 4, 4, 1},    {1, 4, 4, 1},    {7, 4, 4, 1},  // under two slices: the caller alone
      {8, 4, 4, 2},    {10, 1, 4, 4},   {5, 1, 4, 4},  // as many slices as min_slice and max_threads allow
      {103, 10, 3, 3}, {103, 10, 1, 1}, {9, 0, 4, 4},  // one thread only; a zero min_slice counts as one
  };
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::size_t calls = 0;
    side_by_side(c.n, c.min_slice, c.max_threads, [&](std::size_t begin, std::size_t end) {
      if (c.n > 0) {
        EXPECT_LT(begin, end) << "n=" << c.n;  // no slice is empty
      }
      EXPECT_LE(end, c.n);
      for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
      std::lock_guard lock(mutex);
      ++calls;
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n=" << c.n << " index " << i;
    EXPECT_EQ(calls, c.slices) << "n=" << c.n;
    EXPECT_EQ(threads.size(), c.slices) << "n=" << c.n;
    EXPECT_TRUE(threads.contains(std::this_thread::get_id())) << "n=" << c.n;
  }
}

}  // namespace
}  // namespace varnu
