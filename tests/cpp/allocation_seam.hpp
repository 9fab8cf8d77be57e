#pragma once
// A seam for tests of what the library does when memory runs out: the test program replaces
// operator new and aligned_alloc (which asio takes its operations' memory from: timers' waits,
// posted handlers) with forms that count, on each thread, what they are asked for, and fail while
// the thread says so.

#include <cstddef>

namespace varnu::testing {

// While alive, every operator new and aligned_alloc on the calling thread fails (bad_alloc, or
// null from aligned_alloc, on which asio throws bad_alloc); `async_only` limits that to
// aligned_alloc, so that what the thread makes with new (GPU objects) is still served.
class FailingAllocations {
 public:
  explicit FailingAllocations(bool async_only = false);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// How many times operator new or aligned_alloc were asked on the calling thread so far.
std::size_t allocations_on_this_thread();

}  // namespace varnu::testing
