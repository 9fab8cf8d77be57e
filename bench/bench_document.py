"""Document reading alone: a 10^6-element Float32 column given as a Python list.

The column stands in a point layer's parameters among the keys such a layer has. Times the
`render_py` call itself, which reads the keyword arguments into the document on the caller's
thread and returns (the request then fails on a worker at its unknown layer type, so nothing else
runs meanwhile), beside `numpy.array(list, dtype=numpy.float32)` of the same list,
interleaved, medians of several runs. Goal: reading <= 2x numpy's conversion.
"""

import asyncio
import random
import time

from timing import median_ms

import numpy

import varnu._internal as internal

N = 1_000_000
REPS = 15


async def read_once(values):
    layer_params = {"layer_id": "points", "position_x": {"dtype": "Float32", "values": values},
                    "point_radius": {"size_mode": "UniformSize", "size_params": 2},
                    "fill_color": {"color_mode": "UniformRgb", "color_params": [31, 119, 180]},
                    "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 1.0}}
    document = {"width": 1024, "height": 1024, "plot_type": "LayeredPlot",
                "plot_params": {"layers": [{"layer_type": "NoSuchLayer", "layer_params": layer_params}]}}
    t0 = time.perf_counter()
    future = internal.render_py(**document)
    elapsed = time.perf_counter() - t0
    try:
        await future
    except Exception:
        pass
    return elapsed


def main():
    rng = random.Random(11)
    floats = [rng.random() for _ in range(N)]
    ints = [rng.randrange(1 << 20) for _ in range(N)]
    print(f"reading a {N}-element Float32 column from a list (medians of {REPS})")
    print(f"{'list of':>10} {'varnu ms':>9} {'numpy ms':>9} {'varnu/numpy':>12}")
    for name, values in (("floats", floats), ("ints", ints)):
        asyncio.run(read_once(values[:10]))
        v_times, n_times = [], []
        for _ in range(REPS):
            v_times.append(asyncio.run(read_once(values)))
            t0 = time.perf_counter()
            numpy.array(values, dtype=numpy.float32)
            n_times.append(time.perf_counter() - t0)
        v, n = median_ms(v_times), median_ms(n_times)
        print(f"{name:>10} {v:>9.1f} {n:>9.1f} {v / n:>12.2f}   goal <= 2: {'met' if v / n <= 2 else 'MISSED'}")


if __name__ == "__main__":
    main()
