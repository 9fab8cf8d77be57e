#include "bindings/python_document.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python_support.hpp"
#include "side_by_side.hpp"
#include "spare_buffers.hpp"

namespace varnu::bindings {

namespace {

using params::PlainValue;
using Kind = DocumentErrorKind;

// An owned reference, released in place: everything here runs attached.
class Owned {
 public:
  Owned() = default;
  explicit Owned(PyObject* o) : o_(o) {}
  static Owned borrow(PyObject* o) {
    Py_XINCREF(o);
    return Owned(o);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~Owned() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// A failure raised by the interpreter, carried up to the entry point, where it becomes a
// DocumentError. Its text is taken there, once the reading's frames (and any recursion guards)
// are gone.
struct PythonRaised {
  std::shared_ptr<PyRef> exception;
  std::string path = {};  // where it stands, as DocumentError::path

  void prepend_key(std::string_view key) { path = docread::path_under_key(key, path); }
  void prepend_index(std::size_t index) { path = docread::path_under_index(index, path); }
};

[[noreturn]] void throw_pending() {
  PyObject* exc = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
  exc = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &exc, &traceback);
  PyErr_NormalizeException(&type, &exc, &traceback);
  if (exc != nullptr && traceback != nullptr) PyException_SetTraceback(exc, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  if (exc == nullptr) throw DocumentError("unknown Python error");
  throw PythonRaised{std::make_shared<PyRef>(PyRef::steal(exc))};
}

DocumentError document_error(const PythonRaised& raised) {
  PyObject* exc = raised.exception->get();
  std::string message;
  if (PyObject* text = PyObject_Str(exc)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) message.assign(utf8, static_cast<size_t>(size));
    Py_DECREF(text);
  }
  PyErr_Clear();
  Kind kind = Kind::Exception;
  if (PyErr_GivenExceptionMatches(exc, PyExc_TypeError)) {
    kind = Kind::TypeError;
  } else if (PyErr_GivenExceptionMatches(exc, PyExc_OverflowError)) {
    kind = Kind::OverflowError;
  } else if (PyErr_GivenExceptionMatches(exc, PyExc_ValueError)) {
    kind = Kind::ValueError;
  }
  DocumentError error(message, kind, raised.exception);
  error.path = raised.path;
  return error;
}

// Runs `read` for the value under `key` (a key, or an element's index); a failure leaving it, of
// any of the kinds reading throws, gets the key in front of its path.
template <class Key, class F>
decltype(auto) under(const Key& key, F&& read) {
  const auto prepend = [&](auto& error) {
    if constexpr (std::is_integral_v<Key>) {
      error.prepend_index(static_cast<std::size_t>(key));
    } else {
      error.prepend_key(key);
    }
  };
  try {
    return read();
  } catch (docread::Error& e) {
    prepend(e);
    throw;
  } catch (DocumentError& e) {
    prepend(e);
    throw;
  } catch (PythonRaised& raised) {
    prepend(raised);
    throw;
  }
}

Owned check(PyObject* result) {
  if (result == nullptr) throw_pending();
  return Owned(result);
}

std::string type_name(PyObject* o) {
  Owned name = check(PyType_GetQualName(Py_TYPE(o)));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) throw_pending();
  return std::string(utf8, static_cast<size_t>(size));
}

// ---- numpy ------------------------------------------------------------------------------------

// Whether numpy's class `name` (say "numpy.floating") is among the bases of o's type. numpy's
// classes are recognised by their names, so numpy is never looked up or imported here (and need
// not be installed), and a long list of numpy scalars costs a walk of a short tuple per value.
bool is_numpy(PyObject* o, std::string_view name) {
  PyObject* mro = Py_TYPE(o)->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    if (PyType_Check(base) && reinterpret_cast<PyTypeObject*>(base)->tp_name == name) return true;
  }
  return false;
}

// What to pass instead of a numpy array, for the message refusing one; empty for other values.
std::string array_hint(PyObject* o) {
  if (!is_numpy(o, "numpy.ndarray")) return {};
  return " (pass a numpy array as a list: `.tolist()`)";
}

[[noreturn]] void unexpected_type(PyObject* o, std::string_view expected) {
  const std::string what = o == Py_None ? "'None' is not an instance of '" + std::string(expected) + "'"
                                        : "'" + type_name(o) + "' object is not an instance of '" +
                                              std::string(expected) + "'";
  throw DocumentError("unexpected type: " + what + array_hint(o), Kind::TypeError);
}

[[noreturn]] void keys_not_text() { throw DocumentError("dict keys must have type str", Kind::TypeError); }

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) throw_pending();
  return std::string(utf8, static_cast<size_t>(size));
}

