// Reading the render-params document from Python objects, with an embedded interpreter.

#include <Python.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "bindings/python_document.hpp"
#include "bindings/python_support.hpp"
#include "params.hpp"

namespace {

using varnu::bindings::DocumentError;
using varnu::bindings::DocumentErrorKind;
namespace params = varnu::params;

// Helper classes that the cases below build documents from.
constexpr const char* kPrelude = R"PY(
import collections.abc, dataclasses

L = {"plot_type": "LayeredPlot", "plot_params": {"layers": []}}

def doc(**kw):
    return dict(L, **kw)

def store(**kw):
    return doc(stores={"s": kw})

class M(collections.abc.Mapping):
    def __init__(self, d): self._d = dict(d)
    def __getitem__(self, k): return self._d[k]
    def __iter__(self): return iter(self._d)
    def __len__(self): return len(self._d)

class Seq(collections.abc.Sequence):
    def __init__(self, items): self._items = list(items)
    def __getitem__(self, i): return self._items[i]
    def __len__(self): return len(self._items)

class BrokenLen(collections.abc.Mapping):
    def __getitem__(self, k): raise KeyError(k)
    def __iter__(self): return iter(())
    def __len__(self): raise RuntimeError("length unavailable")

@dataclasses.dataclass
class Plot:
    plot_type: object
    plot_params: object
    width: int = 7

@dataclasses.dataclass
class Local:
    store_type: str = "LocalStore"
    store_params: object = dataclasses.field(default_factory=lambda: {"path": "/data"})

class Outer:
    class Inner:
        pass

class NoTruth:
    def __bool__(self): raise ValueError("no truth value")

cyclic = []
cyclic.append(cyclic)
)PY";

// Process-wide interpreter state: one globals dictionary, filled by running the prelude once. The
// function-local static in globals() makes the first caller do the set-up, and later callers share
// the same dictionary, so a name bound there stays visible to the tests that follow.
class Python {
 public:
  // The returned reference is borrowed from the singleton, so callers must not release it.
  static PyObject* globals() {
    static Python instance;
    return instance.globals_;
  }

 private:
  Python() {
    if (!Py_IsInitialized()) {
      // The 0 keeps Python from installing its signal handlers in the test process. Initialising
      // leaves this thread holding the interpreter lock, which the next call gives up; otherwise
      // no other thread could ever attach.
      Py_InitializeEx(0);
      PyEval_SaveThread();  // tests attach when they need the interpreter
    }
    // The lock was just given up, or was never held here, so it has to be taken again before any
    // Python object is created.
    varnu::bindings::Attached attached;
    globals_ = PyDict_New();
    // PyEval_GetBuiltins lends its reference and the dictionary takes one of its own, so there is
    // nothing to release here.
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    // Py_file_input runs the prelude as a series of statements. The same dictionary serves as
    // globals and locals, so the definitions land in it and can find each other, as store() needs
    // doc() and doc() needs L.
    PyObject* r = PyRun_String(kPrelude, Py_file_input, globals_, globals_);
    if (r == nullptr) PyErr_Print();
    Py_XDECREF(r);
  }
  PyObject* globals_ = nullptr;
};

// Evaluates a Python expression in the prelude's namespace; the result is owned by the caller.
PyObject* eval(const std::string& expr) {
  // The calling thread must already be attached to the interpreter. Py_eval_input accepts a single
  // expression, so statements belong in the prelude.
  PyObject* g = Python::globals();
  PyObject* r = PyRun_String(expr.c_str(), Py_eval_input, g, g);
  if (r == nullptr) {
    // Printing also clears the Python error, so it does not stay pending for the next interpreter
    // call. The caller then gets null next to the recorded test failure.
    PyErr_Print();
    ADD_FAILURE() << "cannot evaluate " << expr;
  }
  return r;
}

// Fixture whose helpers take a document as Python source, evaluate it and hand the object to the
// reader. The helpers are static, which lets a test pass document_failure as a plain function to
// the table runner.
class Document : public ::testing::Test {
 protected:
  // The helpers attach before they evaluate anything, so the interpreter has to exist by then.
  // Leaving its creation to the first eval() would be too late.
  void SetUp() override { Python::globals(); }

