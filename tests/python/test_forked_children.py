"""Processes forked from one that used the library: they draw what their parent draws, and leave
at once when they only exit. Each pattern runs in a fresh parent process, every child bounded by a
time-out, so that a hang fails the test instead of the suite."""
import os
import subprocess
import sys

import pytest

from conftest import PACKAGE_DIR

PRELUDE = r'''
import asyncio, hashlib, json, multiprocessing as mp, os, sys, threading, time
import numpy as np
import varnu._internal as m
import varnu.zarr as vz
rng = np.random.default_rng(3)
xs, ys = rng.random(4000).astype(np.float32), rng.random(4000).astype(np.float32)

def scatter(n):
    return dict(plot_type="LayeredPlot", width=128, height=128, plot_params={"layers": [{"layer_type": "PointLayer",
        "layer_params": {"layer_id": "p", "position_x": {"dtype": "Float32", "values": xs[:n].tolist()},
                         "position_y": {"dtype": "Float32", "values": ys[:n].tolist()},
                         "point_radius": {"size_mode": "UniformSize", "size_params": 2.0}}}]})

def zarr_points(store):
    return dict(plot_type="LayeredPlot", width=128, height=128, plot_params={"layers": [{"layer_type": "ZarrPointLayer",
        "layer_params": {"layer_id": "z", "store_name": store, "x_key": "/x", "y_key": "/y", "color_key": "/c", "point_radius": 2.0}}]})

def digest(doc):
    async def go():
        return bytes(await m.render_py(**doc))
    return hashlib.sha256(asyncio.run(go())).hexdigest()

def write_store(path):
    import zarr
    g = zarr.open_group(path, mode="w")
    g.create_dataset("x", data=rng.random(3000).astype(np.float32), chunks=(1024,))
    g.create_dataset("y", data=rng.random(3000).astype(np.float32), chunks=(1024,))
    g.create_dataset("c", data=rng.integers(0, 8, 3000).astype(np.int32), chunks=(1024,))

def serve_slow_store():
    """Registers "slow", whose chunk reads wait for its `release` event (set on the loop that reads
    it), and "plain", the same files served at once."""
    write_store(os.path.join(TMP, "slow.zarr"))
    class Slow:
        def __init__(self):
            self.inner, self.release = vz.DirectoryStore(os.path.join(TMP, "slow.zarr")), None
        def status(self, key):
            return self.inner.status(key)
        async def get(self, key):
            if key.rsplit("/", 1)[-1].isdigit():  # a chunk; metadata come at once
                await self.release.wait()
            return self.inner.get(key)
    slow = Slow()
    vz.register_store("slow", slow)
    vz.register_store("plain", vz.DirectoryStore(os.path.join(TMP, "slow.zarr")))
    return slow

def in_thread(fn):
    """fn()'s result, or the text of what it raised, and the seconds it took, run on a new thread."""
    box = []
    def run():
        t0 = time.monotonic()
        try:
            box.append((fn(), time.monotonic() - t0))
        except Exception as e:
            box.append((str(e), time.monotonic() - t0))
    t = threading.Thread(target=run); t.start(); t.join(60)
    return box[0] if box else ("hung", 60)

def fork(work):
    """Forks a child that runs work() and reports its JSON; returns (outcome, seconds) or ("hung", s)."""
    r, w = os.pipe()
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = work()
        except BaseException as e:
            out = f"{type(e).__name__}: {e}"
        os.write(w, json.dumps(out).encode())
        os._exit(0)
    os.close(w)
    while time.monotonic() - t0 < 60:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            data = os.read(r, 1 << 16)
            os.close(r)
            return (json.loads(data) if data else f"status {status}"), time.monotonic() - t0
        time.sleep(0.02)
    os.kill(pid, 9); os.waitpid(pid, 0)
    return "hung", time.monotonic() - t0
'''

