"""Heap options of the host: what glibc's malloc tunables, set by the host process at its start,
do to large draws and to the host's other threads.

varnu never sets them (it changes no process-wide setting); a host may. For each setting this
starts a fresh Python process with GLIBC_TUNABLES as the setting says (and only there), which
- renders a 10^6-point scatter (bench_scatter's points and document, 1024x1024) 25 times after one
  small warm-up render, timing each render;
- then, as the host's other threads, runs 4 native threads of malloc/free (bench/heap_churn.c,
  built here with the C compiler) for 1.5 s, three times, and takes the median pairs per second;
- and reports its resident memory then, and its peak.
Beside each setting, the floor (build/bench/bench_scatter_floor, run without tunables) draws the
same points 25 times, just after that setting's process ends, so that it meets the same load.

Settings: none; `glibc.malloc.top_pad=67108864` alone; `glibc.malloc.trim_threshold=268435456`
alone; `glibc.malloc.trim_threshold=1048576` (a low, fixed threshold, with which a thread's heap
gives its free top back as it is freed); and the high one with `glibc.malloc.arena_max=1` and `glibc.malloc.mmap_threshold=67108864`. Printed per setting: median,
90th percentile (nearest rank) and largest render time, the floor's, the ratio of the medians, the
other threads' rate and its ratio to that without tunables, and the memory.

    /usr/bin/python3 bench/bench_heap_tunables.py [--rounds R]

R rounds run every setting R times in turn (default 1); each round prints its own table.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from timing import median_ms, percentile_ms

N = 1_000_000
RENDERS = 25
CHURN_THREADS = 4
CHURN_SECONDS = 1.5
CHURN_RUNS = 3
TRIM = "glibc.malloc.trim_threshold=268435456"
SETTINGS = (
    ("none", None),
    ("top_pad alone", "glibc.malloc.top_pad=67108864"),
    ("trim_threshold alone", TRIM),
    ("low trim_threshold", "glibc.malloc.trim_threshold=1048576"),
    ("all three", "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=67108864:" + TRIM),
)
HERE = os.path.dirname(os.path.abspath(__file__))


def memory_mb():
    """(resident, peak resident) of this process in MB."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]) / 1024.0, int(fields["VmHWM"][0]) / 1024.0


def child(churn_library):
    """One setting's process: the renders, then the other threads; one JSON line on stdout."""
    from scatter_setup import scatter_points, varnu_raster

    xs, ys, codes = scatter_points(N)
    varnu_raster(xs[:100], ys[:100], codes[:100])
    times = [varnu_raster(xs, ys, codes)[0] for _ in range(RENDERS)]
    rss, peak = memory_mb()
    lib = ctypes.CDLL(churn_library)
    lib.churn.restype = ctypes.c_double
    lib.churn.argtypes = [ctypes.c_int, ctypes.c_double]
    churn = [lib.churn(CHURN_THREADS, CHURN_SECONDS) for _ in range(CHURN_RUNS)]
    print(json.dumps({"times": times, "churn": churn, "rss_mb": rss, "peak_mb": peak}))


def build_churn_library(directory):
    path = os.path.join(directory, "libheap_churn.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", os.path.join(HERE, "heap_churn.c"), "-o", path, "-lpthread"],
                   check=True)
    return path


def environment(tunables):
    """This process's environment with GLIBC_TUNABLES as given (None: without it)."""
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    if tunables is not None:
        env["GLIBC_TUNABLES"] = tunables
    return env


def run_setting(tunables, churn_library):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", churn_library],
                         env=environment(tunables), capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"the process with GLIBC_TUNABLES={tunables} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def stats(times):
    return median_ms(times), percentile_ms(times, 90), max(times) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--child", metavar="CHURN_LIBRARY", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args.child)

    from scatter_setup import Floor, scatter_points

    started = time.perf_counter()
    workdir = tempfile.mkdtemp(prefix="varnu-heap-")
    churn_library = build_churn_library(workdir)
    xs, ys, codes = scatter_points(N)
    floor = Floor(xs, ys, codes, env=environment(None))
    print(f"floor: {floor.variant}")
    print(f"load average at start: {' '.join(f'{v:.1f}' for v in os.getloadavg())} on {os.cpu_count()} cores")
    print(f"{RENDERS} renders of a {N}-point scatter (1024x1024) per setting, each setting in a fresh process;"
          f" the floor's {RENDERS} just after it. Times in ms.")
    base_churn = None
    for round_index in range(args.rounds):
        print(f"round {round_index + 1}:")
        print(f"  {'setting':<22}{'median':>8}{'p90':>8}{'max':>8}  {'floor median':>12}{'p90':>7}{'max':>7}"
              f"  {'/floor':>7}  {'other threads M/s':>18}{'ratio':>7}  {'RSS MB':>7}{'peak':>7}")
        for name, tunables in SETTINGS:
            result = run_setting(tunables, churn_library)
            floor_times = [floor.render(N)[0] for _ in range(RENDERS)]
            v, v90, vmax = stats(result["times"])
            f, f90, fmax = stats(floor_times)
            churn = statistics.median(result["churn"])
            if tunables is None:
                base_churn = churn
            ratio = f"{churn / base_churn:7.2f}" if base_churn else f"{'-':>7}"
            print(f"  {name:<22}{v:8.0f}{v90:8.0f}{vmax:8.0f}  {f:12.0f}{f90:7.0f}{fmax:7.0f}  {v / f:7.2f}"
                  f"  {churn / 1e6:18.1f}{ratio}  {result['rss_mb']:7.0f}{result['peak_mb']:7.0f}")
    floor.close()
    print("  other threads: malloc/free pairs per second of 4 native threads in the same process after its renders"
          " (median of 3 runs of 1.5 s); ratio to the setting without tunables")
    print(f"  settings: {'; '.join(f'{n} = {t}' for n, t in SETTINGS if t)}")
    print(f"load average at end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"total benchmark time {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