  // Reads the document `expr`; the message and kind of the failure, or "<read>".
  static std::pair<std::string, DocumentErrorKind> failure(const std::string& expr,
                                                            const std::function<void(PyObject*)>& read) {
    // Stays attached until the function returns, because evaluating, reading, checking for a
    // pending error and releasing the object all need the interpreter.
    varnu::bindings::Attached attached;
    PyObject* o = eval(expr);
    if (o == nullptr) return {"<eval failed>", DocumentErrorKind::Exception};
    // Preset to the outcome of a read that does not throw. Such a read therefore reports the kind
    // Exception, which is why the "<read>" rows in EnumerationValues list that kind.
    std::pair<std::string, DocumentErrorKind> result{"<read>", DocumentErrorKind::Exception};
    try {
      read(o);
    } catch (const DocumentError& e) {
      // The text is copied into the pair here because the exception object is gone once the
      // handler ends.
      result = {e.what(), e.kind};
    }
    // A failed read has to arrive as a C++ exception with no Python error left set; a pending one
    // would surface in some later, unrelated interpreter call.
    EXPECT_FALSE(PyErr_Occurred()) << expr;
    Py_DECREF(o);
    return result;
  }

  // Drops the kind and keeps the message. A document that unexpectedly reads well gives "<read>",
  // which matches none of the messages in the failure tables.
  static std::string document_failure(const std::string& expr) {
    return failure(expr, [](PyObject* o) { varnu::bindings::read_render_params(o); }).first;
  }

  // For documents that should be readable. A DocumentError becomes a test failure, and since the
  // assignment to p never took place, the caller gets default parameters and runs on into its own
  // expectations.
  static params::RenderParams read(const std::string& expr) {
    varnu::bindings::Attached attached;
    PyObject* o = eval(expr);
    params::RenderParams p;
    try {
      p = varnu::bindings::read_render_params(o);
    } catch (const DocumentError& e) {
      ADD_FAILURE() << expr << ": " << e.what();
    }
    Py_XDECREF(o);
    return p;
  }

  // Places the expression as the parameters of a single layer of type T, so the value takes the
  // same path as in a full document. The size check protects the index when the read has failed
  // and p holds defaults; the result is then a null JSON value.
  static params::Json layer_params(const std::string& expr) {
    const auto p = read("doc(plot_params={'layers': [{'layer_type': 'T', 'layer_params': " + expr + "}]})");
    if (p.plot.layered_plot.layers.size() != 1) return nullptr;
    return p.plot.layered_plot.layers[0].layer_params;
  }
};

// One table row: a Python expression and the complete message it has to produce, compared for
// equality and not as a substring.
struct ExpressionCase {
  std::string expr;
  std::string message;
};

void expect_document_failures(const std::vector<ExpressionCase>& cases,
                              const std::function<std::string(const std::string&)>& run) {
  // EXPECT_EQ carries on after a mismatch, so one run shows each wrong row, and the expression is
  // printed to identify it.
  for (const auto& c : cases) EXPECT_EQ(run(c.expr), c.message) << c.expr;
}

// The plot part is a tag, plot_type, with content, plot_params, in either order. Content is judged
// after the tag: with {'plot_params': {}, 'plot_type': 'Nope'} the unknown variant is reported,
// not the missing layers.
TEST_F(Document, PlotPartFailures) {
  // A struct may also be given as a sequence of its fields, and then the length must match:
  // plot_params takes 1 element and a layer takes 2, so ['X'] and ['X', {}, 3] both fail. The
  // doubled backslash in b'\\xff' passes the escape on to Python; that byte is not valid UTF-8, so
  // it cannot serve as a layer type.
  expect_document_failures(
      {
          {"{}", "missing field `plot_type`"},
          {"{'width': 5}", "missing field `plot_type`"},
          {"{'plot_type': 'LayeredPlot'}", "missing field `plot_params`"},
          {"{'plot_params': {'layers': []}}", "missing field `plot_type`"},
          {"{'plot_type': 'LayeredPlot', 'plot_params': {}}", "missing field `layers`"},
          {"{'plot_params': {}, 'plot_type': 'Nope'}", "unknown variant `Nope`, expected `LayeredPlot`"},
          {"doc(plot_type='layeredplot')", "unknown variant `layeredplot`, expected `LayeredPlot`"},
          {"doc(plot_type={'LayeredPlot': None, 'x': None})", "invalid value: map, expected map with a single key"},
          {"doc(plot_type={'LayeredPlot': 1})", "invalid type: integer `1`, expected unit"},
          {"doc(plot_type=5)", "invalid type: integer `5`, expected string or map"},
          {"doc(plot_type=b'LayeredPlot')", "invalid type: byte array, expected string or map"},
          {"doc(plot_params=[])", "invalid length 0, expected struct LayeredPlotRenderParams with 1 element"},
          {"doc(plot_params=[[], 1])", "invalid length 2, expected 1 element in sequence"},
          {"doc(plot_params='x')", "invalid type: string \"x\", expected struct LayeredPlotRenderParams"},
          {"doc(plot_params={'layers': 5})", "invalid type: integer `5`, expected a sequence"},
          {"doc(plot_params={'layers': [5]})", "invalid type: integer `5`, expected struct LayerParams"},
          {"doc(plot_params={'layers': [{'layer_type': 'X'}]})", "missing field `layer_params`"},
          {"doc(plot_params={'layers': [{'layer_params': {}}]})", "missing field `layer_type`"},
          {"doc(plot_params={'layers': [['X']]})", "invalid length 1, expected struct LayerParams with 2 elements"},
          {"doc(plot_params={'layers': [['X', {}, 3]]})", "invalid length 3, expected 2 elements in sequence"},
          {"doc(plot_params={'layers': [[1, {}]]})", "invalid type: integer `1`, expected a string"},
          {"doc(plot_params={'layers': [[b'\\xff', {}]]})", "invalid value: byte array, expected a string"},
          {"doc(plot_params={'layers': [['X', b'x']]})", "invalid type: byte array, expected any valid JSON value"},
          {"doc(plot_params={'layers': [['X', {1: 2}]]})", "invalid type: integer `1`, expected a string key"},
          {"doc(plot_params={'layers': [['X', [{'a': {(1, 2): 0}}]]]})",
           "invalid type: sequence, expected a string key"},
          {"doc(plot_params={1.5: []})", "invalid type: floating point `1.5`, expected field identifier"},
      },
      document_failure);
}

