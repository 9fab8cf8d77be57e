#pragma once
// Forks of a process that uses the library (multiprocessing's "fork" start method, pre-forking
// servers). The bindings call these around os.fork: before it, the process is quieted so that the
// child can draw; after it, the parent goes on. The child makes its own pools, lanes, devices and
// displays on its first request (per_process.hpp).
//
// Quieting, within kForkQuietWait:
//   1. every GPU device place is taken, ahead of the requests waiting for one: requests holding a
//      device finish (their loads, their draw) and give it back, and no request takes one;
//   2. every thread of the library's pools is parked between two tasks: none is inside a lock,
//      a step of a request or the GPU driver when the process is copied;
//   3. the idle devices are released and the EGL displays closed, which ends llvmpipe's
//      rasterizer threads: the child opens the displays anew with threads of its own, and so does
//      the parent on its next request.
// Should the time run out (a request holding a device waits for the thread that forks, say), the
// fork goes on: the child cannot use a display its parent left open and fails its GPU requests at
// once with the cause and the remedy.

#include <chrono>

namespace varnu {

inline constexpr std::chrono::seconds kForkQuietWait{10};

// Quiets the process for a fork (above); blocks the calling thread up to kForkQuietWait. Must not
// be called with the interpreter's lock held: the requests it waits for may need it. One fork is
// quieted at a time: another thread's waits here until after_fork_in_parent.
void before_fork() noexcept;

// In the parent after the fork (or after a fork that failed): the parked threads go on, and the
// requests waiting for devices.
void after_fork_in_parent() noexcept;

}  // namespace varnu
