#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "draw_lanes.hpp"
#include "lane_room.hpp"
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

// The minor page faults of the calling thread so far.
long thread_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// What an llvmpipe draw does with the heap of the thread that draws: takes `bytes` in blocks of
// 64 KiB, writes them and frees them all, leaving `left` (when given) in use above them, as a
// library's cache may. Yields the page faults it took.
Task<void> churn_heap(std::size_t bytes, long& faulted, void** left = nullptr) {
  const long before = thread_faults();
  std::vector<void*> blocks;
  for (std::size_t taken = 0; taken < bytes; taken += 64 << 10) {
    blocks.push_back(std::malloc(64 << 10));
    std::memset(blocks.back(), 1, 64 << 10);
  }
  if (left != nullptr) *left = std::malloc(100 << 10);
  for (void* block : blocks) std::free(block);
  faulted = thread_faults() - before;
  co_return;
}

// A draw whose memory does not come from the lane's heap: a mapping of its own, written and
// unmapped.
Task<void> churn_mapping(std::size_t bytes) {
  void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("no mapping");
  std::memset(mapping, 1, bytes);
  munmap(mapping, bytes);
  co_return;
}

// The pages of this process in memory now.
long resident_pages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

// Draws of `bytes` on a lane one after another, each drawing a sixteenth as many bytes of data
// (about as a scatter's columns are to what it bins); the page faults each took.
std::vector<long> faults_of_draws(const std::vector<std::size_t>& sizes) {
  std::vector<long> faults(sizes.size());
  run_request(
      [](const std::vector<std::size_t>& sizes, std::vector<long>& faults) -> Task<int> {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
          current_task_locals()->data_bytes.store(sizes[i] / 16);
          co_await on_draw_lane(churn_heap(sizes[i], faults[i]));
        }
        co_return 0;
      }(sizes, faults),
      std::make_shared<TaskLocals>());
  return faults;
}

// The faults of each draw, for a failure's message.
std::string listed(const std::vector<long>& faults) {
  std::string seen;
  for (long f : faults) seen += std::to_string(f) + " ";
  return seen;
}

size_t most_kept() {
  const std::vector<size_t> kept = draw_lane_kept_bytes();
  return *std::max_element(kept.begin(), kept.end());
}

// Polls `done` for up to 10 s (giving a room back takes a while of its own on a loaded machine).
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 100 && !done(); ++i) std::this_thread::sleep_for(100ms);
  return done();
}

// Lanes that rest for two seconds (a loaded machine may leave that long between two draws of one
// request), with nothing kept from earlier tests in this process.
void short_rests() {
  set_draw_lane_rest(2000ms);
  ASSERT_TRUE(soon([] { return most_kept() == 0; }));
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

// Runs `work` on every lane at once, each task holding its lane a while, so that they all take one.
void on_every_lane(const std::function<void()>& work) {
  run_request([](const std::function<void()>& work) -> Task<int> {
    std::vector<Task<int>> tasks;
    for (size_t i = 0; i < draw_lane_count(); ++i) {
      tasks.push_back([](const std::function<void()>& work) -> Task<int> {
        co_await on_draw_lane([](const std::function<void()>& work) -> Task<void> {
          work();
          co_await sleep_then(100ms, 0);
        }(work));
        co_return 0;
      }(work));
    }
    co_await when_all(std::move(tasks));
    co_return 0;
  }(work));
}

// The largest the process's address space has been (VmPeak), in bytes.
std::size_t peak_address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stoul(line.substr(7)) << 10;
  }
  return 0;
}

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;  // the sanitizer's allocator serves the draws, not glibc's heap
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

TEST(DrawLanes, ALaneKeepsWhatItsDrawsUseUntilItRests) {
  short_rests();
  // A small draw, then larger ones: from the third of the larger size on, each finds the pages
  // of the ones before it, with all that its lane did around it. (The second finds the room
  // taken, but its pages written only if the lane had time to before the draw came: the draws
  // here come at once.)
  constexpr std::size_t kSmall = std::size_t(4) << 20, kLarge = std::size_t(48) << 20;
  constexpr long kPages = kLarge / 4096;
  const std::vector<long> faults = faults_of_draws({kSmall, kLarge, kLarge, kLarge, kLarge});
  const std::string seen = listed(faults);
  if (kSanitized) {
    EXPECT_EQ(most_kept(), 0u) << "no room where glibc does not serve the draws";
    return;
  }
  EXPECT_GT(faults[1], kPages / 2) << seen;  // the first large draw faults its pages in
  EXPECT_LT(faults[3], kPages / 8) << seen;
  EXPECT_LT(faults[4], kPages / 8) << seen;
  // The room holds what the draws used, not more than twice that.
  EXPECT_GE(most_kept(), kLarge / 2);
  EXPECT_LE(most_kept(), 2 * kLarge);
  // Given back once the lane has rested.
  EXPECT_TRUE(soon([] { return most_kept() == 0; }));
}

