"""An OME-NGFF 0.5 pyramid drawn by OmeZarrBitmapMultiscaleLayer, beside zarr-python + numpy +
matplotlib doing the same.

In one run: a 4096 x 4096 two-channel uint16 image in 4 levels (4096, 2048, 1024, 512 pixels),
256 x 256 chunks, zstd. Two 1024 x 1024 views: zoomed out (the whole image) and zoomed in (512 x 512
pixels of level 0). Medians of several renders of
- varnu, cache off: every render reads and decodes every visible chunk of the chosen level and
  the coarser ones (the store's chunk reads are counted);
- varnu, cache on: the same after a first render, served from the worker memos;
- the peer: zarr-python reads the same region of the level a careful caller would choose (level 2
  whole when zoomed out, the 512 x 512 region of level 0 when zoomed in; a Zarr v2 copy of the same
  chunks and codec, as zarr-python 2 reads no Zarr v3), numpy windows and tints the two channels,
  and matplotlib's imshow draws them into a 1024 x 1024 RGBA image.
Goal: varnu faster than the peer in both views, reading only visible chunks.
"""

import asyncio
import json
import os
import statistics
import sys
import tempfile
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import zarr  # noqa: E402
from numcodecs import Zstd  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import varnu._internal as internal  # noqa: E402
import varnu.zarr as vz  # noqa: E402

SIZE, LEVELS, CHUNK, OUT = 4096, 4, 256, 1024
PIXEL_UM = 0.5
WINDOWS = [(500, 3500), (200, 2500)]
COLORS = [(1.0, 0.3, 0.1), (0.1, 0.8, 1.0)]
REPS = 7
CODEC = Zstd(level=3)


