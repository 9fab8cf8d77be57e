"""Colour-bar and point-size legends end to end: SVG layout, bar colours on the GPU, parameter errors."""

import re

import numpy as np
import pytest

from conftest import pixel, render, svg, unwrap

import varnu._internal as internal

LINE = re.compile(r'<line [^>]*x1="([^"]+)" x2="([^"]+)" y1="([^"]+)" y2="([^"]+)"/>')
TEXT = re.compile(r'<text dominant-baseline="([a-z-]+)" [^>]*text-anchor="([a-z]+)" [^>]*x="([^"]+)" y="([^"]+)">\n'
                  r'([^\n]*)\n</text>')
IMAGE = re.compile(r'<g transform="translate\(([^,]+),([^)]+)\) scale\(([^,]+),([^)]+)\)">\n<image height="(\d+)" '
                   r'href="data:image/png;base64,[^"]+"[^>]*width="(\d+)"')

VIRIDIS_START = (68, 1, 84)
VIRIDIS_END = (253, 231, 37)


def colour_bar(**params):
    params.setdefault("layer_id", "lg")
    return ("LegendColormapQuantitativeLayer", params)


def parts(text):
    """(images, segments, labels) of a legend SVG, numbers as floats (SVG y downward)."""
    images = [tuple(float(v) for v in m) for m in IMAGE.findall(text)]
    segments = [tuple(float(v) for v in m) for m in LINE.findall(text)]
    labels = [(baseline, anchor, float(x), float(y), label) for baseline, anchor, x, y, label in TEXT.findall(text)]
    return images, segments, labels


def close(actual, expected, tolerance=2):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


def test_colour_bar_defaults_svg():
    # 300 x 100: bar from x 7 to 293 (room for half an end label on either side) between y 70 and 84
    # (SVG 16..30), axis line at y 68 (SVG 32).
    out = svg(colour_bar(), width=300, height=100)
    images, segments, labels = parts(out)
    # translate x, y; scale x, y; image rows, columns: 256 columns stretched over 286 pixels.
    assert images == [(7, 16, 286 / 256, 14, 1, 256)]
    assert segments == [(7, 293, 32, 32), (7, 7, 32, 38), (293, 293, 32, 38)]
    assert [l[4] for l in labels] == ["0", "1"]
    assert [(l[2], l[3]) for l in labels] == [(7, 41), (293, 41)]
    assert 'id="lg_legend_colormap_quantitative_layer_gradient_sublayer_clip_path"' in out
    assert "title_sublayer" not in out


def test_colour_bar_title_bounds_and_scale_labels():
    out = svg(colour_bar(title="Expression", bounds={"margin_left": 10, "margin_top": 5, "margin_right": 20},
                         scale={"domain": [0.5, 2500000], "range": [0, 1], "clamp": False}), width=300, height=100)
    images, segments, labels = parts(out)
    assert 'id="lg_legend_colormap_quantitative_layer_title_sublayer_clip_path"' in out
    title, low, high = labels
    # Anchored at (10, H - 5), hanging from its top.
    assert title == ("text-before-edge", "start", 10, 5, "Expression")
    # Bar between y = H - 35 and H - 21, from x = 10 + 7 to W - 20 - 7.
    assert images == [(17, 21, 256 / 256, 14, 1, 256)]
    assert segments[0] == (17, 273, 37, 37)
    assert (low[2], low[4]) == (17, "0.50")
    assert (high[2], high[4]) == (273, "2.50e6")


def test_vertical_colour_bar_layout():
    # 100 x 200 with bottom margin 20: bar x 0..14, y 27..184 (room for half the low label below it);
    # axis line at x 16, ticks pointing right.
    images, segments, labels = parts(svg(colour_bar(orientation="Vertical", bounds={"margin_bottom": 20}),
                                         width=100, height=200))
    assert images == [(0, 16, 14, 157 / 256, 256, 1)]
    assert segments == [(16, 16, 173, 16), (16, 22, 173, 173), (16, 22, 16, 16)]
    assert [(l[1], l[2], l[3], l[4]) for l in labels] == [("start", 25, 173, "0"), ("start", 25, 16, "1")]


def test_colour_bar_ticks_stay_at_the_bar_ends_whatever_the_aspect_mode():
    _, segments, _ = parts(svg(colour_bar(), width=300, height=100))
    _, kept, _ = parts(svg(colour_bar(), width=300, height=100, aspect_ratio_mode="Ignore"))
    assert segments == kept


