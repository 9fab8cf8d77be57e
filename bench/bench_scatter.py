"""Scatter benchmark: N points of radius 2 px with categorical colours into 1024x1024.

For N = 10^4, 10^5 and 10^6 uniformly random points (positions 0..1 in data units, codes 0..9
through the Tableau10 palette, one seed) this times, interleaved in one run:
- varnu: `await render_py(...)` of a PointLayer document whose columns are Python lists, as a
  caller holds them, to straight-alpha RGBA bytes (document reading, GPU device, pipelines,
  upload, draw, un-premultiply, read-back);
- matplotlib's Agg backend from numpy arrays, the way its users call it: a new figure, `scatter`
  with the same radius and the palette colours of the codes, drawn and copied out as bytes;
- the floor (build/bench/bench_scatter_floor, a server answering one render per request line):
  the same instanced draw with the un-premultiply pass on a warm device with warm pipelines, plus
  the creation and release of one device, which every request pays; beside it, for reference,
  the floor drawn "cold" on that new device with pipelines made for it, as a request draws.
Then the SVG path at 10^4 beside matplotlib's SVG backend.

Medians of the repetitions; at 10^4 also the 90th percentile, since the spread is a goal of its own.
The mean alpha of each frame is printed as a check that all three drew the same points.
Goals: at 10^6 varnu <= 1.25x the floor and >= 4x faster than matplotlib; at 10^4 p90 <= 1.5x the
median.
"""

import io
import time

from timing import bare_axes, mean_alpha, median_ms, percentile_ms
from scatter_setup import RADIUS, SIZE, TABLEAU10, Floor, scatter_points, varnu_document, varnu_once, varnu_raster

import numpy  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.backends.backend_svg import FigureCanvasSVG  # noqa: E402

COUNTS = (10_000, 100_000, 1_000_000)


def reps_for(n):
    # 15 at 10^6: a median that the noise of llvmpipe's threads moves less.
    return {10_000: 41, 100_000: 11}.get(n, 15)


# ---- varnu -----------------------------------------------------------------------------------

def varnu_svg(xs, ys, codes):
    call, wait, out = varnu_once(varnu_document(xs, ys, codes, format="Vector"))
    return call + wait, out[:-1]


# ---- matplotlib ------------------------------------------------------------------------------

PALETTE = numpy.array([[(c >> 16) / 255, ((c >> 8) & 255) / 255, (c & 255) / 255] for c in TABLEAU10])


def matplotlib_figure(canvas_class, xs, ys, codes):
    # At 72 dpi one point is one pixel: a marker of area (2r)^2 pt^2 has radius r px.
    fig, canvas, ax = bare_axes(canvas_class, SIZE)
    ax.scatter(xs, ys, s=(2 * RADIUS) ** 2, c=PALETTE[codes], linewidths=0)
    return fig, canvas


def matplotlib_raster(xs, ys, codes):
    t0 = time.perf_counter()
    _, canvas = matplotlib_figure(FigureCanvasAgg, xs, ys, codes)
    canvas.draw()
    rgba = bytes(canvas.buffer_rgba())
    return time.perf_counter() - t0, rgba


def matplotlib_svg(xs, ys, codes):
    t0 = time.perf_counter()
    fig, _ = matplotlib_figure(FigureCanvasSVG, xs, ys, codes)
    out = io.BytesIO()
    fig.savefig(out, format="svg")
    return time.perf_counter() - t0, out.getvalue()


# ---- run -------------------------------------------------------------------------------------

