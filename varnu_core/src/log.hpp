#pragma once
// A small logging facade: records carry a level, a target (a module path with "::"), the source
// location and the text. One process-wide sink (the Python bridge) receives them.

#include <atomic>
#include <string>
#include <string_view>

namespace varnu::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  const char* file;
  unsigned line;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; false when one is installed already (the sink is then kept).
bool set_sink(Sink* sink);
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

// The default file and line are the caller's (builtins rather than std::source_location, which
// clang 14 cannot provide with libstdc++).
void write(Level level, std::string_view target, std::string_view message, const char* file = __builtin_FILE(),
           unsigned line = __builtin_LINE());

inline void info(std::string_view target, std::string_view message, const char* file = __builtin_FILE(),
                 unsigned line = __builtin_LINE()) {
  write(Level::Info, target, message, file, line);
}
inline void warn(std::string_view target, std::string_view message, const char* file = __builtin_FILE(),
                 unsigned line = __builtin_LINE()) {
  write(Level::Warn, target, message, file, line);
}
inline void debug(std::string_view target, std::string_view message, const char* file = __builtin_FILE(),
                  unsigned line = __builtin_LINE()) {
  write(Level::Debug, target, message, file, line);
}

}  // namespace varnu::log
