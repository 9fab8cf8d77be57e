// Every form of operator new without alignment, and aligned_alloc, replaced as allocation_seam.hpp
// says; the aligned forms of new call aligned_alloc. What they return is freed by free().
#include "allocation_seam.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {
// take compares with all and aligned_alloc with none, so async_only leaves operator new served
// while aligned_alloc returns null.
enum class Failing { none, all, async_only };
thread_local Failing t_failing = Failing::none;
thread_local std::size_t t_allocations = 0;

// Counts the request before deciding, so refused ones are counted too. A size of 0 becomes 1
// because malloc(0) may return null, which operator new would report as bad_alloc.
void* take(std::size_t n) noexcept {
  ++t_allocations;
  return t_failing == Failing::all ? nullptr : std::malloc(n ? n : 1);
}
}  // namespace

namespace varnu::testing {
FailingAllocations::FailingAllocations(bool async_only) { t_failing = async_only ? Failing::async_only : Failing::all; }
// The state is one value per thread, not a stack: the end of a guard sets none even inside another
// guard's scope.
FailingAllocations::~FailingAllocations() { t_failing = Failing::none; }
std::size_t allocations_on_this_thread() { return t_allocations; }
}  // namespace varnu::testing

// Goes to memalign, since calling aligned_alloc here would recurse; glibc lets free() release the
// result.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  ++t_allocations;
  return t_failing == Failing::none ? memalign(alignment, size) : nullptr;
}

void* operator new(std::size_t n) {
  if (void* p = take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return take(n); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