def main():
    started = time.perf_counter()
    n_max = max(COUNTS)
    xs_all, ys_all, codes_all = scatter_points(n_max)
    xs_np, ys_np, codes_np = numpy.array(xs_all), numpy.array(ys_all), numpy.array(codes_all, dtype=numpy.uint8)

    floor = Floor(xs_all, ys_all, codes_all)
    print(f"floor: {floor.variant}")

    # Warm-up: module, first GPU context, matplotlib's caches.
    varnu_raster(xs_all[:100], ys_all[:100], codes_all[:100])
    matplotlib_raster(xs_np[:100], ys_np[:100], codes_np[:100])

    print(f"scatter, N points of radius {RADIUS} px, categorical colours, into {SIZE}x{SIZE} RGBA"
          " (medians; us/pt in brackets)")
    print(f"{'N':>9} {'varnu ms':>16} {'(call)':>8} {'matplotlib ms':>16} {'floor ms':>16} {'(device)':>9}"
          f" {'(cold)':>8} {'mpl/varnu':>10} {'varnu/floor':>12}   mean alpha varnu/mpl/floor")
    summary = {}
    for n in COUNTS:
        xs, ys, codes = xs_all[:n], ys_all[:n], codes_all[:n]
        v_times, v_calls, m_times, f_times, f_devices, c_times = [], [], [], [], [], []
        v_px = m_px = b""
        fa = 0.0
        for _ in range(reps_for(n)):  # interleaved, so load changes hit all three alike
            t, call, v_px = varnu_raster(xs, ys, codes)
            v_times.append(t)
            v_calls.append(call)
            t, m_px = matplotlib_raster(xs_np[:n], ys_np[:n], codes_np[:n])
            m_times.append(t)
            t, fa, device = floor.render(n)
            f_times.append(t)
            f_devices.append(device)
            c_times.append(floor.render(n, cold=True)[0])
        v, m, f = median_ms(v_times), median_ms(m_times), median_ms(f_times)
        us = 1000.0 / n
        summary[n] = (v, m, f, percentile_ms(v_times, 90), percentile_ms(f_times, 90))
        print(f"{n:>9} {v:>9.1f} [{v * us:5.2f}] {median_ms(v_calls):>8.1f} {m:>9.1f} [{m * us:5.2f}]"
              f" {f:>9.1f} [{f * us:5.2f}] {median_ms(f_devices):>9.1f} {median_ms(c_times):>8.1f} {m / v:>10.2f}"
              f" {v / f:>12.2f}"
              f"   {mean_alpha(v_px):.4f}/{mean_alpha(m_px):.4f}/{fa:.4f}")
    print("  (call) = time inside the render_py call (reading the document); (device) = the floor's device"
          " creation and release; (cold) = the floor drawn on that new device with pipelines made for it")
    floor.close()

    n_small = min(COUNTS)
    v, _, f, v90, f90 = summary[n_small]
    print(f"spread at N={n_small} over {reps_for(n_small)} renders: varnu median {v:.1f} ms, p90 {v90:.1f} ms,"
          f" p90/median = {v90 / v:.2f} (goal <= 1.5) {'met' if v90 / v <= 1.5 else 'MISSED'};"
          f" floor p90/median = {f90 / f:.2f}")
    v, m, f, _, _ = summary[n_max]
    print(f"goals at N={n_max}: matplotlib/varnu = {m / v:.2f} (goal >= 4) {'met' if m / v >= 4 else 'MISSED'};"
          f" varnu/floor = {v / f:.2f} (goal <= 1.25) {'met' if v / f <= 1.25 else 'MISSED'}")

    xs, ys, codes = xs_all[:n_small], ys_all[:n_small], codes_all[:n_small]
    v_times, m_times = [], []
    for _ in range(reps_for(100_000)):
        t, v_svg = varnu_svg(xs, ys, codes)
        v_times.append(t)
        t, m_svg = matplotlib_svg(xs_np[:n_small], ys_np[:n_small], codes_np[:n_small])
        m_times.append(t)
    v, m = median_ms(v_times), median_ms(m_times)
    print(f"SVG, N={n_small}: varnu {v:.1f} ms ({len(v_svg) / 1e6:.2f} MB), matplotlib {m:.1f} ms"
          f" ({len(m_svg) / 1e6:.2f} MB), matplotlib/varnu = {m / v:.2f}")
    print(f"total benchmark time {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