// Covers the fields beside the plot part. Several of the expected texts, such as "must be real
// number, not str", are CPython's own wording, so an interpreter that phrases them differently
// makes these rows fail.
TEST_F(Document, ValueKindFailures) {
  // Unknown keys are tolerated but their values must still be readable, which is what the extra
  // rows probe. Integers pass up to 2**64 - 1 and down to -2**63; beyond that they are reported as
  // u128 or i128, and past 128 bits as too big to convert. The cyclic list stops at the 256-level
  // limit instead of recursing without end. A str counts as a sequence, so camera_view='abc' fails
  // on its length of 3.
  expect_document_failures(
      {
          {"{1: 2}", "dict keys must have type str"},
          {"doc(format='raster')", "unknown variant `raster`, expected `Raster` or `Vector`"},
          {"doc(aspect_ratio_mode='x')", "unknown variant `x`, expected one of `Ignore`, `Contain`, `Cover`"},
          {"doc(view_mode='2D')", "unknown variant `2D`, expected `2d` or `3d`"},
          {"doc(format=3)", "expected either a str or dict for enum"},
          {"doc(format={})", "expected tagged enum dict to have exactly 1 key"},
          {"doc(format={1: None})", "dict keys must have type str"},
          {"doc(render_backend='GPU')", "unknown variant `GPU`, expected `Gpu` or `Cpu`"},
          {"doc(width=1.5)", "'float' object cannot be interpreted as an integer"},
          {"doc(width='1')", "'str' object cannot be interpreted as an integer"},
          {"doc(width=-1)", "can't convert negative value to unsigned int"},
          {"doc(height=2**32)", "out of range integral type conversion attempted"},
          {"doc(timeout=2**64)", "Python int too large to convert to C unsigned long"},
          {"doc(device_pixel_ratio='x')", "must be real number, not str"},
          {"doc(margin_left=[])", "must be real number, not list"},
          {"doc(camera_view=[0] * 15)", "expected sequence of length 16, got 15"},
          {"doc(camera_view='abc')", "expected sequence of length 16, got 3"},
          {"doc(camera_view=5)", "unexpected type: 'int' object is not an instance of 'Sequence'"},
          {"doc(camera_view=[0] * 15 + [None])", "must be real number, not NoneType"},
          {"doc(plot_id=5)", "unexpected type: 'int' object is not an instance of 'str'"},
          {"doc(plot_id=None)", "unexpected type: 'None' is not an instance of 'str'"},
          {"doc(schema_version=b'x')", "unexpected type: 'bytes' object is not an instance of 'str'"},
          {"doc(cache_enabled=NoTruth())", "no truth value"},
          {"doc(extra=object())", "unsupported type object"},
          {"doc(extra=[1, {'k': Outer.Inner()}])", "unsupported type Outer.Inner"},
          {"doc(extra=2**64 - 1, more=2**64)",
           "invalid type: integer `18446744073709551616` as u128, expected any value"},
          {"doc(extra=-2**63 - 1)", "invalid type: integer `-9223372036854775809` as i128, expected any value"},
          {"doc(extra=2**128)", "int too big to convert"},
          {"doc(extra=-2**127 - 1)", "int too big to convert"},
          {"doc(extra=cyclic)", "plain data nested more than 256 levels deep"},
          // The first failure in the mapping's order wins; the plot part is read last.
          {"{'width': 'x', 'format': 'x'}", "'str' object cannot be interpreted as an integer"},
          {"{'extra': object(), 'width': 'x'}", "unsupported type object"},
          {"{'format': 'Raster', 'format2': 1, 'plot_type': 1}", "invalid type: integer `1`, expected string or map"},
          {"M(doc(width=1.5))", "'float' object cannot be interpreted as an integer"},
          {"Plot('LayeredPlot', {})", "missing field `layers`"},
      },
      document_failure);
}

