// A 1,000,000-element Float32 column from a Python list to a data texture, through the document
// reading a request does (Python objects -> layer parameters -> NumericData -> texture), timed
// beside numpy.array(list, dtype=numpy.float32) on the same list in the same process.

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bindings/python_document.hpp"
#include "gpu_context.hpp"
#include "numeric_data.hpp"

using Clock = std::chrono::steady_clock;

// Takes its vector by value, so sorting leaves the caller's samples in order; the vector must not
// be empty.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With 7 samples this is index 3, the fourth smallest; an even count would give the upper of the
  // two middle values.
  return v[v.size() / 2];
}

int main() {
  Py_Initialize();
  PyRun_SimpleString(
      "import random, numpy\n"
      "random.seed(1)\n"
      "xs = [random.random() * 100.0 for _ in range(1_000_000)]\n"
      "doc = {'plot_type': 'LayeredPlot', 'plot_params': {'layers': [{'layer_type': 'PointLayer', "
      "'layer_params': {'position_x': {'dtype': 'Float32', 'values': xs}}}]}}\n");
  // PyRun_SimpleString ran in __main__, so its names are in this dictionary. These three lookups
  // return borrowed references, which must not be released here.
  PyObject* main_module = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main_module);
  PyObject* doc = PyDict_GetItemString(globals, "doc");
  // Compiled once, ahead of the loop, so that parsing stays out of the numpy timings.
  PyObject* numpy_call = Py_CompileString("numpy.array(xs, dtype=numpy.float32)", "<bench>", Py_eval_input);

  // Created before the loop, so the timings leave out device start-up.
  auto ctx = varnu::get_or_init_gpu_context();
  if (!ctx) {
    std::fprintf(stderr, "no GPU adapter\n");
    return 1;
  }
  const int reps = 7;
  std::vector<double> ours, numpy;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    PyObject* arr = PyEval_EvalCode(numpy_call, globals, globals);
    auto t1 = Clock::now();
    // Released after t1, so freeing the array is not timed.
    Py_XDECREF(arr);
    numpy.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    auto t2 = Clock::now();
    auto params = varnu::bindings::read_render_params(doc);
    // Refers into params, which must therefore outlive the column's reading.
    const auto& json = params.plot.layered_plot.layers.at(0).layer_params.at("position_x");
    auto column = varnu::NumericData::read_json(json);
    auto texture = column.create_data_texture(ctx->device, ctx->queue, "X Coordinates Texture");
    auto t3 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    // Checked after t3, so it costs no measured time.
    if (column.len() != 1'000'000) return 2;
  }
  const double a = median(ours), b = median(numpy);
  std::printf("column upload, 1e6 Float32 from a Python list (median of %d)\n", reps);
  std::printf("  varnu (document reading + column + data texture): %8.2f ms\n", a);
  std::printf("  numpy.array(list, dtype=float32):                 %8.2f ms\n", b);
  // Below 1 means varnu took less time than numpy.
  std::printf("  ratio varnu / numpy: %.2f (goal <= 1.5)\n", a / b);
  return 0;
}
