"""What one request of each layer kind takes at its peak, alone and 16 at once, each case in a fresh process.

Kinds: a Zarr scatter of 10^5 and 10^6 points, inline scatters of 10^5 and 10^6 points, one filled star of
2 x 10^5 vertices, 5,000 filled 24-vertex stars, a 4096^2 OME pyramid, a Zarr histogram of 10^6 values and the
5,000 stars as SVG, all at 1024 x 1024. A case first renders one small document (so the runtime, a device
and its pipelines exist), resets the peak (/proc/self/clear_refs), renders the kind once, then 16 of it at
once. Prints, per kind: the document's data (column bytes, from the document or the store's metadata), the
peak above the resident memory before it, alone and for the 16 (and per request), and the resident memory
after. Run with a module built with or without admission to compare; `--limit` runs each case in a faked
cgroup v1 view of that many MiB (root only, as checks/guest-memory does).

    /usr/bin/python3 bench/bench_memory_kinds.py [--kinds "zarr 10^6;5,000 stars"] [--limit 1024]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r'''
import asyncio, json, os, sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
kind, fx, together = sys.argv[2], sys.argv[3], int(sys.argv[4])
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
import varnu._internal as m
import varnu.zarr as vz
vz.register_store("pts", vz.DirectoryStore(os.path.join(fx, "pts.zarr")))
vz.register_store("ome", vz.DirectoryStore(os.path.join(fx, "ome.zarr")))
def doc(layers, **kw):
    d = dict(plot_type="LayeredPlot", width=1024, height=1024, aspect_ratio_mode="Ignore",
             plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})
    d.update(kw); return d
def star(n, cx=0.5, cy=0.5, r0=0.4):
    t = 2 * np.pi * np.arange(n) / n; r = np.where(np.arange(n) % 2, r0, r0 * 0.45)
    return np.stack([cx + r * np.cos(t), cy + r * np.sin(t)], 1)
def polygons(rings):
    coords = np.concatenate([r.ravel() for r in rings]).astype(np.float32).tolist()
    offs = np.concatenate([[0], np.cumsum([len(r) for r in rings])]).astype(int).tolist()
    return {"layer_id": "g", "filled": True, "stroked": False, "polygons": {"dtype": "Float32", "values": coords},
            "polygon_offsets": {"dtype": "Uint32", "values": offs}}
def inline(n):
    return doc([("PointLayer", {"layer_id": "p", "position_x": {"dtype": "Float32", "values": rng.random(n).tolist()},
        "position_y": {"dtype": "Float32", "values": rng.random(n).tolist()},
        "point_radius": {"size_mode": "UniformSize", "size_params": 2.0}})])
rng = np.random.default_rng(4)
zpts = {"layer_id": "z", "store_name": "pts", "x_key": "/x", "y_key": "/y", "color_key": "/c", "point_radius": 1.0}
def make(kind):
    if kind == "zarr 10^5": return doc([("ZarrPointLayer", dict(zpts, x_key="/x5", y_key="/y5", color_key="/c5"))])
    if kind == "zarr 10^6": return doc([("ZarrPointLayer", zpts)])
    if kind == "inline 10^5": return inline(100_000)
    if kind == "inline 10^6": return inline(1_000_000)
    if kind == "star 2 x 10^5": return doc([("PolygonLayer", polygons([star(200_000)]))])
    many = [star(24, *(rng.random(2) * 0.9 + 0.05), r0=0.01) for _ in range(5000)]
    if kind == "5,000 stars": return doc([("PolygonLayer", polygons(many))])
    if kind == "5,000 stars SVG": return doc([("PolygonLayer", polygons(many))], format="Vector")
    if kind == "OME 4096^2": return doc([("OmeZarrBitmapMultiscaleLayer", {"layer_id": "o", "store_name": "ome",
        "channel_settings": [{"c_index": 0, "window": [0, 4000], "color": [1, 0.5, 0.2]}]})])
    if kind == "zarr histogram": return doc([("ZarrHistogramLayer", {"layer_id": "h", "store_name": "pts", "data_key": "/x", "num_bins": 64})])
    raise SystemExit("unknown kind " + kind)
async def main():
    d = make(kind)
    await m.render_py(**doc([("PointLayer", {"layer_id": "w", "position_x": {"dtype": "Float32", "values": [0.5]},
                                              "position_y": {"dtype": "Float32", "values": [0.5]}})]))
    out = {}
    for label, n in (("alone", 1), ("together", together)):
        base = status("VmRSS")
        open("/proc/self/clear_refs", "w").write("5")
        t0 = time.monotonic()
        got = await asyncio.gather(*[m.render_py(**d) for _ in range(n)], return_exceptions=True)
        out[label] = {"peak": status("VmHWM") - base, "s": time.monotonic() - t0,
                      "failed": [str(g)[:160] for g in got if isinstance(g, BaseException)][:1]}
    out["after"] = status("VmRSS")
    return out
print(json.dumps(asyncio.run(main())))
'''

KINDS = ("zarr 10^5", "zarr 10^6", "inline 10^5", "inline 10^6", "star 2 x 10^5", "5,000 stars", "5,000 stars SVG",
         "OME 4096^2", "zarr histogram")


def fixtures(fx):
    import numpy as np
    import zarr
    rng = np.random.default_rng(8)
    g = zarr.open_group(os.path.join(fx, "pts.zarr"), mode="w")
    for suffix, n in (("", 10**6), ("5", 10**5)):
        g.create_dataset("x" + suffix, data=rng.random(n).astype(np.float32), chunks=(1 << 18,))
        g.create_dataset("y" + suffix, data=rng.random(n).astype(np.float32), chunks=(1 << 18,))
        g.create_dataset("c" + suffix, data=rng.integers(0, 10, n).astype(np.int32), chunks=(1 << 18,))
    o = zarr.open_group(os.path.join(fx, "ome.zarr"), mode="w")
    yy, xx = np.mgrid[0:4096, 0:4096]
    img = ((xx * 3 + yy * 5) % 4000).astype(np.uint16)[None]
    ds = []
    for lv in range(4):
        st = 2 ** lv
        o.create_dataset(str(lv), data=img[:, ::st, ::st], chunks=(1, 512, 512))
        ds.append({"path": str(lv), "coordinateTransformations": [{"type": "scale", "scale": [1.0, st / 4096, st / 4096]}]})
    o.attrs["ome"] = {"version": "0.5", "multiscales": [{"axes": [{"name": "c", "type": "channel"},
        {"name": "y", "type": "space", "unit": "meter"}, {"name": "x", "type": "space", "unit": "meter"}], "datasets": ds}]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kinds", default=";".join(KINDS), help="kinds separated by ; (default: all)")
    parser.add_argument("--together", type=int, default=16)
    parser.add_argument("--limit", type=int, default=0, help="MiB of a faked cgroup v1 limit (root only)")
    parser.add_argument("--python-dir", default=os.path.join(HERE, "..", "python"))
    args = parser.parse_args()
    env = {k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "LD_PRELOAD")}
    with tempfile.TemporaryDirectory() as tmp:
        fixtures(tmp)
        child = os.path.join(tmp, "child.py")
        with open(child, "w") as f:
            f.write(CHILD)
        cmd = [sys.executable, child, os.path.abspath(args.python_dir)]
        if args.limit:
            v1 = os.path.join(tmp, "cgroup-v1")
            with open(v1, "w") as f:
                f.write("4:memory:/job\n0::/\n")
            fake = (f"mount --bind {v1} /proc/$$/cgroup && mount -t tmpfs none /sys/fs/cgroup/memory && "
                    f"mkdir -p /sys/fs/cgroup/memory/job && "
                    f"echo {args.limit << 20} > /sys/fs/cgroup/memory/job/memory.limit_in_bytes")
        print(f"{'kind':<18} {'alone MB':>9} {'s':>5} {args.together:>3} at once MB {'per request':>11} {'s':>6}  after MB")
        for kind in args.kinds.split(";"):
            run = cmd + [kind, tmp, str(args.together)]
            if args.limit:
                run = ["unshare", "-m", "--propagation", "private", "sh", "-c", f"{fake} && exec " + " ".join(
                    f"'{a}'" for a in run)]
            p = subprocess.run(run, env=env, capture_output=True, text=True, timeout=900)
            if p.returncode != 0 or not p.stdout.strip():
                print(f"{kind:<18} failed: rc {p.returncode} {p.stderr.strip()[-200:]}")
                continue
            out = json.loads(p.stdout.strip().splitlines()[-1])
            a, t = out["alone"], out["together"]
            failed = (" failed: " + t["failed"][0]) if t["failed"] else ""
            print(f"{kind:<18} {a['peak'] / 2**20:9.0f} {a['s']:5.2f} {t['peak'] / 2**20:13.0f} "
                  f"{t['peak'] / 2**20 / args.together:11.0f} {t['s']:6.2f}  {out['after'] / 2**20:7.0f}{failed}")


if __name__ == "__main__":
    main()
