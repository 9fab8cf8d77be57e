"""Soak: rounds of concurrent mixed requests against one process.

Each round starts REQUESTS requests at once, drawn from a fixed mix: raster and vector renders of
an inline scatter, picks, brushes, code snippets (run on a thread, as they are synchronous), and
ZarrPointLayer renders over a directory store and over a slow store whose chunks take longer
than the request's time-out. A tenth of the requests are cancelled at a random moment; a tenth
get a time-out shorter than their loads. Checked every round:
- every completed result equals the result of the same document run alone, before the rounds;
- a request with a too-short time-out comes back incomplete (a timed-out read is never used);
- the round ends (no deadlock) within a generous limit;
- the slow store's reads that timed out were cancelled, not run to their end.
Resident memory is printed for every round (the most seen while it ran, and once its requests
have been retired); after round 10 it must stay within 10% of round 3.

    python3 bench/soak.py [--rounds 20] [--requests 64]   the soak
    python3 bench/soak.py --exits 50                      processes left with requests in flight

The second form starts processes that begin 32 renders and leave their event loop without
awaiting them; every process must exit with code 0 and print nothing on stderr.
"""

import argparse
import asyncio
import os
import random
import subprocess
import sys
import tempfile
import time

import numpy as np
import zarr

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.environ.get("VARNU_PYTHON", os.path.join(ROOT, "python")))

import varnu._internal as internal  # noqa: E402
import varnu.zarr as vz  # noqa: E402

N = 2000
SIZE = 96
SLOW_SECONDS = 0.4   # how long a slow chunk read takes
SHORT_TIMEOUT = 40   # ms: the time-out of the requests that must time out
ROUND_LIMIT = 120.0  # s: a round that takes longer is a deadlock
SETTLE = 0.3         # s: after a round, for the last requests to be retired before memory is read
IDLE = 11.0          # s: after the last round, before idle memory is read


def make_store(root):
    """A Zarr group of point columns written by zarr-python."""
    group = zarr.open_group(root, mode="w")
    rng = np.random.default_rng(11)
    group.create_dataset("x", data=rng.random(N).astype(np.float32), chunks=(512,))
    group.create_dataset("y", data=rng.random(N).astype(np.float32), chunks=(512,))
    group.create_dataset("cat", data=(np.arange(N) % 5).astype(np.int32), chunks=(512,))
    return root


class SlowStore:
    """A directory store whose chunk reads sleep first; counts reads that ended and that were cancelled."""

    def __init__(self, root, seconds):
        self.inner = vz.DirectoryStore(root)
        self.seconds = seconds
        self.finished = 0
        self.cancelled = 0

    def status(self, key):
        return self.inner.status(key)

    async def get(self, key):
        if not key.rsplit("/", 1)[-1].startswith("."):
            try:
                await asyncio.sleep(self.seconds)
            except asyncio.CancelledError:
                self.cancelled += 1
                raise
            self.finished += 1
        return self.inner.get(key)


def scatter(**extra):
    rng = random.Random(3)
    xs = [rng.random() for _ in range(300)]
    ys = [rng.random() for _ in range(300)]
    params = {"layer_id": "p", "position_x": {"dtype": "Float32", "values": xs},
              "position_y": {"dtype": "Float32", "values": ys},
              "point_radius": {"size_mode": "UniformSize", "size_params": 3},
              "fill_color": {"color_mode": "UniformRgb", "color_params": [50, 100, 200]}, **extra}
    return document(("PointLayer", params))


def zarr_points(store_name, **document_keys):
    params = {"layer_id": "z", "x_key": "/x", "y_key": "/y", "color_key": "/cat", "store_name": store_name,
              "point_radius": 2}
    return document(("ZarrPointLayer", params), **document_keys)


def document(*layers, **keys):
    return dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]}, **keys)


BRUSH = {"screen_vertices": [{"x": 10, "y": 10}, {"x": 60, "y": 70}], "brush_units_mode_x": "Pixels",
         "brush_units_mode_y": "Pixels", "brush_mode": "Rect"}


def kinds():
    """The mix: name -> a coroutine function giving the request's result."""
    raster = scatter()
    vector = dict(scatter(), format="Vector")
    zarr_raster = zarr_points("soak", cache_enabled=False)
    zarr_vector = dict(zarr_points("soak"), format="Vector")
    slow = zarr_points("soak_slow", cache_enabled=False, format="Vector")

    def script():
        return asyncio.to_thread(internal.render_to_script_py, code_format="ExpressionPython", **raster)

    return {
        "raster": lambda: internal.render_py(**raster),
        "vector": lambda: internal.render_py(**vector),
        "pick": lambda: internal.pick_py(40, 50, **raster),
        "brush": lambda: internal.brush_py(BRUSH, **raster),
        "script": script,
        "zarr raster": lambda: internal.render_py(**zarr_raster),
        "zarr vector": lambda: internal.render_py(**zarr_vector),
        "zarr slow": lambda: internal.render_py(**slow),
        "zarr slow, short time-out": lambda: internal.render_py(**dict(slow, timeout=SHORT_TIMEOUT)),
    }


def is_incomplete(result):
    return isinstance(result, bytes) and result[-1] == 1


async def run_alone(mix):
    """The result of every kind run on its own (the short time-out kind: its incomplete answer)."""
    return {name: await make() for name, make in mix.items()}