// store() puts its arguments under a single store "s" in a document whose plot part is valid, so
// the failure can come only from the store description.
TEST_F(Document, StoreDescriptionFailures) {
  // The store type decides which field is required: empty parameters miss url for HttpStore, while
  // LocalStore given a url still misses path. In sequence form even the optional options entry has
  // to be present, so ['u'] is too short with 1 of 2 elements, and eight None values fall short of
  // the 9 that RequestInit takes.
  expect_document_failures(
      {
          {"doc(stores=5)", "unexpected type: 'int' object is not an instance of 'Mapping'"},
          {"doc(stores={1: {}})", "unexpected type: 'int' object is not an instance of 'str'"},
          {"doc(stores={'a': 5})", "unexpected type: 'int' object is not an instance of 'Mapping'"},
          {"doc(stores={'a': {1: 2}})", "dict keys must have type str"},
          {"store()", "missing field `store_type`"},
          {"store(store_params={'url': 'u'})", "missing field `store_type`"},
          {"store(store_type='HttpStore')", "missing field `store_params`"},
          {"store(store_type='HttpStore', store_params={})", "missing field `url`"},
          {"store(store_type='LocalStore', store_params={'url': 'u'})", "missing field `path`"},
          {"store(store_params={}, store_type='MemoryStore')", "missing field `message`"},
          {"store(store_type='S3Store', store_params={})",
           "unknown variant `S3Store`, expected one of `HttpStore`, `LocalStore`, `MemoryStore`"},
          {"store(store_type='HttpStore', store_params=['u'])",
           "invalid length 1, expected struct HttpStoreParams with 2 elements"},
          {"store(store_type='LocalStore', store_params=[])",
           "invalid length 0, expected struct LocalStoreParams with 1 element"},
          {"store(store_type='LocalStore', store_params=['p', 1])", "invalid length 2, expected 1 element in sequence"},
          {"store(store_type='HttpStore', store_params=['u', None, 1])",
           "invalid length 3, expected 2 elements in sequence"},
          {"store(store_type='MemoryStore', store_params=5)", "invalid type: integer `5`, expected struct MemoryStoreParams"},
          {"store(store_type='HttpStore', store_params={'url': 5})", "invalid type: integer `5`, expected a string"},
          {"store(store_type='HttpStore', store_params={'url': 'u', 'options': 5})",
           "invalid type: integer `5`, expected struct RequestInit"},
          {"store(store_type='HttpStore', store_params={'url': 'u', 'options': [None] * 8})",
           "invalid length 8, expected struct RequestInit with 9 elements"},
          {"store(store_type='HttpStore', store_params={'url': 'u', 'options': {'headers': 5}})",
           "invalid type: integer `5`, expected a map"},
          {"store(store_type='HttpStore', store_params={'url': 'u', 'options': {'headers': {'a': 1}}})",
           "invalid type: integer `1`, expected a string"},
          {"store(store_type='HttpStore', store_params={'url': 'u', 'options': {'method': 1}})",
           "invalid type: integer `1`, expected a string"},
          {"store(store_type='LocalStore', store_params={'path': 'p'}, store_extensions=['Nope'])",
           "unknown variant `Nope`, expected one of `TiffAsVirtualZarr`, `OmeTiffAsVirtualZarr`, "
           "`Hdf5AsVirtualZarr`, `ParquetAsVirtualZarr`, `ZipAsVirtualZarr`"},
          {"store(store_type='LocalStore', store_params={'path': 'p'}, store_extensions=5)",
           "unexpected type: 'int' object is not an instance of 'Sequence'"},
          {"store(store_type='LocalStore', store_params={'path': 'p'}, extra=object())", "unsupported type object"},
          // Failures inside a description come before those of the plot part.
          {"{'stores': {'a': {}}}", "missing field `store_type`"},
      },
      document_failure);
}

