#include "per_process.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace varnu::runtime {
namespace {

std::atomic<unsigned> g_generation{0};
std::atomic<bool> g_quieting{false};
std::atomic<bool> g_fork_was_quiet{true};

constexpr std::size_t kMostInChild = 16;
std::array<std::atomic<void (*)()>, kMostInChild> g_in_child{};
std::atomic<std::size_t> g_in_child_count{0};

alignas(std::recursive_mutex) unsigned char g_making_storage[sizeof(std::recursive_mutex)];
std::recursive_mutex* g_making = new (g_making_storage) std::recursive_mutex();

// In the child, on its only thread, before anything else of it runs.
void in_child() {
  // Another thread of the parent may have held it; nobody here does.
  g_making = new (g_making_storage) std::recursive_mutex();
  g_fork_was_quiet.store(g_quieting.load());
  g_quieting.store(false);
  g_generation.fetch_add(1);
  const std::size_t count = std::min(g_in_child_count.load(), kMostInChild);
  for (std::size_t i = 0; i < count; ++i) {
    if (void (*fn)() = g_in_child[i].load()) fn();
  }
}

[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &in_child);

}  // namespace

unsigned fork_generation() { return g_generation.load(std::memory_order_acquire); }

bool fork_was_quiet() { return g_fork_was_quiet.load(); }

void at_fork_in_child(void (*fn)()) {
  const std::size_t slot = g_in_child_count.fetch_add(1);
  if (slot < kMostInChild) g_in_child[slot].store(fn);
}

namespace detail {
std::recursive_mutex& per_process_making() { return *g_making; }

void set_quieting(bool quiet) { g_quieting.store(quiet); }
}  // namespace detail

}  // namespace varnu::runtime