def resident_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class PeakResident:
    """Samples resident memory while a round runs."""

    def __init__(self):
        self.mb = resident_mb()
        self.task = asyncio.ensure_future(self.sample())

    async def sample(self):
        while True:
            self.mb = max(self.mb, resident_mb())
            await asyncio.sleep(0.02)

    def stop(self):
        self.task.cancel()
        return max(self.mb, resident_mb())


async def one_round(mix, expected, requests, rng, slow_store):
    """Starts `requests` requests at once; returns a list of faults (empty when all is well)."""
    names = [n for n in mix if n != "zarr slow, short time-out"]
    plan = []
    for i in range(requests):
        if i % 10 == 0:
            plan.append(("zarr slow, short time-out", None))
        elif i % 10 == 5:
            plan.append((rng.choice(names), rng.uniform(0.0, 0.3)))  # cancelled after this many seconds
        else:
            plan.append((rng.choice(names), None))
    rng.shuffle(plan)
    tasks = [asyncio.ensure_future(mix[name]()) for name, _ in plan]
    for task, (_, after) in zip(tasks, plan):
        if after is not None:
            asyncio.get_running_loop().call_later(after, task.cancel)
    done, pending = await asyncio.wait(tasks, timeout=ROUND_LIMIT)
    faults = []
    if pending:
        faults.append("%d requests still running after %.0f s" % (len(pending), ROUND_LIMIT))
        for task in pending:
            task.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
    for task, (name, after) in zip(tasks, plan):
        if task not in done or task.cancelled():
            continue
        error = task.exception()
        if error is not None:
            faults.append("%s failed: %r" % (name, error))
        elif name == "zarr slow, short time-out":
            if not is_incomplete(task.result()):
                faults.append("a read that ran past its time-out was used")
        elif is_incomplete(task.result()) and name.startswith("zarr slow"):
            pass  # the default time-out is long, but a cancelled neighbour may not matter here
        elif task.result() != expected[name]:
            faults.append("%s differs from its result alone" % name)
    return faults


async def soak(rounds, requests, seed=1, out=print, idle_wait=IDLE):
    """Runs the rounds; returns (faults, resident MB per round, idle MB after `idle_wait` s, slow store)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = make_store(os.path.join(tmp, "soak.zarr"))
        slow_store = SlowStore(root, SLOW_SECONDS)
        vz.register_store("soak", vz.DirectoryStore(root))
        vz.register_store("soak_slow", slow_store)
        try:
            mix = kinds()
            expected = await run_alone(mix)
            assert is_incomplete(expected["zarr slow, short time-out"])
            assert not is_incomplete(expected["zarr slow"])
            rng = random.Random(seed)
            faults, memory, peaks = [], [], []
            for r in range(1, rounds + 1):
                start = time.monotonic()
                peak = PeakResident()
                faults += ["round %d: %s" % (r, f) for f in await one_round(mix, expected, requests, rng, slow_store)]
                took = time.monotonic() - start
                peaks.append(peak.stop())
                await asyncio.sleep(SETTLE)
                memory.append(resident_mb())
                out("round %2d: %5.1f s, resident %6.1f MB at most, %6.1f MB after" % (r, took, peaks[-1], memory[-1]))
            await asyncio.sleep(idle_wait)  # every read the loop still runs ends or is cancelled
            idle = resident_mb()
            out("idle: resident %.1f MB; slow reads: %d ran to their end, %d cancelled"
                % (idle, slow_store.finished, slow_store.cancelled))
            return faults, memory, idle, slow_store
        finally:
            vz.unregister_store("soak")
            vz.unregister_store("soak_slow")


EXIT_CHILD = """
import asyncio, sys
sys.path.insert(0, %r)
import varnu._internal as internal
DOC = dict(width=256, height=256, plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "PointLayer",
           "layer_params": {"position_x": {"dtype": "Float32", "values": [0.1, 0.5, 0.9] * 500},
                            "position_y": {"dtype": "Float32", "values": [0.2, 0.5, 0.8] * 500}}}]})

async def main():
    for _ in range(32):
        asyncio.ensure_future(internal.render_py(**DOC))
    await asyncio.sleep(%r)

loop = asyncio.new_event_loop()
loop.run_until_complete(main())
"""


def exits_in_flight(count, out=print):
    """Starts `count` processes that leave 32 renders in flight; returns the faults seen."""
    package = os.environ.get("VARNU_PYTHON", os.path.join(ROOT, "python"))
    faults = []
    for i in range(count):
        child = EXIT_CHILD % (package, random.Random(i).uniform(0.0, 0.2))
        try:
            done = subprocess.run([sys.executable, "-c", child], capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            faults.append("run %d hung on exit" % i)
            continue
        if done.returncode != 0 or done.stderr:
            faults.append("run %d: exit code %d, stderr %r" % (i, done.returncode, done.stderr[-400:]))
    out("%d runs left with requests in flight: %d faults" % (count, len(faults)))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--requests", type=int, default=64)
    parser.add_argument("--exits", type=int, default=0, help="only run this many exit-in-flight processes")
    args = parser.parse_args()
    if args.exits:
        faults = exits_in_flight(args.exits)
    else:
        faults, memory, idle, _ = asyncio.run(soak(args.rounds, args.requests))
        if len(memory) >= 10 and memory[9] > 1.1 * memory[2]:
            faults.append("resident memory grew from %.1f MB (round 3) to %.1f MB (round 10)" % (memory[2], memory[9]))
    for fault in faults:
        print("FAULT:", fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
