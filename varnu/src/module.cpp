// The extension module varnu._internal.

#include <Python.h>

#include "bindings/python.hpp"
#include "plugins.hpp"

// Only hands back the definition; the layers are registered later, during module execution.
PyMODINIT_FUNC PyInit__internal(void) {
  return PyModuleDef_Init(varnu::bindings::module_definition(&varnu::plugins::register_all_layers));
}
