"""Scatter benchmark: N points of radius 2 px with categorical colours into 1024x1024.

For N = 10^4, 10^5 and 10^6 uniformly random points (positions 0..1 in data units, codes 0..9
through the Tableau10 palette, one seed) this times, each tool in a fresh process of its own, as
a user's script meets it (nothing else in the process has warmed its heap, and no GLIBC_TUNABLES
reach it unless the caller set them):
- varnu: `await render_py(...)` of a PointLayer document whose columns are Python lists, as a
  caller holds them, to straight-alpha RGBA bytes (document reading, GPU device, pipelines,
  upload, draw, un-premultiply, read-back), renders one after another;
- matplotlib's Agg backend from numpy arrays, the way its users call it: a new figure, `scatter`
  with the same radius and the palette colours of the codes, drawn and copied out as bytes;
- the floor (build/bench/bench_scatter_floor, a server answering one render per request line):
  the same instanced draw with the un-premultiply pass on a warm device with warm pipelines, plus
  the creation and release of one device, which every request pays; beside it, for reference,
  the floor drawn "cold" on that new device with pipelines made for it, as a request draws.
Then the SVG path at 10^4 beside matplotlib's SVG backend, in the same two processes.

Medians of the repetitions (after one warm-up render of 100 points); at 10^4 also the 90th
percentile, since the spread is a goal of its own. The mean alpha of each frame is printed as a
check that all three drew the same points. Goals: at 10^6 varnu <= 1.25x the floor, and varnu
ahead of matplotlib at every size; at 10^4 p90 <= 1.5x the median.

    /usr/bin/python3 bench/bench_scatter.py
"""

import io
import json
import os
import subprocess
import sys
import time

from timing import bare_axes, mean_alpha, median_ms, percentile_ms
from scatter_setup import RADIUS, SIZE, TABLEAU10, Floor, scatter_points, varnu_document, varnu_once, varnu_raster

COUNTS = (10_000, 100_000, 1_000_000)
TOOLS = ("varnu", "matplotlib", "floor")


def reps_for(n):
    # 15 at 10^6: a median that the noise of llvmpipe's threads moves less.
    return {10_000: 41, 100_000: 11}.get(n, 15)


# ---- varnu -----------------------------------------------------------------------------------

def varnu_svg(xs, ys, codes):
    call, wait, out = varnu_once(varnu_document(xs, ys, codes, format="Vector"))
    return call + wait, out[:-1]


# ---- matplotlib ------------------------------------------------------------------------------

def matplotlib_tools():
    """(raster, svg): each draws the points and returns (seconds, output bytes)."""
    import numpy
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.backends.backend_svg import FigureCanvasSVG

    palette = numpy.array([[(c >> 16) / 255, ((c >> 8) & 255) / 255, (c & 255) / 255] for c in TABLEAU10])

    def figure(canvas_class, xs, ys, codes):
        # At 72 dpi one point is one pixel: a marker of area (2r)^2 pt^2 has radius r px.
        fig, canvas, ax = bare_axes(canvas_class, SIZE)
        ax.scatter(xs, ys, s=(2 * RADIUS) ** 2, c=palette[codes], linewidths=0)
        return fig, canvas

    def raster(xs, ys, codes):
        t0 = time.perf_counter()
        _, canvas = figure(FigureCanvasAgg, xs, ys, codes)
        canvas.draw()
        rgba = bytes(canvas.buffer_rgba())
        return time.perf_counter() - t0, rgba

    def svg(xs, ys, codes):
        t0 = time.perf_counter()
        fig, _ = figure(FigureCanvasSVG, xs, ys, codes)
        out = io.BytesIO()
        fig.savefig(out, format="svg")
        return time.perf_counter() - t0, out.getvalue()

    def as_arrays(xs, ys, codes):
        return numpy.array(xs), numpy.array(ys), numpy.array(codes, dtype=numpy.uint8)

    return raster, svg, as_arrays


# ---- one tool's process ------------------------------------------------------------------------

