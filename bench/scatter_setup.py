"""Shared by the scatter benchmarks: the points, the varnu document that draws them, one timed
render, and the floor program that draws the same points with nothing around the draw."""

import array
import asyncio
import os
import random
import subprocess
import tempfile
import time

from timing import BUILD

SIZE = 1024
RADIUS = 2
SEED = 7
TABLEAU10 = (0x4E79A7, 0xF28E2C, 0xE15759, 0x76B7B2, 0x59A14F, 0xEDC949, 0xAF7AA1, 0xFF9DA7, 0x9C755F, 0xBAB0AB)


def scatter_points(n):
    """(xs, ys, codes) as Python lists: n uniformly random points in 0..1 and their codes 0..9,
    from one seed, so that every benchmark draws the same points."""
    rng = random.Random(SEED)
    xs = [rng.random() for _ in range(n)]
    ys = [rng.random() for _ in range(n)]
    codes = [rng.randrange(len(TABLEAU10)) for _ in range(n)]
    return xs, ys, codes


def varnu_document(xs, ys, codes, **extra):
    layer = {
        "layer_type": "PointLayer",
        "layer_params": {
            "position_x": {"dtype": "Float32", "values": xs},
            "position_y": {"dtype": "Float32", "values": ys},
            "point_radius": {"size_mode": "UniformSize", "size_params": RADIUS},
            "fill_color": {"color_mode": "Categorical",
                           "color_params": {"codes": {"dtype": "Uint8", "values": codes}, "colormap": "Tableau10"}},
        },
    }
    return {"plot_type": "LayeredPlot", "plot_params": {"layers": [layer]}, "width": SIZE, "height": SIZE, **extra}


def varnu_once(document):
    """(seconds in the render_py call, seconds awaiting its result, result bytes), timed as
    timing.timed_render does."""
    import varnu._internal as internal  # only where varnu renders: a process of another tool never loads it

    holder = []

    async def run():
        t0 = time.perf_counter()
        future = internal.render_py(**document)
        t1 = time.perf_counter()
        out = await future
        holder.append((t1 - t0, time.perf_counter() - t1, out))
    asyncio.run(run())
    return holder[0]


def varnu_raster(xs, ys, codes):
    """(seconds, seconds inside the render_py call, RGBA bytes) of one raster render."""
    call, wait, out = varnu_once(varnu_document(xs, ys, codes))
    return call + wait, call, out[:-1]


class Floor:
    """The floor program (build/bench/bench_scatter_floor) as a server, one line per render: the
    same instanced draw with the un-premultiply pass on a warm device with warm pipelines, plus the
    creation and release of one device, which every request pays."""

    def __init__(self, xs, ys, codes, env=None):
        exe = os.path.join(BUILD, "bench", "bench_scatter_floor")
        if not os.path.exists(exe):
            raise SystemExit(f"floor program missing ({exe}); build with `make build`")
        self.file = tempfile.NamedTemporaryFile(suffix=".bin")
        array.array("f", xs).tofile(self.file)
        array.array("f", ys).tofile(self.file)
        self.file.write(bytes(codes))
        self.file.flush()
        self.proc = subprocess.Popen([exe, self.file.name, str(len(xs))], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)
        self.variant = self.ask("variant")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def render(self, n, cold=False):
        """(seconds, mean alpha, seconds of the device creation alone). Cold: drawn on the new
        device with pipelines made for it, as a request draws."""
        fields = dict(f.split("=") for f in self.ask(("cold " if cold else "") + str(n)).split()[1:])
        return float(fields["total_ms"]) / 1000.0, float(fields["mean_alpha"]), float(fields["device_ms"]) / 1000.0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.file.close()
