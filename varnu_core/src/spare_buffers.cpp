#include "spare_buffers.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "runtime.hpp"

namespace varnu {

namespace {
using Clock = std::chrono::steady_clock;
}

struct SpareBuffers::State {
  State(std::chrono::milliseconds rest, asio::any_io_executor executor) : rest(rest), executor(std::move(executor)) {}

  struct Kept {
    const std::type_info* type;
    std::size_t bytes;
    std::unique_ptr<Buffer> buffer;
  };

  std::mutex mutex;
  std::vector<Kept> kept;  // longest kept first
  std::size_t kept_bytes = 0;
  const std::chrono::milliseconds rest;
  const asio::any_io_executor executor;
  bool closed = false;
  Clock::time_point last_use;
  // Frees what is kept once nothing was taken or given for the rest; runs on `executor`, waiting
  // while anything is kept.
  std::optional<asio::steady_timer> idle;
  bool idle_waiting = false;

  // Under the mutex: everything kept, to be freed once the mutex is let go.
  std::vector<Kept> take_all() noexcept {
    kept_bytes = 0;
    return std::exchange(kept, {});
  }

  // Under the mutex: notes a take or a give. Where the rest cannot be waited for (no memory for
  // the wait), what is kept goes into `freed` at once.
  static void used(const std::shared_ptr<State>& state, std::vector<Kept>& freed) noexcept {
    state->last_use = Clock::now();
    if (!wait_for_idle(state)) freed = state->take_all();
  }

  // Under the mutex: waits for the rest unless a wait is under way or nothing is kept; false
  // where the wait could not be arranged.
  static bool wait_for_idle(const std::shared_ptr<State>& state) noexcept {
    if (state->idle_waiting || state->closed || state->kept.empty()) return true;
    try {
      if (!state->idle) state->idle.emplace(state->executor);
      state->idle->expires_at(state->last_use + state->rest);
      state->idle->async_wait([weak = std::weak_ptr<State>(state)](const asio::error_code& error) noexcept {
        const std::shared_ptr<State> state = weak.lock();
        if (error || !state) return;
        std::vector<Kept> freed;  // once the mutex is let go
        std::lock_guard lock(state->mutex);
        state->idle_waiting = false;
        if (Clock::now() - state->last_use >= state->rest || !wait_for_idle(state)) freed = state->take_all();
      });
    } catch (...) {
      return false;
    }
    state->idle_waiting = true;
    return true;
  }
};

SpareBuffers::SpareBuffers(std::size_t budget_bytes) : SpareBuffers(budget_bytes, runtime::kRest) {}

SpareBuffers::SpareBuffers(std::size_t budget_bytes, std::chrono::milliseconds rest)
    : SpareBuffers(budget_bytes, rest, runtime::workers().get_executor()) {}

SpareBuffers::SpareBuffers(std::size_t budget_bytes, std::chrono::milliseconds rest, asio::any_io_executor rest_executor)
    : budget_bytes_(budget_bytes), state_(std::make_shared<State>(rest, std::move(rest_executor))) {}

SpareBuffers::~SpareBuffers() { close(); }

std::unique_ptr<SpareBuffers::Buffer> SpareBuffers::take_kept(const std::type_info& type, std::size_t least,
                                                              std::size_t most) {
  std::vector<State::Kept> freed;  // once the mutex is let go
  std::lock_guard lock(state_->mutex);
  State::used(state_, freed);
  auto& kept = state_->kept;
  auto best = kept.end();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    const bool fits = *it->type == type && it->bytes >= least && it->bytes <= most;
    if (fits && (best == kept.end() || it->bytes <= best->bytes)) best = it;
  }
  if (best == kept.end()) return nullptr;
  std::unique_ptr<Buffer> buffer = std::move(best->buffer);
  state_->kept_bytes -= best->bytes;
  kept.erase(best);
  return buffer;
}

void SpareBuffers::keep(const std::type_info& type, std::size_t bytes, std::unique_ptr<Buffer> buffer) {
  std::vector<State::Kept> dropped;  // freed once the mutex is let go
  std::lock_guard lock(state_->mutex);
  if (state_->closed || bytes > budget_bytes_) return;
  auto& kept = state_->kept;
  std::size_t drop = 0;
  std::size_t kept_bytes = state_->kept_bytes;
  while (kept_bytes + bytes > budget_bytes_) kept_bytes -= kept[drop++].bytes;
  kept.reserve(kept.size() - drop + 1);
  dropped.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.begin() + drop));
  kept.erase(kept.begin(), kept.begin() + drop);
  kept.push_back({&type, bytes, std::move(buffer)});
  state_->kept_bytes = kept_bytes + bytes;
  State::used(state_, dropped);
}

std::size_t SpareBuffers::kept_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->kept_bytes;
}

void SpareBuffers::release() {
  std::vector<State::Kept> kept;
  std::lock_guard lock(state_->mutex);
  kept = state_->take_all();
}

void SpareBuffers::close() {
  std::vector<State::Kept> kept;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  kept = state_->take_all();
}

namespace {
// The process's spare buffers: its own (and its rest timer on its own workers) in a forked child.
SpareBuffers* g_last_made = nullptr;  // in a child, until it makes its own: the parent's
constinit runtime::PerProcess<SpareBuffers> g_spare_buffers([] {
  // A quieted parent held none of them in use at the fork: in a child, what the parent kept is
  // freed as the child makes its own, instead of staying beside them for good.
  if (g_last_made != nullptr && runtime::fork_was_quiet()) g_last_made->release();
  auto* made = new SpareBuffers(std::min(SpareBuffers::kBudgetBytes, usable_memory() / 16));
  g_last_made = made;
  // What they keep goes when the runtime shuts down, and what is given to them from then on is
  // freed.
  runtime::on_shut_down([] { spare_buffers().close(); }, nullptr);
  return made;
});
}  // namespace

SpareBuffers& spare_buffers() { return g_spare_buffers.get(); }

}  // namespace varnu
