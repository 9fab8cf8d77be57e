"""GPU devices kept between requests: the next request draws on the device the last one gave back,
a request's GPU errors fail that request alone, a device that erred or was lost is replaced, and a
process that keeps devices exits cleanly."""

import asyncio
import os
import subprocess
import sys
import time

import pytest

from conftest import PACKAGE_DIR, layered, pick, pixel, render, run

import varnu._internal as internal
import varnu.zarr as vz
import varnu_test_layers

BLUE = (0, 0, 255, 255)
RECT = ("TestSolidRectLayer", {"color": [0, 0, 1, 1]})
SMALL = dict(width=16, height=16)
POINTS = {"layer_id": "p", "position_x": {"dtype": "Float32", "values": [0.25, 0.75]},
          "position_y": {"dtype": "Float32", "values": [0.5, 0.5]}}


def counts():
    return varnu_test_layers.gpu_devices()


def test_requests_one_after_another_draw_on_one_kept_device():
    render(RECT, **SMALL)
    before = counts()
    for _ in range(5):
        assert pixel(render(RECT, **SMALL), 16, 8, 8) == BLUE
    pick(8, 8, ("TestPickLayer", {}), **SMALL)
    after = counts()
    assert after["made"] == before["made"]
    assert after["lent"] == before["lent"] + 6
    assert after["dropped"] == before["dropped"]
    assert after["idle"] >= 1


def test_requests_side_by_side_draw_on_devices_of_their_own_and_few_are_kept():
    async def main():
        return await asyncio.gather(*(internal.render_py(**layered(RECT, **SMALL)) for _ in range(12)))

    for out in run(main()):
        assert pixel(out, 16, 8, 8) == BLUE
    # One idle device for each draw lane at most (a lane for each processor the process may use).
    assert 1 <= counts()["idle"] <= len(os.sched_getaffinity(0))


def test_requests_that_read_no_store_hold_one_device_per_draw_lane_at_most():
    # A burst of three times as many requests as lanes: a request beyond the lanes waits for a
    # device given back rather than making one that would draw cold.
    lanes = len(os.sched_getaffinity(0))
    render(RECT, **SMALL)
    before = counts()

    async def main():
        return await asyncio.gather(*(internal.render_py(**layered(RECT, **SMALL)) for _ in range(3 * lanes)))

    for out in run(main()):
        assert pixel(out, 16, 8, 8) == BLUE
    after = counts()
    assert after["lent"] == before["lent"] + 3 * lanes
    assert after["made"] - before["made"] <= lanes


def test_requests_waiting_on_a_store_are_not_bound_by_the_draw_lanes():
    # Each holds its device while its read waits: one more of them than lanes all reach the store.
    lanes = len(os.sched_getaffinity(0))
    if lanes + 1 > 32:
        pytest.skip("at most 32 devices are alive at once")

    class HeldStore:
        def __init__(self):
            self.arrived, self.go = 0, asyncio.Event()

        async def get(self, key):
            self.arrived += 1
            await self.go.wait()
            return b"x"

    async def main():
        store = HeldStore()
        vz.register_store("held", store)
        try:
            doc = layered(("TestBehaviourLayer", {"store": "held", "key": "k"}), cache_enabled=False, **SMALL)
            renders = [asyncio.ensure_future(internal.render_py(**doc)) for _ in range(lanes + 1)]
            for _ in range(3000):
                if store.arrived == lanes + 1:
                    break
                await asyncio.sleep(0.01)
            arrived = store.arrived
            store.go.set()
            await asyncio.gather(*renders)
            return arrived
        finally:
            vz.unregister_store("held")

    assert run(main()) == lanes + 1


def test_the_frame_a_device_keeps_shows_nothing_of_the_request_before():
    # One device drawing one after another keeps its frame for the next render of the size.
    empty = render(**SMALL)
    assert pixel(empty, 16, 8, 8) == (0, 0, 0, 0)
    half_blue = ("TestSolidRectLayer", {"color": [0, 0, 1, 0.5]})
    for layers, expected in (((RECT,), BLUE), ((), (0, 0, 0, 0)), ((half_blue,), (0, 0, 255, 128)), ((), (0, 0, 0, 0))):
        out = render(*layers, **SMALL)
        assert {pixel(out, 16, x, y) for x in range(16) for y in range(16)} == {expected}
    assert render(**SMALL) == empty


