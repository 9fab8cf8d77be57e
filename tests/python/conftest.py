import asyncio
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build")), "tests", "python"))

import varnu._internal  # noqa: E402  (loads libvarnu_core.so before the test layers)
import varnu_test_layers  # noqa: E402

varnu_test_layers.register()


@pytest.fixture
def internal():
    return varnu._internal


def run(coro):
    """Runs one coroutine on a fresh event loop."""
    return asyncio.run(coro)


def layered(*layers, **document):
    """A document whose plot holds the given (layer_type, layer_params) pairs."""
    document.setdefault("plot_type", "LayeredPlot")
    document.setdefault("plot_params", {"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})
    return document


def pixel(raw, width, x, y):
    i = (y * width + x) * 4
    return tuple(raw[i:i + 4])
