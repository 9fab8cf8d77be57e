#include "runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

namespace varnu::runtime {
namespace {
thread_local TaskLocals* t_current_locals = nullptr;
}

TaskLocals* current_task_locals() { return t_current_locals; }

namespace {
std::atomic<void (*)()> g_after_step_hook{nullptr};
}

void set_after_step_hook(void (*hook)()) { g_after_step_hook.store(hook); }

void detail::run_after_step_hook() {
  if (auto hook = g_after_step_hook.load(std::memory_order_relaxed)) hook();
}

detail::LocalsScope::LocalsScope(TaskLocals* locals) : previous_(t_current_locals) {
  t_current_locals = locals;
}
detail::LocalsScope::~LocalsScope() { t_current_locals = previous_; }

asio::thread_pool& workers() {
  static asio::thread_pool* pool =
      new asio::thread_pool(std::max<unsigned>(1, std::thread::hardware_concurrency()));
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(4);
  return *pool;
}

asio::any_io_executor make_request_executor(std::shared_ptr<TaskLocals> locals) {
  return WithLocals<Strand>(asio::make_strand(workers().get_executor()), std::move(locals));
}

}  // namespace varnu::runtime
