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
"""

import io
import math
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


if __name__ == "__main__":
    main()
