// pick_py and brush_py: query requests handed to the runtime, answered with result dicts.

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <docread/docread.hpp>

#include "bindings/python.hpp"
#include "bindings/python_document.hpp"
#include "brushing.hpp"
#include "picking.hpp"
#include "positioning.hpp"
#include "render.hpp"

namespace varnu::bindings {
namespace {

// ---- arguments -------------------------------------------------------------------------------

// Splits the call's arguments into the named parameters (by position or by keyword; borrowed
// references) and the remaining keywords, which are the document. False with a TypeError set.
bool split_arguments(const char* function, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                     std::span<PyObject*> values, PyRef& document_kwargs) {
  // Positional arguments can only fill named parameters, never the document, so a third positional
  // value to a function with two names is refused here.
  const Py_ssize_t given = PyTuple_GET_SIZE(args);
  if (given > static_cast<Py_ssize_t>(names.size())) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)", function, names.size(),
                 given);
    return false;
  }
  // Works on a copy because the named parameters are deleted from it below, and the caller's dict
  // must stay as it was. With no keywords at all, document_kwargs stays null.
  if (kwargs != nullptr) {
    document_kwargs = PyRef::steal(PyDict_Copy(kwargs));
    if (!document_kwargs) return false;
  }
  // For pick_py(3, screen_y=4), given is 1: screen_x comes from the tuple, while screen_y starts
  // null, is found among the keywords and is then removed from the copy.
  for (size_t i = 0; i < names.size(); ++i) {
    values[i] = static_cast<Py_ssize_t>(i) < given ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)) : nullptr;
    if (!document_kwargs) continue;
    PyRef key = PyRef::steal(PyUnicode_FromString(names[i]));
    if (!key) return false;
    // Borrowed from the copy; the caller's keyword dict keeps the value alive for the call.
    PyObject* keyword = PyDict_GetItemWithError(document_kwargs.get(), key.get());
    // A null result means either an absent key or a failed lookup; only the pending error tells
    // them apart.
    if (keyword == nullptr) {
      if (PyErr_Occurred()) return false;
      continue;
    }
    // The slot was already filled by position, as in pick_py(3, screen_x=4).
    if (values[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, names[i]);
      return false;
    }
    values[i] = keyword;
    // What is left in the copy is read as the document, so a parameter left behind would be taken
    // for a document key.
    if (PyDict_DelItem(document_kwargs.get(), key.get()) != 0) return false;
  }
  // Runs only after every name has been looked up in both places, and reports the first one still
  // missing, counting positions from 1.
  for (size_t i = 0; i < names.size(); ++i) {
    if (values[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
      return false;
    }
  }
  return true;
}

// The text of the pending Python exception (cleared).
std::string pending_message() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetch hands over three owned references and clears the error, so the calls below start with
  // none pending. Normalizing makes value an exception instance, whose str() is the message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string message;
  if (value != nullptr) {
    if (PyObject* text = PyObject_Str(value)) {
      // The UTF-8 buffer belongs to text, so it is copied before text is released. If str() or the
      // encoding fails, the message stays as it was, empty.
      if (const char* utf8 = PyUnicode_AsUTF8(text)) message = utf8;
      Py_DECREF(text);
    }
  }
  // Drops an error that str() or the encoding above may have raised; the fetched one is already
  // out of the interpreter.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return message;
}

// A screen coordinate: anything Python converts to a float, narrowed to 32 bits.
std::optional<float> screen_coordinate(PyObject* value, const char* name) {
  const double v = PyFloat_AsDouble(value);
  // -1.0 is also a valid coordinate, so it counts as a failure only with an error pending.
  if (v == -1.0 && PyErr_Occurred()) {
    // pending_message takes the original error away, so the text is built before the new error is
    // set. Whatever class the conversion raised, the caller sees a TypeError.
    const std::string message = argument_message(name, value, pending_message());
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return std::nullopt;
  }
  return static_cast<float>(v);
}

// ---- brush parameters ------------------------------------------------------------------------

