// Forwards the library's log records to Python's logging: the logger is the record's target with
// "::" replaced by ".". Each logger is cached at its first record, and whether it lets a level
// through at the first record of that level since the last call into the module: a caller that
// sets a level between calls is heard from the next call on.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "bindings/python.hpp"
#include "bindings/python_support.hpp"
#include "log.hpp"

namespace varnu::bindings {
namespace {

// Bumped by each call into the module; a level's answer is good for the calls of its generation.
std::atomic<std::uint64_t> g_levels_generation{0};

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 0;
}

std::string logger_name(std::string_view target) {
  std::string name;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      name += '.';
      ++i;
    } else {
      name += target[i];
    }
  }
  return name;
}

class PythonLogBridge final : public log::Sink {
 public:
  explicit PythonLogBridge(PyRef logging) : logging_(std::move(logging)) {}

  void write(const log::Record& record) override {
    if (record.level == log::Level::Trace || python_exiting()) return;
    const std::string name = logger_name(record.target);
    const int level = python_level(record.level);
    const std::uint64_t generation = g_levels_generation.load(std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      auto it = loggers_.find(name);
      if (it != loggers_.end()) {
        auto enabled = it->second.enabled.find(level);
        if (enabled != it->second.enabled.end() && enabled->second.generation == generation &&
            !enabled->second.enabled) {
          return;
        }
      }
    }
    Attached attached;
    PyObject* logger = nullptr;
    std::optional<bool> known_enabled;
    {
      std::lock_guard lock(mutex_);
      auto it = loggers_.find(name);
      if (it != loggers_.end()) {
        logger = it->second.logger.get();
        Py_INCREF(logger);
        auto enabled = it->second.enabled.find(level);
        if (enabled != it->second.enabled.end() && enabled->second.generation == generation) {
          known_enabled = enabled->second.enabled;
        }
      }
    }
    PyRef logger_ref = PyRef::steal(logger);
    if (!logger_ref) {
      logger_ref = PyRef::steal(PyObject_CallMethod(logging_.get(), "getLogger", "s", name.c_str()));
      if (!logger_ref) return report();
    }
    if (!known_enabled) {
      PyRef answer = PyRef::steal(PyObject_CallMethod(logger_ref.get(), "isEnabledFor", "i", level));
      if (!answer) return report();
      known_enabled = PyObject_IsTrue(answer.get()) == 1;
    }
    {
      std::lock_guard lock(mutex_);
      auto& entry = loggers_[name];
      if (!entry.logger) entry.logger = PyRef::borrow(logger_ref.get());
      entry.enabled[level] = Answer{*known_enabled, generation};
    }
    if (!*known_enabled) return;
    PyRef made = PyRef::steal(PyObject_CallMethod(logger_ref.get(), "makeRecord", "sisIs#()O", name.c_str(), level,
                                                  record.file, record.line, record.message.data(),
                                                  Py_ssize_t(record.message.size()), Py_None));
    if (!made) return report();
    PyRef handled = PyRef::steal(PyObject_CallMethod(logger_ref.get(), "handle", "O", made.get()));
    if (!handled) report();
  }

 private:
  static void report() { PyErr_Print(); }

  struct Answer {
    bool enabled = false;
    std::uint64_t generation = 0;
  };
  struct Entry {
    PyRef logger;
    std::map<int, Answer> enabled;
  };
  PyRef logging_;
  std::mutex mutex_;
  std::map<std::string, Entry> loggers_;
};

}  // namespace

void forget_log_levels() { g_levels_generation.fetch_add(1, std::memory_order_relaxed); }

int install_log_bridge() {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    std::string error = take_python_error();
    PyErr_Format(call_error_type(), "Failed to initialize python logging: %s", error.c_str());
    return -1;
  }
  // The bridge lives for the process, like the sink slot it occupies.
  auto* bridge = new PythonLogBridge(std::move(logging));
  if (!log::set_sink(bridge)) {
    delete bridge;
    PyErr_SetString(call_error_type(), "a log sink is already installed in this process");
    return -1;
  }
  log::set_max_level(log::Level::Debug);
  return 0;
}

}  // namespace varnu::bindings
