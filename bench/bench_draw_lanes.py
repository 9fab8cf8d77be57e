"""What the draw lanes keep, and where a render's time goes, in a fresh process without heap settings.

Parts (each runs in a process of its own;
`python3 bench/bench_draw_lanes.py [burst|pace|profile|service]`):
- burst: 16 concurrent scatters of 10^6 points (radius 2 px, categorical colours, 1024 x 1024)
  after one render of the same document; resident memory before the first render, the peak of the
  burst, and 5 s, 60 s and 90 s after it;
- pace: scatters of 10^5 and 10^6 points rendered back to back and with 5 s and 30 s pauses, as a
  person at a notebook renders; median wall time, CPU time and minor page faults of the process
  per render;
- profile: scatters of 10^4, 10^5 and 10^6 points back to back: median wall time, CPU time and
  minor page faults per render.
- service: 32 clients rendering scatters of 10^4 and 10^5 points (1024 x 1024) again and again,
  as a web service meets them: the renders a second they get, beside the machine's bound (its
  processors over the CPU time of one render in sequence); then the same for the floor
  (build/bench/bench_scatter_floor, in a process of its own): 32 threads, each drawing on a warm
  device of its own, with its un-premultiply pass and without it (the draw and its read-back).

VARNU_PYTHON names another directory holding the `varnu` package (see timing.py), so that a build
before a change can be measured the same way.
"""

import asyncio
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

from timing import ROOT  # noqa: F401  (puts the package on the path)

import varnu._internal as internal  # noqa: E402


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def scatter(n, seed=7):
    rng = np.random.default_rng(seed)
    x, y = rng.random(n, dtype=np.float32).tolist(), rng.random(n, dtype=np.float32).tolist()
    codes = rng.integers(0, 10, n).tolist()
    return dict(plot_type="LayeredPlot", width=1024, height=1024, aspect_ratio_mode="Ignore", plot_params={"layers": [
        {"layer_type": "PointLayer", "layer_params": {
            "layer_id": "p", "position_x": {"dtype": "Float32", "values": x},
            "position_y": {"dtype": "Float32", "values": y},
            "point_radius": {"size_mode": "UniformSize", "size_params": 2.0},
            "fill_color": {"color_mode": "Categorical", "color_params": {
                "codes": {"dtype": "Int32", "values": codes}, "colormap": "Tableau10"}}}}]})


def cpu_s():
    t = os.times()
    return t.user + t.system


def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


async def measured(doc, count, pause):
    """Wall ms, CPU ms and minor faults of each of `count` renders, `pause` seconds after each."""
    out = []
    for _ in range(count):
        wall, cpu, flt = time.perf_counter(), cpu_s(), faults()
        await internal.render_py(**doc)
        out.append(((time.perf_counter() - wall) * 1000, (cpu_s() - cpu) * 1000, faults() - flt))
        if pause:
            await asyncio.sleep(pause)
    return out


def summary(rows):
    med = [statistics.median(column) for column in zip(*rows)]
    return f"wall {med[0]:7.1f} ms, CPU {med[1]:7.1f} ms, faults {med[2]:8.0f}"


async def burst():
    doc = scatter(1_000_000)
    before = status_mb("VmRSS")
    await internal.render_py(**doc)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far is forgotten: VmHWM is the burst's own
    start = time.perf_counter()
    await asyncio.gather(*[internal.render_py(**doc) for _ in range(16)])
    took = time.perf_counter() - start
    peak, after = status_mb("VmHWM"), status_mb("VmRSS")
    line = (f"  16 concurrent 10^6-point renders: {took:.2f} s; resident before the first render {before:.0f} MB, "
            f"peak {peak:.0f} MB, just after {after:.0f} MB")
    waited = 0
    for mark in (5, 60, 90):
        await asyncio.sleep(mark - waited)
        waited = mark
        line += f", {mark} s after {status_mb('VmRSS'):.0f} MB"
    print(line)


async def pace():
    for n in (100_000, 1_000_000):
        doc = scatter(n)
        await measured(doc, 2, 0)
        back = await measured(doc, 9, 0)
        print(f"  {n:>9,} points back to back:    {summary(back[1:])}")
        for pause in (5, 30):
            paced = await measured(doc, 4, pause)
            print(f"  {n:>9,} points with {pause:2d} s pauses: {summary(paced[1:])}")


async def profile():
    for n, count in ((10_000, 31), (100_000, 21), (1_000_000, 9)):
        doc = scatter(n)
        await measured(doc, 2, 0)
        print(f"  {n:>9,} points back to back: {summary(await measured(doc, count, 0))}")


SERVICE = ((10_000, 640), (100_000, 160))  # points, renders between the 32 clients


async def service():
    from scatter_setup import Floor, scatter_points, varnu_document

    async def renders(doc, count):
        for _ in range(count):
            await internal.render_py(**doc)

    xs, ys, codes = scatter_points(SERVICE[-1][0])
    for n, total in SERVICE:
        doc = varnu_document(xs[:n], ys[:n], codes[:n])
        await renders(doc, 3)
        cpu = cpu_s()
        await renders(doc, 20)
        bound = (os.cpu_count() or 1) / ((cpu_s() - cpu) / 20)
        start = time.perf_counter()
        await asyncio.gather(*[renders(doc, total // 32) for _ in range(32)])
        rate = total / (time.perf_counter() - start)
        print(f"  varnu {n:>7,} points, 32 clients: {rate:6.1f} renders/s, bound {bound:6.1f}: {rate / bound:4.2f}")
    floor = Floor(xs, ys, codes)
    print(f"  floor: {floor.variant}")
    for n, total in SERVICE:
        for way, label in (("", "with un-premultiply"), (" premultiplied", "draw and read-back")):
            answer = floor.ask(f"service {n} 32 {total}{way}")
            fields = dict(f.split("=") for f in answer.split() if "=" in f)
            rate, bound = float(fields["rate"]), float(fields["bound"])
            print(f"  floor {n:>7,} points, 32 threads ({label}): {rate:6.1f} renders/s, bound {bound:6.1f}: "
                  f"{rate / bound:4.2f}")
    floor.close()


PARTS = {"burst": burst, "pace": pace, "profile": profile, "service": service}

if __name__ == "__main__":
    if len(sys.argv) > 1:
        asyncio.run(PARTS[sys.argv[1]]())
    else:
        for part in PARTS:
            print(f"{part}:", flush=True)
            env = {k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "LD_PRELOAD", "MALLOC_ARENA_MAX")}
            subprocess.run([sys.executable, os.path.abspath(__file__), part], env=env, check=True)