TEST(DrawLanes, ARoomIsWrittenWhileNoDrawComesAndNotWhileOneWaits) {
  if (kSanitized) GTEST_SKIP() << "the room is glibc's heap's";
  short_rests();
  // A person's pace: a draw, a pause in which the lane writes the room, a draw that finds its
  // pages; then a draw at once after a larger one, which finds the room grown but its pages left
  // to it (no worse than without the room), and the one after it, which finds them.
  constexpr std::size_t kBytes = std::size_t(32) << 20;
  constexpr long kPages = kBytes / 4096;
  std::vector<long> faults(5);
  run_request(
      [](std::vector<long>& faults) -> Task<int> {
        current_task_locals()->data_bytes.store(kBytes / 16);
        co_await on_draw_lane(churn_heap(kBytes, faults[0]));
        co_await sleep_then(500ms, 0);
        co_await on_draw_lane(churn_heap(kBytes, faults[1]));
        current_task_locals()->data_bytes.store(4 * kBytes / 16);
        co_await on_draw_lane(churn_heap(4 * kBytes, faults[2]));
        co_await on_draw_lane(churn_heap(4 * kBytes, faults[3]));
        co_await on_draw_lane(churn_heap(4 * kBytes, faults[4]));
        co_return 0;
      }(faults),
      std::make_shared<TaskLocals>());
  const std::string seen = listed(faults);
  EXPECT_GT(faults[0], kPages / 2) << seen;
  EXPECT_LT(faults[1], kPages / 8) << seen;
  EXPECT_LT(faults[2], 4 * kPages + kPages / 8) << seen;
  EXPECT_LT(faults[4], 4 * kPages / 8) << seen;
}

TEST(DrawLanes, ThePagesARoomLeftUnwrittenAreFaultedInWhileTheDrawThatCameRuns) {
  if (kSanitized) GTEST_SKIP() << "the room is glibc's heap's";
  short_rests();
  // A draw, then at once one that holds its lane's thread for a while before it uses the heap (as
  // a draw binds its pipelines and uploads before it bins): the lane wrote little of the room
  // before the second came, and the rest is faulted in beside it, not by it. The second holds its
  // thread until the process's resident pages have stopped growing (at most 10 s), however slowly
  // a loaded machine faults them in.
  constexpr std::size_t kBytes = std::size_t(64) << 20;
  constexpr long kPages = kBytes / 4096;
  std::vector<long> faults(2);
  run_request(
      [](std::vector<long>& faults) -> Task<int> {
        current_task_locals()->data_bytes.store(kBytes / 16);
        co_await on_draw_lane(churn_heap(kBytes, faults[0]));
        co_await on_draw_lane([](long& faulted) -> Task<void> {
          long resident = resident_pages();
          for (int still = 0, i = 0; still < 3 && i < 100; ++i) {
            std::this_thread::sleep_for(100ms);
            const long now = resident_pages();
            still = now == resident ? still + 1 : 0;
            resident = now;
          }
          co_await churn_heap(kBytes, faulted);
        }(faults[1]));
        co_return 0;
      }(faults),
      std::make_shared<TaskLocals>());
  const std::string seen = listed(faults);
  EXPECT_GT(faults[0], kPages / 2) << seen;
  EXPECT_LT(faults[1], kPages / 8) << seen;
}

TEST(DrawLanes, AfterARestTheRoomsPagesLeaveTheProcessWhateverItsDrawsLeftInUse) {
  if (kSanitized) GTEST_SKIP() << "the pages given back are glibc's heap's";
  short_rests();
  constexpr std::size_t kBytes = std::size_t(96) << 20;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<void*> left(3, nullptr);
  run_request([](std::vector<void*>& left) -> Task<int> {
    long faulted = 0;
    for (void*& block : left) co_await on_draw_lane(churn_heap(kBytes, faulted, &block));
    co_return 0;
  }(left));
  const long drawn = resident_pages();
  EXPECT_TRUE(soon([] { return most_kept() == 0; }));
  const long rested = resident_pages();
  EXPECT_GE(drawn - rested, static_cast<long>(kBytes / 2 / page)) << drawn << " -> " << rested << " pages";
  for (void* block : left) std::free(block);
}