[[noreturn]] void raise_pending_as_document_error() { throw DocumentError(pending_message()); }

// Runs on each key of a brush or vertex, including the keys that are then ignored, so a non-str
// key fails the whole read.
std::string brush_field_name(PyObject* key) {
  if (!PyUnicode_Check(key)) throw DocumentError("dict keys must have type str", DocumentErrorKind::TypeError);
  return read_text(key);
}

// Reads the key `name` into its slot, once; a failure names the key.
template <typename T, typename F>
void read_once(std::optional<T>& slot, const std::string& name, F read) {
  // Thrown outside the try, so the duplicate error does not get this key prepended as well.
  if (slot) throw DocumentError(docread::duplicate_field(name).what());
  try {
    slot = read();
  } catch (DocumentError& e) {
    // The path to a bad value grows from the inside out as the exception climbs. For a bad y in
    // the third vertex, "y" is added first, then index 2 in read_screen_vertices, then
    // "screen_vertices".
    e.prepend_key(name);
    throw;
  }
}

// Moves the value out but leaves the slot engaged, so call it once per slot, after all entries
// have been read.
template <typename T>
T required(std::optional<T>& slot, const char* name) {
  if (!slot) throw DocumentError(docread::missing_field(name).what());
  return std::move(*slot);
}

ScreenCoord read_screen_coord(PyObject* object) {
  std::optional<float> x, y;
  for_each_entry(object, [&](PyObject* key, PyObject* value) {
    const std::string name = brush_field_name(key);
    if (name == "x") read_once(x, name, [&] { return read_f32(value); });
    else if (name == "y") read_once(y, name, [&] { return read_f32(value); });
  });
  // Braced initializers are evaluated left to right, so when both keys are missing the error names
  // x.
  return ScreenCoord{required(x, "x"), required(y, "y")};
}

// Lists and tuples skip the import. Other objects pass only as instances of
// collections.abc.Sequence, so sets, dicts and generators do not. That check can run Python code
// and fail, which is why -1 is handled apart from 0.
bool is_brush_sequence(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object)) return true;
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) raise_pending_as_document_error();
  PyRef sequence = PyRef::steal(PyObject_GetAttrString(abc.get(), "Sequence"));
  if (!sequence) raise_pending_as_document_error();
  const int r = PyObject_IsInstance(object, sequence.get());
  if (r < 0) raise_pending_as_document_error();
  return r == 1;
}

std::vector<ScreenCoord> read_screen_vertices(PyObject* object) {
  if (!is_brush_sequence(object)) refuse_type(object, "Sequence");
  // The length is read once. If the object shrinks while its items are read, the item lookup fails
  // and ends the read with that error. An empty sequence gives an empty vertex list.
  const Py_ssize_t n = PySequence_Size(object);
  if (n < 0) raise_pending_as_document_error();
  std::vector<ScreenCoord> vertices;
  vertices.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Holds its own reference, because reading the coordinates may run Python code that drops the
    // item from the sequence.
    PyRef item = PyRef::steal(PySequence_GetItem(object, i));
    if (!item) raise_pending_as_document_error();
    try {
      vertices.push_back(read_screen_coord(item.get()));
    } catch (DocumentError& e) {
      e.prepend_index(static_cast<std::size_t>(i));
      throw;
    }
  }
  return vertices;
}

