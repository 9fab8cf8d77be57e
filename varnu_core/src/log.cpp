/*
 * Filters messages by a process-wide maximum level and forwards the rest to one sink, both held in
 * atomics.
 */
#include "log.hpp"

namespace varnu::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<int> g_max_level{0};  // nothing passes until a sink sets a level
}  // namespace

bool set_sink(Sink* sink) {
  Sink* expected = nullptr;
  // Swaps only while the pointer is null, so a later caller cannot replace an installed sink.
  return g_sink.compare_exchange_strong(expected, sink);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }
// With a maximum of Warn (2), Error (1) passes and Info (3) does not.
bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(); }

void write(Level level, std::string_view target, std::string_view message, const char* file, unsigned line) {
  if (!enabled(level)) return;
  Sink* sink = g_sink.load();
  if (sink == nullptr) return;
  sink->write(Record{level, target, message, file, line});
}

}  // namespace varnu::log
