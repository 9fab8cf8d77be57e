#pragma once
// The module varnu._internal: its definition, its functions and the hand-off of requests to the
// asynchronous runtime with asyncio futures as results.

#include <Python.h>

#include <functional>
#include <memory>
#include <optional>

#include "bindings/python_support.hpp"
#include "params.hpp"
#include "runtime.hpp"

namespace varnu::bindings {

// The module definition for multi-phase initialisation. `register_layers` runs in the execution
// step before any request can start.
PyModuleDef* module_definition(void (*register_layers)());

// Failures raised by a call itself (derived directly from BaseException) and failures set on a
// request's future (derived from Exception).
PyObject* call_error_type();
PyObject* request_error_type();

// Installs the log bridge as the process-wide sink; -1 with a Python error set on failure.
int install_log_bridge();
// The bridge remembers which levels each logger lets through, so that records nobody wants cost
// no attachment; a call into the module forgets that, as the caller may have set levels since.
void forget_log_levels();

// Builds the Python result of a finished request; runs attached on the blocking pool. Returns a
// new reference, or null with a Python error set.
using ResultMaker = std::function<PyObject*()>;

// The common tail of render_py, pick_py and brush_py: captures the running loop and context,
// creates the future, starts `body` on the runtime and returns the future (null with a Python
// error set when no loop runs or the future cannot be made). `body` must own everything it uses
// (pass values as coroutine parameters, not lambda captures).
PyObject* hand_off(runtime::Task<ResultMaker> body);

// The document of a request function from its keyword dict (the default document without one);
// none with the call's error set when it does not read.
std::optional<params::RenderParams> request_document(PyObject* kwargs);

// pick_py(screen_x, screen_y, **kwds): a future resolving to the pick result dict.
PyObject* pick_py(PyObject* self, PyObject* args, PyObject* kwargs);

// brush_py(brush_params, **kwds): a future resolving to the brush result dict.
PyObject* brush_py(PyObject* self, PyObject* args, PyObject* kwargs);

// render_to_script_py(**kwds): the document printed as a code snippet in the `code_format` asked.
PyObject* render_to_script_py(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace varnu::bindings
