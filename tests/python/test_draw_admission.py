"""Requests side by side: a request with much data waits to draw while others hold the budget of the
draws; small requests pass at once; a request waiting to draw can be cancelled or timed out."""

import asyncio
import os
import subprocess
import sys

import pytest

from conftest import PACKAGE_DIR, ROOT, layered, pixel, run

import varnu._internal as internal

MiB = 1 << 20
# Above the size of a small request, and above the whole budget: such a request draws alone.
LARGE = 1024 * MiB


def holder(**params):
    """A request whose data counts `data_bytes` and which waits `draw_sleep_ms` in its draw."""
    return layered(("TestSolidRectLayer", {"color": [0, 0, 1, 1]}), ("TestBehaviourLayer", params), width=16, height=16)


async def finished_order(futures):
    order = []

    async def watch(name, fut):
        await fut
        order.append(name)

    await asyncio.wait_for(asyncio.gather(*(watch(name, fut) for name, fut in futures.items())), 60)
    return order


def test_a_large_request_waits_while_another_holds_the_budget_and_small_ones_pass():
    async def main():
        # The first draws long enough that the small one, made a device and drawn on a loaded
        # machine under sanitizers, still ends first (2 s was once too short there).
        first = internal.render_py(**holder(data_bytes=LARGE, draw_sleep_ms=5000))
        await asyncio.sleep(0.5)  # the first is drawing
        # Neither waits in its draw: the second large one can only finish after the first has
        # given the budget back, while the small one does not wait for it.
        # Requests that read no store hold at most one device per draw lane: the second gives its
        # place back as it waits to draw, so that on a host of one or two processors (as many
        # lanes) the small one still finds a device.
        second = internal.render_py(**holder(data_bytes=LARGE))
        await asyncio.sleep(0.1)
        small = internal.render_py(**holder(data_bytes=MiB))
        return await finished_order({"first": first, "second": second, "small": small})

    order = run(main())
    assert order.index("first") < order.index("second")
    assert order.index("small") < order.index("first")


def test_on_a_single_processor_a_small_request_passes_a_large_one_drawing():
    # A large draw keeps its lane's thread busy; on one processor a small request still draws
    # beside it (its own lane, and a turn beside the large draw's), and ends first.
    paths = [PACKAGE_DIR,
             os.path.join(os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build")), "tests", "python")]
    script = f"""
import asyncio, os, sys
os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
sys.path[:0] = {paths!r}
import varnu._internal as internal
import varnu_test_layers
varnu_test_layers.register()
async def main():
    order = []
    async def watch(name, request):
        await request
        order.append(name)
    large = asyncio.ensure_future(watch("large", internal.render_py(**{holder(data_bytes=LARGE, draw_busy_ms=4000)!r})))
    await asyncio.sleep(0.5)
    await asyncio.gather(large, watch("small", internal.render_py(**{holder(data_bytes=MiB)!r})))
    print(order)
asyncio.run(main())
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip().splitlines()[-1] == "['small', 'large']"


@pytest.mark.parametrize("how", ["cancelled", "timed out"])
def test_a_request_waiting_to_draw_leaves_the_queue_when_ended(how):
    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
        first = internal.render_py(**holder(data_bytes=LARGE, draw_sleep_ms=60000))
        await asyncio.sleep(0.5)
        # Long enough for the waiting request to finish, were it not waiting.
        waiting = internal.render_py(**holder(data_bytes=LARGE))
        if how == "cancelled":
            await asyncio.sleep(1.5)
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
        else:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(waiting, 1.5)
        # The holder, ended in its draw, gives the budget back; so did the waiter that left, or
        # the next large request would wait for ever.
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        out = await asyncio.wait_for(internal.render_py(**holder(data_bytes=LARGE)), 30)
        await asyncio.sleep(0.1)
        return errors, out

    errors, out = run(main())
    assert errors == []
    assert len(out) == 16 * 16 * 4 + 1 and pixel(out, 16, 8, 8) == (0, 0, 255, 255) and out[-1] == 0


def test_admitted_requests_draw_the_same_pixels():
    # Large requests draw one at a time: the same pixels as small requests, side by side or not.
    def document(data_bytes):
        return layered(
            ("TestSolidRectLayer", {"color": [1, 0, 0, 0.5]}),
            ("TestSolidRectLayer", {"x0": 10, "x1": 30, "color": [0, 1, 0, 0.75]}),
            ("TestBehaviourLayer", {"data_bytes": data_bytes}),
            width=40, height=20)

    async def main():
        small = await internal.render_py(**document(0))
        large = await asyncio.wait_for(asyncio.gather(*(internal.render_py(**document(LARGE)) for _ in range(4))), 60)
        return small, large

    small, large = run(main())
    assert pixel(small, 40, 5, 5) == (255, 0, 0, 128) and pixel(small, 40, 20, 5)[1] > 200
    assert all(out == small for out in large)


def test_exit_while_requests_wait_to_draw_is_clean():
    # One large request holds the budget in its draw, others wait to be admitted: the interpreter's
    # exit ends them all, and nothing of theirs runs on.
    paths = [PACKAGE_DIR,
             os.path.join(os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build")), "tests", "python")]
    script = f"""
import asyncio, sys
sys.path[:0] = {paths!r}
import varnu._internal as internal
import varnu_test_layers
varnu_test_layers.register()
async def main():
    first = internal.render_py(**{holder(data_bytes=LARGE, draw_sleep_ms=60000)!r})
    await asyncio.sleep(0.3)
    waiting = [internal.render_py(**{holder(data_bytes=LARGE)!r}) for _ in range(3)]
    await asyncio.sleep(0.2)
asyncio.run(main())
"""
    for _ in range(2):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (0, "")
