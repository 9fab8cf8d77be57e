#pragma once
// Helpers for calling into Python from any thread: attachment, owned references whose release
// always happens attached, and the task locals of a Python-backed request.

#include <Python.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "runtime.hpp"

namespace varnu::bindings {

// True once the interpreter has begun to exit (set by an atexit hook of the module). From then
// on no thread but the main one may attach: a thread that tries is ended by the interpreter in
// the middle of our C++ frames.
bool python_exiting();
// Marks the interpreter as exiting, then waits (detached, at most `wait`) for the threads that are
// attached at that moment to finish their call. Called attached, on the main thread.
void mark_python_exiting(std::chrono::milliseconds wait);

// Attaches the calling thread to the interpreter for the lifetime of the object. Throws
// std::runtime_error instead when the interpreter is exiting.
class Attached {
 public:
  Attached() : state_(ensure()) {}
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  static PyGILState_STATE ensure();
  PyGILState_STATE state_;
};

// An owned reference. Its destructor attaches before releasing, so it may be dropped anywhere.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) { return PyRef(o); }
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }
  // Releases the reference; while the interpreter exits it is left alone (the process ends).
  void reset() {
    if (o_ == nullptr) return;
    if (python_exiting()) {
      o_ = nullptr;
      return;
    }
    try {
      Attached attached;
      Py_CLEAR(o_);
    } catch (const std::runtime_error&) {
      o_ = nullptr;  // the interpreter began to exit meanwhile
    }
  }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// The caller's running event loop and a copy of its contextvars context.
struct PyTaskLocals : runtime::TaskLocals {
  PyRef loop;
  PyRef context;
};

// The task locals of the Python-backed request running on this thread, or null.
PyTaskLocals* current_py_task_locals();

// A str of the UTF-8 text `text`, bytes that are not UTF-8 each becoming U+FFFD (messages may
// quote stored bytes). Null with a Python error set only when memory runs out. Must be attached.
PyObject* text_object(std::string_view text);

// "TypeName: message" of the pending Python exception, which is cleared. Must be attached.
std::string take_python_error();

// Raises the Python error as a C++ exception carrying `lead_in` and the Python error text.
[[noreturn]] void throw_python_error(const std::string& lead_in);

}  // namespace varnu::bindings
