import asyncio
import base64
import io
import os
import re
import sys

import pytest
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The package under test (the sanitizer's build names its own); subprocesses load it from here too.
PACKAGE_DIR = os.environ.get("VARNU_PYTHON", os.path.join(ROOT, "python"))
sys.path.insert(0, PACKAGE_DIR)
sys.path.insert(0, os.path.join(os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build")), "tests", "python"))

import varnu._internal  # noqa: E402  (loads libvarnu_core.so before the test layers)
import varnu.zarr as vz  # noqa: E402
import varnu_test_layers  # noqa: E402

varnu_test_layers.register()


def under_sanitizer():
    """Whether AddressSanitizer's runtime serves this process's heap (make test-asan)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def pytest_configure(config):
    config.addinivalue_line("markers", "soak: rounds of concurrent requests (bench/soak.py in short form)")


@pytest.fixture
def internal():
    return varnu._internal


def run(coro):
    """Runs one coroutine on a fresh event loop."""
    return asyncio.run(coro)


def call(fn, *args, **kwargs):
    """Awaits one of the module's asynchronous functions, called inside a fresh event loop."""
    async def main():
        return await fn(*args, **kwargs)

    return run(main())


def with_defaults(fn, **defaults):
    """`fn` whose document keys not given default to `defaults`."""
    def wrapped(*args, **document):
        return fn(*args, **{**defaults, **document})

    return wrapped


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


def framing_camera(x0, x1, y0, y1):
    """A camera_view that shows data x0..x1 by y0..y1 across the whole plot area (with "Ignore")."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1 - 2 * x0 * sx, sy - 1 - 2 * y0 * sy, 0, 1]


# A quality-control scatter: n_genes 0..5000 against percent of mitochondrial reads 0..20 on
# 400 x 400 pixels. (1000, 0) lies at pixel (80, 0) and (1100, 19) at (88, 380): from the screen
# point (85, 10) the first is 11 px away and the second 370 px, though nearer in data units (42 against
# 62.5: the click is data (1062.5, 0.5)).
QC_VIEW = dict(width=400, height=400, aspect_ratio_mode="Ignore", camera_view=framing_camera(0, 5000, 0, 20))


def render(*layers, **document):
    """The rendered output of a layered plot (raw pixels and a status byte by default)."""
    return call(varnu._internal.render_py, **layered(*layers, **document))


def svg_and_flag(*layers, **document):
    """The SVG fragment of a layered plot and its status byte (1: incomplete)."""
    out = render(*layers, format="Vector", svg_include_document=False, **document)
    return out[:-1].decode(), out[-1]


def svg(*layers, **document):
    """The SVG fragment of a layered plot."""
    return svg_and_flag(*layers, **document)[0]


def embedded_png(svg_text):
    """The one PNG picture embedded in an SVG text, decoded."""
    (encoded,) = re.findall(r'href="data:image/png;base64,([A-Za-z0-9+/=]+)"', svg_text)
    return Image.open(io.BytesIO(base64.b64decode(encoded)))


def pick_response(x, y, *layers, **document):
    """The whole answer of a pick at screen (x, y)."""
    return call(varnu._internal.pick_py, x, y, **layered(*layers, **document))


def pick(x, y, *layers, **document):
    """The layer results of a pick at screen (x, y)."""
    return pick_response(x, y, *layers, **document)["layer_results"]


def pick_many(points, *layers, **document):
    """The layer results of picks at every screen (x, y) of `points`, made concurrently."""
    doc = layered(*layers, **document)

    async def all_picks():
        return await asyncio.gather(*[varnu._internal.pick_py(float(x), float(y), **doc) for x, y in points])

    return [answer["layer_results"] for answer in run(all_picks())]


def own_plot_area(document, params):
    """(left, right, bottom, top) in screen pixels, y up, of the plot area of a layer with `params`:
    its `bounds` (a dict or [left, right, top, bottom]) when given, else the document's margins."""
    bounds = params.get("bounds")
    if isinstance(bounds, list):
        bounds = dict(zip(["margin_left", "margin_right", "margin_top", "margin_bottom"], bounds))
    margins = document if bounds is None else bounds
    left, right, top, bottom = (margins.get("margin_" + side) or 0 for side in ("left", "right", "top", "bottom"))
    return left, document["width"] - right, bottom, document["height"] - top


def svg_translation(out):
    """The (left, top) translation of the one layer group of an SVG fragment."""
    return tuple(float(v) for v in re.search(r'transform="translate\(([^,]+),([^)]+)\)"', out).groups())


def unwrap(message):
    """The failure text of an unreadable parameter record."""
    return 'called `Result::unwrap()` on an `Err` value: Error("%s", line: 0, column: 0)' % message


def length(message, left, right):
    """The failure text of a length check."""
    return "assertion `left == right` failed: %s\n  left: %d\n right: %d" % (message, left, right)


class Store:
    """A directory store that logs every read. Chunk reads (of keys under `prefix`, metadata aside)
    wait `delay` seconds first, and the chunks `held` picks (a predicate of the key, or True for
    all) answer "not ready"."""

    def __init__(self, root, held=False, delay=0.0, prefix=""):
        self.inner = vz.DirectoryStore(root)
        self.held = held if callable(held) else (lambda key: bool(held))
        self.delay = delay
        self.prefix = prefix
        self.reads = []
        self.cancelled_reads = 0

    def is_chunk(self, key):
        name = key.rsplit("/", 1)[-1]
        return key.startswith(self.prefix) and not name.startswith(".") and name != "zarr.json"

    def chunk_reads(self):
        return [k for k in self.reads if self.is_chunk(k)]

    def status(self, key):
        return vz.NOT_READY if self.is_chunk(key) and self.held(key) else self.inner.status(key)

    async def get(self, key):
        self.reads.append(key)
        if self.delay and self.is_chunk(key):
            try:
                await asyncio.sleep(self.delay)
            except asyncio.CancelledError:
                self.cancelled_reads += 1
                raise
        return self.inner.get(key)


LOGGER = "varnu_core.bindings.python"


def log_messages(caplog):
    """The messages the module logged, in order."""
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]
