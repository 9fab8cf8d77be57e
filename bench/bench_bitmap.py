"""A 2-channel 2048x2048 uint16 bitmap from lists beside numpy compositing and matplotlib imshow.

varnu: `await render_py(...)` of a BitmapLayer document (CYX order, the pixels as one Python list
of ints, each channel windowed and tinted) into a 2048x2048 raster. matplotlib: the same two
channels as a numpy array, windowed, tinted and summed with numpy, shown with `imshow` in a
2048x2048 Agg figure, drawn and copied out as bytes. Interleaved, medians. Goal: varnu within
1.5x of numpy + imshow.
"""

import time

from timing import median_ms, timed_render

import numpy
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import varnu._internal as internal

SIDE = 2048
REPS = 5
WINDOWS = ((1000.0, 40000.0), (500.0, 60000.0))
COLORS = ((1.0, 0.0, 1.0), (0.0, 1.0, 0.0))


def channels():
    y, x = numpy.mgrid[0:SIDE, 0:SIDE].astype(numpy.float64) / SIDE
    a = (32768 + 30000 * numpy.sin(9 * x) * numpy.cos(7 * y)).astype(numpy.uint16)
    b = (numpy.hypot(x - 0.5, y - 0.5) * 90000).clip(0, 65535).astype(numpy.uint16)
    return numpy.stack([a, b])


def varnu(values):
    document = {"plot_type": "LayeredPlot", "width": SIDE, "height": SIDE, "aspect_ratio_mode": "Ignore",
                "plot_params": {"layers": [{"layer_type": "BitmapLayer", "layer_params": {
                    "shape": [2, SIDE, SIDE], "dimension_order": "CYX",
                    "channel_settings": [{"window": list(w), "color": list(c)} for w, c in zip(WINDOWS, COLORS)],
                    "data": {"dtype": "Uint16", "values": values},
                    "model_matrix": [1.0 / SIDE, 0, 0, 0, 0, 1.0 / SIDE, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]}}]}}

    return timed_render(internal.render_py, **document)


def matplotlib(data):
    t0 = time.perf_counter()
    rgb = numpy.zeros((SIDE, SIDE, 3), dtype=numpy.float32)
    for channel, (lo, hi), color in zip(data, WINDOWS, COLORS):
        t = numpy.clip((channel.astype(numpy.float32) - lo) / (hi - lo), 0, 1)
        rgb += t[:, :, None] * numpy.asarray(color, dtype=numpy.float32)
    numpy.clip(rgb, 0, 1, out=rgb)
    fig = Figure(figsize=(SIDE / 72, SIDE / 72), dpi=72)
    canvas = FigureCanvasAgg(fig)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    ax.imshow(rgb, interpolation="nearest", origin="lower")
    canvas.draw()
    out = bytes(canvas.buffer_rgba())
    return time.perf_counter() - t0, out


def main():
    data = channels()
    values = data.ravel().tolist()
    varnu(values)  # warm-up
    v_times, m_times = [], []
    for _ in range(REPS):
        v_times.append(varnu(values)[0])
        m_times.append(matplotlib(data)[0])
    v, m = median_ms(v_times), median_ms(m_times)
    print(f"2-channel {SIDE}x{SIDE} uint16 bitmap into {SIDE}x{SIDE} (medians of {REPS}): varnu from a list {v:.0f} ms,"
          f" numpy + imshow {m:.0f} ms, varnu/(numpy + imshow) = {v / m:.2f} (goal <= 1.5)"
          f" {'met' if v / m <= 1.5 else 'MISSED'}")


if __name__ == "__main__":
    main()
