"""The extension module itself: its functions, logging and failure classes, and what loading it
leaves of its host process."""

import logging
import os
import subprocess
import sys

import pytest

from conftest import ROOT, under_sanitizer

import varnu._internal as internal


def test_functions_and_their_signatures():
    assert internal.log_info.__text_signature__ == "(s)"
    assert internal.render_py.__text_signature__ == "(**kwds)"


def test_failure_classes():
    assert internal.VarnuError.__bases__ == (BaseException,)
    assert issubclass(internal.VarnuRequestError, Exception)


def test_log_info_reaches_logging(caplog):
    with caplog.at_level(logging.INFO, logger="varnu_core.bindings.python"):
        internal.log_info("hello from the test")
    records = [r for r in caplog.records if r.name == "varnu_core.bindings.python"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(20, "hello from the test")]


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
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    env.pop("GLIBC_TUNABLES", None)
    result = subprocess.run([sys.executable, "-c", HOST_HEAP], capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["2", "4"]
