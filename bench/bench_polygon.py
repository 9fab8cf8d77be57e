"""Filled polygon rings of 10^3, 10^4 and 10^5 vertices: varnu beside matplotlib's `fill`.

One star-shaped ring per size (radius 0.3 + 0.15 sin(37a) + 0.03 sin(1001a) around the centre of
the unit square), filled into 1024x1024 without an outline:
- raster: `await render_py(...)` of a PolygonLayer document (coordinates as a Python list) beside
  matplotlib's Agg `fill` from numpy arrays, drawn and copied out as bytes;
- SVG: the same document with format "Vector" beside matplotlib's SVG backend.
Interleaved, medians of several runs. Goal: faster than matplotlib at every size.

Then the same ring traced twice round with its lobes shifted, so that it crosses itself some
hundred times (GLU's tessellator fills it, where a simple ring is ear-clipped): raster only,
beside Agg, which fills by the same non-zero rule. No goal; it shows what crossings cost. The ring
of 10^5 vertices is refused (its sweep would take too long): the row tells how soon.
`bench_fill_cost` tells what rings of other shapes cost.

Last, many small rings in one layer: 2.5 x 10^4 and 10^5 building-like footprints (rectangles
of 1-3 thousandths turned at random, every fourth an L of 6 vertices), filled into 1024x1024
beside matplotlib's PolyCollection drawn by Agg, each tool in its own fresh process (the time of
one render, the document built beforehand; matplotlib's from building the figure to its pixels).
Goals: 10^5 rings at or below matplotlib's time, and 4x the rings in about 4x the time.
"""

import io
import json
import math
import statistics
import subprocess
import sys
import time

from timing import bare_axes, median_ms, timed_render

import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.backends.backend_svg import FigureCanvasSVG

import varnu._internal as internal

SIZE = 1024
COUNTS = (1_000, 10_000, 100_000)
RGB = (51, 102, 204)


def reps_for(n):
    return 5 if n >= 100_000 else 9


def ring(n, turns=1):
    xs, ys = [], []
    for i in range(n):
        a = 2 * math.pi * turns * i / n
        r = 0.3 + 0.15 * math.sin(37 / turns * a + 0.3 * (turns - 1)) + 0.03 * math.sin(1001 * a)
        xs.append(0.5 + r * math.cos(a))
        ys.append(0.5 + r * math.sin(a))
    return xs, ys


def document(flat, n, **extra):
    layer = {"layer_type": "PolygonLayer", "layer_params": {
        "layer_id": "ring", "filled": True, "stroked": False,
        "polygons": {"dtype": "Float32", "values": flat},
        "polygon_offsets": {"dtype": "Uint32", "values": [0, n]},
        "fill_color": {"color_mode": "UniformRgb", "color_params": list(RGB)}}}
    return {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}, "width": SIZE, "height": SIZE,
            "aspect_ratio_mode": "Ignore", **extra}


def varnu(flat, n, **extra):
    return timed_render(internal.render_py, **document(flat, n, **extra))


def matplotlib(canvas_class, xs, ys):
    t0 = time.perf_counter()
    fig, canvas, ax = bare_axes(canvas_class, SIZE)
    ax.fill(xs, ys, color=[c / 255 for c in RGB], linewidth=0)
    if canvas_class is FigureCanvasAgg:
        canvas.draw()
        out = bytes(canvas.buffer_rgba())
    else:
        buffer = io.BytesIO()
        fig.savefig(buffer, format="svg")
        out = buffer.getvalue()
    return time.perf_counter() - t0, out


