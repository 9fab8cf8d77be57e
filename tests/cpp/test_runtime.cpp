#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "run_test_util.hpp"
#include "runtime.hpp"

using namespace varnu::runtime;
using namespace std::chrono_literals;

namespace {

struct NamedLocals : TaskLocals {
  explicit NamedLocals(int v) : value(v) {}
  int value;
};

using varnu::testing::run_request;

Task<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

Task<int> fail_after(std::chrono::milliseconds d) {
  co_await sleep_then(d, 0);
  throw std::runtime_error("boom");
}

}  // namespace

TEST(Runtime, WhenAllKeepsTaskOrderAndOverlaps) {
  auto start = std::chrono::steady_clock::now();
  auto results = run_request([]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(sleep_then(60ms, 1));
    tasks.push_back(sleep_then(10ms, 2));
    tasks.push_back(sleep_then(40ms, 3));
    co_return co_await when_all(std::move(tasks));
  }());
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);  // not 110 ms in sequence
}

TEST(Runtime, WhenAllOfNothingIsEmpty) {
  auto results = run_request(when_all(std::vector<Task<int>>{}));
  EXPECT_TRUE(results.empty());
}

TEST(Runtime, FirstFailureStopsTheOthers) {
  std::atomic<bool> slow_finished = false;
  auto slow = [&]() -> Task<int> {
    co_await sleep_then(5000ms, 0);
    slow_finished = true;
    co_return 1;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_request([&]() -> Task<std::vector<int>> {
                 std::vector<Task<int>> tasks;
                 tasks.push_back(slow());
                 tasks.push_back(fail_after(5ms));
                 co_return co_await when_all(std::move(tasks));
               }()),
               std::runtime_error);
  EXPECT_FALSE(slow_finished);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST(Runtime, TimeoutCancelsTheSlowTask) {
  EXPECT_THROW(run_request(with_timeout(sleep_then(5000ms, 1), 20ms)), TimedOut);
  EXPECT_EQ(run_request(with_timeout(sleep_then(1ms, 7), 5000ms)), 7);
  // A task that ends after its limit is timed out, though its thread was too busy to see the
  // timer before the task ended.
  auto busy_past = []() -> Task<int> {
    co_await sleep_then(1ms, 0);
    std::this_thread::sleep_for(200ms);
    co_return 1;
  };
  EXPECT_THROW(run_request(with_timeout(busy_past(), 20ms)), TimedOut);
}

TEST(Runtime, PlacesBoundHoldersAndACancelledWaitTakesNone) {
  Places places(1);
  auto take = [&places](Places::Held& into) -> Task<int> {
    co_await places.take(into);
    co_return 1;
  };
  Places::Held first;
  run_request(take(first));
  Places::Held waiting;
  EXPECT_THROW(run_request(with_timeout(take(waiting), 20ms)), TimedOut);
  first = Places::Held();  // gives the one place back
  Places::Held second;
  EXPECT_EQ(run_request(with_timeout(take(second), 5000ms)), 1);
  // Still one place: the cancelled wait neither kept nor added one.
  Places::Held third;
  EXPECT_THROW(run_request(with_timeout(take(third), 20ms)), TimedOut);
}

namespace {
Task<size_t> take_amount(Places& places, Places::Held& into, size_t amount) {
  co_await places.take(into, amount);
  co_return into.amount();
}
}  // namespace

TEST(Runtime, PlacesTakenByAmountWaitInOrderOfArrival) {
  Places budget(100);
  Places::Held first;
  EXPECT_EQ(run_request(take_amount(budget, first, 60)), 60u);
  // 60 more do not fit while the first 60 are held.
  Places::Held large;
  auto large_taken = std::async(std::launch::async, [&] {
    return run_request(with_timeout(take_amount(budget, large, 60), 5000ms));
  });
  std::this_thread::sleep_for(50ms);
  // 10 would fit, but the large taker came first and keeps later ones waiting.
  Places::Held small;
  EXPECT_THROW(run_request(with_timeout(take_amount(budget, small, 10), 50ms)), TimedOut);
  EXPECT_EQ(small.amount(), 0u);
  first = Places::Held();
  EXPECT_EQ(large_taken.get(), 60u);
  EXPECT_EQ(run_request(with_timeout(take_amount(budget, small, 10), 5000ms)), 10u);
  // 60 + 10 held: 30 free, nothing more than that.
  Places::Held rest;
  EXPECT_THROW(run_request(with_timeout(take_amount(budget, rest, 31), 50ms)), TimedOut);
  EXPECT_EQ(run_request(with_timeout(take_amount(budget, rest, 30), 5000ms)), 30u);
}

TEST(Runtime, MorePlacesThanThereAreWaitForAllOfThem) {
  Places budget(100);
  Places::Held some;
  run_request(take_amount(budget, some, 1));
  Places::Held all;
  EXPECT_THROW(run_request(with_timeout(take_amount(budget, all, 500), 50ms)), TimedOut);
  some = Places::Held();
  EXPECT_EQ(run_request(with_timeout(take_amount(budget, all, 500), 5000ms)), 100u);
  // Its holder is alone.
  EXPECT_THROW(run_request(with_timeout(take_amount(budget, some, 1), 50ms)), TimedOut);
  all = Places::Held();
  EXPECT_EQ(run_request(with_timeout(take_amount(budget, some, 100), 5000ms)), 100u);
}

TEST(Runtime, AWaiterThatLeavesLetsThoseBehindItThrough) {
  Places budget(100);
  Places::Held first;
  run_request(take_amount(budget, first, 60));
  // The first in line wants more than is free and gives up; the one behind it fits in what is
  // free and must not stay queued behind a waiter that has gone.
  Places::Held large, small;
  auto large_taken = std::async(std::launch::async, [&] {
    return run_request(with_timeout(take_amount(budget, large, 100), 300ms));
  });
  std::this_thread::sleep_for(50ms);
  auto small_taken = std::async(std::launch::async, [&] {
    return run_request(with_timeout(take_amount(budget, small, 30), 5000ms));
  });
  EXPECT_THROW(large_taken.get(), TimedOut);
  EXPECT_EQ(small_taken.get(), 30u);
  EXPECT_EQ(large.amount(), 0u);
  // Nothing was kept by the waiter that left: 60 + 30 held, 10 free.
  first = Places::Held();
  small = Places::Held();
  EXPECT_EQ(run_request(with_timeout(take_amount(budget, large, 100), 5000ms)), 100u);
}

TEST(Runtime, TaskLocalsFollowTheRequestAcrossWaits) {
  auto body = []() -> Task<int> {
    int sum = 0;
    for (int i = 0; i < 5; ++i) {
      co_await sleep_then(1ms, 0);
      auto* locals = dynamic_cast<NamedLocals*>(current_task_locals());
      sum += locals ? locals->value : -1000;
    }
    co_return sum;
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int r = 0; r < 8; ++r) {
    threads.emplace_back([&, r] {
      if (run_request(body(), std::make_shared<NamedLocals>(r)) != 5 * r) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(current_task_locals(), nullptr);
}

TEST(Runtime, OneShotDeliversFromAnotherThread) {
  auto value = run_request([]() -> Task<int> {
    auto shot = std::make_shared<OneShot<int>>(co_await asio::this_coro::executor);
    std::thread([shot] {
      std::this_thread::sleep_for(5ms);
      shot->send(42);
    }).detach();
    auto got = co_await shot->receive();
    co_return got.value_or(-1);
  }());
  EXPECT_EQ(value, 42);
  auto closed = run_request([]() -> Task<int> {
    OneShot<int> shot(co_await asio::this_coro::executor);
    shot.close();
    auto got = co_await shot.receive();
    co_return got ? 1 : 0;
  }());
  EXPECT_EQ(closed, 0);
}

TEST(Runtime, TimeoutPassesFailuresThrough) {
  EXPECT_THROW(run_request(with_timeout(fail_after(1ms), 5000ms)), std::runtime_error);
  auto immediate = []() -> Task<int> {
    throw std::runtime_error("at once");
    co_return 0;
  };
  EXPECT_THROW(run_request(with_timeout(immediate(), 5000ms)), std::runtime_error);
}

TEST(Runtime, CancelDuringABusyStepStopsAtTheNextCancellationPoint) {
  // The step does not wait, so the cancel cannot reach it through the executor: the next
  // cancellation point must see it all the same, and the work after it must not start.
  auto request = std::make_shared<Request>(nullptr);
  std::atomic<bool> started_next = false;
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(request->executor(),
                 [&]() -> Task<void> {
                   std::thread([request] { request->cancel(); }).join();
                   co_await cancellation_point();
                   started_next = true;
                 },
                 asio::bind_cancellation_slot(request->cancellation_slot(),
                                              [&ended](std::exception_ptr e) { ended.set_value(e); }));
  std::exception_ptr error = ended.get_future().get();
  EXPECT_FALSE(started_next);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), Cancelled);
}

TEST(Runtime, CancellationPointPassesARequestThatRuns) {
  auto request = std::make_shared<Request>(std::make_shared<NamedLocals>(3));
  std::promise<int> ended;
  asio::co_spawn(request->executor(),
                 []() -> Task<int> {
                   co_await cancellation_point();
                   co_await sleep_then(1ms, 0);
                   co_await cancellation_point();
                   auto* locals = dynamic_cast<NamedLocals*>(current_task_locals());
                   co_return locals ? locals->value : -1;
                 },
                 asio::bind_cancellation_slot(request->cancellation_slot(), [&ended](std::exception_ptr, int v) {
                   ended.set_value(v);
                 }));
  EXPECT_EQ(ended.get_future().get(), 3);
}

namespace {

// Runs on a draw lane: where it ran and with which task locals, after a wait of `hold`.
Task<void> note_lane(std::thread::id& thread, int& locals_value, std::chrono::milliseconds hold) {
  co_await sleep_then(hold, 0);
  thread = std::this_thread::get_id();
  auto* locals = dynamic_cast<NamedLocals*>(current_task_locals());
  locals_value = locals ? locals->value : -1;
}

}  // namespace

TEST(Runtime, DrawLanesKeepTasksInTurnOnOneThreadAndTasksAtOnceApart) {
  struct Seen {
    std::thread::id thread;
    int locals = 0;
  };
  // One after another: the same thread, with the awaiting request's task locals.
  auto in_turn = [](Seen& a, Seen& b) -> Task<int> {
    co_await on_draw_lane(note_lane(a.thread, a.locals, 1ms));
    co_await on_draw_lane(note_lane(b.thread, b.locals, 1ms));
    co_return 0;
  };
  Seen first, second;
  run_request(in_turn(first, second), std::make_shared<NamedLocals>(7));
  EXPECT_EQ(first.thread, second.thread);
  EXPECT_EQ(first.locals, 7);
  EXPECT_EQ(second.locals, 7);

  // At the same time: two lanes, each task on a thread of its own.
  auto at_once = [](Seen& a, Seen& b) -> Task<int> {
    auto lane = [](Seen& s) -> Task<int> {
      co_await on_draw_lane(note_lane(s.thread, s.locals, 50ms));
      co_return 0;
    };
    std::vector<Task<int>> tasks;
    tasks.push_back(lane(a));
    tasks.push_back(lane(b));
    co_await when_all(std::move(tasks));
    co_return 0;
  };
  Seen left, right;
  if (draw_lane_count() > 1) {
    run_request(at_once(left, right), std::make_shared<NamedLocals>(3));
    EXPECT_NE(left.thread, right.thread);
    EXPECT_EQ(left.locals, 3);
    EXPECT_EQ(right.locals, 3);
  }
  // Every lane is given back when its task ends, failed or not.
  auto failing = []() -> Task<int> {
    co_await on_draw_lane([]() -> Task<void> {
      co_await sleep_then(1ms, 0);
      throw std::runtime_error("draw failed");
    }());
    co_return 0;
  };
  EXPECT_THROW(run_request(failing()), std::runtime_error);
  for (size_t load : draw_lane_loads()) EXPECT_EQ(load, 0u);
}

namespace {

// What an llvmpipe draw does with the heap of the thread that draws: takes `bytes` in blocks of
// 64 KiB, writes them and frees them all. Yields the thread it ran on.
Task<void> churn_heap(std::size_t bytes, pid_t& thread) {
  thread = static_cast<pid_t>(syscall(SYS_gettid));
  std::vector<void*> blocks;
  for (std::size_t taken = 0; taken < bytes; taken += 64 << 10) {
    blocks.push_back(std::malloc(64 << 10));
    std::memset(blocks.back(), 1, 64 << 10);
  }
  for (void* block : blocks) std::free(block);
  co_return;
}

// A draw that leaves one block of its own in use above what it freed, as a library's cache may.
Task<void> churn_heap_keeping(std::size_t bytes, void*& left) {
  std::vector<void*> blocks;
  for (std::size_t taken = 0; taken < bytes; taken += 64 << 10) {
    blocks.push_back(std::malloc(64 << 10));
    std::memset(blocks.back(), 1, 64 << 10);
  }
  left = std::malloc(100 << 10);
  for (void* block : blocks) std::free(block);
  co_return;
}

// The pages of this process in memory now.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

// The pages a thread of this process has faulted in so far, everything it ran included.
long thread_faults(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 8; ++i) fields >> field;  // state ... minflt, the 8th field after the name
  return std::stol(field);
}

}  // namespace

TEST(Runtime, DrawLaneKeepsWhatItsDrawsUsedUntilIdle) {
  // A small draw, then larger ones: each later draw of the larger size, with all that its lane
  // did around it, finds the pages of the one before it.
  constexpr std::size_t kSmall = std::size_t(4) << 20, kLarge = std::size_t(48) << 20;
  [[maybe_unused]] constexpr long kPages = kLarge / 4096;
  const std::vector<std::size_t> sizes{kSmall, kLarge, kLarge, kLarge};
  std::vector<long> faults;
  run_request([](const std::vector<std::size_t>& sizes, std::vector<long>& faults) -> Task<int> {
    pid_t thread = 0;
    long before = 0;
    for (std::size_t bytes : sizes) {
      co_await on_draw_lane(churn_heap(bytes, thread));
      const long now = thread_faults(thread);
      faults.push_back(now - before);
      before = now;
    }
    co_return 0;
  }(sizes, faults));
  std::string seen;
  for (long f : faults) seen += std::to_string(f) + " ";
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer's allocator serves the draws, not glibc's heap
  EXPECT_GT(faults[1], kPages / 2) << seen;  // the first large draw faults its pages in
  EXPECT_LT(faults[2], kPages / 8) << seen;
  EXPECT_LT(faults[3], kPages / 8) << seen;
#endif
  const std::vector<size_t> kept = draw_lane_kept_bytes();
  EXPECT_GE(*std::max_element(kept.begin(), kept.end()), kLarge);
  // Given back once the lanes have been idle for a while (giving 384 MiB back takes a while of its
  // own on a loaded machine under a sanitizer).
  const auto given_back = [] {
    const std::vector<size_t> kept = draw_lane_kept_bytes();
    return std::all_of(kept.begin(), kept.end(), [](size_t bytes) { return bytes == 0; });
  };
  std::this_thread::sleep_for(kDrawLaneIdleRelease + 200ms);
  for (int i = 0; i < 100 && !given_back(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(given_back());
}

TEST(Runtime, DrawLaneGivesItsPagesBackAfterARestWhateverItsDrawsLeftInUse) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's allocator serves the draws there, and its own bookkeeping grows meanwhile.
  GTEST_SKIP() << "the pages given back are glibc's heap's";
#endif
  constexpr std::size_t kBytes = std::size_t(96) << 20;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<void*> left(3, nullptr);
  run_request([](std::vector<void*>& left) -> Task<int> {
    for (void*& block : left) co_await on_draw_lane(churn_heap_keeping(kBytes, block));
    co_return 0;
  }(left));
  const long drawn = resident_pages();
  std::this_thread::sleep_for(kDrawLaneIdleRelease + 500ms);
  const long rested = resident_pages();
  EXPECT_GE(drawn - rested, static_cast<long>(kBytes / 2 / page)) << drawn << " -> " << rested << " pages";
  for (void* block : left) std::free(block);
}