// The value as a call's message shows it: its repr, cut short after kValueTextLength bytes;
// nothing for a list, tuple, dict or set, or any other object longer than that but a text or
// byte string (whose repr can be as long as a column), or when the repr fails.
constexpr std::size_t kValueTextLength = 60;

std::string value_text(PyObject* value) {
  if (value == nullptr || PyErr_Occurred() || PyList_Check(value) || PyTuple_Check(value) || PyDict_Check(value) ||
      PyAnySet_Check(value)) {
    return {};
  }
  // A long text or byte string is shown by its start alone, without a repr of the whole.
  Owned shown = Owned::borrow(value);
  const Py_ssize_t length = PyObject_Length(value);  // an object without a length raises
  if (length < 0) PyErr_Clear();
  if (length > Py_ssize_t{kValueTextLength}) {
    if (!PyUnicode_Check(value) && !PyBytes_Check(value) && !PyByteArray_Check(value)) return {};
    shown = Owned(PySequence_GetSlice(value, 0, Py_ssize_t{kValueTextLength}));
  }
  Owned repr(shown ? PyObject_Repr(shown.get()) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string text(utf8, static_cast<size_t>(size));
  if (text.size() > kValueTextLength) {
    std::size_t end = kValueTextLength - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters
    text = text.substr(0, end) + "...";
  }
  return text;
}

bool is_instance_of_abc(PyObject* o, const char* abc_name) {
  Owned module = check(PyImport_ImportModule("collections.abc"));
  Owned abc = check(PyObject_GetAttrString(module.get(), abc_name));
  const int r = PyObject_IsInstance(o, abc.get());
  if (r < 0) throw_pending();
  return r == 1;
}

bool is_sequence(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o) || is_instance_of_abc(o, "Sequence"); }
bool is_mapping(PyObject* o) { return PyDict_Check(o) || is_instance_of_abc(o, "Mapping"); }

bool is_dataclass_instance(PyObject* o) {
  if (PyType_Check(o)) return false;
  return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__") == 1;
}

// A strong reference to item i of a list, tuple or other sequence.
Owned item_at(PyObject* seq, Py_ssize_t i) {
#if PY_VERSION_HEX >= 0x030D0000
  if (PyList_CheckExact(seq)) return check(PyList_GetItemRef(seq, i));
#endif
  if (PyTuple_CheckExact(seq) && i < PyTuple_GET_SIZE(seq)) return Owned::borrow(PyTuple_GET_ITEM(seq, i));
  return check(PySequence_GetItem(seq, i));
}

Py_ssize_t length_of(PyObject* o) {
  const Py_ssize_t n = PyObject_Length(o);
  if (n < 0) throw_pending();
  return n;
}

using Entries = std::vector<std::pair<Owned, Owned>>;

Entries dataclass_entries(PyObject* o) {
  Owned dataclasses = check(PyImport_ImportModule("dataclasses"));
  Owned fields = check(PyObject_CallMethod(dataclasses.get(), "fields", "O", o));
  Owned tuple = check(PySequence_Tuple(fields.get()));
  Entries entries;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
    Owned name = check(PyObject_GetAttrString(PyTuple_GET_ITEM(tuple.get(), i), "name"));
    Owned value = check(PyObject_GetAttr(o, name.get()));
    entries.emplace_back(std::move(name), std::move(value));
  }
  return entries;
}

