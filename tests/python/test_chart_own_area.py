"""Charts in their own plot area: with `bounds` (and without) the four chart layers lay out their bands,
both axes, picks and the histogram's brush in the area they draw their bars in; raster, SVG and pick agree."""

import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import zarr
from numcodecs import VLenUTF8

from conftest import call, layered, pick, render, svg, uniform_rgb

import varnu._internal as internal
import varnu.zarr as vz

W, H = 320, 200
DOC = dict(width=W, height=H, aspect_ratio_mode="Ignore", margin_left=40, margin_right=10, margin_top=10,
           margin_bottom=30, cache_enabled=False)
BOUNDS = {"margin_left": 120, "margin_right": 30, "margin_top": 20, "margin_bottom": 60}
RED = [255, 0, 0]
# The Zarr histogram's values 0..100 in 4 bins: edges 0, 25, 50, 75, 100, counts 25, 25, 25, 26.


@pytest.fixture(scope="module")
def chart_store(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("zarr") / "charts.zarr")
    group = zarr.open_group(root, mode="w")
    group.create_dataset("names", data=np.array(["a", "b", "c"], dtype=object), object_codec=VLenUTF8())
    group.create_dataset("q", data=np.array([3, 1, 2], np.int64))
    group.create_dataset("v", data=np.arange(0, 101, dtype=np.float32))
    vz.register_store("own_area_charts", vz.DirectoryStore(root))
    yield
    vz.unregister_store("own_area_charts")


def bar_plot(**p):
    return ("BarPlotLayer", {"layer_id": "b", "orientation": "Vertical", "identifier": ["A", "B", "C", "D"],
                             "quantity": [1, 2, 3, 4], "data_unit_mode_for_identifier_dim": "Pixels",
                             "data_unit_mode_for_quantity_dim": "Data", "fill_color": uniform_rgb(*RED), **p})


def histogram(**p):
    data = np.repeat(np.arange(5), [1, 2, 3, 4, 5]).astype(float).tolist()  # counts 1..5
    return ("HistogramLayer", {"layer_id": "h", "orientation": "Vertical", "data": data, "num_bins": 5,
                               "fill_color": RED, **p})


def zarr_bar_plot(**p):
    return ("ZarrBarPlotLayer", {"layer_id": "zb", "store_name": "own_area_charts", "identifier_key": "/names",
                                 "quantity_key": "/q", "fill_color": uniform_rgb(*RED), **p})


def zarr_histogram(**p):
    return ("ZarrHistogramLayer", {"layer_id": "zh", "store_name": "own_area_charts", "data_key": "/v",
                                   "num_bins": 4, "fill_color": RED, **p})


# layer, number of bars, the quantity shown at the top of the plot, a quantity with a tick label, and
# whether its bands carry category labels (the Zarr histogram labels its value axis instead).
CHARTS = [(bar_plot, 4, 5, 2, ["A", "B", "C", "D"]), (histogram, 5, 6, 4, None),
          (zarr_bar_plot, 3, 4, 2, ["a", "b", "c"]), (zarr_histogram, 4, 30, 20, None)]


def quantity_view(top):
    """A camera that shows quantities 0..top up the plot area and leaves x as it is."""
    s = 1 / top
    return [1, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, s - 1, 0, 1]


def area(own):
    """(left, right, bottom, top) of the chart's plot area in screen pixels, y up."""
    m = BOUNDS if own else DOC
    return m["margin_left"], W - m["margin_right"], m["margin_bottom"], H - m["margin_top"]


def placed(svg_text):
    """Every <rect>, <line> and <text> with its coordinates moved by the enclosing groups' translations."""
    out = []

    def walk(el, tx, ty):
        tag = el.tag.rsplit("}", 1)[-1]
        t = re.match(r"\s*translate\(\s*([-\d.e]+)[ ,]+([-\d.e]+)\s*\)", el.get("transform") or "")
        if t and tag == "g":
            tx, ty = tx + float(t.group(1)), ty + float(t.group(2))
        if tag in ("rect", "text"):
            out.append((tag, float(el.get("x", 0)) + tx, float(el.get("y", 0)) + ty, dict(el.attrib),
                        "".join(el.itertext()).strip()))
        elif tag == "line":
            out.append((tag, float(el.get("x1")) + tx, float(el.get("y1")) + ty, dict(el.attrib), ""))
        for child in el:
            walk(child, tx, ty)
    walk(ET.fromstring(svg_text), 0.0, 0.0)
    return out


