"""The soak in short form (bench/soak.py runs it long): rounds of concurrent mixed requests, and
processes that exit with requests in flight."""

import asyncio
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench"))

import soak  # noqa: E402
from conftest import under_sanitizer  # noqa: E402

pytestmark = pytest.mark.soak


def test_rounds_of_concurrent_requests_match_their_results_alone():
    # Rounds of twice as many requests first take what the library keeps up to its bounds (devices
    # and their frames, spare buffers), so that what the measured rounds add is a leak's, whatever
    # this process ran before: in a fresh process they added 8-21% from the second round to the last.
    asyncio.run(soak.soak(rounds=3, requests=128, out=lambda line: None, idle_wait=0.0))
    faults, memory, idle, slow = asyncio.run(soak.soak(rounds=10, requests=64, out=lambda line: None, idle_wait=1.0))
    assert faults == []
    # Every request with a too-short time-out had its slow reads cancelled, not run to their end.
    assert slow.cancelled >= 10 * len(range(0, 64, 10))
    if not under_sanitizer():  # the sanitizer's quarantine holds freed memory on purpose
        assert memory[9] <= 1.1 * memory[2], memory


def test_exit_with_requests_in_flight_is_clean():
    assert soak.exits_in_flight(4, out=lambda line: None) == []
