"""AxisLinearLayer end to end: tick lines and labels in SVG, pixels on the GPU, parameter errors."""

import re

import numpy as np
import pytest

from conftest import col, framing_camera, pixel, render, svg, uniform_size, unwrap

import varnu._internal as internal

LINE = re.compile(r'<line [^>]*x1="([^"]+)" x2="([^"]+)" y1="([^"]+)" y2="([^"]+)"/>')
TEXT = re.compile(r'<text [^>]*text-anchor="([a-z]+)" transform="rotate\(([^ ]+) [^)]*\)" x="([^"]+)" y="([^"]+)">\n'
                  r'([^\n]*)\n</text>')


def axis(**params):
    params.setdefault("layer_id", "ax")
    return ("AxisLinearLayer", params)


def parts(text):
    """(segments, labels) of an axis SVG; coordinates as numbers, SVG y downward."""
    segments = [tuple(float(v) for v in m) for m in LINE.findall(text)]
    labels = [(anchor, float(rot), float(x), float(y), label) for anchor, rot, x, y, label in TEXT.findall(text)]
    return segments, labels


def test_left_axis_svg_is_exact():
    out = svg(axis(position="Left", domain=[0, 1], tick_values=[0.5]), width=200, height=100, margin_left=40)
    text_attrs = ('dominant-baseline="middle" fill="rgb(0, 0, 0)" font-family="Helvetica" font-size="12" '
                  'font-style="normal" font-weight="normal" opacity="1" text-anchor="end"')
    assert out == (
        '<g>\n<defs>\n<clipPath id="ax_axis_layer_line_sublayer_clip_path">\n'
        '<rect height="100" width="200" x="0" y="0"/>\n</clipPath>\n</defs>\n<g height="100" width="200">\n'
        '<g clip-path="url(#ax_axis_layer_line_sublayer_clip_path)" transform="translate(0,0)">\n'
        '<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="40" x2="40" y1="100" y2="0"/>\n'
        '<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="40" x2="34" y1="50" y2="50"/>\n'
        '</g>\n<g clip-path="url(#ax_axis_layer_line_sublayer_clip_path)" transform="translate(0,0)">\n'
        f'<text {text_attrs} transform="rotate(0 31 50)" x="31" y="50">\n0.50\n</text>\n'
        '</g>\n</g>\n</g>')


# Margins: left 10, right 20, top 5, bottom 15 on a 130 x 60 view; domain [0, 100] over 100 pixels.
MARGINS = dict(width=130, height=60, margin_left=10, margin_right=20, margin_top=5, margin_bottom=15)


@pytest.mark.parametrize("position,line,tick,label", [
    # tick value 25; SVG y = 60 - y
    ("Bottom", (10, 110, 45, 45), (35, 35, 45, 51), ("start", 90, 35, 54)),
    ("Top", (10, 110, 5, 5), (35, 35, 5, -1), ("start", -90, 35, -4)),
    ("Left", (10, 10, 45, 5), (10, 4, 45 - 10, 45 - 10), ("end", 0, 1, 35)),
    ("Right", (110, 110, 45, 5), (110, 116, 35, 35), ("start", 0, 119, 35)),
])
def test_each_side_places_line_ticks_and_labels(position, line, tick, label):
    domain = [0, 100] if position in ("Top", "Bottom") else [0, 40]
    value = 25 if position in ("Top", "Bottom") else 10
    segments, labels = parts(svg(axis(position=position, domain=domain, tick_values=[value]), **MARGINS))
    assert segments == [line, tick]
    assert labels == [label + (str(value),)]


def test_computed_ticks_and_labels():
    segments, labels = parts(svg(axis(domain=[0, 100]), **MARGINS))
    assert [s[0] for s in segments[1:]] == [10 + 10 * i for i in range(11)]
    assert [l[4] for l in labels] == [str(10 * i) for i in range(11)]
    _, labels = parts(svg(axis(domain=[0, 1]), **MARGINS))
    assert [l[4] for l in labels] == ["0", "0.10", "0.20", "0.30", "0.40", "0.50", "0.60", "0.70", "0.80", "0.90", "1"]
    _, labels = parts(svg(axis(domain=[10, 0]), **MARGINS))  # descending
    assert [l[4] for l in labels] == [str(10 - i) for i in range(11)]
    assert [l[2] for l in labels] == [10 + 10 * i for i in range(11)]


def test_without_domain_the_visible_interval_is_used():
    # No camera, aspect ratio ignored: the unit square fills the plot area.
    segments, labels = parts(svg(axis(position="Left"), aspect_ratio_mode="Ignore", **MARGINS))
    assert [l[4] for l in labels][::5] == ["0", "0.50", "1"]
    assert [s[2] for s in segments[1:]][::5] == [45, 25, 5]


