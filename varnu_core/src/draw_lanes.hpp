#pragma once
// The draw lanes: threads of their own on which requests draw, one per processor the process may
// use (usable_processors()), and at least two: on a single processor a small draw then runs beside
// a large one, the system sharing the processor between them, instead of waiting for its end.
//
// What a GPU draw allocates inside llvmpipe (the bins of its primitives, copies of its vertices
// and textures) comes from glibc's heap arena of the thread that draws. A request hops between
// workers at every wait; drawn on whichever worker it was on, each worker's arena grew to the most
// any draw there took and the next draw there found memory cold. Draws one after another run on
// one lane's thread and find its arena as the previous draw left it; draws at the same time run
// side by side on different lanes.

#include <cstddef>
#include <vector>

#include "runtime.hpp"

namespace varnu::runtime {

// Runs `task` to its end on one thread of the draw lanes, with the task locals of the request
// awaiting it, and returns when it has ended (a cancel of the awaiting request reaches it). A
// task is given the first lane with nothing to run, so that tasks run one after another all run
// on the same thread; tasks run at the same time go to different lanes while lanes are free.
Task<void> on_draw_lane(Task<void> task);

// The number of draw lanes (one per processor the process may use, at least two) and how many tasks
// each runs now.
size_t draw_lane_count();
std::vector<size_t> draw_lane_loads();

}  // namespace varnu::runtime
