import asyncio
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.environ.get("VARNU_PYTHON", os.path.join(ROOT, "python")))
sys.path.insert(0, os.path.join(os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build")), "tests", "python"))

import varnu._internal  # noqa: E402  (loads libvarnu_core.so before the test layers)
import varnu_test_layers  # noqa: E402

varnu_test_layers.register()


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: rounds of concurrent requests (bench/soak.py in short form)")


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


# ---- helpers of the mark layer tests -------------------------------------------------------------


def col(values, dtype="Float32"):
    """A numeric column."""
    return {"dtype": dtype, "values": list(values)}


def uniform_rgb(r, g, b):
    return {"color_mode": "UniformRgb", "color_params": [r, g, b]}


def uniform_size(v):
    return {"size_mode": "UniformSize", "size_params": v}


def codes(values):
    """A criterion that includes the elements whose code is 1."""
    return {"criteria_mode": "Categorical", "criteria_params": {"codes": col(values, "Uint8"), "included_codes": [1]}}


def render(*layers, **document):
    """The rendered output of a layered plot (raw pixels and a status byte by default)."""
    async def main():
        return await varnu._internal.render_py(**layered(*layers, **document))

    return run(main())


def svg(*layers, **document):
    """The SVG fragment of a layered plot."""
    return render(*layers, format="Vector", svg_include_document=False, **document)[:-1].decode()


def pick_response(x, y, *layers, **document):
    """The whole answer of a pick at screen (x, y)."""
    async def main():
        return await varnu._internal.pick_py(x, y, **layered(*layers, **document))

    return run(main())


def pick(x, y, *layers, **document):
    """The layer results of a pick at screen (x, y)."""
    return pick_response(x, y, *layers, **document)["layer_results"]


def unwrap(message):
    """The failure text of an unreadable parameter record."""
    return 'called `Result::unwrap()` on an `Err` value: Error("%s", line: 0, column: 0)' % message


def length(message, left, right):
    """The failure text of a length check."""
    return "assertion `left == right` failed: %s\n  left: %d\n right: %d" % (message, left, right)