// Reads a brush: a mapping or a dataclass instance with every key; other keys are ignored.
BrushParams read_brush_params(PyObject* object) {
  std::optional<std::vector<ScreenCoord>> vertices;
  std::optional<UnitsMode> units_x, units_y;
  std::optional<params::BrushMode> mode;
  // Entries arrive in the order the object yields them, so with several bad values the first one
  // met is reported. Missing keys are noticed only after the whole pass.
  for_each_entry(object, [&](PyObject* key, PyObject* value) {
    const std::string name = brush_field_name(key);
    if (name == "screen_vertices") {
      read_once(vertices, name, [&] { return read_screen_vertices(value); });
    } else if (name == "brush_units_mode_x") {
      read_once(units_x, name, [&] { return read_enum<UnitsMode>(value); });
    } else if (name == "brush_units_mode_y") {
      read_once(units_y, name, [&] { return read_enum<UnitsMode>(value); });
    } else if (name == "brush_mode") {
      read_once(mode, name, [&] { return read_enum<params::BrushMode>(value); });
    }
  });
  BrushParams brush;
  brush.screen_vertices = required(vertices, "screen_vertices");
  brush.brush_units_mode_x = required(units_x, "brush_units_mode_x");
  brush.brush_units_mode_y = required(units_y, "brush_units_mode_y");
  brush.brush_mode = required(mode, "brush_mode");
  return brush;
}

// ---- result dicts ----------------------------------------------------------------------------

PyRef text(const std::string& s) {
  // The explicit size keeps embedded NUL characters. Bytes that are not valid UTF-8 give a null
  // reference with a Python error set, which put and the map builders pass on.
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Sets dict[key] = value; false when value is null or the insertion failed (a Python error is set).
bool put(PyObject* dict, const char* key, const PyRef& value) {
  // Accepting null lets callers nest a builder call as the value and check once. The dict takes
  // its own reference, so a temporary value may be released right after.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Widening to double is exact but shows the 32-bit rounding: a coordinate stored as 0.1f reads in
// Python as 0.10000000149011612.
PyRef point(std::initializer_list<std::pair<const char*, float>> coords) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, v] : coords) {
    if (!put(dict.get(), key, PyRef::steal(PyFloat_FromDouble(static_cast<double>(v))))) return {};
  }
  return dict;
}

// No coordinate becomes None. Otherwise the dict has a single key naming the variant, for example
// {"TwoD": {"x": 1.0, "y": 2.0}}. Any alternative other than TwoD is taken as ThreeD, and std::get
// throws if it is not.
PyRef data_coord(const std::optional<DataCoord>& coord) {
  if (!coord) return PyRef::borrow(Py_None);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  bool ok = false;
  if (const auto* p = std::get_if<DataCoord::TwoD>(&coord->value)) {
    ok = put(dict.get(), "TwoD", point({{"x", p->x}, {"y", p->y}}));
  } else {
    const auto& q = std::get<DataCoord::ThreeD>(coord->value);
    ok = put(dict.get(), "ThreeD", point({{"x", q.x}, {"y", q.y}, {"z", q.z}}));
  }
  return ok ? std::move(dict) : PyRef{};
}

// std::map iterates in sorted key order, so the dict's insertion order is sorted too and does not
// vary between calls.
PyRef text_map(const std::map<std::string, std::string>& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, value] : map) {
    PyRef k = text(key), v = text(value);
    if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return {};
  }
  return dict;
}

// A key with no values still appears, with an empty list. Append and SetItem take their own
// references, so k, v and list can release theirs on every path.
PyRef list_map(const std::map<std::string, std::vector<std::string>>& map) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return dict;
  for (const auto& [key, values] : map) {
    PyRef k = text(key);
    PyRef list = PyRef::steal(PyList_New(0));
    if (!k || !list) return {};
    for (const std::string& value : values) {
      PyRef v = text(value);
      if (!v || PyList_Append(list.get(), v.get()) != 0) return {};
    }
    if (PyDict_SetItem(dict.get(), k.get(), list.get()) != 0) return {};
  }
  return dict;
}

// Keeps the order of results; none give an empty list. The || chain stops at the first failure, so
// no further Python call is made with an error pending. fill must therefore set a Python error
// whenever it returns false.
template <typename R, typename F>
PyRef result_list(const std::vector<R>& results, F fill) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (const R& result : results) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict || !put(dict.get(), "layer_id", text(result.layer_id)) || !fill(dict.get(), result) ||
        PyList_Append(list.get(), dict.get()) != 0) {
      return {};
    }
  }
  return list;
}

