"""What a wide label outline costs beside a 1-pixel one.

A label mask of 12 large cells (a Voronoi partition of a T x T mask) drawn filled and outlined into
1024x1024, its texels 16, 4 and 1 output pixels wide (T = 64, 256, 1024): `await render_py(...)`
with the outline 1 and 64 pixels wide, and filled only for reference. Each figure comes from a fresh
process (one warm-up render, then the median of several), the processes interleaved. The outline
looks at up to 64 pixels in eight directions; pixels farther from every other label than that are
passed over with one read, and the others read a label only where a texel changes. Goal: a 64-pixel outline within 2x the
1-pixel outline's time where texels are large (16 pixels); the other rows show the trend.
"""

import os
import subprocess
import sys

from timing import median_ms

SIZE = 1024
CELLS = 12
TEXELS = (64, 256, 1024)
RUNS = 3
RENDERS = 5

RUN = r"""
import sys
sys.path.insert(0, sys.argv[1])
import numpy
from timing import timed_render  # puts the package first on the path, as here
import varnu._internal as internal

size, cells, texels, width, renders = (int(a) for a in sys.argv[2:7])
rng = numpy.random.default_rng(1)
seeds = rng.random((cells, 2)) * texels
yy, xx = numpy.mgrid[0:texels, 0:texels] + 0.5
labels = numpy.argmin((xx[..., None] - seeds[:, 0]) ** 2 + (yy[..., None] - seeds[:, 1]) ** 2, axis=-1) + 1
channel = {"filled": True, "stroked": width > 0, "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
           "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
           "stroke_width": {"size_mode": "UniformSize", "size_params": max(width, 1)}}
document = {"plot_type": "LayeredPlot", "width": size, "height": size, "aspect_ratio_mode": "Ignore",
            "plot_params": {"layers": [{"layer_type": "BitmaskLayer", "layer_params": {
                "shape": [1, texels, texels], "dimension_order": "CYX", "channel_settings": [channel],
                "model_matrix": [1 / texels, 0, 0, 0, 0, 1 / texels, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
                "data": {"dtype": "Uint32", "values": labels.ravel().tolist()}}}]}}
timed_render(internal.render_py, **document)  # warm-up: the pipeline is built once per process
print(" ".join(str(timed_render(internal.render_py, **document)[0]) for _ in range(renders)))
"""


def run(texels, width):
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", RUN, here, str(SIZE), str(CELLS), str(texels), str(width), str(RENDERS)],
                         check=True, capture_output=True, text=True).stdout
    return [float(v) for v in out.split()]


def main():
    times = {(t, w): [] for t in TEXELS for w in (0, 1, 64)}
    for _ in range(RUNS):
        for t in TEXELS:
            for w in (0, 1, 64):
                times[(t, w)] += run(t, w)
    print(f"{CELLS} cells into {SIZE}x{SIZE}, medians of {RUNS} processes x {RENDERS} renders:")
    for t in TEXELS:
        fill, one, wide = (median_ms(times[(t, w)]) for w in (0, 1, 64))
        ratio = wide / one
        goal = f" (goal <= 2) {'met' if ratio <= 2 else 'MISSED'}" if t == TEXELS[0] else ""
        print(f"  {SIZE // t:>2} px a texel (mask {t}x{t}): filled only {fill:.0f} ms, outline 1 px {one:.0f} ms,"
              f" 64 px {wide:.0f} ms, 64 px / 1 px = {ratio:.2f}{goal}")


if __name__ == "__main__":
    main()
