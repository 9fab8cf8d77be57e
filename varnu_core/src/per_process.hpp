#pragma once
// What the library keeps once per process, and what a forked child does with its parent's.
//
// A child forked from a process that used the library starts with one thread, the one that
// forked. The parent's pools, lanes and timers are copied without their threads: a wait on them
// never ends, and their locks and conditions may name threads that do not exist here. So the
// objects that own threads, or that requests wait on, are made once per process (PerProcess): the
// child makes its own on first use and leaves its parent's alone, untouched and never destroyed.
// What is only data (registered stores, remembered columns, compiled shaders) stays.
//
// The bindings quiet the process around os.fork (forking.hpp), so that no thread of the library
// holds a lock or a GPU resource the child would need; a fork that was not quieted (a quiet that
// ran out of time, a fork outside Python's os.fork) leaves the child what it can still use safely.

#include <atomic>
#include <mutex>
#include <new>

namespace varnu::runtime {

// The forks between the process that loaded the library and this one: 0 there, one more in each
// child (raised before any code of the child runs).
unsigned fork_generation();

// Whether the fork that made this process was quieted first (forking.hpp); true in the process that
// loaded the library.
bool fork_was_quiet();

// Runs `fn` in every child as it starts, in the order registered (at most 16 functions, registered
// once each, at first use of what they reset). `fn` runs on the child's only thread before
// anything else of the child: it may only reset state it owns, and must not wait or take a lock
// another thread may have held.
void at_fork_in_child(void (*fn)());

namespace detail {
// Serialises the making of per-process objects; made anew in every child.
std::recursive_mutex& per_process_making();
// Set by the quiet before a fork (forking.cpp) while it holds: a child forked meanwhile was quieted.
void set_quieting(bool quiet);
}  // namespace detail

// An object of which each process has its own, made by `make` on first use in the process.
template <typename T>
class PerProcess {
 public:
  using Maker = T* (*)();
  explicit constexpr PerProcess(Maker make) : make_(make) {}
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    if (Made* made = current()) return *made->object;
    std::lock_guard lock(detail::per_process_making());
    if (Made* made = current()) return *made->object;
    // Never destroyed: a parent's object is left as it was, and a process's own lives as long as it.
    Made* made = new Made{fork_generation(), make_()};
    made_.store(made, std::memory_order_release);
    return *made->object;
  }

  // This process's object when it has been made, else null (nothing is made).
  T* if_made() {
    Made* made = current();
    return made != nullptr ? made->object : nullptr;
  }

 private:
  struct Made {
    unsigned generation;
    T* object;
  };
  Made* current() {
    Made* made = made_.load(std::memory_order_acquire);
    return made != nullptr && made->generation == fork_generation() ? made : nullptr;
  }

  Maker make_;
  std::atomic<Made*> made_{nullptr};
};

}  // namespace varnu::runtime
