"""Runs the histogram reduction benchmark program built by CMake."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
subprocess.run([os.path.join(os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build")), "bench", "bench_histogram_reduce")],
               check=True)
