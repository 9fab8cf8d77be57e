#include "bindings/python_support.hpp"

#include <atomic>
#include <thread>
#include <stdexcept>

namespace varnu::bindings {
namespace {
std::atomic<bool> g_python_exiting{false};
// Attachments in progress. A thread counts itself before it looks at the exiting flag, so the
// exit hook, which sets the flag first and then waits for the count to drop, never misses one.
std::atomic<int> g_attached{0};
}  // namespace

bool python_exiting() { return g_python_exiting.load(); }

void mark_python_exiting(std::chrono::milliseconds wait) {
  g_python_exiting.store(true);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Py_BEGIN_ALLOW_THREADS
  while (g_attached.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
}

PyGILState_STATE Attached::ensure() {
  ++g_attached;
  // The main thread may still attach while the interpreter exits (it holds the interpreter then).
  if (g_python_exiting.load() && !PyGILState_Check()) {
    --g_attached;
    throw std::runtime_error("the Python interpreter is exiting");
  }
  return PyGILState_Ensure();
}

Attached::~Attached() {
  PyGILState_Release(state_);
  --g_attached;
}

PyTaskLocals* current_py_task_locals() {
  return dynamic_cast<PyTaskLocals*>(runtime::current_task_locals());
}

PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown Python error";
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      // Lone surrogates (as in the text of an undecodable file name) are written as escapes.
      if (PyObject* utf8 = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace")) {
        if (PyBytes_GET_SIZE(utf8) > 0) {
          text += ": ";
          text.append(PyBytes_AS_STRING(utf8), static_cast<size_t>(PyBytes_GET_SIZE(utf8)));
        }
        Py_DECREF(utf8);
      }
      Py_DECREF(s);
    }
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

void throw_python_error(const std::string& lead_in) {
  throw std::runtime_error(lead_in + take_python_error());
}

}  // namespace varnu::bindings