@pytest.mark.parametrize("params,size,first,last", [
    # (x, y) in raw rows, top row first.
    ({}, (300, 100), (8, 20), (291, 20)),
    ({"reverse": True}, (300, 100), (291, 20), (8, 20)),
    ({"orientation": "Vertical", "bounds": {"margin_bottom": 20}}, (100, 200), (7, 171), (7, 17)),
    ({"orientation": "Vertical", "reverse": True, "bounds": {"margin_bottom": 20}}, (100, 200), (7, 17), (7, 171)),
])
def test_colour_bar_ends_show_the_colormap_ends(params, size, first, last):
    width, height = size
    raw = render(colour_bar(**params), width=width, height=height)
    assert close(pixel(raw, width, *first), VIRIDIS_START + (255,))
    assert close(pixel(raw, width, *last), VIRIDIS_END + (255,))


@pytest.mark.parametrize("params,size", [
    ({}, (300, 100)),
    ({"bounds": {"margin_left": 40, "margin_right": 30}}, (200, 100)),
    ({"orientation": "Vertical"}, (100, 200)),
])
def test_colour_bar_end_labels_stay_inside_the_output(params, size):
    # Labels as wide as they come ("-2.50e-6", "2.50e6"), centred on the bar's ends.
    width, height = size
    scale = {"domain": [-2.5e-6, 2500000], "range": [0, 1], "clamp": False}
    raw = np.frombuffer(render(colour_bar(scale=scale, **params), width=width, height=height)[:-1], np.uint8)
    alpha = raw.reshape(height, width, 4)[..., 3]
    bounds = params.get("bounds", {})
    left, right = bounds.get("margin_left", 0), width - bounds.get("margin_right", 0)
    inked = np.flatnonzero(alpha.max(axis=0))
    assert left <= inked.min() and inked.max() < right  # inside the legend's rectangle, so inside the output
    assert not alpha[-1].any() and not alpha[0].any()
    # Label ink on both sides of each end of the bar: the labels are centred on them.
    _, segments, _ = parts(svg(colour_bar(scale=scale, **params), width=width, height=height))
    horizontal = params.get("orientation") != "Vertical"
    for tick in segments[1:]:
        at = round(tick[0] if horizontal else tick[2])
        beside = alpha[:, at - 6:at] if horizontal else alpha[at - 6:at]
        after = alpha[:, at + 1:at + 7] if horizontal else alpha[at + 1:at + 7]
        assert beside.any() and after.any()


def test_colour_bar_draws_the_chosen_colormap():
    raw = render(colour_bar(colormap="Greys"), width=300, height=100)
    low, high = pixel(raw, 300, 8, 20), pixel(raw, 300, 291, 20)
    assert low[0] == low[1] == low[2] and high[0] == high[1] == high[2]
    assert abs(low[0] - high[0]) > 200
    assert pixel(raw, 300, 150, 10)[3] == 0  # nothing above the bar


@pytest.mark.parametrize("params,message", [
    ({"colormap": "Rainbow"}, unwrap("unknown variant `Rainbow`, expected one of `Plasma`, `Viridis`, `Greys`, "
                                     "`Magma`, `Jet`, `Bone`, `Copper`, `Density`, `Inferno`, `Cool`, `Hot`, "
                                     "`Spring`, `Summer`, `Autumn`, `Winter`, `Blues`, `Greens`, `Oranges`, "
                                     "`Purples`, `Reds`")),
    ({"orientation": "Diagonal"}, unwrap("unknown variant `Diagonal`, expected `Vertical` or `Horizontal`")),
    ({"scale": {"domain": [0, 1], "range": [0, 1]}}, unwrap("missing field `clamp`")),
])
def test_colour_bar_parameter_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(colour_bar(**params), width=30, height=30)
    assert message in str(info.value)


# ---- point-size legend ---------------------------------------------------------------------------

CIRCLE = re.compile(r'<circle cx="([^"]+)" cy="([^"]+)" fill="rgb\(([^)]+)\)" [^>]*r="([^"]+)"/>')
SQUARE = re.compile(r'<rect fill="rgb\(([^)]+)\)" height="([^"]+)" [^>]*width="([^"]+)" x="([^"]+)" y="([^"]+)"/>')


def point_size(**params):
    params.setdefault("layer_id", "ps")
    return ("LegendPointSizeQuantitativeLayer", params)


def circles(text):
    """(cx, cy, r) of every circle, SVG y downward; all filled with the default grey."""
    found = CIRCLE.findall(text)
    assert {fill for _, _, fill, _ in found} == {"120, 120, 120"}
    return [(float(x), float(y), round(float(r), 2)) for x, y, _, r in found]