def test_given_ticks_labels_and_extrapolation():
    segments, labels = parts(svg(axis(domain=[0, 100], tick_values=[0, 2.5, 150], tick_labels=["a"]), **MARGINS))
    assert [l[4] for l in labels] == ["a", "2.50", "150"]
    assert segments[3][0] == 160  # outside the axis line, still drawn
    _, labels = parts(svg(axis(domain=[0, 1], tick_values=[1e7, 5e-4], tick_labels=["x", "y", "surplus"]), **MARGINS))
    assert [l[4] for l in labels] == ["x", "y"]
    _, labels = parts(svg(axis(domain=[0, 1], tick_values=[1e7, 5e-4]), **MARGINS))
    assert [l[4] for l in labels] == ["1.00e7", "5.00e-4"]


@pytest.mark.parametrize("domain,expected", [
    # Two decimals would print several ticks alike, or far from their values: more digits.
    ([0.002, 0.003], ["0.0020", "0.0021", "0.0022", "0.0023", "0.0024", "0.0025", "0.0026", "0.0027", "0.0028",
                      "0.0029", "0.0030"]),
    ([0, 0.05], ["0", "0.005", "0.010", "0.015", "0.020", "0.025", "0.030", "0.035", "0.040", "0.045", "0.050"]),
    ([1000, 1000.05], ["1000", "1000.005", "1000.010", "1000.015", "1000.020", "1000.025", "1000.030", "1000.035",
                       "1000.040", "1000.045", "1000.050"]),
    ([1e6, 1e6 + 5], ["1.0000000e6", "1.0000005e6", "1.0000010e6", "1.0000015e6", "1.0000020e6", "1.0000025e6",
                      "1.0000030e6", "1.0000035e6", "1.0000040e6", "1.0000045e6", "1.0000050e6"]),
    ([0, 0.004], ["0", "5.0000e-4", "0.0010", "0.0015", "0.0020", "0.0025", "0.0030", "0.0035", "0.0040"]),
    # Domains of any width spread their ticks over the axis (a given domain is placed in doubles).
    ([0, 4e-9], ["0", "5.00e-10", "1.00e-9", "1.50e-9", "2.00e-9", "2.50e-9", "3.00e-9", "3.50e-9", "4.00e-9"]),
    ([1e6, 1e6 + 1e-3], [f"1.000000000{i}e6" for i in range(10)] + ["1.0000000010e6"]),
    # Ranges whose two-decimal labels already read their ticks keep them.
    ([0, 2.5e6], ["0", "200000", "400000", "600000", "800000", "1.00e6", "1.20e6", "1.40e6", "1.60e6", "1.80e6",
                  "2.00e6", "2.20e6", "2.40e6"]),
    ([-5, 5], ["-5", "-4", "-3", "-2", "-1", "0", "1", "2", "3", "4", "5"]),
    ([0, 7], ["0", "0.50", "1", "1.50", "2", "2.50", "3", "3.50", "4", "4.50", "5", "5.50", "6", "6.50", "7"]),
])
def test_labels_tell_the_ticks_apart_and_read_their_values(domain, expected):
    segments, labels = parts(svg(axis(domain=domain), **MARGINS))
    texts = [l[4] for l in labels]
    assert texts == expected
    # The domain spans x 10..110.
    values = [domain[0] + (s[0] - 10) / 100 * (domain[1] - domain[0]) for s in segments[1:]]
    step = (values[-1] - values[0]) / (len(values) - 1)
    assert len(set(texts)) == len(texts)
    assert all(abs(float(t) - v) <= step / 2 for t, v in zip(texts, values))


def test_given_tick_values_take_the_digits_they_need():
    _, labels = parts(svg(axis(domain=[0, 1], tick_values=[0.5, 0.501, 0.502], tick_labels=["a"]), **MARGINS))
    assert [l[4] for l in labels] == ["a", "0.501", "0.502"]


@pytest.mark.parametrize("domain", [[5, 5], [0, float("nan")]])
def test_empty_domain_draws_only_the_domain_line(domain):
    out = svg(axis(domain=domain), **MARGINS)
    assert parts(out) == ([(10, 110, 45, 45)], [])
    assert "<text" not in out


def test_fit_outer_ticks_changes_nothing():
    assert svg(axis(domain=[0, 3], fit_outer_ticks=True), **MARGINS) == svg(axis(domain=[0, 3]), **MARGINS)


def test_gpu_draws_domain_line_ticks_and_labels_into_the_margin():
    # Left axis at x = 40.5: the 1-pixel band covers column 40 exactly; tick at y = 30.5 covers row 29 from the top.
    w, h = 100, 60
    raw = render(axis(position="Left", domain=[0, 1], tick_values=[0.5]),
                 width=w, height=h, margin_left=40.5, margin_bottom=0.5, margin_top=0.5)
    black = (0, 0, 0, 255)
    assert [pixel(raw, w, 40, y) for y in (1, 20, 58)] == [black] * 3
    assert [pixel(raw, w, x, 29) for x in (35, 38)] == [black] * 2
    assert pixel(raw, w, 33, 29)[3] == 0  # the tick is 6 pixels long
    assert pixel(raw, w, 40, 29) == black
    label_ink = [(x, y) for x in range(0, 40) for y in range(h) if pixel(raw, w, x, y)[3] > 0 and x < 34]
    assert label_ink and max(x for x, _ in label_ink) <= 31  # "0.50" ends at the anchor 9 pixels out
    assert all(pixel(raw, w, x, y)[3] == 0 for x in range(42, w) for y in range(h))  # nothing inside the plot