Entries mapping_entries(PyObject* o) {
  Owned items = check(PyMapping_Items(o));
  const Py_ssize_t n = length_of(items.get());
  Entries entries;
  entries.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Owned item = item_at(items.get(), i);
    if (PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) == 2) {
      entries.emplace_back(Owned::borrow(PyTuple_GET_ITEM(item.get(), 0)), Owned::borrow(PyTuple_GET_ITEM(item.get(), 1)));
    } else {
      entries.emplace_back(item_at(item.get(), 0), item_at(item.get(), 1));
    }
  }
  return entries;
}

// The entries of a record: a dataclass instance's fields or a mapping's items.
Entries record_entries(PyObject* o) {
  if (is_dataclass_instance(o)) return dataclass_entries(o);
  if (is_mapping(o)) return mapping_entries(o);
  unexpected_type(o, "Mapping");
}

// The name of a record key, which must be a str.
std::string field_name(PyObject* key) {
  if (!PyUnicode_Check(key)) keys_not_text();
  return utf8_of(key);
}

template <class T, class F>
std::optional<T> optional_of(PyObject* value, F read) {
  if (value == Py_None) return std::nullopt;
  return read(value);
}

// ---- plain data ------------------------------------------------------------------------------

PlainValue plain_int(PyObject* o) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) throw_pending();
  if (overflow == 0) {
    if (v < 0) return PlainValue{static_cast<int64_t>(v)};
    return PlainValue{static_cast<uint64_t>(v)};
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return PlainValue{static_cast<uint64_t>(u)};
    PyErr_Clear();
  }
  // Beyond 64 bits: within 128 bits the value is refused as a 128-bit integer; beyond that the
  // interpreter's own overflow error (from the 16-byte conversion) is the message.
  const bool negative = overflow < 0;
  Owned to_bytes = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyLong_Type), "to_bytes"));
  Owned args = check(Py_BuildValue("(Ois)", o, 16, "little"));
  Owned kwargs = check(Py_BuildValue("{s:O}", "signed", negative ? Py_True : Py_False));
  check(PyObject_Call(to_bytes.get(), args.get(), kwargs.get()));
  Owned decimal = check(PyNumber_ToBase(o, 10));
  throw DocumentError(docread::invalid_type("integer `" + utf8_of(decimal.get()) + "` as " +
                                                (negative ? "i128" : "u128"),
                                            "any value")
                          .what());
}

// The deepest nesting of plain data in a document, far beyond what a plot needs. Without it the
// nesting would be bounded only by the interpreter's recursion limit, which a program may raise;
// a value nested tens of thousands of levels deep would then exhaust a thread's stack wherever it
// is copied or walked.
constexpr int kMaxPlainDepth = 256;

// One level of plain data: checks the nesting against kMaxPlainDepth and the interpreter's
// recursion limit.
class RecursionGuard {
 public:
  RecursionGuard() {
    if (depth_ >= kMaxPlainDepth) {
      throw DocumentError("plain data nested more than " + std::to_string(kMaxPlainDepth) + " levels deep",
                          Kind::Exception);
    }
    if (Py_EnterRecursiveCall(" while converting plain data") != 0) throw_pending();
    ++depth_;
  }
  ~RecursionGuard() {
    --depth_;
    Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  static thread_local int depth_;
};

thread_local int RecursionGuard::depth_ = 0;

PlainValue plain_of(PyObject* o);

// A numpy scalar of a boolean, integer or floating-point type as the Python bool, int or float it
// stands for (numpy's float64 is a float already); none for any other value.
std::optional<PlainValue> plain_numpy_number(PyObject* o) {
  if (is_numpy(o, "numpy.bool_") || is_numpy(o, "numpy.bool")) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) throw_pending();
    return PlainValue{r == 1};
  }
  if (is_numpy(o, "numpy.integer")) {
    Owned index = check(PyNumber_Index(o));
    return plain_int(index.get());
  }
  if (is_numpy(o, "numpy.floating")) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    return PlainValue{v};
  }
  return std::nullopt;
}

