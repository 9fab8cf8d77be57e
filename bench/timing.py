"""Shared by the benchmark drivers: where the build and the package are, and summary statistics.

VARNU_BUILD names another build directory (default ./build) and VARNU_PYTHON another directory
holding the `varnu` package (default ./python), so that two builds can be timed the same way.
"""

import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build"))
sys.path.insert(0, os.environ.get("VARNU_PYTHON", os.path.join(ROOT, "python")))


def median_ms(times):
    return statistics.median(times) * 1000.0


def percentile_ms(times, p):
    """The p-th percentile (nearest rank) in milliseconds."""
    ordered = sorted(times)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1] * 1000.0


def mean_alpha(rgba):
    return sum(memoryview(rgba)[3::4]) / (255.0 * (len(rgba) // 4))
