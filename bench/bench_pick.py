"""Pick benchmark: the point nearest on screen among 10^6, in a view that scales the axes differently.

10^6 uniformly random points (n_genes 0..5000 against percent 0..20, one seed) framed by a camera on
a 400 x 400 output with aspect_ratio_mode "Ignore", picked at random screen points. Timed,
interleaved in one run:
- varnu: `await pick_py(x, y, **document)` with the columns as Python lists, as a caller holds them
  (document reading, set-up and the nearest-point pass);
- the document alone: the same document with the layer in pixel units and the pick in a margin,
  where the layer answers nothing before looking at a point;
- numpy, as the peer: the same points as float32 arrays placed in pixels and the brute force
  argmin of the squared distances to the pick point (arrays ready, no document).
Medians of the repetitions; every varnu answer is checked against numpy's. Then the nearest-point
pass alone (build/bench/bench_pick_pass), beside the pass in data units that picks made before,
since the document's reading is most of a pick and its noise hides the pass. Goal: a pick over
10^6 points with its document no slower than the ~80 ms it took before picks measured on screen.
"""

import asyncio
import os
import subprocess
import time

from timing import BUILD, median_ms

import numpy as np  # noqa: E402

import varnu._internal as internal  # noqa: E402

N = 1_000_000
SIZE = 400
REPS = 31
SEED = 13


def camera(x0, x1, y0, y1):
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1 - 2 * x0 * sx, sy - 1 - 2 * y0 * sy, 0, 1]


def document(xs, ys, **params):
    layer = {"layer_type": "PointLayer", "layer_params": {
        "layer_id": "cells", "position_x": {"dtype": "Float32", "values": xs},
        "position_y": {"dtype": "Float32", "values": ys}, **params}}
    return {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}, "width": SIZE, "height": SIZE,
            "aspect_ratio_mode": "Ignore", "camera_view": camera(0, 5000, 0, 20), "render_backend": "Cpu",
            "compute_backend": "Cpu"}


def timed_pick(x, y, doc):
    holder = []

    async def run():
        t0 = time.perf_counter()
        out = await internal.pick_py(x, y, **doc)
        holder.append((time.perf_counter() - t0, out))
    asyncio.run(run())
    return holder[0]


def main():
    rng = np.random.default_rng(SEED)
    x = (rng.random(N) * 5000).astype(np.float32)
    y = (rng.random(N) * 20).astype(np.float32)
    xs, ys = x.tolist(), y.tolist()
    picked = document(xs, ys)
    floor = document(xs, ys, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")
    floor["margin_left"] = 10
    px, py = x / np.float32(5000) * SIZE, y / np.float32(20) * SIZE
    queries = (rng.random((REPS, 2)) * SIZE).astype(np.float32)

    times = {"varnu pick": [], "document alone": [], "numpy brute force": []}
    disagreements = 0
    for qx, qy in queries:
        seconds, out = timed_pick(float(qx), float(qy), picked)
        times["varnu pick"].append(seconds)
        seconds, out_floor = timed_pick(5.0, float(qy), floor)
        assert out_floor["layer_results"] == []
        times["document alone"].append(seconds)
        t0 = time.perf_counter()
        d = (px - qx) ** 2 + (py - qy) ** 2
        best = int(np.argmin(d))
        times["numpy brute force"].append(time.perf_counter() - t0)
        got = int(out["layer_results"][0]["info"]["index"])
        if np.sqrt(d[got]) - np.sqrt(d[best]) > 0.01:
            disagreements += 1

    print(f"pick over {N:,} points, {SIZE} x {SIZE}, x 0..5000 against y 0..20, {REPS} picks")
    for name, ts in times.items():
        print(f"  {name:<20} {median_ms(ts):8.1f} ms median")
    print(f"  answers not the nearest on screen: {disagreements} of {REPS}")
    subprocess.run([os.path.join(BUILD, "bench", "bench_pick_pass"), str(N)], check=True)


if __name__ == "__main__":
    main()