TEST_F(Document, DefaultsAndValueKinds) {
  // L holds nothing but an empty plot part, so the remaining fields have to come out at their
  // defaults.
  const auto p = read("L");
  const params::RenderParams defaults;
  EXPECT_EQ(p.width, 100u);
  EXPECT_EQ(p.schema_version, defaults.schema_version);
  EXPECT_EQ(p.plot_id, "default_plot");
  EXPECT_TRUE(p.cache_enabled);
  EXPECT_FALSE(p.stores);
  EXPECT_TRUE(p.plot.layered_plot.layers.empty());

  // Gives many fields an unusual but accepted form at once. True is an int in Python and reads as
  // width 1, 2**32 - 1 is the largest height that fits, and the value beside an enum name is
  // ignored, as with {'Vector': 123}. The unknown key extra holds a set and a dict with an integer
  // key, which are readable although nothing uses them.
  const auto q = read(
      "doc(width=True, height=2**32 - 1, format={'Vector': 123}, view_mode='3d', cache_enabled='no', "
      "wait_for_store_gets=0, svg_include_document='', timeout=1500, schema_version=None, "
      "camera_view=Seq(range(16)), margin_top=3, device_pixel_ratio=2.5, render_backend='Cpu', "
      "compute_backend=None, aspect_ratio_mode={'Cover': None}, extra=[1, 'x', {2: b'y'}, {3}, 1.5])");
  EXPECT_EQ(q.width, 1u);
  EXPECT_EQ(q.height, 4294967295u);
  EXPECT_EQ(q.format, params::GraphicsFormat::Vector);
  EXPECT_EQ(q.view_mode, params::ViewMode::ThreeD);
  // Flags follow Python truth, not the meaning of the text: 'no' is a non-empty string and so
  // true, while 0 and '' are false.
  EXPECT_TRUE(q.cache_enabled);
  EXPECT_FALSE(q.wait_for_store_gets);
  EXPECT_FALSE(q.svg_include_document);
  EXPECT_EQ(q.timeout, 1500u);
  // An explicit None is accepted here and leaves the optional without a value, as it does for
  // compute_backend below.
  EXPECT_FALSE(q.schema_version);
  // ASSERT ends the test here if the matrix is absent, because the next line dereferences it. The
  // integers of range(16) become floats, so the last entry is 15.
  ASSERT_TRUE(q.camera_view);
  EXPECT_EQ((*q.camera_view)[15], 15.0f);
  EXPECT_EQ(q.margin_top, 3.0f);
  EXPECT_FALSE(q.margin_left);
  EXPECT_EQ(q.device_pixel_ratio, 2.5f);
  EXPECT_EQ(q.render_backend, params::RenderBackend::Cpu);
  EXPECT_FALSE(q.compute_backend);
  EXPECT_EQ(q.aspect_ratio_mode, varnu::render_traits::AspectRatioMode::Cover);

  // A dataclass instance and any Mapping are documents too.
  EXPECT_EQ(read("Plot({'LayeredPlot': None}, [[['T', None]]])").width, 7u);
  // The nested lists are sequence forms: the outer list is plot_params with its one field, the
  // next is layers, and ['T', None] is a layer with its type and parameters.
  EXPECT_EQ(read("Plot({'LayeredPlot': None}, [[['T', None]]])").plot.layered_plot.layers.size(), 1u);
  EXPECT_EQ(read("M(doc(width=9))").width, 9u);
  // Tag after content; plot parameters given as a one-element sequence; bytes as text.
  const auto r = read("{'plot_params': [[{'layer_params': 1, 'layer_type': b'Point', 'extra': 0}]], "
                      "'plot_type': 'LayeredPlot'}");
  ASSERT_EQ(r.plot.layered_plot.layers.size(), 1u);
  EXPECT_EQ(r.plot.layered_plot.layers[0].layer_type, "Point");
  EXPECT_EQ(r.plot.layered_plot.layers[0].layer_params, params::Json(1));
}

