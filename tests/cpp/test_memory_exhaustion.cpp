// Nothing ends the host when memory runs out: what runs where no exception may pass (code declared
// noexcept, handlers of the runtime's pools) allocates nothing it could fail on, or, where it must
// arrange a wait, lets go of what it would have kept instead of throwing.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "allocation_seam.hpp"
#include "gpu_context.hpp"
#include "gpu_devices.hpp"
#include "process_memory.hpp"
#include "spare_buffers.hpp"

using namespace varnu;
using namespace std::chrono_literals;
using varnu::testing::FailingAllocations;

TEST(MemoryExhaustion, WhatTheProcessMayUseIsReadWithoutAllocating) {
  // Resolved before anything needs it: a frame shelf reads its budget inside keep(), which may not
  // throw.
  const std::size_t before = varnu::testing::allocations_on_this_thread();
  FrameShelf shelf;
  {
    const FailingAllocations failing;
    EXPECT_GT(usable_memory(), 0u);
    EXPECT_GE(usable_processors(), 1u);
    shelf.keep(FrameShelf::Frame{4, 4, {}, {}, 128});
    shelf.keep(FrameShelf::Frame{16, 16, {}, {}, usable_memory()});  // beyond the budget: let go
    EXPECT_FALSE(shelf.take(4, 4));
    shelf.keep(FrameShelf::Frame{8, 8, {}, {}, 512});
  }
  EXPECT_EQ(varnu::testing::allocations_on_this_thread(), before);
  EXPECT_TRUE(shelf.take(8, 8));
}

TEST(MemoryExhaustion, ADeviceWhoseRestCannotBeWaitedForIsReleasedAtOnce) {
  asio::thread_pool rest_thread(1);
  GpuDevicePool pool(2, SIZE_MAX, 1h, rest_thread.get_executor());
  std::optional<GpuContext> ctx = pool.lend();
  ASSERT_TRUE(ctx) << "no GPU adapter: Dawn over llvmpipe must be available";
  {
    // Keeping the device asks the rest thread to wait for its rest: no memory to ask with.
    const FailingAllocations failing(/*async_only=*/true);
    ctx.reset();
  }
  GpuDevicePool::Counts counts = pool.counts();
  EXPECT_EQ(counts.idle, 0u);
  EXPECT_EQ(counts.released, 1u);
  EXPECT_EQ(counts.dropped, 0u);
  // With memory back, the next device given back is kept.
  ctx = pool.lend();
  ASSERT_TRUE(ctx);
  ctx.reset();
  counts = pool.counts();
  EXPECT_EQ(counts.idle, 1u);
  EXPECT_EQ(counts.made, 2u);
  pool.close();
  rest_thread.stop();
  rest_thread.join();
}

TEST(MemoryExhaustion, SpareBuffersWhoseRestCannotBeWaitedForKeepNothing) {
  asio::thread_pool rest_thread(1);
  SpareBuffers spares(SpareBuffers::kBudgetBytes, 1h, rest_thread.get_executor());
  {
    const FailingAllocations failing(/*async_only=*/true);
    spares.give(std::vector<float>(std::size_t(1) << 20));
    EXPECT_EQ(spares.kept_bytes(), 0u);
  }
  // With memory back, what is given is kept for the rest.
  spares.give(std::vector<float>(std::size_t(1) << 20));
  EXPECT_EQ(spares.kept_bytes(), std::size_t(4) << 20);
  spares.close();
  rest_thread.stop();
  rest_thread.join();
}
