/*
 * Exposes plotting calls and a log function to Python, and carries requests from an asyncio loop
 * to the runtime and back. A call such as render_py reads its keywords into a document, builds a
 * coroutine and gives it to hand_off, which returns a future at once. When the coroutine ends,
 * deliver_attached turns its outcome into a Python value or exception on the blocking pool and
 * posts it to the loop, where complete_future settles the future. Cancellation travels the other
 * way, from the future's done-callback to the request. The exception classes are process-wide and
 * must exist before the rest of the module's initialisation.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/python.hpp"
#include "bindings/python_store.hpp"
#include "bindings/python_document.hpp"
#include "forking.hpp"
#include "log.hpp"
#include "process_memory.hpp"
#include "render.hpp"

namespace varnu::bindings {
namespace {

// Both exception classes are strong references kept for the process, and null until module_exec
// has made them.
PyObject* g_call_error = nullptr;
PyObject* g_request_error = nullptr;
// Set by module_definition before the interpreter runs module_exec, which skips the call when it
// is null.
void (*g_register_layers)() = nullptr;

constexpr const char* kRequestErrorPrefix = "varnu request failed: ";

// ---- futures ---------------------------------------------------------------------------------

// The future's done-callback: a cancelled future cancels its request.
PyObject* future_done(PyObject* capsule, PyObject* future) {
  // The function object is made with the capsule as its self argument, so the capsule arrives
  // first. It holds a heap-allocated shared_ptr, which keeps the request object alive as long as
  // the callback exists, even after the runtime has retired the request.
  auto& request = *static_cast<std::shared_ptr<runtime::Request>*>(PyCapsule_GetPointer(capsule, "varnu.cancel"));
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  // The callback runs however the future finishes, so this test keeps a normal result or exception
  // from cancelling the request.
  if (PyObject_IsTrue(cancelled.get()) == 1) request->cancel();
  Py_RETURN_NONE;
}
PyMethodDef future_done_def = {"_varnu_future_done", future_done, METH_O, nullptr};

// On the loop: completes the future unless it was cancelled meanwhile.
PyObject* complete_future(PyObject*, PyObject* args) {
  PyObject *future = nullptr, *setter_name = nullptr, *value = nullptr;
  // setter_name is the str "set_result" or "set_exception", so one callback serves both outcomes.
  if (!PyArg_ParseTuple(args, "OOO", &future, &setter_name, &value)) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  // Setting a result on a cancelled future raises InvalidStateError. The check and the setter run
  // in one callback on the loop's thread, so no other callback of the loop can cancel the future
  // between them.
  if (PyObject_IsTrue(cancelled.get()) == 1) Py_RETURN_NONE;
  return PyObject_CallMethodObjArgs(future, setter_name, value, nullptr);
}
PyMethodDef complete_future_def = {"_varnu_complete_future", complete_future, METH_VARARGS, nullptr};

// Attached: the VarnuRequestError of a failed request. Should even that fail (memory ran out), the
// Python error of the failure stands in, so that the future is completed all the same.
PyRef request_error(const std::string& message) {
  PyRef text = PyRef::steal(text_object(kRequestErrorPrefix + message));
  PyRef error = text ? PyRef::steal(PyObject_CallOneArg(g_request_error, text.get())) : PyRef{};
  if (error) return error;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // PyErr_Fetch clears the pending error and hands over its references: type and traceback are
  // dropped, value goes to the caller. Normalizing makes value an exception instance, which
  // set_exception can take.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// What a call made outside a running event loop adds to Python's RuntimeError ("no running event
// loop"): the calls return asyncio futures, to be awaited in a coroutine.
constexpr const char* kAwaitHint =
    ": varnu's calls return asyncio futures, so await them inside an `async def` function and run that "
    "with asyncio.run, e.g. `async def main(): pixels = await varnu._internal.render_py(...)` then "
    "`asyncio.run(main())`";

// Raised instead of the RuntimeError of asyncio.get_running_loop(): its text, then kAwaitHint.
void explain_missing_loop() {
  // Another error, such as a MemoryError, stays pending and reaches the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef text = PyRef::steal(PyObject_Str(value));
  if (text) {
    // PyErr_Format sets a new exception, so the three fetched references have to be dropped here.
    // In the other branch PyErr_Restore takes them over, and it also replaces the error
    // PyObject_Str left behind.
    PyErr_Format(PyExc_RuntimeError, "%U%s", text.get(), kAwaitHint);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  } else {
    PyErr_Restore(type, value, traceback);
  }
}

// The outcome of one request on its way to the loop. hand_off fills in future and loop, and the
// end of the coroutine fills in the rest. A null error means success, and make_result is then
// called to build the value; with an error set it is not called.
struct Completion {
  PyRef future;
  PyRef loop;
  std::exception_ptr error;
  ResultMaker make_result;
};

// Attached: turn the outcome into a Python value or exception and post it to the loop.
void deliver_attached(Completion& c) {
  // Saves building a result nobody wants, but does not settle the matter: the future can still be
  // cancelled before the loop runs complete_future, which therefore asks again. If the test itself
  // fails, the error is printed and delivery goes on, so that the future is not left pending.
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(c.future.get(), "cancelled", nullptr));
  if (!cancelled) {
    PyErr_Print();
  } else if (PyObject_IsTrue(cancelled.get()) == 1) {
    return;
  }
  PyRef value;
  const char* setter = "set_result";
  if (!c.error) {
    // Called attached. It returns a new reference, or null with a Python error set, whose text
    // then becomes the message of a request error.
    value = PyRef::steal(c.make_result());
    if (!value) {
      // The result could not be built: the future gets that Python error instead.
      setter = "set_exception";
      value = request_error(take_python_error());
    }
  } else {
    setter = "set_exception";
    std::string message;
    try {
      // Rethrowing is the way to read the text out of an exception_ptr. For example, a coroutine
      // that ends with runtime_error("no room for the result") makes the await raise
      // VarnuRequestError with "varnu request failed: no room for the result".
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown failure";
    }
    value = request_error(message);
  }
  if (!value) return PyErr_Print();
  // If either object cannot be made, posted stays empty with the error pending, and the code below
  // treats it like a failed post.
  PyRef completor = PyRef::steal(PyCFunction_New(&complete_future_def, nullptr));
  PyRef setter_name = PyRef::steal(PyUnicode_FromString(setter));
  PyRef posted;
  if (completor && setter_name) {
    // asyncio futures are not thread-safe and this runs on a pool thread, so the setter is
    // scheduled on the loop instead of being called here. call_soon_threadsafe also wakes a loop
    // that is waiting for events, which call_soon would not do.
    posted = PyRef::steal(PyObject_CallMethod(c.loop.get(), "call_soon_threadsafe", "OOOO", completor.get(),
                                              c.future.get(), setter_name.get(), value.get()));
  }
  if (posted) return;
  // A closed loop runs nothing any more, so nobody can await the future: the outcome is dropped
  // without a word. Any other failure to post is printed. (The failure is set aside while the
  // loop is asked: no call may be made with an error pending.)
  PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &error, &traceback);
  PyRef closed = PyRef::steal(PyObject_CallMethod(c.loop.get(), "is_closed", nullptr));
  const bool dropped = closed && PyObject_IsTrue(closed.get()) == 1;
  // Drops an error raised by is_closed itself, so that the one restored and perhaps printed is the
  // failure to post.
  PyErr_Clear();
  PyErr_Restore(type, error, traceback);
  if (dropped) {
    PyErr_Clear();
    return;
  }
  PyErr_Print();
}

// On the blocking pool. Once the interpreter exits, nobody awaits the future any more.
void deliver(Completion c) {
  if (python_exiting()) return;
  try {
    Attached attached;
    deliver_attached(c);
  } catch (const std::runtime_error&) {
    // The interpreter began to exit between the check and the attachment.
  }
}

// ---- module functions ------------------------------------------------------------------------

PyObject* log_info_py(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"s", nullptr};
  PyObject* s = nullptr;
  // Parsed as a plain object and not with a str format code, so that a wrong type is reported in
  // the wording of argument_message, which names the argument.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:log_info", const_cast<char**>(keywords), &s)) return nullptr;
  if (!PyUnicode_Check(s)) {
    const std::string message =
        argument_message("s", s, std::string("'") + Py_TYPE(s)->tp_name + "' object cannot be converted to 'PyString'");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
  }
  Py_ssize_t size = 0;
  // A str with lone surrogates has no UTF-8 form; the call then returns null with
  // UnicodeEncodeError set, which is passed on.
  const char* text = PyUnicode_AsUTF8AndSize(s, &size);
  if (text == nullptr) return nullptr;
  // The explicit size keeps embedded null characters. The copy owns its bytes, so the Python
  // object is not read while the interpreter is released.
  std::string message(text, static_cast<size_t>(size));
  // Makes the cached level answers stale, so that a setLevel done since the previous call counts
  // for this record.
  forget_log_levels();
  // The bridge attaches on its own; let other threads run while it forwards.
  Py_BEGIN_ALLOW_THREADS
  log::info("varnu_core::bindings::python", message);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

// The bytes object a render writes its result into. It is made on the result maker, attached,
// while the request goes on; the request fills it without the interpreter (nothing else can see
// it yet) and the completion hands it on as it is.
class ResultBytes {
 public:
  // Starts making a bytes object of `size` bytes; the task yields its buffer.
  runtime::Task<uint8_t*> make_room(const asio::any_io_executor& executor, std::size_t size) {
    // Shared by the posted job and the waiting coroutine, so the channel lives until both are done
    // with it. The job is posted by this call itself, so the allocation can proceed before the
    // caller awaits the returned task.
    auto made = std::make_shared<runtime::OneShot<Made>>(executor);
    asio::post(runtime::result_maker(), [made, size] { made->send(make(size)); });
    return await_room(made);
  }

  // The bytes object, handed to the caller (a new reference).
  PyObject* release() { return bytes_.release(); }

 private:
  struct Made {
    PyRef bytes;
    std::string error;
  };

  // Failures come back as text in Made because this runs as a job on another executor, where an
  // exception would not reach the request. await_room throws the text again on the request's side.
  static Made make(std::size_t size) {
    if (python_exiting()) return {PyRef{}, "the Python interpreter is exiting"};
    try {
      Attached attached;
      // A null source leaves the contents uninitialised, so every byte of the buffer has to be
      // written before the object is handed to Python.
      PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
      if (!bytes) return {PyRef{}, take_python_error()};
      return {std::move(bytes), {}};
    } catch (const std::runtime_error&) {
      return {PyRef{}, "the Python interpreter is exiting"};
    }
  }

  runtime::Task<uint8_t*> await_room(std::shared_ptr<runtime::OneShot<Made>> made) {
    // An empty optional means that no answer came through the channel, so there is no error text
    // either and the generic message is used.
    std::optional<Made> result = co_await made->receive();
    if (!result || !result->bytes) throw std::runtime_error(result ? result->error : "no room for the result");
    // Ownership moves into bytes_ before the pointer is returned, since the pointer reaches into
    // this object and is valid just as long as it lives.
    bytes_ = std::move(result->bytes);
    co_return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes_.get()));
  }

  PyRef bytes_;
};

// Both parameters are taken by value because the coroutine outlives the call of render_py;
// references into that frame would dangle.
runtime::Task<ResultMaker> render_request(params::RenderParams document, std::optional<StoreHandles> handles) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Shared by the room callback, which fills it, and the maker, which empties it after this
  // coroutine has ended.
  auto result = std::make_shared<ResultBytes>();
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  render::ResultRoom room = [executor, result](std::size_t size) { return result->make_room(executor, size); };
  co_await render::render(std::move(document), std::move(handles), std::move(room));
  // release() gives away the one reference to the bytes, so the maker is meant for a single call.
  ResultMaker maker = [result]() -> PyObject* { return result->release(); };
  co_return maker;
}

PyObject* render_py(PyObject*, PyObject* args, PyObject* kwargs) {
  // The document comes from keywords alone, so positional arguments would be silently ignored
  // without this test.
  if (PyTuple_GET_SIZE(args) != 0) {
    PyErr_Format(PyExc_TypeError, "render_py() takes 0 positional arguments but %zd were given",
                 PyTuple_GET_SIZE(args));
    return nullptr;
  }
  auto document = request_document(kwargs);
  if (!document) return nullptr;
  // The stores are taken while the document is still whole; the next statement moves it into the
  // coroutine.
  auto handles = render::stores_from_params(*document);
  return hand_off(render_request(std::move(*document), std::move(handles)));
}

// The functions' docstrings: help() shows them under the signature line before "--".
constexpr const char* kLogInfoDoc =
    "log_info(s)\n--\n\n"
    "Writes the str `s` to the Python logger \"varnu_core.bindings.python\" at level INFO and returns None.\n"
    "Raises TypeError when `s` is not a str.";

// By these rules the default document, 100 x 100 in "Raster", gives 100 * 100 * 4 = 40000 bytes of
// pixels and one flag byte, 40001 in all. A reader has to cut off the last byte before shaping the
// rest into an image.
constexpr const char* kRenderDoc =
    "render_py(**kwds)\n--\n\n"
    "Renders the plot that the keyword arguments describe: the render-params document (width, height,\n"
    "format, camera_view, aspect_ratio_mode, margin_*, stores, timeout, plot_type=\"LayeredPlot\",\n"
    "plot_params={\"layers\": [...]}, ...; docs/layers.md lists every key). No argument: the default\n"
    "document, 100 x 100 without layers.\n\n"
    "Call it inside a running asyncio event loop. It returns an asyncio future at once; awaited, the\n"
    "future gives bytes: for format \"Raster\" (the default) width * height * 4 bytes of straight-alpha\n"
    "RGBA, top row first; for \"Vector\" the SVG text in UTF-8 (16-bit LZ-String units, high byte first,\n"
    "with svg_compression_enabled). One flag byte follows: 1 when something was left out of the frame\n"
    "(data not ready with wait_for_store_gets=False, a load past timeout), else 0.\n\n"
    "Raises TypeError for positional arguments, RuntimeError without a running loop, and\n"
    "varnu._internal.VarnuError (a BaseException) for a document that does not read. A failure inside\n"
    "the request (a layer, a store, the GPU) raises VarnuRequestError from the await. Cancelling the\n"
    "future, or the task awaiting it, cancels the request.";

// For a height of 100, the centre of image row 0 is at screen_y 100 - 0 - 0.5 = 99.5 and that of
// row 99 at 0.5, so y runs against the row order of the raster.
constexpr const char* kPickDoc =
    "pick_py(screen_x, screen_y, **kwds)\n--\n\n"
    "What lies under one point of the output. screen_x and screen_y are output pixels from the left\n"
    "edge and up from the bottom edge (image row r, column c is c + 0.5, height - r - 0.5), ints or\n"
    "floats; the other keyword arguments are the document, as for render_py.\n\n"
    "Returns an asyncio future at once (call it inside a running loop); awaited, it gives a dict:\n"
    "\"data_coord\": {\"TwoD\": {\"x\": ..., \"y\": ...}}, the point in data units with camera_view undone,\n"
    "or None in the margins; \"screen_coord\": {\"x\": ..., \"y\": ...}, the point given; \"layer_results\":\n"
    "a list, in layer order, of {\"layer_id\": str, \"info\": dict of str to str} for each layer that\n"
    "answered. Failures as for render_py.";

constexpr const char* kBrushDoc =
    "brush_py(brush_params, **kwds)\n--\n\n"
    "What a region of the output selects. brush_params is a mapping (or a dataclass instance) with\n"
    "\"screen_vertices\" (a list of {\"x\": ..., \"y\": ...} in output pixels, as pick_py takes them),\n"
    "\"brush_mode\" (\"Rect\", \"RangeX\", \"RangeY\" or \"Polygon\"), \"brush_units_mode_x\" and\n"
    "\"brush_units_mode_y\" (\"Pixels\", \"Data\" or \"Normalized\"); the other keyword arguments are the\n"
    "document, as for render_py.\n\n"
    "Returns an asyncio future at once (call it inside a running loop); awaited, it gives a dict\n"
    "{\"layer_results\": [...]}, one {\"layer_id\": str, \"info\": dict of str to str, \"element_info\":\n"
    "dict of str to list of str} for each layer that answered. Only ZarrHistogramLayer answers: a\n"
    "\"RangeX\" brush over vertical bars or \"RangeY\" over horizontal ones, with \"min\" and \"max\" of\n"
    "the data interval spanned. Failures as for render_py.";

constexpr const char* kScriptDoc =
    "render_to_script_py(**kwds)\n--\n\n"
    "Code that reproduces the plot, as a str, at once (no event loop needed). code_format (required)\n"
    "is one of \"ExpressionPython\", \"ScriptPython\", \"ExpressionR\", \"ScriptR\", \"ExpressionJs\",\n"
    "\"ScriptJs\", \"ExpressionJsx\", \"ScriptReact\", \"ScriptHtml\", \"ScriptHtmlReact\",\n"
    "\"ExpressionRust\", \"ScriptRust\", \"Json\" and \"ScriptBash\"; the other keyword arguments are the\n"
    "document, as for render_py. \"Json\" gives the document itself, which json.loads and render_py(**...)\n"
    "read back (NaN and infinities are written as null and read back as NaN); the other formats call\n"
    "front ends that this package does not ship.\n\n"
    "Raises ValueError without code_format, ValueError, TypeError or Exception for a code_format that\n"
    "names no format, and varnu._internal.VarnuError for a document that does not read.";

// Functions flagged METH_KEYWORDS take three arguments, unlike PyCFunction; the step through void
// (*)() avoids compiler warnings about the cast. The table must stay in static storage because the
// function objects keep pointers to its entries, and the null entry ends the loop in module_exec.
PyMethodDef module_functions[] = {
    {"log_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(log_info_py)),
     METH_VARARGS | METH_KEYWORDS, kLogInfoDoc},
    {"render_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_py)),
     METH_VARARGS | METH_KEYWORDS, kRenderDoc},
    {"pick_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pick_py)), METH_VARARGS | METH_KEYWORDS,
     kPickDoc},
    {"brush_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(brush_py)), METH_VARARGS | METH_KEYWORDS,
     kBrushDoc},
    {"render_to_script_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_to_script_py)),
     METH_VARARGS | METH_KEYWORDS, kScriptDoc},
    {"_forget_store", forget_store_py, METH_VARARGS, "_forget_store(name, served)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Both steps share one budget of 5 seconds. If mark_python_exiting takes 2 seconds, shut_down gets
// about 3000 ms; if it takes more than 5, std::max turns the negative rest into 0.
PyObject* at_exit(PyObject*, PyObject*) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  mark_python_exiting(std::chrono::seconds(5));
  // Detached, since a runtime thread that still has to attach in order to finish would otherwise
  // wait for this thread while this one waits for it.
  Py_BEGIN_ALLOW_THREADS
  runtime::shut_down(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}
PyMethodDef at_exit_def = {"_varnu_at_exit", at_exit, METH_NOARGS, nullptr};

PyObject* before_fork_py(PyObject*, PyObject*) {
  // Detached for the same reason as in at_exit: other threads may need the interpreter before they
  // can come to rest.
  Py_BEGIN_ALLOW_THREADS
  before_fork();
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}
PyMethodDef before_fork_def = {"_varnu_before_fork", before_fork_py, METH_NOARGS, nullptr};

PyObject* after_fork_in_parent_py(PyObject*, PyObject*) {
  after_fork_in_parent();
  Py_RETURN_NONE;
}
PyMethodDef after_fork_in_parent_def = {"_varnu_after_fork_in_parent", after_fork_in_parent_py, METH_NOARGS, nullptr};

// os.fork quiets the process first, so that the child can draw (forking.hpp). Registered once per
// process, however often the module is initialised.
int register_at_fork() {
  // os.register_at_fork has no counterpart that unregisters, so a second registration would run
  // the hooks twice for each fork. The flag is set after success alone, which lets a failed
  // attempt be repeated.
  static bool registered = false;
  if (registered) return 0;
  PyRef os = PyRef::steal(PyImport_ImportModule("os"));
  PyRef before = PyRef::steal(PyCFunction_New(&before_fork_def, nullptr));
  PyRef after = PyRef::steal(PyCFunction_New(&after_fork_in_parent_def, nullptr));
  PyRef method = os ? PyRef::steal(PyObject_GetAttrString(os.get(), "register_at_fork")) : PyRef{};
  PyRef args = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(PyDict_New());
  // The hooks are keyword-only arguments, hence the empty tuple and the dict. A failure of the
  // steps above shows here as a null reference, with the Python error already set.
  if (!before || !after || !method || !args || !kwargs || PyDict_SetItemString(kwargs.get(), "before", before.get()) != 0 ||
      PyDict_SetItemString(kwargs.get(), "after_in_parent", after.get()) != 0) {
    return -1;
  }
  PyRef done = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!done) return -1;
  registered = true;
  return 0;
}

// Python's atexit runs before the interpreter starts to finalize, while worker threads may still
// hold results for it: from then on they leave Python alone. Then the requests in flight are
// cancelled and awaited and the runtime's threads end, so that none of them is still inside the
// GPU driver while the process tears the driver down.
int register_at_exit() {
  // atexit runs its functions in reverse order of registration, so those registered after this
  // import run before this hook and can still use the module.
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = PyRef::steal(PyCFunction_New(&at_exit_def, nullptr));
  if (!atexit || !hook) return -1;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  return registered ? 0 : -1;
}

int module_exec(PyObject* module) {
  // A repeated initialisation keeps the existing classes, so that except clauses holding them go
  // on matching. VarnuError derives from BaseException and passes through `except Exception`,
  // whereas VarnuRequestError is caught by it.
  if (g_call_error == nullptr) {
    g_call_error = PyErr_NewException("varnu._internal.VarnuError", PyExc_BaseException, nullptr);
    g_request_error = PyErr_NewException("varnu._internal.VarnuRequestError", PyExc_Exception, nullptr);
    if (g_call_error == nullptr || g_request_error == nullptr) return -1;
  }
  // Needs the exception classes, because it raises its own failures through call_error_type(). It
  // comes before the next call so that what is logged there can reach Python's logging.
  if (install_log_bridge() != 0) return -1;
  log_usable_resources();
  if (register_at_exit() != 0) return -1;
  if (register_at_fork() != 0) return -1;
  if (g_register_layers != nullptr) g_register_layers();
  // The functions are added by hand, since module_def has no method table. PyModule_AddObjectRef
  // takes a reference of its own, so each PyRef, and the two globals below, keep theirs.
  for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
    PyRef function = PyRef::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) != 0) return -1;
  }
  if (PyModule_AddObjectRef(module, "VarnuError", g_call_error) != 0) return -1;
  if (PyModule_AddObjectRef(module, "VarnuRequestError", g_request_error) != 0) return -1;
  return install_python_stores();
}

// 0x030D0000 is Python 3.13 (0x0D is 13), the first with this slot. It tells a free-threaded build
// that the module works without the GIL; without the slot, importing it would switch the GIL on.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 says there is no per-module state, and the slots make this a multi-phase
// initialisation. The interpreter keeps a pointer to the definition, so it has to be static.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Both accessors return borrowed references, null before module_exec has run.
PyObject* call_error_type() { return g_call_error; }
PyObject* request_error_type() { return g_request_error; }

// An empty result means that a Python error is set and the caller must return null.
std::optional<params::RenderParams> request_document(PyObject* kwargs) {
  // kwargs is null when the call had no keywords at all; both that and an empty dict give the
  // default document.
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) return params::RenderParams{};
  try {
    return read_render_params(kwargs);
  } catch (const DocumentError& e) {
    // The kind carried by the DocumentError is not consulted here: a document that does not read
    // raises VarnuError whatever the cause.
    PyErr_SetString(g_call_error, call_message(e).c_str());
    return std::nullopt;
  }
}

// Has to be called before the module is executed, as module_exec reads the pointer stored here.
PyModuleDef* module_definition(void (*register_layers)()) {
  g_register_layers = register_layers;
  return &module_def;
}

// Called attached, on the thread of the running loop. A null return means that a Python error is
// set and the body was not started.
PyObject* hand_off(runtime::Task<ResultMaker> body) {
  forget_log_levels();
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) {
    explain_missing_loop();
    return nullptr;
  }
  // A snapshot of the caller's context variables, so that changes the caller makes after this call
  // do not show in the request's locals.
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallMethod(contextvars.get(), "copy_context", nullptr));
  if (!context) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;

  auto locals = std::make_shared<PyTaskLocals>();
  locals->loop = PyRef::borrow(loop.get());
  locals->context = PyRef::borrow(context.get());
  auto request = std::make_shared<runtime::Request>(locals);

  // The capsule owns a separately allocated shared_ptr, which its destructor deletes when the last
  // Python reference goes.
  PyRef capsule = PyRef::steal(
      PyCapsule_New(new std::shared_ptr<runtime::Request>(request), "varnu.cancel", [](PyObject* c) {
        delete static_cast<std::shared_ptr<runtime::Request>*>(PyCapsule_GetPointer(c, "varnu.cancel"));
      }));
  if (!capsule) return nullptr;
  // The function holds the capsule and the future holds the function, so the request object is
  // there whenever the callback runs.
  PyRef done = PyRef::steal(PyCFunction_New(&future_done_def, capsule.get()));
  if (!done) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done.get()));
  if (!added) return nullptr;

  // The last step that can refuse. The cancel callback is already attached by now, so an admitted
  // request can be cancelled from its very start.
  if (!runtime::admit(request)) {
    PyErr_SetString(g_call_error, "varnu accepts no more requests: the Python interpreter is exiting");
    return nullptr;
  }
  // Behind a shared_ptr so that the handlers below copy a pointer and not the PyRefs, whose
  // reference counts may be changed only while attached.
  auto completion = std::make_shared<Completion>();
  completion->future = PyRef::borrow(future.get());
  completion->loop = PyRef::borrow(loop.get());
  // The slot lets a cancellation emitted through the request reach the coroutine; its end, by
  // result or exception, arrives in the handler as maker and e.
  asio::co_spawn(request->executor(), std::move(body),
                 asio::bind_cancellation_slot(request->cancellation_slot(),
                                              [request, completion](std::exception_ptr e, ResultMaker maker) {
                                                request->body_ended();
                                                completion->error = e;
                                                completion->make_result = std::move(maker);
                                                // Attaching can block until another thread lets go
                                                // of the interpreter, so delivery is moved off the
                                                // request's executor.
                                                asio::post(runtime::blocking_pool(), [request, completion] {
                                                  deliver(std::move(*completion));
                                                  // Comes after delivery, so that the request is not
                                                  // retired while its outcome is still being posted to
                                                  // the loop.
                                                  runtime::retire(request);
                                                });
                                              }));
  // The caller gets this function's own reference; completion holds another one until delivery.
  return future.release();
}

}  // namespace varnu::bindings