// Holds a list still while its items are read without references of their own. Builds with a
// global interpreter lock need nothing: no Python code runs while the items are read.
class ListItemsLock {
 public:
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000
  explicit ListItemsLock(PyObject* list) { PyCriticalSection_Begin(&section_, list); }
  ~ListItemsLock() { PyCriticalSection_End(&section_); }
#else
  explicit ListItemsLock(PyObject*) {}
#endif
  ListItemsLock(const ListItemsLock&) = delete;
  ListItemsLock& operator=(const ListItemsLock&) = delete;

 private:
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030D0000
  PyCriticalSection section_;
#endif
};

// Items that are all exact floats, or exact ints within 64 bits, as one JSON array of the numbers
// plain_of gives for them; false when any item is something else. Runs no Python code.
bool collect_mixed_numbers(PyObject* const* items, Py_ssize_t n, params::Json::array_t& out) {
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (PyFloat_CheckExact(item)) {
      out.emplace_back(PyFloat_AS_DOUBLE(item));
      continue;
    }
    if (!PyLong_CheckExact(item)) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow == 0) {
      if (v < 0) {
        out.emplace_back(static_cast<int64_t>(v));
      } else {
        out.emplace_back(static_cast<uint64_t>(v));
      }
      continue;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(item);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    out.emplace_back(static_cast<uint64_t>(u));
  }
  return true;
}

// Writes items[0, n) to `out` as f64 (8 bytes each) when all are exact floats; false when one is
// not. Long lists are read in slices side by side. A slice reads only its items' type and value
// fields, no other Python state, and nothing changes the items meanwhile: the caller holds the
// GIL (or, without one, the list's lock) and runs no Python code until every slice is done.
bool read_exact_floats(PyObject* const* items, size_t n, uint8_t* out) {
  std::atomic<bool> all_floats{true};
  side_by_side(n, kReadingSlice, reading_threads(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (!PyFloat_CheckExact(items[i])) {
        all_floats.store(false, std::memory_order_relaxed);
        return;
      }
      const double value = PyFloat_AS_DOUBLE(items[i]);
      std::memcpy(out + 8 * i, &value, 8);
    }
  });
  return all_floats.load();
}

// Items that are all exact floats, or all exact ints within 64 bits that one integer type holds
// (i64, or u64 when none is negative), as one number list (docread::NumberList); items mixing
// such floats and ints as one JSON array of the numbers plain_of gives for them; nothing when
// there are none or any item is something else. Runs no Python code.
std::optional<params::Json> collect_numbers(PyObject* const* items, Py_ssize_t n) {
  if (n == 0) return std::nullopt;
  const auto mixed = [&]() -> std::optional<params::Json> {
    params::Json array = params::Json::array();
    if (!collect_mixed_numbers(items, n, array.get_ref<params::Json::array_t&>())) return std::nullopt;
    return array;
  };
  using Writer = docread::NumberListWriter;
  const auto count = static_cast<size_t>(n);
  // Written into a spare buffer (8 bytes an element for floats, 1 for integers to start with): a
  // long list's memory is then in place already when documents keep coming.
  if (PyFloat_CheckExact(items[0])) {
    Writer list(Writer::Kind::Floats, count, spare_buffers().take<uint8_t>(8 * count));
    if (!read_exact_floats(items, count, list.append_floats(count))) return mixed();
    return std::move(list).finish();
  }
  Writer list(Writer::Kind::Integers, count, spare_buffers().take<uint8_t>(count));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = items[i];
    if (!PyLong_CheckExact(item)) return mixed();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow == 0) {
      if (!list.push_integer(static_cast<int64_t>(v))) return mixed();
      continue;
    }
    if (overflow < 0) return mixed();
    const unsigned long long u = PyLong_AsUnsignedLongLong(item);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!list.push_integer(static_cast<uint64_t>(u))) return mixed();
  }
  return std::move(list).finish();
}

