#pragma once

// Long loops over plain memory, run in slices side by side.

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

#include "process_memory.hpp"

namespace varnu {

// Calls `slice(begin, end)` for consecutive slices covering [0, n): on the calling thread alone
// when n is below two `min_slice`s, otherwise on up to `max_threads` threads of their own, the
// caller's among them, and returns once every slice is done. The threads are made for the call
// and joined before it returns, so nothing outlives it; should the system make no more threads,
// the caller runs the slices left itself. `slice` must not throw; it runs concurrently with
// itself, so the slices must touch disjoint output.
template <class Slice>
void side_by_side(std::size_t n, std::size_t min_slice, unsigned max_threads, Slice&& slice) {
  const std::size_t parts =
      std::clamp<std::size_t>(n / std::max<std::size_t>(min_slice, 1), 1, std::max(max_threads, 1u));
  if (parts == 1) {
    slice(std::size_t{0}, n);
    return;
  }
  // As even as whole elements allow, and none empty: parts <= n.
  const auto begin_of = [&](std::size_t part) { return part * n / parts; };
  std::size_t given = 1;  // part 0 is the caller's
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(parts - 1);
    try {
      for (; given < parts; ++given) {
        const std::size_t begin = begin_of(given), end = begin_of(given + 1);
        helpers.emplace_back([&slice, begin, end] { slice(begin, end); });
      }
    } catch (const std::system_error&) {
      // No thread for this part: the caller takes it and the rest.
    }
    slice(begin_of(0), begin_of(1));
    for (std::size_t part = given; part < parts; ++part) slice(begin_of(part), begin_of(part + 1));
  }  // joins the helpers
}

// How the document reader and the column conversions split a long list: slices of at least
// kReadingSlice elements (thousands of times what starting a thread costs), on at most
// reading_threads() threads, enough to read memory at full speed and few enough to leave the rest
// of the machine alone.
inline constexpr std::size_t kReadingSlice = std::size_t{1} << 17;
inline unsigned reading_threads() { return std::min(usable_processors(), 4u); }

}  // namespace varnu
