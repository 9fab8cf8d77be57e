#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "draw_lanes.hpp"
#include "heap_rest.hpp"
#include "process_memory.hpp"
#include "run_test_util.hpp"

extern char** environ;

using namespace varnu::runtime;
using namespace std::chrono_literals;
using varnu::testing::run_request;

namespace {

struct NamedLocals : TaskLocals {
  explicit NamedLocals(int v) : value(v) {}
  int value;
};

Task<int> sleep_then(std::chrono::milliseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// Runs on a draw lane: where it ran and with which task locals, after a wait of `hold`.
Task<void> note_lane(std::thread::id& thread, int& locals_value, std::chrono::milliseconds hold) {
  co_await sleep_then(hold, 0);
  thread = std::this_thread::get_id();
  auto* locals = dynamic_cast<NamedLocals*>(current_task_locals());
  locals_value = locals ? locals->value : -1;
}

// The pages of this process in memory now.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

// Polls `done` for up to 10 s.
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(100ms);
  return done();
}

// Runs one test of this program in a process of its own, with `settings` (NAME=value) in its
// environment and none of the host's heap settings but those; true when it passed.
bool passes_alone(const std::string& test, const std::vector<std::string>& settings) {
  const std::vector<std::string> heap_settings{"MALLOC_ARENA_MAX=", "MALLOC_MMAP_THRESHOLD_=", "GLIBC_TUNABLES=",
                                               "LD_PRELOAD="};
  std::vector<std::string> env = settings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto named = [&](const std::string& setting) {
      return entry.rfind(setting.substr(0, setting.find('=') + 1), 0) == 0;
    };
    if (std::none_of(heap_settings.begin(), heap_settings.end(), named) &&
        std::none_of(settings.begin(), settings.end(), named)) {
      env.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;  // the sanitizer's allocator serves the process, not glibc's heap
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(DrawLanes, TasksInTurnRunOnOneThreadAndTasksAtOnceApart) {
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

TEST(DrawLanes, WhatTheProcessRestsOnLeavesItsMemoryOnceNoRequestIsInFlight) {
  if (kSanitized) GTEST_SKIP() << "the pages given back are glibc's heap's";
  set_process_rest(500ms);
  // What a draw leaves in a thread's heap: blocks freed below one still in use (a library's cache),
  // which glibc itself does not give back.
  constexpr std::size_t kBytes = std::size_t(96) << 20;
  const long page = sysconf(_SC_PAGESIZE);
  void* above = nullptr;
  std::thread([&] {
    std::vector<void*> blocks;
    for (std::size_t taken = 0; taken < kBytes; taken += 64 << 10) {
      blocks.push_back(std::malloc(64 << 10));
      std::memset(blocks.back(), 1, 64 << 10);
    }
    above = std::malloc(100 << 10);
    for (void* block : blocks) std::free(block);
  }).join();
  const long freed = resident_pages();
  const auto given_back = [&] { return freed - resident_pages() >= static_cast<long>(kBytes / 2 / page); };
  // While a request is in flight the process has not rested, however long it lasts.
  auto request = std::make_shared<Request>(nullptr);
  ASSERT_TRUE(admit(request));
  const auto other = std::make_shared<Request>(nullptr);
  ASSERT_TRUE(admit(other));
  retire(other);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(given_back()) << freed << " -> " << resident_pages() << " pages";
  retire(request);
  EXPECT_TRUE(soon(given_back)) << freed << " -> " << resident_pages() << " pages";
  std::free(above);
  set_process_rest(kRest);
}

TEST(DrawLanes, TheFreeTopOfAThreadsHeapGoesBackWhereMallocTrimLeavesIt) {
  if (kSanitized) GTEST_SKIP() << "the pages given back are glibc's heap's";
  constexpr std::size_t kBlock = std::size_t(1) << 20;
  constexpr std::size_t kBlocks = 48;
  const long page = sysconf(_SC_PAGESIZE);
  long freed = 0, trimmed = 0, swept = 0;
  std::thread([&] {
    // A block glibc maps on its own, freed, sets its trim threshold to twice its size (as a host
    // dropping a large result does), above the top the blocks below leave.
    void* const mapped = std::malloc(std::size_t(30) << 20);
    std::memset(mapped, 1, std::size_t(30) << 20);
    std::free(mapped);
    // Held where nothing else is allocated between them, so that freed they make the heap's top.
    std::array<void*, kBlocks> blocks;
    for (void*& block : blocks) {
      block = std::malloc(kBlock);
      std::memset(block, 1, kBlock);
    }
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) std::free(*block);
    freed = resident_pages();
    varnu::give_back_free_heap_pages();
    trimmed = resident_pages();
    varnu::give_back_own_heap_top();
    swept = resident_pages();
  }).join();
  const long top = static_cast<long>(kBlocks * kBlock / page);
  EXPECT_LT(freed - trimmed, top / 4) << "malloc_trim gave back the top: " << freed << " -> " << trimmed;
  EXPECT_GT(trimmed - swept, top * 3 / 4) << trimmed << " -> " << swept << " pages";
}

TEST(DrawLanes, AJobRunsOnceOnEveryThreadOfThePoolsThenTheLastOneRunsWhatComesAfter) {
  static std::mutex mutex;
  static std::set<std::thread::id> ran;
  static std::size_t runs = 0;
  static std::promise<std::size_t> after;
  (void)workers(), (void)blocking_pool(), (void)device_maker(), (void)result_maker(), (void)draw_lane_count();
  run_on_every_pool_thread(
      [] {
        std::lock_guard lock(mutex);
        ran.insert(std::this_thread::get_id());
        ++runs;
      },
      [] {
        std::lock_guard lock(mutex);
        after.set_value(runs);
      });
  auto done = after.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // As many runs as the pools have threads (other tests' pools among them), each on another thread.
  const std::size_t runs_then = done.get();
  EXPECT_GE(runs_then, varnu::usable_processors() + 4 + 1 + 1 + draw_lane_count());
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran.size(), runs_then);
}

TEST(DrawLanes, GlibcMallocServesTheProcessUnlessAnotherAllocatorIsLoaded) {
  // Run again in processes of its own with another allocator preloaded, where it expects false.
  EXPECT_EQ(varnu::glibc_malloc_serves(), !kSanitized && std::getenv("VARNU_TEST_ANOTHER_ALLOCATOR") == nullptr);
  if (kSanitized || std::getenv("VARNU_TEST_ANOTHER_ALLOCATOR") != nullptr) return;
  const std::string libs = "/usr/lib/x86_64-linux-gnu/";
  for (const std::string& library : {libs + "libjemalloc.so.2", libs + "libtcmalloc_minimal.so.4"}) {
    if (access(library.c_str(), R_OK) != 0) {
      std::cout << "not run: " << library << " (not installed)\n";
      continue;
    }
    EXPECT_TRUE(passes_alone("DrawLanes.GlibcMallocServesTheProcessUnlessAnotherAllocatorIsLoaded",
                             {"LD_PRELOAD=" + library, "VARNU_TEST_ANOTHER_ALLOCATOR=1"}))
        << library;
  }
}