// A non-empty exact list or tuple of numbers as a Numbers value, read straight from its item
// array; nothing when an item is no such number. Reading numbers runs no Python code, so the
// general conversion that then starts over from the first item sees the same items.
std::optional<PlainValue> plain_numbers(PyObject* o) {
  const bool is_tuple = PyTuple_CheckExact(o);
  if ((!is_tuple && !PyList_CheckExact(o)) || Py_SIZE(o) == 0) return std::nullopt;
  // Each item would be converted one level deeper; they share that level, so one check stands
  // for all of them.
  { RecursionGuard item_level; }
  std::optional<params::Json> numbers;
  if (is_tuple) {
    numbers = collect_numbers(&PyTuple_GET_ITEM(o, 0), PyTuple_GET_SIZE(o));
  } else {
    ListItemsLock lock(o);
    numbers = collect_numbers(PySequence_Fast_ITEMS(o), PyList_GET_SIZE(o));
  }
  if (!numbers) return std::nullopt;
  return PlainValue{PlainValue::Numbers{std::move(*numbers)}};
}

PlainValue plain_sequence(PyObject* o) {
  if (auto numbers = plain_numbers(o)) return std::move(*numbers);
  const Py_ssize_t n = length_of(o);
  PlainValue::Sequence seq;
  seq.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) seq.push_back(under(i, [&] { return plain_of(item_at(o, i).get()); }));
  return PlainValue{std::move(seq)};
}

// A mapping's key as a path names it: its text, an integer's digits, else its description.
std::string key_name(const PlainValue& key) {
  if (const auto* text = std::get_if<std::string>(&key.value)) return *text;
  if (const auto* u = std::get_if<uint64_t>(&key.value)) return std::to_string(*u);
  if (const auto* i = std::get_if<int64_t>(&key.value)) return std::to_string(*i);
  return params::describe(key);
}

PlainValue plain_map(const Entries& entries) {
  PlainValue::Map map;
  map.reserve(entries.size());
  for (const auto& [key, value] : entries) {
    PlainValue plain_key = plain_of(key.get());
    PlainValue plain_value = under(key_name(plain_key), [&] { return plain_of(value.get()); });
    map.push_back({std::move(plain_key), std::move(plain_value)});
  }
  return PlainValue{std::move(map)};
}

PlainValue plain_of(PyObject* o) {
  RecursionGuard guard;
  if (o == Py_None) return PlainValue{};
  if (PyBool_Check(o)) return PlainValue{o == Py_True};
  if (PyLong_Check(o)) return plain_int(o);
  if (PyList_Check(o) || PyTuple_Check(o)) return plain_sequence(o);
  if (PyDict_Check(o)) return plain_map(is_dataclass_instance(o) ? dataclass_entries(o) : mapping_entries(o));
  if (PyUnicode_Check(o)) return PlainValue{utf8_of(o)};
  if (PyBytes_Check(o) || PyByteArray_Check(o)) {
    // A bytearray is copied into bytes first, so its size cannot change while it is read.
    Owned bytes = PyBytes_Check(o) ? Owned::borrow(o) : check(PyBytes_FromObject(o));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) throw_pending();
    return PlainValue{PlainValue::Bytes{std::string(data, static_cast<size_t>(size))}};
  }
  if (PyFloat_Check(o)) {
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw_pending();
    return PlainValue{v};
  }
  if (PyAnySet_Check(o)) {
    Owned iter = check(PyObject_GetIter(o));
    PlainValue::Sequence seq;
    while (Owned item{PyIter_Next(iter.get())}) seq.push_back(plain_of(item.get()));
    if (PyErr_Occurred()) throw_pending();
    return PlainValue{std::move(seq)};
  }
  if (auto number = plain_numpy_number(o)) return std::move(*number);
  if (is_instance_of_abc(o, "Sequence")) return plain_sequence(o);
  if (is_instance_of_abc(o, "Mapping")) return plain_map(mapping_entries(o));
  if (is_dataclass_instance(o)) return plain_map(dataclass_entries(o));
  throw DocumentError("unsupported type " + type_name(o) + array_hint(o), Kind::TypeError);
}

// ---- value kinds -----------------------------------------------------------------------------

