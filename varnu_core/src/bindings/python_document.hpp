#pragma once
// Reading the render-params document, and the value kinds it is made of, from Python objects.
// Every function here must be called attached to the interpreter.

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "params.hpp"

namespace varnu::bindings {

class PyRef;

// The Python exception class a reading failure stands for when it is raised as such.
enum class DocumentErrorKind { Exception, TypeError, ValueError, OverflowError };

struct DocumentError : std::runtime_error {
  explicit DocumentError(const std::string& message, DocumentErrorKind kind = DocumentErrorKind::Exception,
                         std::shared_ptr<PyRef> python_exception = nullptr)
      : std::runtime_error(message), kind(kind), python_exception(std::move(python_exception)) {}

  DocumentErrorKind kind;
  // When the interpreter itself raised the failure: that exception instance, to re-raise unchanged
  // (PyErr_SetObject with its type). Released attached.
  std::shared_ptr<PyRef> python_exception;
  // The call's argument at fault, where inside its value the failure stands (written as
  // docread::Error::path writes it: "layers[0].layer_type"), and, when the failure is the
  // argument's own value, that value as the call's message shows it. Empty when not known.
  std::string argument;
  std::string path;
  std::string value;

  // Puts the key (or element index) under which the failure was met in front of its path.
  void prepend_key(std::string_view key) { path = docread::path_under_key(key, path); }
  void prepend_index(std::size_t index) { path = docread::path_under_index(index, path); }
};

// Marks `e` as a failure of the call's argument `name` holding `value` (noted when the failure
// is the value's own, that is when `e` has no path inside it). Attached.
void in_argument(DocumentError& e, std::string_view name, PyObject* value);

// The text a call raises for `e`: its message, after "argument '{name}' ({value}): " or
// "argument '{name}', key `{path}`: " when `e` names the argument at fault. Every failure of a
// call's arguments is worded by this one function.
std::string call_message(const DocumentError& e);

// call_message of the failure `message` of the argument `name` holding `value`. Attached.
std::string argument_message(std::string_view name, PyObject* value, std::string_view message);

// Fails with "unexpected type: ... is not an instance of '{expected}'" for `o`, saying how to pass
// a numpy array. Attached.
[[noreturn]] void refuse_type(PyObject* o, std::string_view expected);

// Reads a document from the keyword mapping (a dict, any collections.abc.Mapping or a dataclass
// instance). Throws DocumentError.
params::RenderParams read_render_params(PyObject* mapping);

// Reads an enumeration value: a str naming a variant, or a mapping with exactly one entry whose
// key is such a str (its value is not read). Returns the variant's index. Throws DocumentError.
std::size_t read_enum_index(PyObject* value, std::span<const std::string_view> names);

template <docread::NamedEnum E>
E read_enum(PyObject* value) {
  return static_cast<E>(read_enum_index(value, docread::EnumNames<E>::names));
}

// Converts any plain-data object (None, bool, int, float, str, bytes, sequences, sets, mappings,
// dataclass instances) into a PlainValue. A non-empty list or tuple of only floats and ints comes
// back as PlainValue::Numbers. Throws DocumentError.
params::PlainValue read_plain(PyObject* value);

// The value kinds of document fields. Throw DocumentError.
std::string read_text(PyObject* value);  // a str
uint32_t read_u32(PyObject* value);      // an int or an object with __index__
float read_f32(PyObject* value);         // a float, an int, or an object with __float__/__index__
bool read_bool(PyObject* value);         // truth value

// Calls `f` with each (key, value) of a dataclass instance (its fields) or a mapping (its items),
// in their own order; the references are borrowed for the call. Anything else fails with
// "unexpected type: ... 'Mapping'". Throws DocumentError.
void for_each_entry(PyObject* object, const std::function<void(PyObject* key, PyObject* value)>& f);

}  // namespace varnu::bindings