TEST(DrawLanes, WhatOthersLetGoOfAfterALaneRestedLeavesTheProcessWhenTheLanesAreAsked) {
  if (kSanitized) GTEST_SKIP() << "the pages given back are glibc's heap's";
  short_rests();
  // As a kept GPU device holds what llvmpipe binned on a lane until the device is released, on
  // another thread, after the lane has rested.
  constexpr std::size_t kBytes = std::size_t(96) << 20;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<void*> held;
  run_request([](std::vector<void*>& held) -> Task<int> {
    co_await on_draw_lane([](std::vector<void*>& held) -> Task<void> {
      for (std::size_t taken = 0; taken < kBytes; taken += 64 << 10) {
        held.push_back(std::malloc(64 << 10));
        std::memset(held.back(), 1, 64 << 10);
      }
      held.push_back(std::malloc(100 << 10));  // in use above them: glibc gives none of them back itself
      co_return;
    }(held));
    co_return 0;
  }(held));
  std::this_thread::sleep_for(2500ms);  // the lane rests
  void* const above = held.back();
  held.pop_back();
  for (void* block : held) std::free(block);
  const long freed = resident_pages();
  give_back_rested_lane_heaps();
  EXPECT_TRUE(soon([&] { return freed - resident_pages() >= static_cast<long>(kBytes / 2 / page); }))
      << freed << " -> " << resident_pages() << " pages";
  std::free(above);
}

TEST(DrawLanes, ALaneGivesUpARoomItsDrawsDoNotUse) {
  short_rests();
  // Every draw faults in as much as the first: the room taken after it does not serve them.
  // (What the first draw after it faults in may be the room's unwritten pages: the two after that
  // tell.)
  run_request([]() -> Task<int> {
    for (int i = 0; i < 4; ++i) co_await on_draw_lane(churn_mapping(std::size_t(32) << 20));
    co_return 0;
  }());
  EXPECT_EQ(most_kept(), 0u);
  // A lane that has rested tries again: draws from its heap keep a room.
  std::this_thread::sleep_for(2500ms);
  if (!kSanitized) {
    faults_of_draws({std::size_t(16) << 20, std::size_t(16) << 20});
    EXPECT_GT(most_kept(), 0u);
  }
}

namespace {
// A block of 1 MiB that glibc mapped on its own, as it does while its mmap threshold is the
// default. Freeing it raises the threshold for the whole process, so that later blocks of that
// size come from the heap instead: it is freed only at the end.
struct Probe {
  Probe() : block(std::malloc(std::size_t(1) << 20)) {}
  ~Probe() { std::free(block); }
  bool mapped_on_its_own() const { return malloc_usable_size(block) >= (std::size_t(1) << 20) + 4000; }
  void* block;
};
}  // namespace

TEST(DrawLanes, ARoomMovesNoneOfGlibcsThresholds) {
  if (kSanitized) GTEST_SKIP() << "glibc's heap does not serve the draws";
  const Probe before;
  if (!before.mapped_on_its_own()) GTEST_SKIP() << "something in this process moved the threshold already";
  short_rests();
  faults_of_draws({std::size_t(24) << 20, std::size_t(24) << 20});
  EXPECT_GT(most_kept(), 0u);
  EXPECT_TRUE(soon([] { return most_kept() == 0; }));
  const Probe after;
  EXPECT_TRUE(after.mapped_on_its_own());
}

TEST(DrawLanes, ARoomIsTakenWhereGlibcServesTheLaneAlone) {
  // NoRoomUnderAnotherAllocatorOrSharedArenas runs this test again in processes where it expects
  // none.
  const bool expected = !kSanitized && std::getenv("VARNU_TEST_EXPECT_NO_ROOM") == nullptr;
  faults_of_draws({std::size_t(16) << 20, std::size_t(16) << 20});
  EXPECT_EQ(most_kept() > 0, expected) << most_kept() << " bytes kept";
}