# A plot area from x = 20 to 280 and y = 40 to 200 (from the bottom) of a 300 x 200 output.
NARROW = dict(width=300, height=200, margin_left=20, margin_right=20, margin_bottom=40, aspect_ratio_mode="Ignore")


def ink_runs(row):
    """The centres (in pixels, x + 0.5 per column) of the runs of inked columns in one raster row."""
    inked = np.flatnonzero(row[:, 3] > 0)
    runs = np.split(inked, np.flatnonzero(np.diff(inked) > 1) + 1) if len(inked) else []
    return [run.mean() + 0.5 for run in runs]


@pytest.mark.parametrize("x0,x1", [
    (0, 4e-7), (0, 4e-9), (0, 1e-12), (0, 1e-30),  # near zero: 0.4 micrometres in metres, and narrower
    (-3e-9, 5e-9), (2.5e-6, 2.5e-6 + 3e-10),        # across zero; a deep zoom away from it
    (1e6, 1e6 + 16),                                # far from zero, at ticks that 32-bit floats hold
])
def test_a_narrow_view_range_puts_ticks_where_their_values_are_drawn(x0, x1):
    view = dict(NARROW, camera_view=framing_camera(x0, x1, 0, 1))
    segments, labels = parts(svg(axis(), **view))
    texts = [l[4] for l in labels]
    assert len(texts) >= 4 and len(set(texts)) == len(texts)
    assert [s[0] for s in segments[1:]] == [l[2] for l in labels]
    # The raster's tick marks (3 pixels below the axis line) ...
    axis_raw = np.frombuffer(render(axis(), **view)[:-1], np.uint8).reshape(200, 300, 4)
    ticks = ink_runs(axis_raw[200 - 40 + 2])
    assert ticks == pytest.approx([l[2] for l in labels], abs=0.6)
    # ... stand where points at the values their labels read are drawn: point i in a row of its own.
    values = [float(t) for t in texts]
    ys = [(i + 0.5) / len(values) for i in range(len(values))]
    points = ("PointLayer", {"layer_id": "p", "position_x": col(values), "position_y": col(ys),
                             "point_radius": uniform_size(2)})
    raw = np.frombuffer(render(points, **view)[:-1], np.uint8).reshape(200, 300, 4)
    drawn = [ink_runs(raw[round(200 - (40 + 160 * y))]) for y in ys]
    inside = [i for i, t in enumerate(ticks) if 23 <= t <= 277]  # points on the area's edge are cut
    assert len(inside) >= 3
    assert [drawn[i] for i in inside] == [[pytest.approx(ticks[i], abs=1.0)] for i in inside]


@pytest.mark.parametrize("x0,x1,expected", [
    (0, 10, [str(i) for i in range(11)]),
    (-5, 5, [str(i) for i in range(-5, 6)]),
    (0, 1, ["0", "0.10", "0.20", "0.30", "0.40", "0.50", "0.60", "0.70", "0.80", "0.90", "1"]),
])
def test_a_framed_view_keeps_the_ticks_at_its_ends(x0, x1, expected):
    # The camera's 32-bit terms put the view's ends a hair's breadth off the round values (10 may
    # become 9.9999997); the ticks at the ends stay, on the ends.
    segments, labels = parts(svg(axis(), **dict(NARROW, camera_view=framing_camera(x0, x1, 0, 1))))
    assert [l[4] for l in labels] == expected
    assert [round(s[0], 3) for s in segments[1:]] == [20 + 260 * i / (len(expected) - 1) for i in range(len(expected))]


def test_a_view_range_no_32_bit_float_tells_apart_draws_only_the_domain_line():
    # Points placed at 1e6 + 1e-4, 1e6 + 5e-4 ... are all the 32-bit value 1e6, drawn in one place.
    view = dict(NARROW, camera_view=framing_camera(1e6, 1e6 + 1e-3, 0, 1))
    assert parts(svg(axis(), **view)) == ([(20, 280, 160, 160)], [])


@pytest.mark.parametrize("params,message", [
    ({"position": "bottom"}, unwrap("unknown variant `bottom`, expected one of `Top`, `Right`, `Bottom`, `Left`")),
    ({"tick_values": 3}, unwrap("invalid type: integer `3`, expected a sequence")),
    ({"tick_labels": [1]}, unwrap("invalid type: integer `1`, expected a string")),
    ({"domain": [0, 1, 2]}, unwrap("invalid length 3, expected fewer elements in array")),
    ({"fit_outer_ticks": "yes"}, unwrap('invalid type: string \\"yes\\", expected a boolean')),
])
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(axis(**params))
    assert message in str(info.value)
