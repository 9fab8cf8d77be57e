#include "bindings/python_support.hpp"

#include <stdexcept>

namespace varnu::bindings {

PyTaskLocals* current_py_task_locals() {
  return dynamic_cast<PyTaskLocals*>(runtime::current_task_locals());
}

std::string take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "unknown Python error";
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8(s); utf8 != nullptr && *utf8 != '\0') {
        text += ": ";
        text += utf8;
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
