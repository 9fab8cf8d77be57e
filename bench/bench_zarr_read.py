"""Zarr read benchmark: a whole 10^7-element float32 array from a directory store.

The array (a random walk, Blosc lz4 with byte shuffle, chunks of 10^6 elements) is written once
with zarr-python into a temporary directory. Then each repetition opens the array and reads all
of it once with every reader in turn, so that all readers meet the same conditions of the
machine; the medians are printed:
- zarr-python single-threaded (numcodecs' Blosc told to use no threads);
- zarr-python with its default Blosc threads;
- lib/zarr (build/bench/bench_zarr_read, kept running): a store that reads each file when asked,
  so the file reads count as they do for zarr-python's DirectoryStore. "pool": files read on 4
  threads and chunks decoded on a thread pool of one thread per processor, into a result without
  zero-fill; "pool,zero-filled": the same into a std::vector<float>; "inline": everything on the
  reading thread.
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
REPS = 21
LIB_MODES = {"pool": "lib/zarr, decoding on a thread pool",
             "pool,zero-filled": "lib/zarr, the same into a zero-filled vector",
             "inline": "lib/zarr, all on the reading thread"}


def write_array(path):
    values = np.cumsum(np.random.default_rng(3).normal(size=N)).astype("<f4")
    z = zarr.open_array(path, mode="w", shape=(N,), chunks=(CHUNK,), dtype="<f4",
                        compressor=Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE))
    z[:] = values
    return float(values.astype("f8").sum())


def zarr_python_read(path, threads):
    """(milliseconds, sum of the elements) of one open and whole read."""
    blosc.use_threads = None if threads else False
    t0 = time.perf_counter()
    values = zarr.open_array(path, mode="r")[:]
    ms = (time.perf_counter() - t0) * 1000.0
    return ms, float(values.astype("f8").sum())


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
        driver = subprocess.Popen([exe, tmp, "/a"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def lib_read(mode):
            driver.stdin.write(mode + "\n")
            driver.stdin.flush()
            ms, total = driver.stdout.readline().split()
            return float(ms), float(total)

        readers = {"zarr-python, one thread": lambda: zarr_python_read(path, False),
                   "zarr-python, default threads": lambda: zarr_python_read(path, True)}
        readers.update({label: (lambda mode=mode: lib_read(mode)) for mode, label in LIB_MODES.items()})
        times = {name: [] for name in readers}
        for _ in range(REPS):
            for name, read in readers.items():
                ms, total = read()
                times[name].append(ms)
                if abs(total - want) > 1e-6 * max(1.0, abs(want)):
                    print(f"CHECK FAILED: {name} read sum {total}, expected {want}")
                    sys.exit(1)
        driver.stdin.close()
        driver.wait()
    finally:
        shutil.rmtree(tmp)

    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"zarr read: {N} float32, chunks of {CHUNK}, Blosc lz4 + shuffle, {stored / 1e6:.1f} MB stored "
          f"(medians of {REPS}, readers taking turns; zarr {zarr.__version__}, numcodecs {numcodecs.__version__}, "
          f"{blosc.get_nthreads()} Blosc threads by default)")
    print(f"{'reader':<46} {'ms':>8}")
    for name, ms in median.items():
        print(f"{name:<46} {ms:>8.1f}")
    single = median["zarr-python, one thread"]
    threaded = median["zarr-python, default threads"]
    ours = median[LIB_MODES["pool"]]
    print(f"goals (thread pool): single/lib = {single / ours:.2f} (goal >= 1.5) "
          f"{'met' if single / ours >= 1.5 else 'MISSED'}; threaded/lib = {threaded / ours:.2f} (goal >= 1) "
          f"{'met' if threaded >= ours else 'MISSED'}")


if __name__ == "__main__":
    main()
