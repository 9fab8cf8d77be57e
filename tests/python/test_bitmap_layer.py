"""The multichannel image: BitmapLayer on the GPU, in SVG (embedded PNG) and in picks."""

import math
import re

import pytest

from conftest import col, embedded_png, pick, pixel, render, svg, with_defaults

import varnu._internal as internal


def channel(window, color):
    return {"window": list(window), "color": list(color)}


RED = channel([0, 3], [1, 0, 0])
PIXELS = dict(data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")


def bitmap(shape, values, channels, dtype="Uint8", **params):
    return ("BitmapLayer", {"shape": shape, "data": col(values, dtype), "channel_settings": channels, **params})


def scale_matrix(sx, sy):
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]


# Rendered plots are 10 x 10 pixels unless a test says otherwise.
render = with_defaults(render, width=10, height=10)
svg = with_defaults(svg, width=10, height=10)


def png_pixels(text):
    """Decodes the single embedded PNG of an SVG text: (size, list of RGBA pixels top row first)."""
    image = embedded_png(text)
    assert image.mode == "RGBA"
    return image.size, list(image.getdata())


# The same 2 x 2 ramp 0 1 / 2 3 (top row first) in two axis orders.
RAMP_LAYOUTS = [("CYX", [1, 2, 2], [0, 1, 2, 3]), ("YXC", [2, 2, 1], [0, 1, 2, 3]), ("XYC", [2, 2, 1], [0, 2, 1, 3])]


@pytest.mark.parametrize("order,shape,values", RAMP_LAYOUTS)
def test_gpu_draws_row_zero_at_the_top_in_every_axis_order(order, shape, values):
    raw = render(bitmap(shape, values, [RED], dimension_order=order, **PIXELS))
    # The image covers the 2 x 2 pixels at the bottom-left corner of the plot area.
    assert pixel(raw, 10, 0, 8) == (0, 0, 0, 255)
    assert pixel(raw, 10, 1, 8) == (85, 0, 0, 255)
    assert pixel(raw, 10, 0, 9) == (170, 0, 0, 255)
    assert pixel(raw, 10, 1, 9) == (255, 0, 0, 255)
    assert pixel(raw, 10, 2, 9) == (0, 0, 0, 0)
    assert pixel(raw, 10, 0, 7) == (0, 0, 0, 0)