TEST_F(Document, StoreDescriptions) {
  // None means there are no stores, whereas an empty mapping gives a list that is present but
  // empty; callers can tell the two apart.
  EXPECT_FALSE(read("doc(stores=None)").stores);
  ASSERT_TRUE(read("doc(stores={})").stores);
  EXPECT_TRUE(read("doc(stores={})").stores->empty());

  // Three stores in three shapes: a plain dict with an unknown key, a dataclass instance, and a
  // dict with its content ahead of its tag, its parameters as a sequence and its tag as a
  // single-key dict. A frozenset is accepted as the list of extensions. The keys run b, a, c so
  // that sorting them would show.
  const auto p = read(
      "doc(stores=M({'b': {'store_type': 'HttpStore', 'extra': [1], "
      "'store_params': {'url': 'u', 'options': {'method': 'GET', 'headers': {'a': '1', 'b': '2'}}}}, "
      "'a': Local(), "
      "'c': {'store_params': ['m'], 'store_type': {'MemoryStore': None}, "
      "'store_extensions': frozenset(['ZipAsVirtualZarr'])}}))");
  ASSERT_TRUE(p.stores);
  const auto& stores = *p.stores;
  ASSERT_EQ(stores.size(), 3u);
  // The order of the mapping is kept, so the indices used below are positions in the document: 0
  // is b, 1 is a and 2 is c.
  EXPECT_EQ(stores[0].first, "b");
  // std::get throws if the description was read as a different store type, which also fails the
  // test.
  const auto& http = std::get<params::HttpStoreParams>(stores[0].second.store);
  EXPECT_EQ(http.url, "u");
  ASSERT_TRUE(http.options);
  EXPECT_EQ(http.options->method, "GET");
  // The options named just method and headers, so body has to stay unset and not turn into an
  // empty string.
  EXPECT_FALSE(http.options->body);
  ASSERT_TRUE(http.options->headers);
  EXPECT_EQ(http.options->headers->size(), 2u);
  // Leaving the extensions out gives no value at all, unlike store c, which has a list.
  EXPECT_FALSE(stores[0].second.store_extensions);
  EXPECT_EQ(std::get<params::LocalStoreParams>(stores[1].second.store).path, "/data");
  EXPECT_EQ(std::get<params::MemoryStoreParams>(stores[2].second.store).message, "m");
  EXPECT_EQ(stores[2].second.store_extensions,
            std::vector<params::ZarrStoreExtension>{params::ZarrStoreExtension::ZipAsVirtualZarr});

  // An options entry of None has to leave the optional empty, not hold a RequestInit with nothing
  // set.
  const auto none = read("store(store_type='HttpStore', store_params={'url': 'u', 'options': None})");
  EXPECT_FALSE(std::get<params::HttpStoreParams>(none.stores->at(0).second.store).options);
}

// The JSON a layer's parameters stand for: number lists spelled out as their arrays.
params::Json spelled(const params::Json& value) {
  // Tested ahead of the general walk, so a number list is replaced as a whole by the array it
  // stands for.
  if (docread::NumberList::is(value)) return docread::NumberList(value).expanded();
  params::Json out = value;
  if (value.is_structured()) {
    // out starts as a copy of value, so both have the same elements in the same order and the two
    // iterators stay in step. Values are replaced in place, keys are untouched, and the recursion
    // reaches number lists at any depth.
    auto in = value.begin();
    for (auto it = out.begin(); it != out.end(); ++it, ++in) *it = spelled(*in);
  }
  return out;
}

