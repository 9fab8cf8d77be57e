#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "per_process.hpp"
#include "runtime.hpp"

using namespace varnu::runtime;
using namespace std::chrono_literals;

namespace {

std::atomic<int> g_made{0};
constinit PerProcess<int> g_counter([] { return new int(g_made.fetch_add(1) + 1); });
std::atomic<int> g_child_runs{0};

// Runs `child` in a forked child and returns its exit status (the child's checks decide it).
int in_child(int (*child)()) {
  const pid_t pid = fork();
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + status;
}

}  // namespace

TEST(PerProcess, AChildMakesItsOwnAndLeavesItsParentsAlone) {
  int& parents = g_counter.get();
  EXPECT_EQ(&g_counter.get(), &parents);
  const int parents_value = parents;
  at_fork_in_child([] { g_child_runs.fetch_add(1); });
  static int expected_parents_value;
  expected_parents_value = parents_value;
  EXPECT_EQ(in_child([]() -> int {
              if (g_child_runs.load() != 1) return 1;                 // ran as the child started
              if (fork_generation() != 1) return 2;
              if (g_counter.if_made() != nullptr) return 3;          // the parent's is not the child's
              int& own = g_counter.get();
              if (own == expected_parents_value || &g_counter.get() != &own) return 4;
              // A grandchild again makes its own.
              return in_child([]() -> int { return fork_generation() == 2 && g_counter.if_made() == nullptr ? 0 : 5; });
            }),
            0);
  EXPECT_EQ(fork_generation(), 0u);
  EXPECT_EQ(&g_counter.get(), &parents);
  EXPECT_EQ(g_child_runs.load(), 0);
}

// The pools counted here live for the process, as the runtime's own do (parking posts to them).
TEST(PerProcess, ParkedThreadsRunNothingUntilLetGo) {
  auto* pool = new asio::thread_pool(2);
  count_pool_threads(*pool, 2);
  std::atomic<bool> ran{false};
  {
    ParkedThreads parked(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(parked.all_parked());
    asio::post(*pool, [&] { ran = true; });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
}

TEST(PerProcess, ParkingGivesUpAtItsDeadlineAndStillLetsGo) {
  auto* pool = new asio::thread_pool(1);
  count_pool_threads(*pool, 1);
  std::atomic<bool> busy{true};
  asio::post(*pool, [&] {
    while (busy.load()) std::this_thread::sleep_for(1ms);
  });
  {
    ParkedThreads parked(std::chrono::steady_clock::now() + 50ms);
    EXPECT_FALSE(parked.all_parked());
    busy = false;
  }
  // The park that came late was let go too: the pool runs what comes next.
  std::atomic<bool> ran{false};
  asio::post(*pool, [&] { ran = true; });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
}
