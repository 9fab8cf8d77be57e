"""Runs the benchmarks in bench/ one after another."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

for name in sorted(os.listdir(HERE)):
    if name.startswith("bench_") and name.endswith(".py"):
        print("==", name)
        subprocess.run([sys.executable, os.path.join(HERE, name)], check=True)
