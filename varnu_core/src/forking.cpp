#include "forking.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "gpu_context.hpp"
#include "gpu_devices.hpp"
#include "log.hpp"
#include "per_process.hpp"
#include "runtime.hpp"

namespace varnu {
namespace {

// Every GPU device place, taken on a strand of the workers and held until the fork is over.
struct DevicePlaces {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool taken = false;
  runtime::Places::Held held;
  asio::cancellation_signal signal;  // used on the strand
};

std::shared_ptr<DevicePlaces> take_device_places(std::chrono::steady_clock::time_point deadline) {
  auto places = std::make_shared<DevicePlaces>();
  const auto strand = asio::make_strand(runtime::workers());
  runtime::Places& devices = gpu_device_places();
  asio::co_spawn(strand, devices.take(places->held, devices.count(), /*ahead=*/true),
                 asio::bind_cancellation_slot(places->signal.slot(), [places](std::exception_ptr failed) {
                   std::lock_guard lock(places->mutex);
                   places->done = true;
                   places->taken = !failed;
                   places->ended.notify_all();
                 }));
  std::unique_lock lock(places->mutex);
  if (!places->ended.wait_until(lock, deadline, [&] { return places->done; })) {
    asio::post(strand, [places] { places->signal.emit(asio::cancellation_type::terminal); });
    places->ended.wait_for(lock, std::chrono::seconds(1), [&] { return places->done; });
  }
  return places;
}

struct Quiet {
  std::shared_ptr<DevicePlaces> devices;
  std::unique_ptr<runtime::ParkedThreads> parked;
};

alignas(std::mutex) unsigned char g_fork_mutex_storage[sizeof(std::mutex)];
std::mutex* g_fork_mutex = new (g_fork_mutex_storage) std::mutex();
Quiet* g_quiet = nullptr;  // under g_fork_mutex, from before_fork to after_fork_in_parent

// The child's: the lock was the forking thread's, and what quieted the parent is the parent's.
[[maybe_unused]] const bool g_fork_reset_in_child = (runtime::at_fork_in_child([] {
                                                  g_fork_mutex = new (g_fork_mutex_storage) std::mutex();
                                                  g_quiet = nullptr;
                                                }),
                                                true);

}  // namespace

void before_fork() noexcept {
  g_fork_mutex->lock();
  bool all_quiet = false;
  try {
    auto quiet = std::make_unique<Quiet>();
    // A process that has not run a request has nothing to quiet (and makes no pools for it); one
    // shutting down runs nothing more.
    if (!runtime::workers_made()) {
      all_quiet = close_unused_gl_displays();
    } else if (runtime::accepting()) {
      const auto deadline = std::chrono::steady_clock::now() + kForkQuietWait;
      quiet->devices = take_device_places(deadline);
      quiet->parked = std::make_unique<runtime::ParkedThreads>(deadline);
      if (quiet->devices->taken && quiet->parked->all_parked()) {
        if (GpuDevicePool* pool = gpu_devices_if_made()) pool->release_all_idle();
        all_quiet = close_unused_gl_displays();
      }
    }
    g_quiet = quiet.release();
    if (!all_quiet && runtime::accepting()) {
      log::warn("varnu_core::forking", "the process forks while varnu is still busy after " +
                                           std::to_string(kForkQuietWait.count()) +
                                           " s: the child cannot use the GPU displays left open");
    }
  } catch (...) {
    // No memory to quiet the process (or to say so): the fork goes on as one that was not quieted.
  }
  runtime::detail::set_quieting(all_quiet);
}

void after_fork_in_parent() noexcept {
  runtime::detail::set_quieting(false);
  // The threads go on first, then the requests waiting for a device.
  std::unique_ptr<Quiet> quiet(g_quiet);
  g_quiet = nullptr;
  if (quiet) quiet->parked.reset();
  quiet.reset();
  g_fork_mutex->unlock();
}

}  // namespace varnu
