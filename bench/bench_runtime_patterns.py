"""Builds (or settings) side by side in the patterns requests come in, each pattern in a fresh process.

    python3 bench/bench_runtime_patterns.py [--rounds N] [--parts a,b,...] LABEL=PYDIR[,NAME=value...] ...

Each variant is a directory holding the `varnu` package (a build's `python/`), with environment
settings of its own (say `LD_PRELOAD=...`); variants take turns within each round, so a busy
machine's load falls on each alike. Parts (scatters, radius 2 px, categorical colours,
1024 x 1024):
- b2b-1e5, b2b-1e6: renders back to back after two; median wall time;
- pace-1e5: renders with 5 s pauses after each, as a person at a notebook; median wall time;
- small-1e3, small-1e4: renders back to back; median wall time;
- at-once-4: 4 concurrent 10^6-point renders; wall time of the four;
- clients-32: 32 clients rendering 10^4 points, 640 renders in all; renders a second;
- large-1e7: 10^7 points back to back (its device, beyond the idle devices' budget, is released
  at each end); median wall time;
- dropped-3e6: 3 x 10^6 points back to back (its device kept where it fits the idle devices'
  budget, a 16th of the memory, else released at each render's end);
- burst-16: 16 concurrent 10^6-point renders after one: wall time, peak resident and 5 s after;
- limit-2g: burst-16 under a faked cgroup v2 limit of 2 GiB (private mount namespace; root);
- svg-2e5: a 2 x 10^5-point scatter rendered to SVG 40 times: resident after, and after a rest.
Every part also prints the resident memory at its end.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

CHILD = r'''
import asyncio, json, os, statistics, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
import varnu._internal as m

def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024.0
    return 0.0

def scatter(n, fmt="Raster"):
    rng = np.random.default_rng(7)
    return dict(plot_type="LayeredPlot", width=1024, height=1024, aspect_ratio_mode="Ignore", format=fmt,
                plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": {
                    "layer_id": "p", "position_x": {"dtype": "Float32", "values": rng.random(n, dtype=np.float32).tolist()},
                    "position_y": {"dtype": "Float32", "values": rng.random(n, dtype=np.float32).tolist()},
                    "point_radius": {"size_mode": "UniformSize", "size_params": 2.0},
                    "fill_color": {"color_mode": "Categorical", "color_params": {
                        "codes": {"dtype": "Int32", "values": rng.integers(0, 10, n).tolist()}, "colormap": "Tableau10"}}}}]})

async def each(doc, count, pause=0):
    out = []
    for _ in range(count):
        t = time.perf_counter()
        await m.render_py(**doc)
        out.append((time.perf_counter() - t) * 1000)
        if pause:
            await asyncio.sleep(pause)
    return out

async def back_to_back(n, warm, count, pause=0):
    doc = scatter(n)
    await each(doc, warm)
    return {"ms": statistics.median(await each(doc, count, pause))}

async def at_once(n, k):
    doc = scatter(n)
    await each(doc, 1)
    t = time.perf_counter()
    await asyncio.gather(*[m.render_py(**doc) for _ in range(k)])
    return {"ms": (time.perf_counter() - t) * 1000}

async def clients(n, k, total):
    doc = scatter(n)
    await each(doc, 3)
    async def client():
        for _ in range(total // k):
            await m.render_py(**doc)
    t = time.perf_counter()
    await asyncio.gather(*[client() for _ in range(k)])
    return {"per_s": total / (time.perf_counter() - t)}

async def burst():
    doc = scatter(1_000_000)
    await m.render_py(**doc)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    t = time.perf_counter()
    await asyncio.gather(*[m.render_py(**doc) for _ in range(16)])
    took = (time.perf_counter() - t) * 1000
    peak = status("VmHWM")
    await asyncio.sleep(5)
    return {"ms": took, "peak_mb": peak, "after5_mb": status("VmRSS")}

async def svg():
    doc = scatter(200_000, "Vector")
    for _ in range(40):
        await m.render_py(**doc)
    after = status("VmRSS")
    await asyncio.sleep(float(os.environ.get("BENCH_SVG_REST", "70")))
    return {"after_mb": after, "rested_mb": status("VmRSS")}

PARTS = {
    "b2b-1e5": lambda: back_to_back(100_000, 2, 11),
    "b2b-1e6": lambda: back_to_back(1_000_000, 2, 7),
    "pace-1e5": lambda: back_to_back(100_000, 1, 4, 5),
    "small-1e3": lambda: back_to_back(1_000, 3, 41),
    "small-1e4": lambda: back_to_back(10_000, 3, 31),
    "at-once-4": lambda: at_once(1_000_000, 4),
    "clients-32": lambda: clients(10_000, 32, 640),
    "large-1e7": lambda: back_to_back(10_000_000, 1, 2),
    "dropped-3e6": lambda: back_to_back(3_000_000, 1, 4),
    "burst-16": burst,
    "limit-2g": burst,
    "svg-2e5": svg,
}
before = status("VmRSS")
result = asyncio.run(PARTS[sys.argv[2]]())
result["start_mb"] = before
result["end_mb"] = status("VmRSS")
print(json.dumps(result))
'''

ORDER = ["b2b-1e5", "b2b-1e6", "pace-1e5", "small-1e3", "small-1e4", "at-once-4", "clients-32", "large-1e7",
         "dropped-3e6", "burst-16", "limit-2g"]

LIMIT_VIEW = ("mount --bind {v2} /proc/$$/cgroup && mount -t tmpfs none /sys/fs/cgroup && "
              "echo 'cpu memory pids' > /sys/fs/cgroup/cgroup.controllers && "
              "mkdir -p /sys/fs/cgroup/system.slice/lab.service && "
              "echo {limit} > /sys/fs/cgroup/system.slice/lab.service/memory.max")


def run(part, pydir, settings, tmp):
    env = {k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "LD_PRELOAD", "MALLOC_ARENA_MAX")}
    env.update(settings)
    script = os.path.join(tmp, "child.py")
    with open(script, "w") as f:
        f.write(CHILD)
    command = [sys.executable, script, pydir, part]
    if part == "limit-2g":
        v2 = os.path.join(tmp, "cgroup-v2")
        with open(v2, "w") as f:
            f.write("0::/system.slice/lab.service\n")
        shell = LIMIT_VIEW.format(v2=v2, limit=2 << 30) + " && exec " + " ".join(command)
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c", shell]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": done.stderr.strip().splitlines()[-1:] or done.returncode}
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--parts", default=",".join(ORDER))
    parser.add_argument("variants", nargs="+")
    args = parser.parse_args()
    variants = []
    for text in args.variants:
        label, _, rest = text.partition("=")
        pydir, *settings = rest.split(",")
        variants.append((label, os.path.abspath(pydir), dict(s.split("=", 1) for s in settings)))
    with tempfile.TemporaryDirectory() as tmp:
        for part in args.parts.split(","):
            for round_ in range(args.rounds):
                for label, pydir, settings in variants:
                    load = os.getloadavg()[0]
                    result = run(part, pydir, settings, tmp)
                    figures = " ".join(f"{k}={v:.1f}" if isinstance(v, float) else f"{k}={v}" for k, v in result.items())
                    print(f"{part:12s} {label:10s} load {load:4.1f}  {figures}", flush=True)


if __name__ == "__main__":
    main()
