"""Zarr read benchmark: a whole 10^7-element float32 array from a directory store.

The array (a random walk, Blosc lz4 with byte shuffle, chunks of 10^6 elements) is written once
with zarr-python into a temporary directory. Then, in one run, medians of several repetitions of
opening the array and reading all of it:
- zarr-python single-threaded (numcodecs' Blosc told to use no threads);
- zarr-python with its default Blosc threads;
- lib/zarr (build/bench/bench_zarr_read): a store that reads each file when asked, so the file
  reads count as they do for zarr-python's DirectoryStore: files read on 4 threads and chunks
  decoded on a thread pool (into a result without zero-fill, and into a zero-filled std::vector),
  and everything on the reading thread.
The sums of the elements are compared as a check that all read the same values.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numcodecs
import numpy as np
import zarr
from numcodecs import Blosc, blosc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build"))
N = 10_000_000
CHUNK = 1_000_000
REPS = 15


def write_array(path):
    values = np.cumsum(np.random.default_rng(3).normal(size=N)).astype("<f4")
    z = zarr.open_array(path, mode="w", shape=(N,), chunks=(CHUNK,), dtype="<f4",
                        compressor=Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE))
    z[:] = values
    return float(values.astype("f8").sum())


def time_zarr_python(path):
    times = []
    for _ in range(REPS):
        t0 = time.perf_counter()
        values = zarr.open_array(path, mode="r")[:]
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000.0, float(values.astype("f8").sum())


def main():
    exe = os.path.join(BUILD, "bench", "bench_zarr_read")
    if not os.path.exists(exe):
        print(f"lib/zarr driver missing ({exe}); build with `make build`")
        return
    tmp = tempfile.mkdtemp(prefix="zarr_read_bench_")
    try:
        path = os.path.join(tmp, "a")
        want = write_array(path)
        stored = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))

        blosc.use_threads = False
        single, single_sum = time_zarr_python(path)
        blosc.use_threads = None
        threaded, threaded_sum = time_zarr_python(path)

        out = subprocess.run([exe, tmp, "/a", str(REPS)], check=True, capture_output=True, text=True).stdout
        ours = {}
        for line in out.splitlines():
            mode, *fields = line.split()
            fields = dict(f.split("=") for f in fields)
            ours[mode] = (float(fields["median_ms"]), float(fields["sum"]))
    finally:
        shutil.rmtree(tmp)

    print(f"zarr read: {N} float32, chunks of {CHUNK}, Blosc lz4 + shuffle, {stored / 1e6:.1f} MB stored "
          f"(medians of {REPS}; zarr {zarr.__version__}, numcodecs {numcodecs.__version__}, "
          f"{blosc.get_nthreads()} Blosc threads by default)")
    print(f"{'reader':<44} {'ms':>8}")
    print(f"{'zarr-python, one thread':<44} {single:>8.1f}")
    print(f"{'zarr-python, default threads':<44} {threaded:>8.1f}")
    labels = {"pool": "lib/zarr, decoding on a thread pool",
              "pool,zero-filled": "lib/zarr, the same into a zero-filled vector",
              "inline": "lib/zarr, all on the reading thread"}
    for mode, (ms, _) in ours.items():
        print(f"{labels.get(mode, mode):<44} {ms:>8.1f}")
    sums = [("zarr-python", single_sum), ("zarr-python threaded", threaded_sum)]
    sums += [("lib/zarr " + mode, s) for mode, (_, s) in ours.items()]
    for name, s in sums:
        if abs(s - want) > 1e-6 * max(1.0, abs(want)):
            print(f"CHECK FAILED: {name} read sum {s}, expected {want}")
            sys.exit(1)
    best = ours["pool"][0]
    print(f"goals (thread pool): single/lib = {single / best:.2f} (goal >= 1.5) "
          f"{'met' if single / best >= 1.5 else 'MISSED'}; threaded/lib = {threaded / best:.2f} (goal >= 1) "
          f"{'met' if threaded >= best else 'MISSED'}")


if __name__ == "__main__":
    main()