def test_a_device_holding_more_than_the_idle_devices_budget_is_released_not_kept():
    # llvmpipe keeps memory in proportion to what a device drew for as long as the device lives:
    # 32 times the data, here 32 MiB and 2 TiB, within and beyond a 16th of any machine's memory.
    render(RECT, **SMALL)
    for data_bytes, kept in ((1 << 20, True), (1 << 36, False)):
        before = counts()
        render(RECT, ("TestBehaviourLayer", {"data_bytes": data_bytes}), **SMALL)
        after = counts()
        assert after["dropped"] == before["dropped"]
        assert after["released"] == before["released"] + (0 if kept else 1), data_bytes
        assert after["idle"] == before["idle"] - (0 if kept else 1), data_bytes


@pytest.mark.parametrize("outcome, message", [
    ("gpu_error", "exceeded maximum texture size"),
    ("lose_device", "Failed to map texture for reading"),
])
def test_a_request_whose_device_fails_fails_alone_and_its_device_is_replaced(outcome, message):
    render(RECT, **SMALL)
    before = counts()
    with pytest.raises(internal.VarnuRequestError, match=message):
        render(RECT, ("TestBehaviourLayer", {"outcome": outcome}), **SMALL)
    assert counts()["dropped"] == before["dropped"] + 1
    assert pixel(render(RECT, **SMALL), 16, 8, 8) == BLUE
    assert counts()["dropped"] == before["dropped"] + 1


# A request whose layers fail to build borrows no device: its layers are built before it takes one.
@pytest.mark.parametrize("layer, cancelled, lent", [
    (("TestBehaviourLayer", {"outcome": "construct_fail"}), False, 1),
    (("TestBehaviourLayer", {"outcome": "fail"}), False, 2),
    (("PointLayer", {"layer_id": "p", "position_x": {"dtype": "Float32", "values": [0.5]}}), False, 1),
    (("TestBehaviourLayer", {"sleep_ms": 10000}), True, 2),
    (("TestBehaviourLayer", {"draw_sleep_ms": 10000}), True, 2),
])
def test_a_request_that_fails_or_is_cancelled_before_its_draw_keeps_its_device(layer, cancelled, lent):
    # A client sending bad documents costs the service no device: the next request on the lane
    # draws on the device the failed one held, or that it never took. A draw cancelled while its
    # layers record their commands submitted nothing to the device, which is kept too.
    render(RECT, **SMALL)
    before = counts()

    async def main():
        failing = internal.render_py(**layered(RECT, layer, **SMALL))
        if cancelled:
            await asyncio.sleep(0.5)
            failing.cancel()
        with pytest.raises(asyncio.CancelledError if cancelled else internal.VarnuRequestError):
            await failing
        # The future is cancelled at once; the request gives its device back as it unwinds, which
        # may be a little later (a build with sanitizers takes a while).
        deadline = time.monotonic() + 20
        while counts()["idle"] < before["idle"] and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return await internal.render_py(**layered(RECT, **SMALL))

    assert pixel(run(main()), 16, 8, 8) == BLUE
    after = counts()
    assert (after["made"], after["dropped"]) == (before["made"], before["dropped"])
    assert after["lent"] == before["lent"] + lent


def test_a_gpu_error_fails_only_its_own_request_among_requests_side_by_side():
    async def main():
        def good():
            return [internal.render_py(**layered(RECT, **SMALL)) for _ in range(4)]

        bad = internal.render_py(**layered(RECT, ("TestBehaviourLayer", {"outcome": "gpu_error"}), **SMALL))
        return await asyncio.gather(*good(), bad, *good(), return_exceptions=True)

    outcomes = run(main())
    assert isinstance(outcomes[4], internal.VarnuRequestError)
    assert "exceeded maximum texture size" in str(outcomes[4])
    for out in outcomes[:4] + outcomes[5:]:
        assert pixel(out, 16, 8, 8) == BLUE


def test_a_process_that_keeps_devices_exits_cleanly():
    script = f"""
import asyncio
import varnu._internal as internal
DOCUMENT = {layered(("PointLayer", POINTS), **SMALL)!r}
async def main():
    await asyncio.gather(*(internal.render_py(**DOCUMENT) for _ in range(4)))
    await internal.render_py(**DOCUMENT)
asyncio.run(main())
"""
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    for _ in range(3):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
        assert (result.returncode, result.stderr) == (0, "")
