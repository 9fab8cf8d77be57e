"""Requests within a small memory limit: each runs in a child process that sees a faked cgroup v2 limit
(a private mount namespace, as a container shows its group; root only). A request that needs more
than the limit allows fails at once naming the limit; concurrent requests that together need more
queue and give the bytes of the same documents rendered alone without a limit."""

import asyncio
import hashlib
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import PACKAGE_DIR, call, layered

import varnu._internal as internal

LIMIT = 256 << 20

CHILD = r"""
import asyncio, hashlib, json, sys, time
sys.path.insert(0, sys.argv[1])
import varnu._internal as m
documents = json.load(open(sys.argv[2]))
async def main():
    out = {}
    t0 = time.monotonic()
    try:
        await m.render_py(**documents["large"])
        out["large"] = "drew"
    except m.VarnuRequestError as e:
        out["large"] = str(e)
    out["large_s"] = time.monotonic() - t0
    got = await asyncio.gather(*[m.render_py(**d) for d in documents["many"]])
    out["many"] = [hashlib.sha256(bytes(g)).hexdigest() for g in got]
    return out
print(json.dumps(asyncio.run(main())))
"""


def scatter(n, seed, width=256, height=256):
    values = [((i * 7919 + seed * 104729) % 100_003) / 100_003 for i in range(n)]
    return layered(("PointLayer", {"layer_id": "p", "position_x": {"dtype": "Float32", "values": values},
                                   "position_y": {"dtype": "Float32", "values": values[::-1]},
                                   "point_radius": {"size_mode": "UniformSize", "size_params": 2.0}}),
                   width=width, height=height)


def under_limit(tmp, documents):
    """Runs CHILD on `documents` in a process whose cgroup v2 group is limited to LIMIT."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("faking a control group's limit takes root and unshare")
    path = os.path.join(tmp, "documents.json")
    with open(path, "w") as f:
        json.dump(documents, f)
    child = os.path.join(tmp, "child.py")
    with open(child, "w") as f:
        f.write(CHILD)
    groups = os.path.join(tmp, "cgroup")
    with open(groups, "w") as f:
        f.write("0::/job\n")
    fake = (f"mount --bind {groups} /proc/$$/cgroup && mount -t tmpfs none /sys/fs/cgroup && "
            f"mkdir /sys/fs/cgroup/job && echo 'cpu memory' > /sys/fs/cgroup/cgroup.controllers && "
            f"echo {LIMIT} > /sys/fs/cgroup/job/memory.max")
    # The mount tools run without any preloaded library (a sanitizer's runtime would check them for
    # leaks); the interpreter gets back whatever this one was started with.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    preload = f"env LD_PRELOAD={shlex.quote(os.environ['LD_PRELOAD'])} " if "LD_PRELOAD" in os.environ else ""
    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                        f"{fake} && exec {preload}{sys.executable} {child} {PACKAGE_DIR} {path}"],
                       env=env, capture_output=True, text=True, timeout=300)
    if p.returncode != 0 and "mount" in p.stderr and not p.stdout:
        pytest.skip(f"no private mount namespace here: {p.stderr.strip()[-200:]}")
    assert p.returncode == 0, p.stderr[-2000:]
    return json.loads(p.stdout.strip().splitlines()[-1])


def test_under_a_small_limit_a_too_large_request_fails_at_once_and_concurrent_ones_queue_and_draw_as_alone():
    # 2 x 10^6 inline points need far more than a request may take of 256 MiB; eight scatters of
    # 10^5 points need more together than the requests at once may take, not one by one.
    many = [scatter(100_000, seed) for seed in range(8)]
    with tempfile.TemporaryDirectory() as tmp:
        got = under_limit(tmp, {"large": scatter(2_000_000, 99), "many": many})
    assert "memory limit of 256 MiB (its control group's)" in got["large"], got["large"]
    assert got["large"].startswith("varnu request failed: The request needs about ")
    assert got["large_s"] < 5
    alone = [hashlib.sha256(bytes(call(internal.render_py, **d))).hexdigest() for d in many]
    assert got["many"] == alone
    assert len(set(alone)) == len(alone)  # the documents differ: a mix-up would show
