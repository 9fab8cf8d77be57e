"""Store reads that go back to Python through varnu.zarr, as Zarr-backed layers and fonts make them."""

import asyncio
import os
import re

import numpy as np
import pytest

from conftest import layered, render, run

import varnu._internal as internal
import varnu.zarr as vz


def svg_texts(out):
    return re.findall(r"<text[^>]*>\n(.*)\n</text>", out[:-1].decode())


def read_layer(**params):
    return ("TestBehaviourLayer", params)


def render_svg(*layers, **document):
    return render(*layers, format="Vector", **document)


@pytest.fixture
def store():
    vz.register_store("mem", {"a": b"alpha", "zarr.json": b"{}"})
    yield "mem"
    vz.unregister_store("mem")


def test_whole_value_and_absent_key(store):
    out = render_svg(read_layer(store=store, key="a"), read_layer(store=store, key="missing"),
                     stores={store: {"store_type": "MemoryStore", "store_params": {"message": "m"}}})
    assert svg_texts(out) == ["alpha", "&lt;absent&gt;"]
    assert out[-1] == 0


def test_store_named_only_by_a_layer_goes_through_the_process_registry(store):
    out = render_svg(read_layer(store=store, key="zarr.json"))
    assert svg_texts(out) == ["{}"]


class SlowStore:
    """Answers not-ready for offsets listed in `not_ready`; counts what it was asked."""

    def __init__(self, value, not_ready=(), delay=0.0):
        self.value, self.not_ready, self.delay = value, set(not_ready), delay
        self.status_calls, self.fetches = [], []

    def get(self, key):
        return self.value

    def get_range(self, key, offset, length):
        self.fetches.append((offset, length))
        if offset is None:
            return self.value[-length:]
        return self.value[offset:offset + length]

    def status(self, key):
        self.status_calls.append(key)
        return vz.NOT_READY if self.not_ready else vz.READY


def test_ranges_with_status_peeks():
    s = SlowStore(b"0123456789")
    vz.register_store("slow", s)
    try:
        out = render_svg(read_layer(store="slow", key="k", ranges=[[0, 3], [None, 2], [5, 1]]),
                         wait_for_store_gets=False)
        assert svg_texts(out) == ["012|89|5|"]
        assert len(s.status_calls) == 3
        s.status_calls.clear()
        # A later request that waits gets a handle that waits, though the name is the same ...
        render_svg(read_layer(store="slow", key="k", ranges=[[0, 3]]), wait_for_store_gets=True)
        assert s.status_calls == []
        render_svg(read_layer(store="slow", key="k", ranges=[[0, 3]]), wait_for_store_gets=False)
        assert s.status_calls == ["k"]
        s.status_calls.clear()
        # ... and a request's own stores map gives handles with its own flag.
        render_svg(read_layer(store="slow", key="k", ranges=[[0, 3]]), wait_for_store_gets=True,
                   stores={"slow": {"store_type": "MemoryStore", "store_params": ["m"]}})
        assert s.status_calls == []
    finally:
        vz.unregister_store("slow")


def test_not_ready_ranges_are_left_out_but_later_ranges_still_read():
    class Partial(SlowStore):
        def status(self, key):
            self.status_calls.append(key)
            return vz.NOT_READY if len(self.status_calls) == 2 else vz.ABSENT

    s = Partial(b"abcdef")
    vz.register_store("partial", s)
    try:
        out = render_svg(read_layer(store="partial", key="k", ranges=[[0, 1], [1, 1], [2, 1]]),
                         stores={"partial": {"store_type": "MemoryStore", "store_params": ["m"]}},
                         wait_for_store_gets=False)
        assert svg_texts(out) == ["a|&lt;not ready&gt;|c|"]
        assert s.fetches == [(0, 1), (2, 1)]
    finally:
        vz.unregister_store("partial")


@pytest.mark.parametrize("status,message", [(3, "Invalid ZarrPeekResult value from Python"),
                                            (-1, "out of range integral type conversion attempted"),
                                            (256, "out of range integral type conversion attempted")])
def test_invalid_status_answers_fail_the_request(status, message):
    class Bad(SlowStore):
        def status(self, key):
            return status

    vz.register_store("bad", Bad(b"x"))
    try:
        with pytest.raises(internal.VarnuRequestError, match=message):
            render_svg(read_layer(store="bad", key="k", ranges=[[0, 1]]),
                       stores={"bad": {"store_type": "MemoryStore", "store_params": ["m"]}},
                       wait_for_store_gets=False)
    finally:
        vz.unregister_store("bad")