def near(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def test_gpu_adds_channels_saturates_and_applies_opacity():
    full = channel([0, 1], [1, 0, 0])
    two_channels = bitmap([2, 1, 1], [1, 1], [full, channel([0, 1], [0, 1, 0])], **PIXELS)
    assert pixel(render(two_channels), 10, 0, 9) == (255, 255, 0, 255)
    two_reds = bitmap([2, 1, 1], [1, 1], [full, full], **PIXELS)
    assert pixel(render(two_reds), 10, 0, 9) == (255, 0, 0, 255)
    half = bitmap([1, 1, 1], [1], [full], opacity=0.5, **PIXELS)
    assert near(pixel(render(half), 10, 0, 9), (255, 0, 0, 128))


def test_gpu_empty_window_is_a_step_and_nan_contributes_nothing():
    # Window [5, 5]: values up to the bound give nothing, values just above it the full colour.
    step = bitmap([1, 1, 3], [5, 5.001, math.nan], [channel([5, 5], [0, 1, 0])], dtype="Float32", **PIXELS)
    raw = render(step)
    assert pixel(raw, 10, 0, 9) == (0, 0, 0, 255)
    assert pixel(raw, 10, 1, 9) == (0, 255, 0, 255)
    assert pixel(raw, 10, 2, 9) == (0, 0, 0, 255)


def test_gpu_data_units_offset_and_model_matrix_place_the_image():
    # A 2 x 2 image scaled into the unit data square fills the whole (square) plot area.
    layer = bitmap([1, 2, 2], [0, 1, 2, 3], [RED], model_matrix=scale_matrix(0.5, 0.5))
    raw = render(layer)
    assert pixel(raw, 10, 0, 0) == (0, 0, 0, 255)
    assert pixel(raw, 10, 9, 0) == (85, 0, 0, 255)
    assert pixel(raw, 10, 0, 9) == (170, 0, 0, 255)
    assert pixel(raw, 10, 9, 9) == (255, 0, 0, 255)
    # A pixel offset moves it by whole image pixels (here 3 right, 2 up) inside the margins.
    offset = bitmap([1, 1, 1], [3], [RED], pixel_offset=[3, 2], bounds={"margin_left": 1, "margin_bottom": 1},
                    **PIXELS)
    raw = render(offset)
    assert pixel(raw, 10, 4, 6) == (255, 0, 0, 255)
    assert sum(pixel(raw, 10, x, y)[3] for x in range(10) for y in range(10)) == 255


def test_gpu_zero_size_image_draws_nothing():
    raw = render(bitmap([1, 0, 5], [], [RED], **PIXELS))
    assert set(raw[:-1]) == {0}


def test_svg_of_a_small_bitmap_is_exact():
    out = svg(bitmap([1, 2, 2], [0, 1, 2, 3], [RED], layer_id="img", opacity=0.75, **PIXELS))
    uri = re.search(r'href="(data:image/png;base64,[^"]*)"', out).group(1)
    assert out == (
        '<g>\n<defs>\n<clipPath id="img_clip_path">\n<rect height="10" width="10" x="0" y="0"/>\n</clipPath>\n'
        '</defs>\n<g height="10" width="10">\n<g clip-path="url(#img_clip_path)" transform="translate(0,0)">\n'
        f'<image height="2" href="{uri}" opacity="0.75" style="image-rendering: pixelated" width="2" x="0" y="8"/>\n'
        '</g>\n</g>\n</g>')
    assert png_pixels(out) == ((2, 2), [(0, 0, 0, 255), (85, 0, 0, 255), (170, 0, 0, 255), (255, 0, 0, 255)])


def test_svg_composite_windows_without_the_gpu_floor():
    layers = [
        # Two channels at full window add up; three full reds saturate.
        (bitmap([2, 1, 1], [1, 1], [channel([0, 1], [1, 0, 0]), channel([0, 1], [0, 1, 0])]), (255, 255, 0, 255)),
        (bitmap([3, 1, 1], [1, 1, 1], [channel([0, 1], [1, 0, 0])] * 3), (255, 0, 0, 255)),
        # Halfway through a tiny window is half the colour here.
        (bitmap([1, 1, 1], [0.00005], [channel([0, 0.0001], [1, 0, 0])], dtype="Float32"), (128, 0, 0, 255)),
        # An inverted window inverts the ramp.
        (bitmap([1, 1, 1], [0], [channel([10, 0], [1, 0, 0])], dtype="Float32"), (255, 0, 0, 255)),
        # A NaN value, and a value equal to both bounds of an empty window, contribute nothing.
        (bitmap([2, 1, 1], [math.nan, 1], [channel([0, 1], [1, 0, 0]), channel([0, 1], [0, 1, 0])],
                dtype="Float32"), (0, 255, 0, 255)),
        (bitmap([1, 1, 1], [5], [channel([5, 5], [1, 0, 0])], dtype="Float32"), (0, 0, 0, 255)),
    ]
    for layer, expected in layers:
        assert png_pixels(svg(layer)) == ((1, 1), [expected])


def test_svg_places_scaled_images_in_a_scaling_group():
    out = svg(bitmap([1, 2, 2], [0, 1, 2, 3], [RED], model_matrix=scale_matrix(3, 3), pixel_offset=[1, 0], **PIXELS))
    # Corner (1, 0) scaled by 3 sits at x = 3; the 6-pixel-high image tops out at 10 - 6 = 4.
    assert '<g transform="translate(3,4) scale(3,3)">\n<image height="2"' in out
    assert 'width="2" x="0" y="0"/>' in out


def test_svg_of_an_image_without_pixels_is_an_empty_group():
    out = svg(bitmap([1, 0, 5], [], [RED], layer_id="e", **PIXELS))
    assert "<image" not in out
    assert 'clip-path="url(#e_clip_path)"' in out


# 4 x 4 image scaled into the unit square of a 100 x 100 plot: 25 screen pixels per image pixel.
# Channel 0 holds 10 * row + column, channel 1 its negative (CYX).
GRID = [10 * r + c for r in range(4) for c in range(4)]
GRID_LAYER = bitmap([2, 4, 4], GRID + [-v for v in GRID], [RED, RED], dtype="Int16", layer_id="g",
                    model_matrix=scale_matrix(0.25, 0.25))


@pytest.mark.parametrize("x,y,column,row", [
    (10, 90, 0, 0), (90, 10, 3, 3), (30, 60, 1, 1),
    (100, 50, 3, 2),  # the right edge belongs to the last column
    (50, 0, 2, 3),  # the bottom edge to the last row
])
def test_pick_reports_column_row_and_every_channel(x, y, column, row):
    value = 10 * row + column
    assert pick(x, y, GRID_LAYER) == [{"layer_id": "g", "info": {
        "x": str(column), "y": str(row), "channel_0": str(value), "channel_1": str(-value)}}]


def test_pick_with_offset_and_the_cases_that_answer_nothing():
    offset = bitmap([1, 4, 4], range(16), [channel([0, 1], [1, 0, 0])], layer_id="o", pixel_offset=[10, 20],
                    model_matrix=[0.04, 0, 0, 0, 0, 0.04, 0, 0, 0, 0, 1, 0, -0.4, -0.8, 0, 1])
    # Data point (10.5, 20.5) in image-pixel units: column 0, row 3.
    assert pick(2, 2, offset) == [{"layer_id": "o", "info": {"x": "0", "y": "3", "channel_0": "12"}}]

    assert pick(50, 50, bitmap([1, 4, 4], range(16), [RED], **PIXELS)) == []  # Pixels units: no pick
    zero = bitmap([1, 4, 4], range(16), [RED], model_matrix=[0] * 16)
    assert pick(50, 50, zero) == []  # singular matrix
    assert pick(50, 50, bitmap([1, 2, 2], range(4), [RED], pixel_offset=[1, 1])) == []  # left of and below the image


CONSTRUCTION = [
    ({}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)"),
    ({"shape": [3, 2, 4], "data": col(range(23)), "channel_settings": [RED] * 3},
     "data length (23) must equal the product of shape dimensions [3, 2, 4] (= 24)"),
    ({"shape": [65536, 65536, 1], "data": col([]), "channel_settings": [RED]},
     "data length (0) must equal the product of shape dimensions [65536, 65536, 1] (= 4294967296)"),
    ({"shape": [1, 1, 1], "data": col([1])}, "channel_settings must contain at least one channel"),
    ({"shape": [3, 2, 4], "data": col(range(24)), "channel_settings": [RED] * 2},
     "channel_settings length 2 did not match C dimension size (3)"),
    ({"shape": [3, 2, 4], "dimension_order": "YXC", "data": col(range(24)), "channel_settings": [RED] * 3},
     "channel_settings length 3 did not match C dimension size (4)"),
    ({"shape": [2, 1, 1], "data": col([1, 2]), "channel_settings": [RED, channel([0, 1], [0.5, 1.5, 0.0])]},
     "Channel 1 color (0.5, 1.5, 0) has components outside the range [0.0, 1.0]."),
    ({"dimension_order": "cyx"},
     "unknown variant `cyx`, expected one of `CXY`, `CYX`, `XCY`, `XYC`, `YCX`, `YXC`"),
    ({"pixel_offset": [1.5, 2]}, "invalid type: floating point `1.5`, expected u32"),
    ({"pixel_offset": [-1, 0]}, "invalid value: integer `-1`, expected u32"),
    ({"pixel_offset": [3]}, "invalid length 1"),
    ({"channel_settings": [{"window": [0, 1]}]}, "missing field `color`"),
    ({"opacity": None}, "invalid type: unit value, expected f32"),
    (["id", None, "Data", "Data", None, None, "CYX", [], [], 1.0, col([]), 1], "fewer elements in array"),
    ("nope", "expected struct BitmapLayerParams"),
]


@pytest.mark.parametrize("params,message", CONSTRUCTION)
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("BitmapLayer", params))
    assert message in str(info.value)


def test_accepted_edge_parameters():
    # Zero-size axes, an empty or inverted window, and the array form all build.
    render(bitmap([1, 0, 5], [], [RED]))
    render(bitmap([1, 1, 1], [1], [channel([10, 0], [1, 0, 0])]))
    out = svg(("BitmapLayer", ["arr", None, "Pixels", "Pixels", None, None, "YXC", [1, 1, 1],
                               [channel([0, 1], [0, 0, 1])], 1.0, col([1], "Uint8")]))
    assert 'id="arr_clip_path"' in out
    assert png_pixels(out) == ((1, 1), [(0, 0, 255, 255)])
