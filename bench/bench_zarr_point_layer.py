"""The store road against the document road: a million-point scatter read from a Zarr store.

In one run, for N = 10^6 random points with category codes (1024x1024 raster, radius 2,
Category10 colours), medians of several renders:
- PointLayer: the columns as Python lists in the document (as a caller holding lists would);
- ZarrPointLayer, cache off: the same columns read from a directory store that zarr-python wrote
  (Blosc lz4 + shuffle, chunks of 2^17), every render reading and decoding every chunk;
- ZarrPointLayer, cache on: the same after a first render, served from the worker memos.
Goal: the store road is not slower than the document road.
"""

import asyncio
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import zarr
from numcodecs import Blosc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))

import varnu._internal as internal  # noqa: E402
import varnu.zarr as vz  # noqa: E402

N = 1_000_000
SIZE = 1024
REPS = 7


def document(layer_type, params):
    return dict(width=SIZE, height=SIZE, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
                plot_params={"layers": [{"layer_type": layer_type, "layer_params": params}]})


async def main():
    rng = np.random.default_rng(5)
    x = rng.random(N).astype(np.float32)
    y = rng.random(N).astype(np.float32)
    codes = rng.integers(0, 10, N)
    root = os.path.join(tempfile.mkdtemp(), "points.zarr")
    group = zarr.open_group(root, mode="w")
    compressor = Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)
    for name, values in (("x", x), ("y", y), ("codes", codes.astype(np.int64))):
        group.create_dataset(name, data=values, chunks=(1 << 17,), compressor=compressor)
    vz.register_store("bench", vz.DirectoryStore(root))

    xs, ys, cs = x.tolist(), y.tolist(), codes.tolist()
    style = {"point_radius": {"size_mode": "UniformSize", "size_params": 2},
             "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}}

    def lists_doc():
        return document("PointLayer", {
            "position_x": {"dtype": "Float32", "values": xs}, "position_y": {"dtype": "Float32", "values": ys},
            "fill_color": {"color_mode": "Categorical",
                           "color_params": {"codes": {"dtype": "Int32", "values": cs}, "colormap": "Category10"}},
            **style})

    def store_doc(cache):
        return lambda: dict(document("ZarrPointLayer", {
            "store_name": "bench", "x_key": "/x", "y_key": "/y", "color_key": "/codes",
            "point_radius": 2, "point_opacity": 0.5}), cache_enabled=cache)

    # Interleaved rounds, so that drifts of the machine (memory kept by the allocator, other
    # load) touch every road alike.
    await internal.render_py(**store_doc(True)())
    roads = {"lists": lists_doc, "cold": store_doc(False), "warm": store_doc(True)}
    times = {name: [] for name in roads}
    outs = {}
    for _ in range(REPS):
        for name, make_doc in roads.items():
            start = time.perf_counter()
            outs[name] = await internal.render_py(**make_doc())
            times[name].append(time.perf_counter() - start)
    lists_ms, cold_ms, warm_ms = (statistics.median(times[name]) * 1000.0 for name in roads)
    lists_out, cold_out, warm_out = (outs[name] for name in roads)
    assert lists_out == cold_out == warm_out, "the three roads drew different pixels"
    print(f"{N} points, {SIZE}x{SIZE}, medians of {REPS}:")
    print(f"  PointLayer from lists          {lists_ms:8.1f} ms")
    print(f"  ZarrPointLayer, cache off      {cold_ms:8.1f} ms  ({cold_ms / lists_ms:.2f}x)")
    print(f"  ZarrPointLayer, cache on       {warm_ms:8.1f} ms  ({warm_ms / lists_ms:.2f}x)")


if __name__ == "__main__":
    asyncio.run(main())
