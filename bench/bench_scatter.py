"""Scatter benchmark: N points of radius 2 px into 1024x1024, varnu beside matplotlib and a floor.

For N = 10^4, 10^5 and 10^6 uniformly random points (positions 0..1 in data units, one seed,
Python lists of floats as a caller would hold them) this times, in one run:
- varnu: `await render_py(...)` of a PointLayer document, from the lists to straight-alpha RGBA
  bytes (document reading, GPU set-up, draw, un-premultiply, read-back);
- matplotlib's Agg backend: a new figure, `scatter` of the same lists with the same radius and
  colour, drawn into an RGBA buffer of the same size and copied out as bytes;
- the floor (build/bench/bench_scatter_floor): the same positions as float32 data textures, one
  instanced 4-vertex strip per point with the same circle coverage, pixels read back, on the same
  device; no document, pipeline built once.
and the SVG path for 10^4 points beside matplotlib's SVG backend.

Medians of several repetitions. The mean alpha of each frame is printed as a check that all three
drew the same points.
"""

import array
import asyncio
import io
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.backends.backend_svg import FigureCanvasSVG  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import varnu._internal as internal  # noqa: E402

SIZE = 1024
RADIUS = 2
RGB = (31, 119, 180)
COUNTS = (10_000, 100_000, 1_000_000)
SEED = 7


def reps_for(n):
    return 5 if n >= 1_000_000 else 7


def median_ms(times):
    return statistics.median(times) * 1000.0