@pytest.mark.parametrize("result,expected", [(bytearray(b"xy"), "xy"), ([104, 105], "hi")])
def test_bytes_like_results_are_accepted(result, expected):
    class Odd:
        def get(self, key):
            return result

    vz.register_store("odd", Odd())
    try:
        assert svg_texts(render_svg(read_layer(store="odd", key="k"))) == [expected]
    finally:
        vz.unregister_store("odd")


@pytest.mark.parametrize("result,message", [("text", "Failed to extract bytes from Python object"),
                                            ([1, 300], "Failed to extract bytes from Python object")])
def test_non_bytes_results_fail(result, message):
    class Odd:
        def get(self, key):
            return result

    vz.register_store("odd2", Odd())
    try:
        with pytest.raises(internal.VarnuRequestError, match=message):
            render_svg(read_layer(store="odd2", key="k"))
    finally:
        vz.unregister_store("odd2")


def test_a_raising_fetch_fails_with_the_python_error():
    class Boom:
        def get(self, key):
            raise OSError("disk on fire")

    vz.register_store("boom", Boom())
    try:
        with pytest.raises(internal.VarnuRequestError, match="Failed to await future.*disk on fire"):
            render_svg(read_layer(store="boom", key="k"))
    finally:
        vz.unregister_store("boom")


def test_a_name_no_store_is_registered_under_fails_naming_it():
    with pytest.raises(internal.VarnuRequestError, match="KeyError: \"no store registered under 'nowhere'\""):
        render_svg(read_layer(store="nowhere", key="k"))


def test_the_callables_are_given_the_store_name_as_a_str(monkeypatch):
    names = []

    async def recording_get(store_id, key):
        names.append(store_id)
        return b"v"

    monkeypatch.setattr(vz, "zarr_get", recording_get)
    vz.register_store("named", {"k": b"v"})
    try:
        assert svg_texts(render_svg(read_layer(store="named", key="k"))) == ["v"]
    finally:
        vz.unregister_store("named")
    assert names == ["named"] and isinstance(names[0], str)


def test_a_store_whose_registration_cannot_be_read_fails_its_reads_alone(monkeypatch):
    def broken(name):
        raise RuntimeError("registrations unreadable")

    vz.register_store("unreadable", {"k": b"v"})
    monkeypatch.setattr(vz, "_registration", broken)
    try:
        with pytest.raises(internal.VarnuRequestError,
                           match='Python store call _registration failed for store "unreadable": '
                                 "RuntimeError: registrations unreadable"):
            render_svg(read_layer(store="unreadable", key="k"))
        monkeypatch.undo()  # the failing handle was not kept: the next request reads the store
        assert svg_texts(render_svg(read_layer(store="unreadable", key="k"))) == ["v"]
    finally:
        vz.unregister_store("unreadable")


class Claims10e12:
    """A sequence whose length is a claim it cannot keep."""

    def __len__(self):
        return 10**12

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 7


class StatusAnswers(SlowStore):
    def __init__(self, answer):
        super().__init__(b"x")
        self.answer = answer

    def status(self, key):
        return self.answer


def raising_get(key):
    raise OSError("disk on fire")


@pytest.mark.parametrize("store, ranges, message", [
    (type("Boom", (), {"get": staticmethod(raising_get)})(), None, "Failed to await future"),
    (type("Text", (), {"get": lambda self, key: "text"})(), None, "Failed to extract bytes from Python object"),
    (type("Huge", (), {"get": lambda self, key: Claims10e12()})(), None,
     "Failed to extract bytes from Python object.*: a sequence of 1000000000000 items, item 3 of which does not read"),
    (type("HugeRange", (), {"get_range": lambda self, key, offset, length: Claims10e12(),
                            "get": lambda self, key: None})(),
     [[0, 2]], "a sequence of 1000000000000 items where 2 bytes were asked for"),
    (SlowStore(b"abc"), [[5, 2]], "returned 0 bytes where 2 were asked for"),
    # Only ints answer a status: int() would have taken these for READY.
    (StatusAnswers("1"), [[0, 1]], r"TypeError: status\('k'\) answered '1'"),
    (StatusAnswers(1.0), [[0, 1]], r"TypeError: status\('k'\) answered 1.0"),
    (StatusAnswers(True), [[0, 1]], r"TypeError: status\('k'\) answered True"),
    (StatusAnswers(7), [[0, 1]], "Invalid ZarrPeekResult value from Python"),
])
def test_every_python_failure_fails_the_request_naming_the_key(store, ranges, message):
    vz.register_store("failing", store)
    try:
        with pytest.raises(internal.VarnuRequestError) as failure:
            render_svg(read_layer(store="failing", key="k", **({"ranges": ranges} if ranges else {})),
                       wait_for_store_gets=False, timeout=10_000)
        assert re.search(message, str(failure.value)), str(failure.value)
        assert 'for key "k" of store "failing"' in str(failure.value)
    finally:
        vz.unregister_store("failing")