std::string text_of(PyObject* o) {
  if (!PyUnicode_Check(o)) unexpected_type(o, "str");
  return utf8_of(o);
}

uint32_t u32_of(PyObject* o) {
  Owned index = PyLong_Check(o) ? Owned::borrow(o) : check(PyNumber_Index(o));
  const unsigned long v = PyLong_AsUnsignedLong(index.get());
  if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_pending();
  if (v > std::numeric_limits<uint32_t>::max()) {
    throw DocumentError("out of range integral type conversion attempted", Kind::OverflowError);
  }
  return static_cast<uint32_t>(v);
}

float f32_of(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw_pending();
  return static_cast<float>(v);
}

bool bool_of(PyObject* o) {
  const int r = PyObject_IsTrue(o);
  if (r < 0) throw_pending();
  return r == 1;
}

std::size_t enum_of(PyObject* o, std::span<const std::string_view> names) {
  if (PyUnicode_Check(o)) return docread::variant_index(utf8_of(o), names);
  if (is_mapping(o)) {
    if (length_of(o) != 1) throw DocumentError("expected tagged enum dict to have exactly 1 key", Kind::ValueError);
    Owned keys = check(PyMapping_Keys(o));
    Owned key = item_at(keys.get(), 0);
    if (!PyUnicode_Check(key.get())) keys_not_text();
    return docread::variant_index(utf8_of(key.get()), names);
  }
  throw DocumentError("expected either a str or dict for enum", Kind::TypeError);
}

template <docread::NamedEnum E>
E enum_value(PyObject* o) {
  return static_cast<E>(enum_of(o, docread::EnumNames<E>::names));
}

std::array<float, 16> camera_of(PyObject* o) {
  if (!is_sequence(o)) unexpected_type(o, "Sequence");
  const Py_ssize_t n = length_of(o);
  if (n != 16) {
    throw DocumentError("expected sequence of length 16, got " + std::to_string(n), Kind::ValueError);
  }
  std::array<float, 16> out{};
  for (Py_ssize_t i = 0; i < 16; ++i) {
    out[static_cast<size_t>(i)] = under(i, [&] { return f32_of(item_at(o, i).get()); });
  }
  return out;
}

std::vector<params::ZarrStoreExtension> extensions_of(PyObject* o) {
  std::vector<params::ZarrStoreExtension> out;
  if (PyAnySet_Check(o)) {
    Owned iter = check(PyObject_GetIter(o));
    while (Owned item{PyIter_Next(iter.get())}) out.push_back(enum_value<params::ZarrStoreExtension>(item.get()));
    if (PyErr_Occurred()) throw_pending();
    return out;
  }
  if (!is_sequence(o)) unexpected_type(o, "Sequence");
  const Py_ssize_t n = length_of(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.push_back(under(i, [&] { return enum_value<params::ZarrStoreExtension>(item_at(o, i).get()); }));
  }
  return out;
}

params::ZarrStoreInfo store_info_of(PyObject* o) {
  params::ZarrStoreInfo info;
  bool extensions_seen = false;
  params::PlainEntries set_aside;
  for (const auto& [key, value] : record_entries(o)) {
    std::string name = field_name(key.get());
    if (name == "store_extensions") {
      if (extensions_seen) throw DocumentError(docread::duplicate_field(name).what());
      extensions_seen = true;
      info.store_extensions = under(name, [&] {
        return optional_of<std::vector<params::ZarrStoreExtension>>(value.get(), extensions_of);
      });
    } else {
      PlainValue plain = under(name, [&] { return plain_of(value.get()); });
      set_aside.emplace_back(std::move(name), std::move(plain));
    }
  }
  info.store = params::read_store_params(std::move(set_aside));
  return info;
}

params::StoreMap stores_of(PyObject* o) {
  params::StoreMap stores;
  for (const auto& [key, value] : record_entries(o)) {
    std::string name = text_of(key.get());
    params::ZarrStoreInfo info = under(name, [&] { return store_info_of(value.get()); });
    auto it = std::find_if(stores.begin(), stores.end(), [&](const auto& s) { return s.first == name; });
    if (it != stores.end()) {
      it->second = std::move(info);
    } else {
      stores.emplace_back(std::move(name), std::move(info));
    }
  }
  return stores;
}