def make_levels():
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float32) / SIZE
    blobs = 2000 + 1500 * np.sin(40 * x) * np.cos(31 * y) + rng.normal(0, 150, (SIZE, SIZE))
    rings = 1200 + 1000 * np.sin(90 * np.hypot(x - 0.5, y - 0.5)) + rng.normal(0, 150, (SIZE, SIZE))
    level = np.clip(np.stack([blobs, rings]), 0, 65535).astype(np.uint16)
    out = [level]
    for _ in range(1, LEVELS):
        c, h, w = level.shape
        level = level.reshape(c, h // 2, 2, w // 2, 2).mean(axis=(2, 4)).astype(np.uint16)
        out.append(level)
    return out


def write_v3(root, levels):
    """The pyramid as OME-NGFF 0.5: Zarr v3 metadata written by hand, zstd-compressed chunks."""
    datasets = []
    for k, data in enumerate(levels):
        folder = os.path.join(root, str(k))
        chunks = [1, CHUNK, CHUNK]
        meta = {"zarr_format": 3, "node_type": "array", "shape": list(data.shape), "data_type": "uint16",
                "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunks}},
                "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
                "codecs": [{"name": "bytes", "configuration": {"endian": "little"}},
                           {"name": "zstd", "configuration": {"level": 3, "checksum": False}}],
                "fill_value": 0}
        os.makedirs(folder)
        with open(os.path.join(folder, "zarr.json"), "w") as f:
            json.dump(meta, f)
        c, h, w = data.shape
        for ci in range(c):
            for yi in range(h // CHUNK):
                for xi in range(w // CHUNK):
                    block = data[ci, yi * CHUNK:(yi + 1) * CHUNK, xi * CHUNK:(xi + 1) * CHUNK]
                    path = os.path.join(folder, "c", str(ci), str(yi), str(xi))
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(CODEC.encode(np.ascontiguousarray(block.astype("<u2"))))
        scale = PIXEL_UM * 2 ** k
        datasets.append({"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [1, scale, scale]}]})
    axes = [{"name": "c", "type": "channel"}] + [{"name": a, "type": "space", "unit": "micrometer"} for a in "yx"]
    with open(os.path.join(root, "zarr.json"), "w") as f:
        json.dump({"zarr_format": 3, "node_type": "group",
                   "attributes": {"ome": {"version": "0.5", "multiscales": [{"axes": axes, "datasets": datasets}]}}}, f)


def write_v2(root, levels):
    group = zarr.open_group(root, mode="w")
    for k, data in enumerate(levels):
        group.create_dataset(str(k), data=data, chunks=(1, CHUNK, CHUNK), compressor=CODEC)


class Counting:
    """A directory store that counts chunk reads."""

    def __init__(self, root):
        self.inner = vz.DirectoryStore(root)
        self.chunk_reads = 0

    def status(self, key):
        return self.inner.status(key)

    def get(self, key):
        if not key.endswith("zarr.json"):
            self.chunk_reads += 1
        return self.inner.get(key)


def camera(x0, x1, y0, y1):
    """Shows level-0 pixels x0..x1 and y0..y1 (y up from the bottom edge)."""
    x0, x1, y0, y1 = (v * PIXEL_UM * 1e-6 for v in (x0, x1, y0, y1))
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1 - 2 * x0 * sx, sy - 1 - 2 * y0 * sy, 0, 1]


def peer(group, level, rows, columns):
    """zarr-python, numpy and matplotlib: the RGBA bytes of the region in a 1024 x 1024 image."""
    array = group[str(level)]
    rgb = np.zeros((rows.stop - rows.start, columns.stop - columns.start, 3), np.float32)
    for c, ((lo, hi), color) in enumerate(zip(WINDOWS, COLORS)):
        plane = array[c, rows, columns].astype(np.float32)
        rgb += np.clip((plane - lo) / (hi - lo), 0, 1)[..., None] * np.array(color, np.float32)
    fig = plt.figure(figsize=(OUT / 100, OUT / 100), dpi=100)
    axes = fig.add_axes([0, 0, 1, 1])
    axes.set_axis_off()
    axes.imshow(np.clip(rgb, 0, 1), interpolation="nearest", aspect="auto")
    fig.canvas.draw()
    out = bytes(fig.canvas.buffer_rgba())
    plt.close(fig)
    return out


def median_ms(samples):
    return statistics.median(samples) * 1000.0


async def main():
    tmp = tempfile.mkdtemp()
    levels = make_levels()
    write_v3(os.path.join(tmp, "v3"), levels)
    write_v2(os.path.join(tmp, "v2"), levels)
    store = Counting(os.path.join(tmp, "v3"))
    vz.register_store("bench_ome", store)
    group = zarr.open_group(os.path.join(tmp, "v2"), mode="r")

    layer = {"layer_id": "img", "store_name": "bench_ome", "channel_settings": [
        {"c_index": c, "window": list(w), "color": list(k)} for c, (w, k) in enumerate(zip(WINDOWS, COLORS))]}
    views = {
        # The whole image: level 2 is the level of 1024 pixels; a hair wider, so that no rounding
        # tips the choice to level 1.
        "zoomed out": (camera(0, SIZE * 1.001, 0, SIZE * 1.001), (2, slice(0, 1024), slice(0, 1024))),
        # Level-0 columns 1600..2112, rows 1100..1612 from the top (2484..2996 from the bottom):
        # 3 x 3 chunks.
        "zoomed in": (camera(1600, 2112, 2484, 2996), (0, slice(1100, 1612), slice(1600, 2112))),
    }
    print(f"{SIZE}x{SIZE} two-channel uint16 pyramid, {LEVELS} levels, {CHUNK}x{CHUNK} zstd chunks; "
          f"{OUT}x{OUT} output; medians of {REPS}:")
    for name, (view, region) in views.items():
        def doc(cache):
            return dict(width=OUT, height=OUT, aspect_ratio_mode="Ignore", camera_view=view, cache_enabled=cache,
                        plot_type="LayeredPlot",
                        plot_params={"layers": [{"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": layer}]})

        out = await internal.render_py(**doc(True))
        assert out[-1] == 0
        store.chunk_reads = 0
        await internal.render_py(**doc(False))
        reads = store.chunk_reads
        times = {"cold": [], "warm": [], "peer": []}
        for _ in range(REPS):
            start = time.perf_counter()
            await internal.render_py(**doc(False))
            times["cold"].append(time.perf_counter() - start)
            start = time.perf_counter()
            await internal.render_py(**doc(True))
            times["warm"].append(time.perf_counter() - start)
            start = time.perf_counter()
            peer(group, *region)
            times["peer"].append(time.perf_counter() - start)
        level, rows, columns = region
        peer_chunks = 2 * len(range(rows.start // CHUNK, -(-rows.stop // CHUNK))) * len(
            range(columns.start // CHUNK, -(-columns.stop // CHUNK)))
        cold, warm, theirs = (median_ms(times[k]) for k in ("cold", "warm", "peer"))
        print(f"  {name}:")
        print(f"    zarr-python + numpy + matplotlib {theirs:8.1f} ms  ({peer_chunks} chunks of level {level})")
        print(f"    varnu, cache off                 {cold:8.1f} ms  (peer time / varnu time {theirs / cold:.2f}; "
              f"{reads} chunk reads: the visible tiles of level {level} and the coarser levels)")
        print(f"    varnu, cache on                  {warm:8.1f} ms  (peer time / varnu time {theirs / warm:.2f})")


if __name__ == "__main__":
    asyncio.run(main())
