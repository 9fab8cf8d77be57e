"""Shared by the benchmark drivers: where the build and the package are, and summary statistics.

VARNU_BUILD names another build directory (default ./build) and VARNU_PYTHON another directory
holding the `varnu` package (default ./python), so that two builds can be timed the same way.
"""

import asyncio
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build"))
sys.path.insert(0, os.environ.get("VARNU_PYTHON", os.path.join(ROOT, "python")))


def median_ms(times):
    return statistics.median(times) * 1000.0


def percentile_ms(times, p):
    """The p-th percentile (nearest rank) in milliseconds."""
    ordered = sorted(times)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1] * 1000.0


def mean_alpha(rgba):
    return sum(memoryview(rgba)[3::4]) / (255.0 * (len(rgba) // 4))


def timed_render(render, **document):
    """(seconds from the call until its result is awaited, result) of one request on a fresh loop.

    Timed inside the coroutine, as a program with a running event loop sees it, and the result is
    handed out beside asyncio.run instead of through it: when the coroutine given to asyncio.run
    returns a large bytes object, Python 3.11 formats that object's repr while it restores its
    SIGINT handler (about 40 ms for a 1024x1024 frame), which is the driver's cost, not the
    renderer's.
    """
    holder = []

    async def run():
        t0 = time.perf_counter()
        out = await render(**document)
        holder.append((time.perf_counter() - t0, out))
    asyncio.run(run())
    return holder[0]


def bare_axes(canvas_class, size):
    """A matplotlib figure of size x size pixels (72 dpi, so one point is one pixel) whose axes fill
    it, show data 0..1 on both sides and draw nothing of their own; returns (figure, canvas, axes)."""
    from matplotlib.figure import Figure
    fig = Figure(figsize=(size / 72, size / 72), dpi=72)
    fig.patch.set_visible(False)
    canvas = canvas_class(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.set_xlim(0, 1)
    ax.set_ylim(0, 1)
    return fig, canvas, ax