def run_tool(tool):
    """Times one tool at every size in this process; one JSON line on stdout: per size the times
    (seconds), the mean alpha of the last frame and, for the floor, device and cold times."""
    xs_all, ys_all, codes_all = scatter_points(max(COUNTS))
    result = {"counts": {}}
    if tool == "varnu":
        def raster(xs, ys, codes):
            t, _, px = varnu_raster(xs, ys, codes)
            return t, px
        svg = varnu_svg

        def as_arrays(xs, ys, codes):
            return xs, ys, codes
    elif tool == "matplotlib":
        raster, svg, as_arrays = matplotlib_tools()
    else:
        floor = Floor(xs_all, ys_all, codes_all)
        result["variant"] = floor.variant
        for n in COUNTS:
            times, devices, colds, alpha = [], [], [], 0.0
            for _ in range(reps_for(n)):
                t, alpha, device = floor.render(n)
                times.append(t)
                devices.append(device)
                colds.append(floor.render(n, cold=True)[0])
            result["counts"][n] = {"times": times, "alpha": alpha, "devices": devices, "colds": colds}
        floor.close()
        print(json.dumps(result))
        return
    xs_all, ys_all, codes_all = as_arrays(xs_all, ys_all, codes_all)
    raster(xs_all[:100], ys_all[:100], codes_all[:100])  # warm-up: module, first render, caches
    for n in COUNTS:
        times, px = [], b""
        for _ in range(reps_for(n)):
            t, px = raster(xs_all[:n], ys_all[:n], codes_all[:n])
            times.append(t)
        result["counts"][n] = {"times": times, "alpha": mean_alpha(px)}
    n = min(COUNTS)
    svg_times, out = [], b""
    for _ in range(reps_for(100_000)):
        t, out = svg(xs_all[:n], ys_all[:n], codes_all[:n])
        svg_times.append(t)
    result["svg"] = {"times": svg_times, "bytes": len(out)}
    print(json.dumps(result))


def in_fresh_process(tool):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--tool", tool], env=env,
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{tool} failed:\n{out.stderr[-2000:]}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["counts"] = {int(k): v for k, v in result["counts"].items()}
    return result


# ---- run -------------------------------------------------------------------------------------

def main():
    started = time.perf_counter()
    if os.environ.get("GLIBC_TUNABLES"):
        print(f"note: GLIBC_TUNABLES={os.environ['GLIBC_TUNABLES']} reaches every tool's process")
    runs = {tool: in_fresh_process(tool) for tool in TOOLS}
    print(f"floor: {runs['floor']['variant']}")
    print(f"scatter, N points of radius {RADIUS} px, categorical colours, into {SIZE}x{SIZE} RGBA, each tool in a"
          " fresh process (medians; us/pt in brackets)")
    print(f"{'N':>9} {'varnu ms':>16} {'matplotlib ms':>16} {'floor ms':>16} {'(device)':>9}"
          f" {'(cold)':>8} {'mpl/varnu':>10} {'varnu/floor':>12}   mean alpha varnu/mpl/floor")
    summary = {}
    for n in COUNTS:
        v_run, m_run, f_run = (runs[tool]["counts"][n] for tool in TOOLS)
        v, m, f = median_ms(v_run["times"]), median_ms(m_run["times"]), median_ms(f_run["times"])
        us = 1000.0 / n
        summary[n] = (v, m, f, percentile_ms(v_run["times"], 90), percentile_ms(f_run["times"], 90))
        print(f"{n:>9} {v:>9.1f} [{v * us:5.2f}] {m:>9.1f} [{m * us:5.2f}]"
              f" {f:>9.1f} [{f * us:5.2f}] {median_ms(f_run['devices']):>9.1f} {median_ms(f_run['colds']):>8.1f}"
              f" {m / v:>10.2f} {v / f:>12.2f}"
              f"   {v_run['alpha']:.4f}/{m_run['alpha']:.4f}/{f_run['alpha']:.4f}")
    print("  (device) = the floor's device creation and release; (cold) = the floor drawn on that new device"
          " with pipelines made for it")

    n_small, n_max = min(COUNTS), max(COUNTS)
    v, _, f, v90, f90 = summary[n_small]
    print(f"spread at N={n_small} over {reps_for(n_small)} renders: varnu median {v:.1f} ms, p90 {v90:.1f} ms,"
          f" p90/median = {v90 / v:.2f} (goal <= 1.5) {'met' if v90 / v <= 1.5 else 'MISSED'};"
          f" floor p90/median = {f90 / f:.2f}")
    ahead = all(summary[n][1] > summary[n][0] for n in COUNTS)
    v, m, f, _, _ = summary[n_max]
    print(f"goals: varnu ahead of matplotlib at every size {'met' if ahead else 'MISSED'}"
          f" (matplotlib/varnu {', '.join(f'{summary[n][1] / summary[n][0]:.2f}' for n in COUNTS)});"
          f" at N={n_max} varnu/floor = {v / f:.2f} (goal <= 1.25) {'met' if v / f <= 1.25 else 'MISSED'}")

    v_svg, m_svg = runs["varnu"]["svg"], runs["matplotlib"]["svg"]
    v, m = median_ms(v_svg["times"]), median_ms(m_svg["times"])
    print(f"SVG, N={n_small}: varnu {v:.1f} ms ({v_svg['bytes'] / 1e6:.2f} MB), matplotlib {m:.1f} ms"
          f" ({m_svg['bytes'] / 1e6:.2f} MB), matplotlib/varnu = {m / v:.2f}")
    print(f"total benchmark time {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--tool" and sys.argv[2] in TOOLS:
        run_tool(sys.argv[2])
    else:
        main()
