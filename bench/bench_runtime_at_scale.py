"""The runtime in a long-lived process: memory of the memo caches against their budget, and requests
side by side against the same requests in sequence.

Each part runs in a process of its own (resident memory is the process's):
- pan: a 16384 x 16384 two-channel uint16 OME pyramid (512 x 512 chunks, served by a Python store
  that makes each chunk when it is read), 1,024 views of one finest tile each, cache on; resident
  memory after 64, 256, 512 and 1,024 views and after 15 s idle, against the budget of the memo
  caches (the default, and VARNU_MEMO_CACHE_BYTES=256M);
- stores: 50 distinct 10^6-point Zarr stores rendered once each by ZarrPointLayer, cache on;
  resident memory after 10, 25 and 50 stores and after 15 s idle;
- together: one 10^7-point ZarrPointLayer document (x, y float32, a category column), cache on,
  rendered 16 times in sequence and 16 times side by side; wall time of each and peak resident
  memory of each (goals: together no slower than in sequence, peak within 1.5 GB);
- small: one 10^5-point ZarrPointLayer document rendered 16 times in sequence and 16 times side by
  side, three times (goal: side by side faster, small requests gain from concurrency).

`python3 bench/bench_runtime_at_scale.py [pan|stores|together|small]` runs one part.
"""

import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from timing import ROOT  # noqa: F401  (puts the package on the path)

import varnu._internal as internal  # noqa: E402
import varnu.zarr as vz  # noqa: E402

MiB = 1 << 20


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / MiB


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def default_budget_mb():
    """The library's default: an eighth of the usable memory, at most 1 GiB."""
    usable = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            usable = min(usable, int(f.read()))
    except (OSError, ValueError):
        pass
    return min(1 << 30, usable // 8) / MiB


def budget_mb():
    text = os.environ.get("VARNU_MEMO_CACHE_BYTES")
    if text is None:
        return default_budget_mb()
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.rstrip("iB").rstrip("B")
    return int(text[:-1]) * units[text[-1].upper()] / MiB if text[-1].isalpha() else int(text) / MiB


def layered(*layers, **doc):
    out = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": t, "layer_params": p}
                                                                for t, p in layers]})
    out.update(doc)
    return out


# ---------------------------------------------------------------------------------------------
# pan

SIZE, CHUNK, LEVELS, PIXEL_UM = 16384, 512, 6, 0.5