def test_point_size_defaults_svg():
    # 200 x 100: radii 2, 4.67, 7.33, 10; R = 10, spacing 30; centres on y = 90 (SVG 10).
    out = svg(point_size(), width=200, height=100)
    assert circles(out) == [(10, 10, 2), (40, 10, 4.67), (70, 10, 7.33), (100, 10, 10)]
    _, _, labels = parts(out)
    # Anchored 14 pixels below the centre line, centred, hanging from their top.
    assert labels == [("text-before-edge", "middle", x, 24, text)
                      for x, text in zip((10, 40, 70, 100), ("0", "0.33", "0.67", "1"))]
    assert 'id="ps_legend_point_size_quantitative_layer_points_sublayer_clip_path"' in out


def test_point_size_title_moves_everything_down():
    out = svg(point_size(title="Fraction", bounds={"margin_left": 5, "margin_top": 3}), width=200, height=100)
    _, _, labels = parts(out)
    assert labels[0] == ("text-before-edge", "start", 5, 3, "Fraction")
    # Centre line y = 100 - 3 - 16 - 10 = 71 (SVG 29).
    assert circles(out) == [(15, 29, 2), (45, 29, 4.67), (75, 29, 7.33), (105, 29, 10)]
    assert [l[3] for l in labels[1:]] == [43] * 4


def test_point_size_vertical_and_descending_range():
    out = svg(point_size(orientation="Vertical", scale={"domain": [0, 100], "range": [10, 2], "clamp": False}),
              width=200, height=100)
    # The first value (largest point) at the bottom, y = 0 (SVG 100); labels to the right at x = 24.
    assert circles(out) == [(10, 100, 10), (10, 70, 7.33), (10, 40, 4.67), (10, 10, 2)]
    _, _, labels = parts(out)
    assert labels == [("middle", "start", 24, y, text) for y, text in zip((100, 70, 40, 10), ("0", "33.33", "66.67", "100"))]


@pytest.mark.parametrize("domain,expected", [
    ([0, 0.003], ["0", "0.001", "0.002", "0.003"]),
    ([1e6, 1e6 + 3], ["1.000000e6", "1.000001e6", "1.000002e6", "1.000003e6"]),
    ([0, 3], ["0", "1", "2", "3"]),
])
def test_point_size_labels_tell_the_steps_apart(domain, expected):
    out = svg(point_size(scale={"domain": domain, "range": [2, 10], "clamp": False}), width=200, height=100)
    assert [l[4] for l in parts(out)[2]] == expected


@pytest.mark.parametrize("domain,expected", [
    ([0, 0.004], ["0", "0.004"]),
    ([1e6, 1e6 + 1], ["1.000000e6", "1.000001e6"]),
    ([0.5, 2500000], ["0.50", "2.50e6"]),
])
def test_colour_bar_end_labels_tell_the_ends_apart(domain, expected):
    out = svg(colour_bar(scale={"domain": domain, "range": [0, 1], "clamp": False}), width=300, height=100)
    assert [l[4] for l in parts(out)[2]] == expected


def test_point_size_two_square_steps():
    out = svg(point_size(num_steps=2, point_shape_mode="Square", point_color=[200, 10, 30]), width=200, height=100)
    # Squares of side 2r around the centres (10, 10) and (40, 10).
    assert [tuple(m) for m in SQUARE.findall(out)] == [("200, 10, 30", "4", "4", "8", "8"),
                                                       ("200, 10, 30", "20", "20", "30", "0")]
    assert [l[4] for l in parts(out)[2]] == ["0", "1"]


def test_point_size_points_on_the_gpu():
    raw = render(point_size(point_color=[200, 10, 30]), width=200, height=100)
    assert pixel(raw, 200, 100, 10) == (200, 10, 30, 255)   # centre of the largest point
    assert pixel(raw, 200, 10, 10) == (200, 10, 30, 255)    # centre of the smallest
    assert pixel(raw, 200, 13, 10)[3] == 0                 # just outside its radius of 2
    assert pixel(raw, 200, 150, 50)[3] == 0


@pytest.mark.parametrize("params,message", [
    ({"num_steps": 1}, "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 1), so both ends of the domain "
                       "are represented"),
    ({"num_steps": 0}, "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 0), so both ends of the domain "
                       "are represented"),
    ({"num_steps": 4000000000}, "LegendPointSizeQuantitativeLayer num_steps must be <= 10000 (got 4000000000)"),
    ({"scale": {"domain": [0, 1], "clamp": True}}, unwrap("missing field `range`")),
    ({"point_shape_mode": "Star"}, unwrap("unknown variant `Star`, expected `Square` or `Circle`")),
])
def test_point_size_parameter_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(point_size(**params), width=30, height=30)
    assert message in str(info.value)