def mean_alpha(rgba):
    return sum(memoryview(rgba)[3::4]) / (255.0 * (len(rgba) // 4))


# ---- varnu -----------------------------------------------------------------------------------

def varnu_document(xs, ys, **extra):
    layer = {
        "layer_type": "PointLayer",
        "layer_params": {
            "position_x": {"dtype": "Float32", "values": xs},
            "position_y": {"dtype": "Float32", "values": ys},
            "point_radius": {"size_mode": "UniformSize", "size_params": RADIUS},
            "fill_color": {"color_mode": "UniformRgb", "color_params": list(RGB)},
        },
    }
    return {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}, "width": SIZE, "height": SIZE, **extra}


async def varnu_once(document):
    """(seconds in the render_py call, seconds awaiting its result, result bytes)."""
    t0 = time.perf_counter()
    future = internal.render_py(**document)
    t1 = time.perf_counter()
    out = await future
    t2 = time.perf_counter()
    return t1 - t0, t2 - t1, out


def varnu_raster(xs, ys):
    out = asyncio.run(varnu_once(varnu_document(xs, ys)))
    return out[0] + out[1], out[0], out[2][:-1]


def varnu_svg(xs, ys):
    t0 = time.perf_counter()
    out = asyncio.run(varnu_once(varnu_document(xs, ys, format="Vector")))[2]
    return time.perf_counter() - t0, out[:-1]


# ---- matplotlib ------------------------------------------------------------------------------

def matplotlib_figure(canvas_class, xs, ys):
    # At 72 dpi one point is one pixel: a marker of area (2r)^2 pt^2 has radius r px.
    fig = Figure(figsize=(SIZE / 72, SIZE / 72), dpi=72)
    fig.patch.set_visible(False)
    canvas = canvas_class(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    ax.scatter(xs, ys, s=(2 * RADIUS) ** 2, color=[c / 255 for c in RGB], linewidths=0)
    return fig, canvas


def matplotlib_raster(xs, ys):
    t0 = time.perf_counter()
    _, canvas = matplotlib_figure(FigureCanvasAgg, xs, ys)
    canvas.draw()
    rgba = bytes(canvas.buffer_rgba())
    return time.perf_counter() - t0, rgba


def matplotlib_svg(xs, ys):
    t0 = time.perf_counter()
    fig, _ = matplotlib_figure(FigureCanvasSVG, xs, ys)
    out = io.BytesIO()
    fig.savefig(out, format="svg")
    return time.perf_counter() - t0, out.getvalue()


# ---- floor -----------------------------------------------------------------------------------

def run_floor(xs, ys):
    """{n: (median seconds, mean alpha)} from the floor program, or None when it is not built."""
    exe = os.path.join(BUILD, "bench", "bench_scatter_floor")
    if not os.path.exists(exe):
        print(f"floor program missing ({exe}); build with `make build`")
        return None
    n_max = max(COUNTS)
    with tempfile.NamedTemporaryFile(suffix=".f32") as f:
        array.array("f", xs[:n_max]).tofile(f)
        array.array("f", ys[:n_max]).tofile(f)
        f.flush()
        reps = reps_for(n_max)
        out = subprocess.run([exe, f.name, str(reps), *map(str, COUNTS)], check=True, capture_output=True,
                             text=True).stdout
    result = {}
    for m in re.finditer(r"floor N=(\d+) median_ms=([\d.]+) mean_alpha=([\d.]+)", out):
        result[int(m.group(1))] = (float(m.group(2)) / 1000.0, float(m.group(3)))
    return result


# ---- run -------------------------------------------------------------------------------------

def main():
    started = time.perf_counter()
    rng = random.Random(SEED)
    n_max = max(COUNTS)
    xs_all = [rng.random() for _ in range(n_max)]
    ys_all = [rng.random() for _ in range(n_max)]

    floor = run_floor(xs_all, ys_all)

    # Warm-up: module, fonts, first GPU context.
    varnu_raster(xs_all[:100], ys_all[:100])
    matplotlib_raster(xs_all[:100], ys_all[:100])

    print(f"scatter, N points of radius {RADIUS} px into {SIZE}x{SIZE} RGBA (medians; us/pt in brackets)")
    print(f"{'N':>9} {'varnu ms':>16} {'(call)':>8} {'matplotlib ms':>16} {'floor ms':>16}"
          f" {'mpl/varnu':>10} {'varnu/floor':>12}   mean alpha varnu/mpl/floor")
    summary = {}
    for n in COUNTS:
        xs, ys = xs_all[:n], ys_all[:n]
        v_times, v_calls, m_times = [], [], []
        v_px = m_px = b""
        for _ in range(reps_for(n)):  # interleaved, so load changes hit both alike
            t, call, v_px = varnu_raster(xs, ys)
            v_times.append(t)
            v_calls.append(call)
            t, m_px = matplotlib_raster(xs, ys)
            m_times.append(t)
        v, m = median_ms(v_times), median_ms(m_times)
        f = floor[n][0] * 1000.0 if floor and n in floor else float("nan")
        fa = floor[n][1] if floor and n in floor else float("nan")
        us = 1000.0 / n
        summary[n] = (v, m, f)
        print(f"{n:>9} {v:>9.1f} [{v * us:5.2f}] {median_ms(v_calls):>8.1f} {m:>9.1f} [{m * us:5.2f}]"
              f" {f:>9.1f} [{f * us:5.2f}] {m / v:>10.2f} {v / f:>12.2f}"
              f"   {mean_alpha(v_px):.4f}/{mean_alpha(m_px):.4f}/{fa:.4f}")
    print("  (call) = time inside the render_py call itself (reading the document); the rest is the request")

    v, m, f = summary[max(COUNTS)]
    print(f"goals at N={max(COUNTS)}: matplotlib/varnu = {m / v:.2f} (goal >= 4) {'met' if m / v >= 4 else 'MISSED'};"
          f" varnu/floor = {v / f:.2f} (goal <= 1.3) {'met' if v / f <= 1.3 else 'MISSED'}")

    n = COUNTS[0]
    xs, ys = xs_all[:n], ys_all[:n]
    v_times, m_times = [], []
    for _ in range(reps_for(n)):
        t, v_svg = varnu_svg(xs, ys)
        v_times.append(t)
        t, m_svg = matplotlib_svg(xs, ys)
        m_times.append(t)
    v, m = median_ms(v_times), median_ms(m_times)
    print(f"SVG, N={n}: varnu {v:.1f} ms ({len(v_svg) / 1e6:.2f} MB), matplotlib {m:.1f} ms"
          f" ({len(m_svg) / 1e6:.2f} MB), matplotlib/varnu = {m / v:.2f}")
    print(f"total benchmark time {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