def main():
    varnu([0.1, 0.1, 0.9, 0.1, 0.5, 0.9], 3)  # warm-up
    print(f"one filled ring of N vertices into {SIZE}x{SIZE} (medians)")
    print(f"{'N':>8} {'varnu raster':>13} {'mpl Agg':>9} {'Agg/varnu':>10} {'varnu SVG':>10} {'mpl SVG':>9}"
          f" {'SVG/varnu':>10}")
    for n in COUNTS:
        xs, ys = ring(n)
        flat = [v for p in zip(xs, ys) for v in p]
        xs_np, ys_np = numpy.array(xs), numpy.array(ys)
        times = {"vr": [], "ma": [], "vs": [], "ms": []}
        for _ in range(reps_for(n)):
            times["vr"].append(varnu(flat, n)[0])
            times["ma"].append(matplotlib(FigureCanvasAgg, xs_np, ys_np)[0])
            times["vs"].append(varnu(flat, n, format="Vector")[0])
            times["ms"].append(matplotlib(FigureCanvasSVG, xs_np, ys_np)[0])
        vr, ma, vs, ms = (median_ms(times[k]) for k in ("vr", "ma", "vs", "ms"))
        met = "met" if ma / vr > 1 and ms / vs > 1 else "MISSED"
        print(f"{n:>8} {vr:>10.1f} ms {ma:>6.1f} ms {ma / vr:>10.2f} {vs:>7.1f} ms {ms:>6.1f} ms {ms / vs:>10.2f}"
              f"   goal > 1 both: {met}")
    print("the ring traced twice round, crossing itself (raster, medians)")
    print(f"{'N':>8} {'varnu raster':>13} {'mpl Agg':>9} {'Agg/varnu':>10}")
    for n in COUNTS:
        xs, ys = ring(n, turns=2)
        flat = [v for p in zip(xs, ys) for v in p]
        xs_np, ys_np = numpy.array(xs), numpy.array(ys)
        times = {"vr": [], "ma": []}
        refused = False
        for _ in range(reps_for(n)):
            t0 = time.perf_counter()
            try:
                times["vr"].append(varnu(flat, n)[0])
            except internal.VarnuRequestError:
                times["vr"].append(time.perf_counter() - t0)
                refused = True
            times["ma"].append(matplotlib(FigureCanvasAgg, xs_np, ys_np)[0])
        vr, ma = (median_ms(times[k]) for k in ("vr", "ma"))
        print(f"{n:>8} {vr:>10.1f} ms {ma:>6.1f} ms {ma / vr:>10.2f}" + ("   refused" if refused else ""))


def footprints(count, seed=0):
    """Building-like footprints in the unit square: a list of (vertices, 2) arrays."""
    rng = numpy.random.default_rng(seed)
    rings = []
    for i, (x, y) in enumerate(rng.random((count, 2)) * 0.98 + 0.01):
        a = rng.random() * math.pi
        w, h = 0.001 + 0.002 * rng.random(2)
        u, v = numpy.array([math.cos(a), math.sin(a)]), numpy.array([-math.sin(a), math.cos(a)])
        o = numpy.array([x, y])
        if i % 4:
            rings.append(numpy.array([o, o + w * u, o + w * u + h * v, o + h * v]))
        else:
            rings.append(numpy.array([o, o + w * u, o + w * u + h / 2 * v, o + w / 2 * u + h / 2 * v,
                                      o + w / 2 * u + h * v, o + h * v]))
    return rings


def footprints_varnu(count):
    """Seconds of one render of `count` footprints in one layer, after a warm-up render."""
    rings = footprints(count)
    flat = numpy.concatenate([r.ravel() for r in rings]).astype(numpy.float32).tolist()
    offsets = numpy.concatenate([[0], numpy.cumsum([len(r) for r in rings])]).astype(int).tolist()
    varnu([0.1, 0.1, 0.9, 0.1, 0.5, 0.9], 3)
    layer = {"layer_type": "PolygonLayer", "layer_params": {
        "layer_id": "p", "filled": True, "stroked": False,
        "polygons": {"dtype": "Float32", "values": flat}, "polygon_offsets": {"dtype": "Uint32", "values": offsets}}}
    document = {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}, "width": SIZE, "height": SIZE,
                "aspect_ratio_mode": "Ignore"}
    return timed_render(internal.render_py, **document)[0]


def footprints_matplotlib(count):
    from matplotlib.collections import PolyCollection
    rings = footprints(count)
    t0 = time.perf_counter()
    fig, canvas, ax = bare_axes(FigureCanvasAgg, SIZE)
    ax.add_collection(PolyCollection(rings, facecolors="k", edgecolors="none"))
    canvas.draw()
    bytes(canvas.buffer_rgba())
    return time.perf_counter() - t0


def fresh(tool, count):
    """One measurement in a fresh interpreter."""
    out = subprocess.run([sys.executable, __file__, tool, str(count)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def many_rings():
    print("building-like footprints in one layer into 1024x1024 (each in a fresh process; medians of 3)")
    print(f"{'rings':>8} {'varnu':>9} {'mpl Agg':>9} {'mpl/varnu':>10}")
    seen = {}
    for count in (25_000, 100_000):
        v = statistics.median(fresh("footprints-varnu", count) for _ in range(3))
        m = statistics.median(fresh("footprints-matplotlib", count) for _ in range(3))
        seen[count] = v
        print(f"{count:>8} {v * 1000:>6.0f} ms {m * 1000:>6.0f} ms {m / v:>10.2f}"
              + (f"   goal >= 1: {'met' if m >= v else 'MISSED'}" if count == 100_000 else ""))
    growth = seen[100_000] / seen[25_000]
    print(f"4x the rings: {growth:.1f}x the time   goal <= 6x: {'met' if growth <= 6 else 'MISSED'}")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        print(json.dumps({"footprints-varnu": footprints_varnu,
                          "footprints-matplotlib": footprints_matplotlib}[sys.argv[1]](int(sys.argv[2]))))
    else:
        main()
        many_rings()