TEST(DrawLanes, NoRoomUnderAnotherAllocatorOrSharedArenas) {
  if (kSanitized) GTEST_SKIP() << "another allocator cannot be preloaded beside the sanitizer's";
  const std::string libs = "/usr/lib/x86_64-linux-gnu/";
  struct Case {
    std::string setting;
    std::string needs;  // a library that must exist, when any
  };
  // Every thread shares the main arena: by the environment, a tunable, or a host's own mallopt
  // (M_ARENA_MAX, 1) made before its threads (a preloaded library's).
  const std::vector<Case> cases{{"MALLOC_ARENA_MAX=1", ""},
                                {"GLIBC_TUNABLES=glibc.malloc.arena_max=1", ""},
                                {"LD_PRELOAD=" VARNU_TEST_ARENA_MAX_ONE, ""},
                                {"LD_PRELOAD=" + libs + "libjemalloc.so.2", libs + "libjemalloc.so.2"},
                                {"LD_PRELOAD=" + libs + "libtcmalloc_minimal.so.4", libs + "libtcmalloc_minimal.so.4"}};
  for (const Case& c : cases) {
    if (!c.needs.empty() && access(c.needs.c_str(), R_OK) != 0) {
      std::cout << "not run: " << c.setting << " (not installed)\n";
      continue;
    }
    EXPECT_TRUE(passes_alone("DrawLanes.ARoomIsTakenWhereGlibcServesTheLaneAlone",
                             {c.setting, "VARNU_TEST_EXPECT_NO_ROOM=1"}))
        << c.setting;
  }
}

TEST(DrawLanes, AHeapIsItsThreadsOwnOnlyWhileNoOtherThreadIsAttachedToItsArena) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator serves the threads";
  if (std::getenv("VARNU_TEST_TWO_ARENAS") == nullptr) {
    // In a process of its own, where glibc makes two arenas: the main one and one more.
    EXPECT_TRUE(passes_alone("DrawLanes.AHeapIsItsThreadsOwnOnlyWhileNoOtherThreadIsAttachedToItsArena",
                             {"MALLOC_ARENA_MAX=2", "VARNU_TEST_TWO_ARENAS=1"}));
    return;
  }
  EXPECT_FALSE(varnu::LaneRoom::heap_is_own()) << "the main thread's arena is shared with every thread it gets";
  // The first thread gets the second arena to itself; threads after it are given the two in turn,
  // and once they have ended it has it to itself again.
  std::mutex mutex;
  std::condition_variable changed;
  int step = 0;     // 1: the first thread has looked; 2: the others have allocated; 3: it has looked again
  int others_in = 0;
  const auto await = [&](const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  };
  const auto note = [&](const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  };
  std::vector<bool> own;
  std::thread first([&] {
    own.push_back(varnu::LaneRoom::heap_is_own());
    note([&] { step = 1; });
    await([&] { return step == 2; });
    own.push_back(varnu::LaneRoom::heap_is_own());
    note([&] { step = 3; });
    await([&] { return step == 4; });
    own.push_back(varnu::LaneRoom::heap_is_own());
  });
  await([&] { return step == 1; });
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      std::free(std::malloc(4096));  // attaches the thread to an arena
      note([&] { ++others_in; });
      await([&] { return step == 3; });
    });
    await([&] { return others_in == i + 1; });
  }
  note([&] { step = 2; });
  for (std::thread& other : others) other.join();
  note([&] { step = 4; });
  first.join();
  EXPECT_EQ(own, (std::vector<bool>{true, false, true}));
}

TEST(DrawLanes, GivingBackALanesHeapTakesNoMoreThanItHolds) {
  if (kSanitized) GTEST_SKIP() << "the pages given back are glibc's heap's";
  if (std::getenv("VARNU_TEST_LOW_MMAP_THRESHOLD") == nullptr) {
    // Below a host's mmap threshold of 64 KiB glibc maps every block of the room's size on its own.
    EXPECT_TRUE(passes_alone("DrawLanes.GivingBackALanesHeapTakesNoMoreThanItHolds",
                             {"MALLOC_MMAP_THRESHOLD_=65536", "VARNU_TEST_LOW_MMAP_THRESHOLD=1"}));
  }
  // The lanes give back their heaps' free memory: the blocks they take for it stop where the heap
  // does, whatever glibc maps on its own beyond it (taken until the process's map count was spent,
  // they made its address space 4 GiB larger). Each lane's thread, and the threads that send it
  // work, are first given their arenas, whose making reserves 128 MiB of address space each.
  for (int i = 0; i < 2; ++i) on_every_lane([] { std::free(std::malloc(4096)); });
  const std::size_t before = peak_address_space();
  give_back_rested_lane_heaps();
  on_every_lane([] {});  // after the give-back on each lane
  EXPECT_LT(peak_address_space(), before + (std::size_t(1) << 30)) << before;
}