class Pyramid:
    """An OME-NGFF 0.5 pyramid whose chunks are made when read (raw little-endian uint16)."""

    def __init__(self):
        self.reads = 0
        self.lock = threading.Lock()
        datasets = []
        self.meta = {}
        for k in range(LEVELS):
            side = SIZE >> k
            self.meta[f"{k}/zarr.json"] = json.dumps({
                "zarr_format": 3, "node_type": "array", "shape": [2, side, side], "data_type": "uint16",
                "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [1, CHUNK, CHUNK]}},
                "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
                "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}], "fill_value": 0}).encode()
            scale = PIXEL_UM * 2 ** k
            datasets.append({"path": str(k),
                             "coordinateTransformations": [{"type": "scale", "scale": [1, scale, scale]}]})
        axes = [{"name": "c", "type": "channel"}] + [{"name": a, "type": "space", "unit": "micrometer"} for a in "yx"]
        self.meta["zarr.json"] = json.dumps({
            "zarr_format": 3, "node_type": "group",
            "attributes": {"ome": {"version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}}}).encode()
        y, x = np.mgrid[0:CHUNK, 0:CHUNK]
        self.base = ((x * 7 + y * 13) % 4000).astype("<u2")

    def get(self, key):
        if key in self.meta:
            return self.meta[key]
        parts = key.split("/")
        if len(parts) != 5 or parts[1] != "c":
            return None
        with self.lock:
            self.reads += 1
        c, yi, xi = (int(p) for p in parts[2:])
        return (self.base + np.uint16((c * 1000 + yi * 31 + xi * 17) % 2000)).tobytes()


def camera(x0, x1, y0, y1):
    x0, x1, y0, y1 = (v * PIXEL_UM * 1e-6 for v in (x0, x1, y0, y1))
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1 - 2 * x0 * sx, sy - 1 - 2 * y0 * sy, 0, 1]


async def pan():
    store = Pyramid()
    vz.register_store("pan", store)
    layer = {"layer_id": "img", "store_name": "pan", "channel_settings": [
        {"c_index": 0, "window": [0, 6000], "color": [1, 0.3, 0.1]},
        {"c_index": 1, "window": [0, 6000], "color": [0.1, 0.8, 1]}]}
    tiles = SIZE // CHUNK
    marks = {64, 256, 512, 1024}
    times = []
    print(f"  pan over {SIZE}^2 x 2 channels, one finest {CHUNK}^2 tile a view, cache on, "
          f"budget {budget_mb():.0f} MB:")
    for i in range(1024):
        ty, tx = divmod(i, tiles)
        x0, y0 = tx * CHUNK + 1, SIZE - (ty + 1) * CHUNK + 1
        doc = layered(("OmeZarrBitmapMultiscaleLayer", layer), width=512, height=512, aspect_ratio_mode="Ignore",
                      camera_view=camera(x0, x0 + CHUNK - 2, y0, y0 + CHUNK - 2))
        start = time.perf_counter()
        out = await internal.render_py(**doc)
        times.append(time.perf_counter() - start)
        assert out[-1] == 0
        if i + 1 in marks:
            print(f"    after {i + 1:4d} views: resident {resident_mb():6.0f} MB "
                  f"(median view {1000 * sorted(times)[len(times) // 2]:.0f} ms, {store.reads} chunk reads)")
            times.clear()
    await asyncio.sleep(15)
    print(f"    after 15 s idle:   resident {resident_mb():6.0f} MB")


# ---------------------------------------------------------------------------------------------
# stores


def write_points(root, n, seed, chunk):
    import zarr
    rng = np.random.default_rng(seed)
    g = zarr.open_group(root, mode="w")
    g.create_dataset("x", data=rng.random(n, dtype=np.float32), chunks=(chunk,))
    g.create_dataset("y", data=rng.random(n, dtype=np.float32), chunks=(chunk,))
    g.create_dataset("c", data=rng.integers(0, 8, n).astype(np.int32), chunks=(chunk,))


def point_doc(store_name):
    return layered(("ZarrPointLayer", {"layer_id": "p", "store_name": store_name, "x_key": "/x", "y_key": "/y",
                                       "color_key": "/c"}),
                   width=1024, height=1024, aspect_ratio_mode="Ignore")


async def stores():
    tmp = tempfile.mkdtemp()
    print(f"  50 distinct 10^6-point stores, once each, cache on, budget {budget_mb():.0f} MB:")
    for i in range(50):
        root = os.path.join(tmp, f"s{i}.zarr")
        write_points(root, 1_000_000, i, 250_000)
        vz.register_store(f"s{i}", vz.DirectoryStore(root))
        out = await internal.render_py(**point_doc(f"s{i}"))
        assert out[-1] == 0
        if i + 1 in (10, 25, 50):
            print(f"    after {i + 1:2d} stores: resident {resident_mb():6.0f} MB")
    await asyncio.sleep(15)
    print(f"    after 15 s idle:   resident {resident_mb():6.0f} MB")


# ---------------------------------------------------------------------------------------------
# together


async def stored_point_doc(name, n, seed, chunk):
    """A ZarrPointLayer document over a fresh n-point store, rendered once (columns then cached)."""
    root = os.path.join(tempfile.mkdtemp(), f"{name}.zarr")
    write_points(root, n, seed, chunk)
    vz.register_store(name, vz.DirectoryStore(root))
    doc = point_doc(name)
    await internal.render_py(**doc)
    return doc


async def sixteen(doc):
    """Wall time of 16 renders of `doc` in sequence, the peak resident memory so far, then the wall
    time of 16 side by side."""
    start = time.perf_counter()
    for _ in range(16):
        await internal.render_py(**doc)
    sequence = time.perf_counter() - start
    peak_sequence = peak_mb()
    start = time.perf_counter()
    await asyncio.gather(*[internal.render_py(**doc) for _ in range(16)])
    return sequence, peak_sequence, time.perf_counter() - start


async def together():
    doc = await stored_point_doc("big", 10_000_000, 7, 1_000_000)
    sequence, peak_sequence, side_by_side = await sixteen(doc)
    print(f"  16 requests of one 10^7-point ZarrPointLayer document, cache on: in sequence {sequence:.1f} s "
          f"(peak {peak_sequence:.0f} MB), side by side {side_by_side:.1f} s (peak {peak_mb():.0f} MB); "
          f"together / sequence {side_by_side / sequence:.2f} (goals <= 1.0 and peak <= 1536 MB)")


async def small():
    doc = await stored_point_doc("small", 100_000, 3, 25_000)
    ratios = []
    for _ in range(3):
        sequence, _, side_by_side = await sixteen(doc)
        ratios.append(side_by_side / sequence)
    print(f"  16 requests of one 10^5-point ZarrPointLayer document, cache on: together / sequence "
          f"{min(ratios):.2f}-{max(ratios):.2f} over 3 runs (goal < 1.0: small requests gain from concurrency)")


PARTS = {"pan": pan, "stores": stores, "together": together, "small": small}

if __name__ == "__main__":
    if len(sys.argv) > 1:
        asyncio.run(PARTS[sys.argv[1]]())
    else:
        here = os.path.abspath(__file__)
        runs = [("pan", {}), ("pan", {"VARNU_MEMO_CACHE_BYTES": "256M"}), ("stores", {}), ("together", {}),
                ("small", {})]
        for part, extra in runs:
            env = {k: v for k, v in os.environ.items() if k != "VARNU_MEMO_CACHE_BYTES"}
            env.update(extra)
            subprocess.run([sys.executable, here, part], env=env, check=True)
