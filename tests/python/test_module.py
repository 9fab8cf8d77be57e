"""The extension module itself: its functions, logging and failure classes, and what loading it
leaves of its host process."""

import logging
import os
import pydoc
import subprocess
import sys

import pytest

from conftest import PACKAGE_DIR, run, under_sanitizer

import varnu._internal as internal


def test_functions_and_their_signatures():
    assert internal.log_info.__text_signature__ == "(s)"
    assert internal.render_py.__text_signature__ == "(**kwds)"


@pytest.mark.parametrize("name, says", [
    ("render_py", ["render_py(**kwds)", "future", "width * height * 4", "flag byte", "VarnuRequestError",
                   "Cancelling"]),
    ("pick_py", ["pick_py(screen_x, screen_y, **kwds)", "bottom edge", "data_coord", "layer_results"]),
    ("brush_py", ["brush_py(brush_params, **kwds)", "screen_vertices", "brush_mode", "layer_results", "min"]),
    ("render_to_script_py", ["render_to_script_py(**kwds)", "code_format", "ScriptBash", "a str"]),
    ("log_info", ["log_info(s)", "varnu_core.bindings.python", "INFO", "returns None"]),
])
def test_help_tells_the_arguments_and_the_result(name, says):
    text = pydoc.render_doc(getattr(internal, name), renderer=pydoc.plaintext)
    for words in says:
        assert words in " ".join(text.split()), words


def test_failure_classes():
    assert internal.VarnuError.__bases__ == (BaseException,)
    assert issubclass(internal.VarnuRequestError, Exception)


def test_log_info_reaches_logging(caplog):
    with caplog.at_level(logging.INFO, logger="varnu_core.bindings.python"):
        internal.log_info("hello from the test")
    records = [r for r in caplog.records if r.name == "varnu_core.bindings.python"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(20, "hello from the test")]


def test_a_level_set_after_a_record_is_heard_from_the_next_call(caplog):
    name = "varnu_core.bindings.python"
    with caplog.at_level(logging.WARNING, logger=name):
        internal.log_info("below the level")
    with caplog.at_level(logging.INFO, logger=name):
        internal.log_info("at the level")
    assert [r.getMessage() for r in caplog.records if r.name == name] == ["at the level"]


def test_log_info_argument_errors():
    with pytest.raises(TypeError):
        internal.log_info(5)
    with pytest.raises(TypeError):
        internal.log_info()
    with pytest.raises(TypeError):
        internal.log_info("a", "b")
    internal.log_info(s="keyword form")


def test_render_py_refuses_positional_arguments():
    with pytest.raises(TypeError):
        internal.render_py(1)


BRUSH = {"screen_vertices": [{"x": 1, "y": 1}, {"x": "a", "y": 1}], "brush_units_mode_x": "Pixels",
         "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}

# A call whose argument does not read: (function, positional arguments, keyword arguments, class
# raised, message). The message names the argument, then its value or the key inside it at fault.
ARGUMENT_FAILURES = [
    (internal.render_py, (), {"width": "wide"}, internal.VarnuError,
     "argument 'width' ('wide'): 'str' object cannot be interpreted as an integer"),
    (internal.render_py, (), {"height": "h" * 100}, internal.VarnuError,
     "argument 'height' ('" + "h" * 56 + "...): 'str' object cannot be interpreted as an integer"),
    (internal.render_py, (), {"margin_left": []}, internal.VarnuError,
     "argument 'margin_left': must be real number, not list"),
    (internal.render_py, (), {"camera_view": [0] * 15 + ["a"]}, internal.VarnuError,
     "argument 'camera_view', key `[15]`: must be real number, not str"),
    (internal.render_py, (), {"extra": 1j}, internal.VarnuError, "argument 'extra' (1j): unsupported type complex"),
    (internal.render_py, (), {"plot_type": "layered", "plot_params": {"layers": []}}, internal.VarnuError,
     "argument 'plot_type': unknown variant `layered`, expected `LayeredPlot`"),
    (internal.render_py, (), {"plot_type": "LayeredPlot", "plot_params": {"layers": [{"layer_type": 5}]}},
     internal.VarnuError,
     "argument 'plot_params', key `layers[0].layer_type`: invalid type: integer `5`, expected a string"),
    (internal.render_py, (), {"stores": {"s": {"store_type": "LocalStore", "store_params": {"path": 5}}}},
     internal.VarnuError, "argument 'stores', key `s.store_params.path`: invalid type: integer `5`, expected a string"),
    (internal.pick_py, ("left", 10), {}, TypeError, "argument 'screen_x' ('left'): must be real number, not str"),
    (internal.pick_py, (1, 2), {"height": -1}, internal.VarnuError,
     "argument 'height' (-1): can't convert negative value to unsigned int"),
    (internal.brush_py, (BRUSH,), {}, internal.VarnuError,
     "argument 'brush_params', key `screen_vertices[1].x`: must be real number, not str"),
    (internal.brush_py, (5,), {}, internal.VarnuError,
     "argument 'brush_params' (5): unexpected type: 'int' object is not an instance of 'Mapping'"),
    (internal.render_to_script_py, (), {"code_format": "Json", "width": 1.5}, internal.VarnuError,
     "argument 'width' (1.5): 'float' object cannot be interpreted as an integer"),
    (internal.render_to_script_py, (), {"code_format": 3}, TypeError,
     "argument 'code_format' (3): expected either a str or dict for enum"),
    (internal.log_info, (5,), {}, TypeError, "argument 's' (5): 'int' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("function,args,kwargs,kind,message", ARGUMENT_FAILURES)
def test_a_failing_argument_is_named_with_its_value(function, args, kwargs, kind, message):
    async def main():
        return function(*args, **kwargs)

    with pytest.raises(BaseException) as info:
        run(main())
    assert type(info.value) is kind
    assert str(info.value) == message


# Run in a process of its own after an import and a render of a million points. glibc marks a
# block it mapped on its own (bit 1 of the size word before the block) and one from an arena other
# than the main one (bit 2). A 48 MiB block is mapped under glibc's defaults (their threshold
# stays at or below 32 MiB); a thread started afterwards gets an arena of its own.
HOST_HEAP = """
import asyncio, ctypes, threading
import varnu._internal as internal
n = 1_000_000
layer = {"layer_type": "PointLayer", "layer_params": {
    "position_x": {"dtype": "Float32", "values": [i / n for i in range(n)]},
    "position_y": {"dtype": "Float32", "values": [(i * 7 % n) / n for i in range(n)]}}}
async def main():
    return await internal.render_py(width=256, height=256, plot_type="LayeredPlot", plot_params={"layers": [layer]})
asyncio.run(main())
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.argtypes = [ctypes.c_void_p]
def flags(size):
    p = libc.malloc(size)
    word = ctypes.c_size_t.from_address(p - 8).value
    libc.free(p)
    return word & 7
seen = {}
thread = threading.Thread(target=lambda: seen.update(thread=flags(64)))
thread.start()
thread.join()
print(flags(48 << 20) & 2, seen["thread"] & 4)
"""


@pytest.mark.skipif(under_sanitizer(), reason="the sanitizer's allocator, not glibc's, serves the heap")
def test_loading_and_rendering_leave_the_host_heap_as_glibc_sets_it():
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    env.pop("GLIBC_TUNABLES", None)
    result = subprocess.run([sys.executable, "-c", HOST_HEAP], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "4"]