// Needs the interpreter attached, since it creates Python objects. On failure the partly built
// dict is freed and the error stays set; on success release() passes the only reference to the
// caller.
PyObject* pick_dict(const picking::PickOutcome& outcome) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  auto layer = [](PyObject* d, const picking::LayerPickingResult& r) { return put(d, "info", text_map(r.info)); };
  if (!put(dict.get(), "data_coord", data_coord(outcome.data_coord)) ||
      !put(dict.get(), "screen_coord", point({{"x", outcome.screen_coord.x}, {"y", outcome.screen_coord.y}})) ||
      !put(dict.get(), "layer_results", result_list(outcome.layer_results, layer))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* brush_dict(const std::vector<brushing::LayerBrushingResult>& results) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  auto layer = [](PyObject* d, const brushing::LayerBrushingResult& r) {
    return put(d, "info", text_map(r.info)) && put(d, "element_info", list_map(r.element_info));
  };
  if (!put(dict.get(), "layer_results", result_list(results, layer))) return nullptr;
  return dict.release();
}

// ---- requests --------------------------------------------------------------------------------

runtime::Task<ResultMaker> pick_request(params::RenderParams document, std::optional<StoreHandles> handles,
                                        float screen_x, float screen_y) {
  // The parameters are taken by value so that they live in the coroutine frame after pick_py has
  // returned. The pick yields plain C++ data; the dict is built only when the returned closure is
  // called. Sharing the outcome keeps it alive past the frame and makes copies of the closure
  // cheap.
  auto outcome = std::make_shared<picking::PickOutcome>(
      co_await picking::pick(std::move(document), std::move(handles), screen_x, screen_y));
  co_return [outcome]() -> PyObject* { return pick_dict(*outcome); };
}

runtime::Task<ResultMaker> brush_request(params::RenderParams document, std::optional<StoreHandles> handles,
                                         BrushParams brush) {
  // Same two stages as pick_request: brushing first, Python objects only inside the closure.
  auto results = std::make_shared<std::vector<brushing::LayerBrushingResult>>(
      co_await brushing::brush(std::move(document), std::move(handles), std::move(brush)));
  co_return [results]() -> PyObject* { return brush_dict(*results); };
}

}  // namespace

PyObject* pick_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 2> kNames{"screen_x", "screen_y"};
  std::array<PyObject*, 2> values{};
  PyRef document_kwargs;
  if (!split_arguments("pick_py", args, kwargs, kNames, values, document_kwargs)) return nullptr;
  // Coordinates are checked before the document is read, so a bad coordinate is reported even when
  // the document is bad too.
  const auto screen_x = screen_coordinate(values[0], kNames[0]);
  if (!screen_x) return nullptr;
  const auto screen_y = screen_coordinate(values[1], kNames[1]);
  if (!screen_y) return nullptr;
  auto document = request_document(document_kwargs.get());
  if (!document) return nullptr;
  // Must come before the document is moved into the request on the next line.
  auto handles = render::stores_from_params(*document);
  return hand_off(pick_request(std::move(*document), std::move(handles), *screen_x, *screen_y));
}

PyObject* brush_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<const char*, 1> kNames{"brush_params"};
  std::array<PyObject*, 1> values{};
  PyRef document_kwargs;
  if (!split_arguments("brush_py", args, kwargs, kNames, values, document_kwargs)) return nullptr;
  // Here the document is read before the brush, so if both are bad the document's error is the one
  // raised.
  auto document = request_document(document_kwargs.get());
  if (!document) return nullptr;
  BrushParams brush;
  try {
    brush = read_brush_params(values[0]);
  } catch (DocumentError& e) {
    // Adds the argument's name to the error before its text is made, so the message points into
    // brush_params and not into the document.
    in_argument(e, kNames[0], values[0]);
    PyErr_SetString(call_error_type(), call_message(e).c_str());
    return nullptr;
  }
  auto handles = render::stores_from_params(*document);
  return hand_off(brush_request(std::move(*document), std::move(handles), std::move(brush)));
}

}  // namespace varnu::bindings