@pytest.mark.parametrize("answer", [vz.NOT_READY, vz.READY, vz.ABSENT, np.uint8(1)])
def test_documented_status_answers_are_taken(answer):
    assert vz._status(StatusAnswers(answer), "k") == int(answer)


def test_wrong_length_range_fails_clearly():
    class Short(SlowStore):
        def get_range(self, key, offset, length):
            return b"x"

    vz.register_store("short", Short(b"abc"))
    try:
        with pytest.raises(internal.VarnuRequestError, match="returned 1 bytes where 2 were asked for"):
            render_svg(read_layer(store="short", key="k", ranges=[[0, 2]]))
    finally:
        vz.unregister_store("short")


def test_fetches_run_on_the_callers_loop_in_its_context():
    import contextvars
    var = contextvars.ContextVar("who", default="nobody")
    seen = []

    class Watching:
        def get(self, key):
            seen.append((asyncio.get_running_loop(), var.get()))
            return b"ok"

    async def main():
        var.set("caller")
        out = await internal.render_py(**layered(read_layer(store="watch", key="k"), format="Vector"))
        return asyncio.get_running_loop(), out

    vz.register_store("watch", Watching())
    try:
        loop, out = run(main())
        assert seen == [(loop, "caller")]
    finally:
        vz.unregister_store("watch")


def test_a_load_past_the_time_limit_leaves_the_frame_incomplete():
    async def slow_get(store_id, key):
        await asyncio.sleep(5)
        return b"late"

    vz.register_store("sleepy", {"k": b"late"})
    original = vz.zarr_get
    vz.zarr_get = slow_get
    try:
        out = render_svg(read_layer(store="sleepy", key="k"), timeout=50)
        assert out[-1] == 1
        assert svg_texts(out) == []
    finally:
        vz.zarr_get = original
        vz.unregister_store("sleepy")


def test_cancelling_while_a_fetch_is_pending():
    async def main():
        gate = asyncio.Event()

        async def held_get(store_id, key):
            await gate.wait()
            return b"late"

        original = vz.zarr_get
        vz.zarr_get = held_get
        try:
            fut = internal.render_py(**layered(read_layer(store="held", key="k"), format="Vector"))
            await asyncio.sleep(0.05)
            fut.cancel()
            gate.set()
            with pytest.raises(asyncio.CancelledError):
                await fut
            await asyncio.sleep(0.05)
            return fut.cancelled()
        finally:
            vz.zarr_get = original

    vz.register_store("held", {"k": b"v"})
    try:
        assert run(main()) is True
    finally:
        vz.unregister_store("held")


class TestDirectoryStore:
    def test_reads_inside_the_root(self, tmp_path):
        (tmp_path / "g").mkdir()
        (tmp_path / "g" / "a").write_bytes(b"x")
        s = vz.DirectoryStore(tmp_path)
        assert s.get("g/a") == b"x"
        assert s.get("g/missing") is None
        assert s.status("g/a") == vz.READY and s.status("nope") == vz.ABSENT

    @pytest.mark.parametrize("key", ["../etc/passwd", "/etc/passwd", "a/../../x", "", "a//b", "./a"])
    def test_refuses_keys_that_escape(self, tmp_path, key):
        with pytest.raises(ValueError):
            vz.DirectoryStore(tmp_path).get(key)

    def test_refuses_symlinks_out_of_the_root(self, tmp_path):
        outside = tmp_path / "outside"
        outside.write_bytes(b"secret")
        root = tmp_path / "root"
        root.mkdir()
        os.symlink(outside, root / "link")
        with pytest.raises(ValueError):
            vz.DirectoryStore(root).get("link")
