#pragma once
// The draw lanes: threads of their own on which requests draw, one per processor the process may
// use (usable_processors()), each with what its draws keep between them (a room in the lane's
// heap, see lane_room.hpp).
//
// What a GPU draw allocates inside llvmpipe comes from the heap of the thread that draws; a
// request hops between workers at every wait, and each worker's heap held memory of its own that
// the next draw there faulted in again (one 10^4-point render in four or five took 2-5x the
// median). A lane's thread finds that memory where its previous draw left it.

#include <chrono>
#include <cstddef>
#include <vector>

#include "runtime.hpp"

namespace varnu::runtime {

// Runs `task` to its end on one thread of the draw lanes, with the task locals of the request
// awaiting it, and returns when it has ended (a cancel of the awaiting request reaches it). A
// task is given the first lane with nothing to run, so that tasks run one after another all run
// on the same thread; tasks run at the same time go to different lanes while lanes are free.
Task<void> on_draw_lane(Task<void> task);

// The number of draw lanes (one per processor the process may use) and how many tasks each runs now.
size_t draw_lane_count();
std::vector<size_t> draw_lane_loads();

// The bytes each lane keeps for its draws now.
std::vector<size_t> draw_lane_kept_bytes();

// Has every lane that holds no room and runs nothing give back the pages of its heap's free
// memory (see LaneRoom::give_back_heap); from any thread, once what the lanes drew with was let go.
void give_back_rested_lane_heaps() noexcept;

// How long a lane keeps its room once it has nothing to run: kRest unless set here (tests shorten
// it). Read when a lane's last task ends.
void set_draw_lane_rest(std::chrono::milliseconds rest);

}  // namespace varnu::runtime