def red_runs(raw):
    """The [start, end) column ranges that hold a red pixel."""
    img = np.frombuffer(raw[:-1], np.uint8).reshape(H, W, 4)
    cols = np.flatnonzero(((img[..., 0] == 255) & (img[..., 1] == 0) & (img[..., 3] == 255)).any(0))
    cut = np.flatnonzero(np.diff(cols) > 1)
    return list(zip(np.r_[cols[0], cols[cut + 1]].tolist(), (np.r_[cols[cut], cols[-1]] + 1).tolist()))


@pytest.mark.parametrize("own", [True, False], ids=["own bounds", "document margins"])
@pytest.mark.parametrize("make,n,top,tick,names", CHARTS, ids=lambda v: getattr(v, "__name__", None))
def test_bands_axes_and_bars_share_the_chart_area(chart_store, own, make, n, top, tick, names):
    layer = make(bounds=BOUNDS if own else None)
    doc = dict(DOC, camera_view=quantity_view(top))
    a0, a1, b0, b1 = area(own)
    band = (a1 - a0) / n
    bands = [(a0 + i * band + 2, a0 + (i + 1) * band - 2) for i in range(n)]
    # Raster: each bar in its band of the area.
    runs = red_runs(render(layer, **doc))
    assert len(runs) == n and all(abs(p - q) <= 1 and abs(r - s) <= 1 for (p, r), (q, s) in zip(runs, bands)), runs
    items = placed(svg(layer, **doc))
    # SVG: the same bars (the Zarr histogram's grey background bars lie under the red ones).
    drawn = sorted((x, x + float(at["width"])) for tag, x, y, at, _ in items
                   if tag == "rect" and at.get("fill") == "rgb(255, 0, 0)")
    assert np.allclose(drawn, bands, rtol=0, atol=1e-3), drawn
    # The axes' domain lines run along the area's edges: the bottom one from a0 to a1 at b0.
    lines = [(x, H - y) for tag, x, y, at, _ in items if tag == "line"]
    assert (pytest.approx(a0), pytest.approx(b0)) in lines
    # Category labels at the bands' centres; the Zarr histogram's value labels at its bin edges.
    below = {t: x for tag, x, y, at, t in items if tag == "text" and at.get("transform", "").startswith("rotate(90")}
    if names:
        assert [below[name] for name in names] == pytest.approx([(p + q) / 2 for p, q in bands], abs=1e-3)
    else:
        if make is zarr_histogram:  # ticks every 10: 0, 50 and 100 stand on edges 0, 2 and 4
            assert [below[str(v)] for v in (0, 50, 100)] == pytest.approx([a0, a0 + 2 * band, a1], abs=1e-3)
        else:
            assert sorted(below.values()) == pytest.approx([(p + q) / 2 for p, q in bands], abs=1e-3)
    # The quantity label stands where that quantity is drawn in the area.
    (label_y,) = {y for tag, x, y, at, t in items if tag == "text" and t == str(tick) and x < a0}
    assert H - label_y == pytest.approx(b0 + tick / top * (b1 - b0), abs=1e-3)


@pytest.mark.parametrize("own", [True, False], ids=["own bounds", "document margins"])
@pytest.mark.parametrize("make,n", [(bar_plot, 4), (zarr_bar_plot, 3)], ids=["BarPlotLayer", "ZarrBarPlotLayer"])
def test_picks_find_the_band_drawn(chart_store, own, make, n):
    layer = make(bounds=BOUNDS if own else None)
    a0, a1, b0, _ = area(own)
    band = (a1 - a0) / n
    indices = [pick(a0 + (i + 0.5) * band, b0 + 5, layer, **DOC)[0]["info"]["index"] for i in range(n)]
    assert indices == [str(i) for i in range(n)]
    assert pick(a0 - 3, b0 + 5, layer, **DOC) == [] and pick(a1 - 0.5, b0 - 3, layer, **DOC) == []


@pytest.mark.parametrize("own", [True, False], ids=["own bounds", "document margins"])
def test_a_brush_over_drawn_bins_answers_their_edges(chart_store, own):
    layer = zarr_histogram(bounds=BOUNDS if own else None)
    a0, a1, _, _ = area(own)
    band = (a1 - a0) / 4
    brush = {"screen_vertices": [{"x": a0 + band, "y": 100}, {"x": a0 + 3 * band, "y": 100}],
             "brush_mode": "RangeX", "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels"}
    (answer,) = call(internal.brush_py, brush, **layered(layer, **DOC))["layer_results"]
    assert (float(answer["info"]["min"]), float(answer["info"]["max"])) == pytest.approx((25, 75))
