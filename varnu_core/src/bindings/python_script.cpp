// render_to_script_py: a document printed as a code snippet, synchronously on the caller's thread.

#include <exception>
#include <string>

#include "bindings/python.hpp"
#include "bindings/python_document.hpp"
#include "render_script.hpp"

namespace varnu::bindings {
namespace {

// Raises a failure of reading `code_format` (holding `value`) as the exception class it stands
// for; an exception the interpreter raised (the value's own code failed) is raised unchanged.
void raise_enum_error(DocumentError& e, PyObject* value) {
  if (e.python_exception) {
    PyObject* exception = e.python_exception->get();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    return;
  }
  in_argument(e, "code_format", value);
  PyObject* type = PyExc_Exception;
  switch (e.kind) {
    case DocumentErrorKind::TypeError: type = PyExc_TypeError; break;
    case DocumentErrorKind::ValueError: type = PyExc_ValueError; break;
    case DocumentErrorKind::OverflowError: type = PyExc_OverflowError; break;
    case DocumentErrorKind::Exception: break;
  }
  PyErr_SetString(type, call_message(e).c_str());
}

}  // namespace

PyObject* render_to_script_py(PyObject*, PyObject* args, PyObject* kwargs) {
  forget_log_levels();
  if (PyTuple_GET_SIZE(args) != 0) {
    PyErr_Format(PyExc_TypeError, "render_to_script_py() takes 0 positional arguments but %zd were given",
                 PyTuple_GET_SIZE(args));
    return nullptr;
  }
  PyRef code_format_value;
  if (kwargs != nullptr) {
    const PyRef key = PyRef::steal(PyUnicode_FromString("code_format"));
    if (!key) return nullptr;
    // The keyword dict belongs to this call; no other thread can change it.
    code_format_value = PyRef::borrow(PyDict_GetItemWithError(kwargs, key.get()));
    if (!code_format_value && PyErr_Occurred()) return nullptr;
  }
  if (!code_format_value) {
    PyErr_SetString(PyExc_ValueError, "Missing required 'code_format' keyword argument");
    return nullptr;
  }
  params::CodeFormat code_format{};
  try {
    code_format = read_enum<params::CodeFormat>(code_format_value.get());
  } catch (DocumentError& e) {
    raise_enum_error(e, code_format_value.get());
    return nullptr;
  }
  // The document is the other keyword arguments: `code_format` is no document key, and its value
  // (a mapping's entry value may be anything) is not read again.
  PyRef document_kwargs = PyRef::steal(PyDict_Copy(kwargs));
  if (!document_kwargs || PyDict_DelItemString(document_kwargs.get(), "code_format") != 0) return nullptr;
  std::string text;
  try {
    const params::RenderParams document = read_render_params(document_kwargs.get());
    text = render_script::render_to_script_aux(document, code_format);
  } catch (const DocumentError& e) {
    PyErr_SetString(call_error_type(), call_message(e).c_str());
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(call_error_type(), e.what());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace varnu::bindings