TEST_F(Document, LayerParamsBecomeJson) {
  // The True, None and 's' entries keep list b a general array, so its last entry, the tuple at
  // index 7, is a number list of its own. In the same way 's' keeps l general, with [float('inf')]
  // held compactly at index 2.
  const auto held = layer_params(
      "{'b': [1, -2, 2**64 - 1, 2.5, True, None, 's', (1, 2)], 'a': {'x': float('nan'), 'y': float('-inf')}, "
      "'s': {3}, 'q': Seq([1]), 'm': M({'k': 1}), 'l': [float('nan'), 's', [float('inf')], {'z': float('nan')}]}");
  // Lists of numbers of one kind are held as number lists.
  EXPECT_TRUE(docread::NumberList::is(held["b"][7]));
  EXPECT_TRUE(docread::NumberList::is(held["l"][2]));
  // The checks below index into plain arrays, so the compact lists have to be spelled out first.
  const auto j = spelled(held);
  ASSERT_TRUE(j.is_object());
  // Insertion order is kept.
  EXPECT_EQ(j.begin().key(), "b");
  const auto& b = j["b"];
  // Integers from zero up are stored as unsigned and negative ones as signed; 2**64 - 1 would not
  // fit a signed 64-bit value.
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_TRUE(b[1].is_number_integer());
  // is_number_integer() also accepts unsigned numbers, so it takes this comparison to show that
  // the sign survived.
  EXPECT_EQ(b[1].get<int64_t>(), -2);
  EXPECT_EQ(b[2].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_EQ(b[4], true);
  EXPECT_TRUE(b[5].is_null());
  EXPECT_EQ(b[7], params::Json::parse("[1, 2]"));
  // A key whose own value is NaN or infinite reads as null; in a list such a float stays a number.
  EXPECT_TRUE(j["a"]["x"].is_null());
  EXPECT_TRUE(j["a"]["y"].is_null());
  // NaN never equals itself, so it has to be tested with std::isnan and not with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(j["l"][0].get<double>()));
  EXPECT_EQ(j["l"][2][0].get<double>(), INFINITY);
  // What counts is the nearest container: this NaN lies inside list l, but it is the value of key
  // z and so becomes null.
  EXPECT_TRUE(j["l"][3]["z"].is_null());
  // Sets and user-defined Sequence and Mapping classes turn into arrays and objects like the
  // built-in types. The set has a single member, so its iteration order cannot matter.
  EXPECT_EQ(j["s"], params::Json::parse("[3]"));
  EXPECT_EQ(j["q"], params::Json::parse("[1]"));
  EXPECT_EQ(j["m"], params::Json::parse(R"({"k": 1})"));
}

TEST_F(Document, EnumerationValues) {
  // The value read is dropped, since the table looks at nothing but whether and how the read
  // fails.
  const auto read_code = [](PyObject* o) { varnu::bindings::read_enum<params::CodeFormat>(o); };
  struct EnumCase {
    std::string expr;
    std::string message;
    DocumentErrorKind kind;
  };
  // The value beside a name is not looked at, so even object(), an unsupported type elsewhere, is
  // fine here. A wrong type gives TypeError and a wrong number of keys ValueError, while an error
  // raised by the object itself, as in BrokenLen, has the kind Exception and its own message.
  const std::vector<EnumCase> cases = {
      {"'Json'", "<read>", DocumentErrorKind::Exception},
      {"{'Json': object()}", "<read>", DocumentErrorKind::Exception},
      {"M({'ScriptBash': 1})", "<read>", DocumentErrorKind::Exception},
      {"'json'",
       "unknown variant `json`, expected one of `ExpressionRust`, `ScriptRust`, `ExpressionPython`, `ScriptPython`, "
       "`ExpressionR`, `ScriptR`, `ExpressionJs`, `ScriptJs`, `ExpressionJsx`, `ScriptReact`, `ScriptHtml`, "
       "`ScriptHtmlReact`, `Json`, `ScriptBash`",
       DocumentErrorKind::Exception},
      {"3", "expected either a str or dict for enum", DocumentErrorKind::TypeError},
      {"None", "expected either a str or dict for enum", DocumentErrorKind::TypeError},
      {"{}", "expected tagged enum dict to have exactly 1 key", DocumentErrorKind::ValueError},
      {"{'Json': 1, 'Rect': 2}", "expected tagged enum dict to have exactly 1 key", DocumentErrorKind::ValueError},
      {"{1: 'Json'}", "dict keys must have type str", DocumentErrorKind::TypeError},
      {"BrokenLen()", "length unavailable", DocumentErrorKind::Exception},
  };
  for (const auto& c : cases) {
    const auto [message, kind] = failure(c.expr, read_code);
    EXPECT_EQ(message, c.message) << c.expr;
    EXPECT_EQ(kind, c.kind) << c.expr;
  }

  // failure() attaches by itself, but from here on the test handles Python objects directly and
  // has to stay attached until the last release.
  varnu::bindings::Attached attached;
  PyObject* o = eval("'Polygon'");
  EXPECT_EQ(varnu::bindings::read_enum<params::BrushMode>(o), params::BrushMode::Polygon);
  Py_DECREF(o);
  // An error raised by the interpreter is kept for raising it unchanged.
  o = eval("BrokenLen()");
  try {
    varnu::bindings::read_enum<params::BrushMode>(o);
    ADD_FAILURE() << "no failure";
  } catch (const DocumentError& e) {
    // Guards the dereference on the next line. The stored exception must still be the RuntimeError
    // raised by __len__, since the message alone would lose its type.
    ASSERT_TRUE(e.python_exception);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(e.python_exception->get(), PyExc_RuntimeError));
  }
  Py_DECREF(o);
}