// The document's own fields, in canonical order, with their value kinds.
using FieldReader = void (*)(params::RenderParams&, PyObject*);
struct DocumentField {
  std::string_view key;
  FieldReader read;
};

template <class T, T (*Read)(PyObject*)>
std::optional<T> optional_read(PyObject* o) {
  return optional_of<T>(o, Read);
}

constexpr std::array<DocumentField, 23> kDocumentFields{{
    {"schema_version", [](params::RenderParams& p, PyObject* v) { p.schema_version = optional_read<std::string, text_of>(v); }},
    {"width", [](params::RenderParams& p, PyObject* v) { p.width = u32_of(v); }},
    {"height", [](params::RenderParams& p, PyObject* v) { p.height = u32_of(v); }},
    {"format", [](params::RenderParams& p, PyObject* v) { p.format = enum_value<params::GraphicsFormat>(v); }},
    {"device_pixel_ratio", [](params::RenderParams& p, PyObject* v) { p.device_pixel_ratio = f32_of(v); }},
    {"camera_view", [](params::RenderParams& p, PyObject* v) { p.camera_view = optional_read<std::array<float, 16>, camera_of>(v); }},
    {"aspect_ratio_mode",
     [](params::RenderParams& p, PyObject* v) { p.aspect_ratio_mode = enum_value<render_traits::AspectRatioMode>(v); }},
    {"aspect_ratio_alignment_mode",
     [](params::RenderParams& p, PyObject* v) {
       p.aspect_ratio_alignment_mode = enum_value<render_traits::AspectRatioAlignmentMode>(v);
     }},
    {"view_mode", [](params::RenderParams& p, PyObject* v) { p.view_mode = enum_value<params::ViewMode>(v); }},
    {"plot_id", [](params::RenderParams& p, PyObject* v) { p.plot_id = text_of(v); }},
    {"stores", [](params::RenderParams& p, PyObject* v) { p.stores = optional_read<params::StoreMap, stores_of>(v); }},
    {"wait_for_store_gets", [](params::RenderParams& p, PyObject* v) { p.wait_for_store_gets = bool_of(v); }},
    {"timeout", [](params::RenderParams& p, PyObject* v) { p.timeout = optional_read<uint32_t, u32_of>(v); }},
    {"cache_enabled", [](params::RenderParams& p, PyObject* v) { p.cache_enabled = bool_of(v); }},
    {"svg_compression_enabled", [](params::RenderParams& p, PyObject* v) { p.svg_compression_enabled = bool_of(v); }},
    {"svg_include_document", [](params::RenderParams& p, PyObject* v) { p.svg_include_document = bool_of(v); }},
    {"margin_left", [](params::RenderParams& p, PyObject* v) { p.margin_left = optional_read<float, f32_of>(v); }},
    {"margin_right", [](params::RenderParams& p, PyObject* v) { p.margin_right = optional_read<float, f32_of>(v); }},
    {"margin_top", [](params::RenderParams& p, PyObject* v) { p.margin_top = optional_read<float, f32_of>(v); }},
    {"margin_bottom", [](params::RenderParams& p, PyObject* v) { p.margin_bottom = optional_read<float, f32_of>(v); }},
    {"pickable", [](params::RenderParams& p, PyObject* v) { p.pickable = bool_of(v); }},
    {"render_backend",
     [](params::RenderParams& p, PyObject* v) { p.render_backend = optional_read<params::RenderBackend, enum_value<params::RenderBackend>>(v); }},
    {"compute_backend",
     [](params::RenderParams& p, PyObject* v) { p.compute_backend = optional_read<params::RenderBackend, enum_value<params::RenderBackend>>(v); }},
}};