PATTERNS = {
    # multiprocessing's fork Pool, made after the parent rendered.
    "pool after a render": r'''
want = {n: digest(scatter(n)) for n in (1000, 2000)}
def child(i):
    return digest(scatter(1000 + 1000 * (i % 2)))
with mp.get_context("fork").Pool(3) as pool:
    got = pool.map_async(child, range(6)).get(60)
ok = [g == want[1000 + 1000 * (i % 2)] for i, g in enumerate(got)] + [digest(scatter(1000)) == want[1000]]
''',
    # A pre-forking server: a store registered and read, then children that each serve renders.
    "pre-forking server with a store": r'''
write_store(os.path.join(TMP, "cells.zarr"))
vz.register_store("cells", vz.DirectoryStore(os.path.join(TMP, "cells.zarr")))
want = (digest(scatter(2000)), digest(zarr_points("cells")))
results = [fork(lambda: [(digest(scatter(2000)), digest(zarr_points("cells"))) for _ in range(2)]) for _ in range(3)]
ok = [out == [list(want)] * 2 for out, _ in results] + [digest(zarr_points("cells")) == want[1]]
''',
    # A child that drew forks a child of its own, which draws too, and draws on after it.
    "a child's own child": r'''
want = digest(scatter(1000))
def child():
    mine = digest(scatter(1000)) == want
    grandchild, _ = fork(lambda: digest(scatter(1000)) == want)
    return [mine, grandchild, digest(scatter(1000)) == want]
out, _ = fork(child)
ok = out if isinstance(out, list) else [False]
''',
    # A thread of the parent renders without pause while the main thread forks.
    "fork while another thread renders": r'''
want = (digest(scatter(4000)), digest(scatter(3000)))
stop, parent_ok = threading.Event(), []
def keep_rendering():
    while not stop.is_set():
        parent_ok.append(digest(scatter(4000)) == want[0])
t = threading.Thread(target=keep_rendering); t.start()
time.sleep(0.2)
results = []
for _ in range(3):
    results.append(fork(lambda: digest(scatter(3000))))
    time.sleep(0.05)
stop.set(); t.join(60)
ok = [out == want[1] for out, _ in results] + [bool(parent_ok) and all(parent_ok) and not t.is_alive()]
''',
    # A request holds a device while it waits for the very loop whose thread forks: the fork goes
    # on once its wait for quiet runs out, and the child draws on a display its parent never opened.
    "fork while a request waits for the forking thread": r'''
slow = serve_slow_store()
want = (digest(zarr_points("plain")), digest(scatter(1000)))
async def main():
    slow.release = asyncio.Event()
    held = asyncio.ensure_future(m.render_py(**zarr_points("slow")))
    await asyncio.sleep(0.5)
    outcome = fork(lambda: in_thread(lambda: digest(scatter(1000)))[0])
    slow.release.set()
    return outcome, hashlib.sha256(bytes(await held)).hexdigest()
(child, seconds), parent = asyncio.run(main())
# The fork waited for quiet until its time ran out.
ok = [child == want[1], parent == want[0], digest(scatter(1000)) == want[1], seconds > 5]
''',
    # Four such requests hold a device on each of the four displays: the child has none left and
    # says so at once.
    "fork while requests on every display wait for the forking thread": r'''
slow = serve_slow_store()
want, base = digest(zarr_points("plain")), digest(scatter(1000))
async def main():
    slow.release = asyncio.Event()
    held = [asyncio.ensure_future(m.render_py(**zarr_points("slow"))) for _ in range(4)]
    await asyncio.sleep(0.5)
    outcome, _ = fork(lambda: in_thread(lambda: digest(scatter(1000))))
    slow.release.set()
    return outcome, [hashlib.sha256(bytes(await h)).hexdigest() for h in held]
(message, seconds), parents = asyncio.run(main())
ok = ["forked while its parent was drawing" in message, "spawn" in message, seconds < 5,
      parents == [want] * 4, digest(scatter(1000)) == base]
''',
}


def run_pattern(body, tmp_path):
    script = PRELUDE + f"TMP = {str(tmp_path)!r}\n" + body + "\nprint(json.dumps(ok))\n"
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240, env=env,
                            start_new_session=True)
    return result


@pytest.mark.parametrize("name", PATTERNS)
def test_a_forked_child_draws_its_parents_bytes(name, tmp_path):
    result = run_pattern(PATTERNS[name], tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    ok = result.stdout.strip().splitlines()[-1]
    assert "false" not in ok, (ok, result.stderr[-3000:])


# A child that only exits: the parent's pools, requests and displays are not its to shut down.
EXITS = {
    "after the parent rendered": "digest(scatter(1000))\nbusy = []",
    "with the parent's renders in flight": "digest(scatter(1000))\n"
                                          "busy = [threading.Thread(target=digest, args=(scatter(4000),)) for _ in range(4)]",
    "after the parent only made a snippet": "m.render_to_script_py(code_format='Json', **scatter(10))\nbusy = []",
}


@pytest.mark.parametrize("name", EXITS)
def test_a_forked_child_that_only_exits_leaves_at_once(name, tmp_path):
    body = EXITS[name] + r'''
for t in busy: t.start()
results = []
for _ in range(3):
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() - t0 > 60:
            os.kill(pid, 9); os.waitpid(pid, 0); break
        time.sleep(0.01)
    results.append(time.monotonic() - t0)
for t in busy: t.join()
ok = [s < 30 for s in results]
print(json.dumps(results), file=sys.stderr)
'''
    result = run_pattern(body, tmp_path)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "false" not in result.stdout.strip().splitlines()[-1], result.stderr[-3000:]


def test_a_loop_closed_with_renders_in_flight_drops_them_quietly():
    script = PRELUDE + r'''
loop = asyncio.new_event_loop()
async def start():
    return [m.render_py(**scatter(4000)) for _ in range(40)]
futures = loop.run_until_complete(start())
loop.close()
time.sleep(3)
print("done")
'''
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    assert (result.returncode, result.stdout.strip(), result.stderr) == (0, "done", "")
