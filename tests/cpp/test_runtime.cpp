#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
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

// Waits until `count` takers are queued, so that what the test does next comes after them however
// slowly their threads start.
void wait_until_queued(Places& places, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (places.waiting() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(places.waiting(), count);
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
  wait_until_queued(budget, 1);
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

TEST(Runtime, ATakerAheadGoesBeforeThoseAlreadyWaiting) {
  Places budget(100);
  Places::Held first;
  run_request(take_amount(budget, first, 60));
  Places::Held queued;
  auto queued_taken = std::async(std::launch::async, [&] {
    return run_request(with_timeout(take_amount(budget, queued, 60), 5000ms));
  });
  wait_until_queued(budget, 1);
  Places::Held ahead;
  auto ahead_taken = std::async(std::launch::async, [&] {
    return run_request(with_timeout(
        [&]() -> Task<size_t> {
          co_await budget.take(ahead, 100, /*ahead=*/true);
          co_return ahead.amount();
        }(),
        5000ms));
  });
  wait_until_queued(budget, 2);
  first = Places::Held();
  EXPECT_EQ(ahead_taken.get(), 100u);
  EXPECT_EQ(queued.amount(), 0u);
  ahead = Places::Held();
  EXPECT_EQ(queued_taken.get(), 60u);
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
    return run_request(with_timeout(take_amount(budget, large, 100), 1000ms));
  });
  wait_until_queued(budget, 1);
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