// Runs the reading of the call's argument `name` holding `value`; its failure, of any kind, leaves
// as a DocumentError of that argument.
template <class F>
decltype(auto) read_argument(std::string_view name, PyObject* value, F&& read) {
  try {
    return read();
  } catch (DocumentError& e) {
    in_argument(e, name, value);
    throw;
  } catch (const docread::Error& e) {
    DocumentError error(e.what());
    error.path = e.path();
    in_argument(error, name, value);
    throw error;
  } catch (const PythonRaised& raised) {
    DocumentError error = document_error(raised);
    in_argument(error, name, value);
    throw error;
  }
}

params::RenderParams document_of(PyObject* mapping) {
  params::RenderParams document;
  std::array<bool, kDocumentFields.size()> seen{};
  params::PlainEntries set_aside;
  for (const auto& [key, value] : record_entries(mapping)) {
    std::string name = field_name(key.get());
    std::size_t i = 0;
    while (i < kDocumentFields.size() && kDocumentFields[i].key != name) ++i;
    if (i == kDocumentFields.size()) {
      PlainValue plain = read_argument(name, value.get(), [&] { return plain_of(value.get()); });
      set_aside.emplace_back(std::move(name), std::move(plain));
      continue;
    }
    if (seen[i]) throw DocumentError(docread::duplicate_field(name).what());
    seen[i] = true;
    read_argument(name, value.get(), [&] { kDocumentFields[i].read(document, value.get()); });
  }
  try {
    document.plot = params::read_plot_part(std::move(set_aside));
  } catch (const docread::Error& e) {
    // The reader names the plot part's key at fault (`plot_type` or `plot_params`) first.
    DocumentError error(e.what());
    const std::size_t end = std::min(e.path().find_first_of(".["), e.path().size());
    error.argument = e.path().substr(0, end);
    error.path = e.path().substr(end < e.path().size() && e.path()[end] == '.' ? end + 1 : end);
    throw error;
  }
  return document;
}

// Runs a reading; failures of the JSON-style readers become DocumentError.
template <class F>
auto guarded(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const docread::Error& e) {
    DocumentError error(e.what());
    error.path = e.path();
    throw error;
  } catch (const PythonRaised& raised) {
    throw document_error(raised);
  }
}

}  // namespace

void in_argument(DocumentError& e, std::string_view name, PyObject* value) {
  e.argument = std::string(name);
  if (e.path.empty()) e.value = value_text(value);
}

std::string call_message(const DocumentError& e) {
  if (e.argument.empty()) return e.what();
  std::string out = "argument '" + e.argument + "'";
  if (!e.path.empty()) {
    out += ", key `" + e.path + "`";
  } else if (!e.value.empty()) {
    out += " (" + e.value + ")";
  }
  return out + ": " + e.what();
}

std::string argument_message(std::string_view name, PyObject* value, std::string_view message) {
  DocumentError error{std::string(message)};
  in_argument(error, name, value);
  return call_message(error);
}

params::RenderParams read_render_params(PyObject* mapping) {
  return guarded([&] { return document_of(mapping); });
}

std::size_t read_enum_index(PyObject* value, std::span<const std::string_view> names) {
  return guarded([&] { return enum_of(value, names); });
}

params::PlainValue read_plain(PyObject* value) {
  return guarded([&] { return plain_of(value); });
}

std::string read_text(PyObject* value) {
  return guarded([&] { return text_of(value); });
}
uint32_t read_u32(PyObject* value) {
  return guarded([&] { return u32_of(value); });
}
float read_f32(PyObject* value) {
  return guarded([&] { return f32_of(value); });
}
bool read_bool(PyObject* value) {
  return guarded([&] { return bool_of(value); });
}

void for_each_entry(PyObject* object, const std::function<void(PyObject*, PyObject*)>& f) {
  const Entries entries = guarded([&] { return record_entries(object); });
  for (const auto& [key, value] : entries) f(key.get(), value.get());
}

void refuse_type(PyObject* o, std::string_view expected) {
  guarded([&] { unexpected_type(o, expected); });
  std::abort();  // unexpected_type always throws
}

}  // namespace varnu::bindings