TEST_F(Document, PlainValuesKeepIntegerKinds) {
  varnu::bindings::Attached attached;
  // The byte strings and the dataclass keep this list out of the compact number form, so each
  // entry can be examined as a value of its own.
  PyObject* o = eval("[2**64 - 1, -1, 0, 1.0, b'\\x00', bytearray(b'ab'), Local()]");
  const auto v = varnu::bindings::read_plain(o);
  // The list is released before v is examined, so the text and bytes in the result must not depend
  // on the Python objects.
  Py_DECREF(o);
  const auto& seq = std::get<params::PlainValue::Sequence>(v.value);
  ASSERT_EQ(seq.size(), 7u);
  EXPECT_EQ(std::get<uint64_t>(seq[0].value), UINT64_MAX);
  EXPECT_EQ(std::get<int64_t>(seq[1].value), -1);
  // Zero goes with the non-negative integers and is therefore unsigned.
  EXPECT_EQ(std::get<uint64_t>(seq[2].value), 0u);
  EXPECT_EQ(std::get<double>(seq[3].value), 1.0);
  // The explicit length of 1 matters: built from the bare literal, the string would end at the NUL
  // and be empty.
  EXPECT_EQ(std::get<params::PlainValue::Bytes>(seq[4].value).data, std::string("\0", 1));
  EXPECT_EQ(std::get<params::PlainValue::Bytes>(seq[5].value).data, "ab");
  // A dataclass instance becomes a map from field name to value, in the order the fields are
  // declared.
  const auto& fields = std::get<params::PlainValue::Map>(seq[6].value);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(fields[0].first.value), "store_type");
  EXPECT_EQ(params::describe(seq[3]), "floating point `1.0`");
  EXPECT_EQ(params::describe(seq[5]), "byte array");
}

// Works on enum values and JSON without touching Python, so it is a plain TEST outside the
// Document fixture. The text of a name can differ from the enumerator, as with ThreeD and "3d".
TEST(DocumentNames, EnumerationsRoundTripThroughTheirNames) {
  EXPECT_EQ(params::to_string(params::ViewMode::ThreeD), "3d");
  EXPECT_EQ(params::to_string(params::CodeFormat::ScriptBash), "ScriptBash");
  EXPECT_EQ(params::to_string(varnu::render_traits::AspectRatioAlignmentMode::End), "End");
  EXPECT_EQ(docread::read<params::GraphicsFormat>(params::Json("Vector")), params::GraphicsFormat::Vector);
  EXPECT_EQ(docread::read<params::ZarrStoreExtension>(params::Json::parse(R"({"Hdf5AsVirtualZarr": null})")),
            params::ZarrStoreExtension::Hdf5AsVirtualZarr);
}

}  // namespace

// Lists of plain numbers take a compact form; anything else in them falls back to the general
// sequence, with the same values and the same messages.
TEST_F(Document, NumberListsAreCompactAndFallBackExactly) {
  varnu::bindings::Attached attached;
  // Signed, unsigned and floating values may be mixed and still give the compact form; it takes a
  // non-number to rule it out.
  PyObject* numbers = eval("[1, -2, 2**64 - 1, 0.5, float('nan')]");
  const auto v = varnu::bindings::read_plain(numbers);
  Py_DECREF(numbers);
  ASSERT_TRUE(std::holds_alternative<params::PlainValue::Numbers>(v.value));
  // Once expanded, each element has to show the kind it was given with: 1 unsigned, -2 signed, 0.5
  // floating. Turning them all into doubles would also lose the exact value of 2**64 - 1.
  const auto json = spelled(params::plain_to_json(v));
  ASSERT_EQ(json.size(), 5u);
  EXPECT_TRUE(json[0].is_number_unsigned());
  EXPECT_TRUE(json[1].is_number_integer());
  EXPECT_EQ(json[2].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(json[3].is_number_float());
  EXPECT_TRUE(std::isnan(json[4].get<double>()));

  // The text comes last, so two numbers precede the entry that rules out the compact form; the
  // size of 3 shows that they are not lost.
  PyObject* mixed = eval("[1.0, 2.0, 'x']");
  const auto m = varnu::bindings::read_plain(mixed);
  Py_DECREF(mixed);
  ASSERT_TRUE(std::holds_alternative<params::PlainValue::Sequence>(m.value));
  EXPECT_EQ(std::get<params::PlainValue::Sequence>(m.value).size(), 3u);

  // A compact list where layers are expected has to fail at its first element with the message a
  // general list would give.
  EXPECT_EQ(document_failure("doc(plot_params={'layers': [1.0, 2.0]})"),
            "invalid type: floating point `1.0`, expected struct LayerParams");
}
