"""Label masks: BitmaskLayer on the GPU, in SVG (decoded PNG pictures) and in picks."""

import re

import numpy as np
import pytest

from conftest import col, embedded_png, pick, pixel, render, svg

import varnu._internal as internal

RED, BLUE, GREEN = [255, 0, 0], [0, 0, 255], [0, 255, 0]


def uniform(rgb):
    return {"color_mode": "UniformRgb", "color_params": rgb}


def grid(rows):
    """Labels from a list of strings, one character per pixel, row 0 on top."""
    return [int(ch) for row in rows for ch in row]


def mask(rows, channels, **params):
    """A one-channel (or C-channel, rows given per channel) mask placed one output pixel per texel."""
    planes = rows if isinstance(rows[0], list) else [rows]
    h, w = len(planes[0]), len(planes[0][0])
    data = [v for plane in planes for v in grid(plane)]
    base = {"layer_id": "m", "shape": [len(planes), h, w], "data": col(data, "Uint8"),
            "channel_settings": channels, "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}
    return ("BitmaskLayer", {**base, **params})


def png_of(svg_text):
    return embedded_png(svg_text).convert("RGBA")


def close(actual, expected, tol=2):
    return all(abs(a - e) <= tol for a, e in zip(actual, expected))


RING = ["000000",
        "011110",
        "011110",
        "011110",
        "011110",
        "000000"]


def test_fill_leaves_label_zero_transparent_and_applies_opacity():
    raw = render(mask(["01", "12"], [{"fill_color": uniform(RED)}], opacity=0.5), width=2, height=2)
    assert pixel(raw, 2, 0, 0) == (0, 0, 0, 0)  # row 0 is the top row
    for x, y in [(1, 0), (0, 1), (1, 1)]:
        assert close(pixel(raw, 2, x, y), (255, 0, 0, 128))


def test_outline_band_without_fill():
    raw = render(mask(RING, [{"stroked": True, "filled": False, "stroke_color": uniform(BLUE)}]), width=6, height=6)
    assert pixel(raw, 6, 1, 1) == (0, 0, 255, 255)  # corner of the object: next to label 0
    assert pixel(raw, 6, 4, 2) == (0, 0, 255, 255)
    assert pixel(raw, 6, 2, 2) == (0, 0, 0, 0)  # interior stays transparent
    assert pixel(raw, 6, 0, 0) == (0, 0, 0, 0)  # background


def test_zero_width_outline_draws_nothing_and_mask_border_is_no_boundary():
    channel = {"stroked": True, "filled": False, "stroke_color": uniform(BLUE)}
    raw = render(mask(RING, [{**channel, "stroke_width": {"size_mode": "UniformSize", "size_params": 0}}]),
                 width=6, height=6)
    assert all(pixel(raw, 6, x, y)[3] == 0 for x in range(6) for y in range(6))
    # An object covering the whole mask touches only the border: no band at all.
    raw = render(mask(["11", "11"], [channel]), width=2, height=2)
    assert all(pixel(raw, 2, x, y)[3] == 0 for x in range(2) for y in range(2))


def test_outline_and_fill_never_overlap():
    raw = render(mask(RING, [{"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN)}]),
                 width=6, height=6)
    assert pixel(raw, 6, 1, 3) == (0, 0, 255, 255)
    assert pixel(raw, 6, 2, 3) == (0, 255, 0, 255)


def test_later_channel_mixes_over_earlier_and_alpha_is_the_larger():
    planes = [["11"], ["11"]]
    channels = [{"fill_color": uniform(RED), "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.4}},
                {"fill_color": uniform(BLUE), "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}}]
    raw = render(mask(planes, channels), width=2, height=1)
    # Red keeps its colour at 0.4; blue mixes over it: mix(red, blue, 0.5) = (0.5, 0, 0.5); alpha 0.5.
    assert close(pixel(raw, 2, 0, 0), (128, 0, 128, 128))


HALF = {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}
UNSELECTED = {"criteria_mode": "Categorical", "criteria_params": {"codes": col([1]), "included_codes": [2]}}


# A colour drawn where no earlier channel drew keeps its colour at its opacity (straight alpha, as
# every other layer draws); where one did, it mixes over that channel's colour. Fills are read inside
# the object (2, 2), outlines on its band (1, 1); raster and SVG picture alike.
@pytest.mark.parametrize("planes,channels,at,expected", [
    (RING, [{"fill_color": uniform(RED), "fill_opacity": HALF}], (2, 2), (255, 0, 0, 128)),
    (RING, [{"fill_color": uniform(RED), "selection_criteria": [UNSELECTED], "enable_background_fill_color": False,
             "enable_background_fill_opacity": True, "background_fill_opacity": 0.5}], (2, 2), (255, 0, 0, 128)),
    (RING, [{"fill_color": uniform(RED), "selection_criteria": [UNSELECTED], "enable_background_fill_opacity": True,
             "background_fill_opacity": 0.25}], (2, 2), (200, 200, 200, 64)),
    (RING, [{"stroked": True, "filled": False, "stroke_color": uniform(BLUE), "stroke_opacity": HALF}], (1, 1),
     (0, 0, 255, 128)),
    # Opaque red, then blue at 0.5 over it.
    ([RING, RING], [{"fill_color": uniform(RED)}, {"fill_color": uniform(BLUE), "fill_opacity": HALF}], (2, 2),
     (128, 0, 128, 255)),
    # The first channel has no object here: the second keeps its colour.
    ([["0" * 6] * 6, RING], [{"fill_color": uniform(RED)}, {"fill_color": uniform(BLUE), "fill_opacity": HALF}],
     (2, 2), (0, 0, 255, 128)),
])
def test_channel_colours_keep_their_colour_at_their_opacity(planes, channels, at, expected):
    layer = mask(planes, channels)
    raw = render(layer, width=6, height=6)
    assert close(pixel(raw, 6, *at), expected), pixel(raw, 6, *at)
    picture = png_of(svg(layer, width=6, height=6))
    assert close(picture.getpixel(at), expected), picture.getpixel(at)


def test_filter_removes_and_selection_greys_per_object():
    codes = {"criteria_mode": "Categorical", "criteria_params": {"codes": col([1, 2, 3]), "included_codes": [1, 3]}}
    channel = {"fill_color": uniform(RED), "filtering_criteria": [codes]}
    raw = render(mask(["123"], [channel]), width=3, height=1)
    assert pixel(raw, 3, 0, 0) == (255, 0, 0, 255)
    assert pixel(raw, 3, 1, 0) == (0, 0, 0, 0)  # object 1 (code 2) is filtered out
    channel = {"fill_color": uniform(RED), "selection_criteria": [codes]}
    raw = render(mask(["123"], [channel]), width=3, height=1)
    assert pixel(raw, 3, 1, 0) == (200, 200, 200, 255)
    assert pixel(raw, 3, 2, 0) == (255, 0, 0, 255)


def test_background_stroke_width_widens_only_unselected_objects():
    rows = ["0000000000000000"] + ["0111111002222220"] * 6 + ["0000000000000000"]
    select = {"criteria_mode": "Categorical", "criteria_params": {"codes": col([1, 2]), "included_codes": [1]}}
    base = {"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN),
            "selection_criteria": [select], "enable_background_stroke_color": False,
            "enable_background_fill_color": False, "enable_background_stroke_width": True}
    raw = render(mask(rows, [{**base, "background_stroke_width": 3}]), width=16, height=8)
    assert pixel(raw, 16, 3, 3) == (0, 255, 0, 255)  # selected object: band of 1
    assert pixel(raw, 16, 11, 3) == (0, 0, 255, 255)  # unselected: band of 3 reaches 2 pixels in
    raw = render(mask(rows, [base]), width=16, height=8)  # flag without a value: normal width
    assert pixel(raw, 16, 11, 3) == (0, 255, 0, 255)


def test_normalized_stroke_width_is_a_fraction_of_the_plot_height():
    rows = ["0" * 40] * 10 + ["0" * 10 + "1" * 20 + "0" * 10] * 20 + ["0" * 40] * 10
    channel = {"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN),
               "stroke_width": {"size_mode": "UniformSize", "size_params": 0.1}}
    raw = render(mask(rows, [channel], stroke_width_unit_mode="Normalized"), width=40, height=40)
    assert pixel(raw, 40, 13, 20) == (0, 0, 255, 255)  # 4-pixel band: columns 10..13
    assert pixel(raw, 40, 14, 20) == (0, 255, 0, 255)


def test_per_object_colours_match_between_gpu_and_svg():
    rows = ["123"]
    fills = [
        {"color_mode": "InstancedRgb", "color_params": {"r_values": col([255, 0, 10]), "g_values": col([0, 255, 20]),
                                                        "b_values": col([0, 0, 30])}},
        {"color_mode": "CategoricalCustom", "color_params": {"values": col([-1, 0, 4], "Int32"),
                                                             "colormap": [RED, GREEN, BLUE]}},
        {"color_mode": "Quantitative", "color_params": {"values": col([4, 5, 6]), "colormap": "Greys",
                                                        "domain": [5, 5]}},
        {"color_mode": "CategoricalCustom", "color_params": {"values": col([16777217, 16777216, 4294967295], "Uint32"),
                                                             "colormap": [RED, GREEN, BLUE]}},
    ]
    for fill in fills:
        raw = render(mask(rows, [{"fill_color": fill}]), width=3, height=1)
        picture = png_of(svg(mask(rows, [{"fill_color": fill}]), width=3, height=1))
        for x in range(3):
            assert close(pixel(raw, 3, x, 0), picture.getpixel((x, 0))), (fill["color_mode"], x)
    # Custom palette: code -1 of three colours is the last colour, code 4 the second. Integer codes
    # are exact: 16777217 (not an f32) is 2 modulo 3, 16777216 is 1, and 4294967295 is the i32 -1,
    # the last colour.
    expected = {1: [(0, 0, 255, 255), (255, 0, 0, 255), (0, 255, 0, 255)],
                3: [(0, 0, 255, 255), (0, 255, 0, 255), (0, 0, 255, 255)]}
    for k, colours in expected.items():
        layer = mask(rows, [{"fill_color": fills[k]}])
        picture = png_of(svg(layer, width=3, height=1))
        raw = render(layer, width=3, height=1)
        assert [picture.getpixel((x, 0)) for x in range(3)] == colours
        assert [pixel(raw, 3, x, 0) for x in range(3)] == colours


@pytest.mark.parametrize("dtype,labels", [
    ("Uint32", [16777217, 16777216]),
    ("Int32", [16777217, 16777218]),
    ("Uint32", [4294967295, 4294967294]),
    ("Int64", [2 ** 40 + 1, 2 ** 40 + 2]),
])
def test_neighbouring_labels_that_f32_rounds_together_stay_apart(dtype, labels):
    # Two objects side by side: each pixel touches the other label, so both are outline pixels.
    layer = mask(["11"], [{"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN)}],
                 data=col(labels, dtype), shape=[1, 1, 2])
    raw = render(layer, width=2, height=1)
    picture = png_of(svg(layer, width=2, height=1))
    for x in range(2):
        assert pixel(raw, 2, x, 0) == (0, 0, 255, 255)
        assert picture.getpixel((x, 0)) == (0, 0, 255, 255)


@pytest.mark.parametrize("dtype", ["Uint64", "Int64"])
def test_labels_of_2_to_the_32_and_above_are_objects_of_their_own(dtype):
    # 2^32 has no low bits and 2^32 + 1 the low bits of 1: each is an object of its own, drawn and
    # outlined against its neighbours, beyond every per-object column, and picked whole.
    a, b, c = 2 ** 32, 1, 2 ** 32 + 1
    labels = [[a] * 3 + [b] * 3] * 3 + [[c] * 6] * 3
    red_for_1 = {"color_mode": "InstancedRgb", "color_params": {"r_values": col([255]), "g_values": col([0]),
                                                                "b_values": col([0])}}
    layer = data_mask([["0" * 6] * 6], [{"stroked": True, "stroke_color": uniform(BLUE), "fill_color": red_for_1}],
                      data=col([v for row in labels for v in row], dtype))
    raw = render(layer, width=6, height=6)
    picture = png_of(svg(layer, width=6, height=6))
    black, red = (0, 0, 0, 255), (255, 0, 0, 255)
    for (x, y), want in [((0, 0), black), ((4, 0), red), ((1, 4), black), ((4, 4), black),
                         ((2, 1), BLUE + [255]), ((4, 2), BLUE + [255]), ((4, 3), BLUE + [255]), ((1, 3), BLUE + [255])]:
        assert pixel(raw, 6, x, y) == tuple(want), (x, y)
        assert picture.getpixel((x, y)) == tuple(want), (x, y)
    for (x, y), want in [((0, 0), a), ((4, 0), b), ((4, 4), c)]:
        (hit,) = pick(x + 0.5, 5.5 - y, layer, width=6, height=6)
        assert hit["info"]["channel_0"] == str(want)


def test_labels_beyond_a_per_object_column_draw_nothing_instead_of_failing():
    opacity = {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1])}}
    layer = mask(["12"], [{"fill_color": uniform(RED), "fill_opacity": opacity}])
    raw = render(layer, width=2, height=1)
    assert pixel(raw, 2, 0, 0) == (255, 0, 0, 255)
    assert pixel(raw, 2, 1, 0)[3] == 0
    picture = png_of(svg(layer, width=2, height=1))
    assert picture.getpixel((1, 0))[3] == 0


# ---- SVG ---------------------------------------------------------------------------------------------


def test_svg_picture_pixels_and_direct_placement():
    out = svg(mask(["01", "11"], [{"fill_color": uniform(BLUE)}], opacity=0.5), width=2, height=2)
    assert 'style="image-rendering: pixelated"' in out
    assert re.search(r'<image height="2"[^>]* width="2" x="0" y="0"', out)
    picture = png_of(out)
    assert picture.size == (2, 2)
    assert picture.getpixel((0, 0)) == (0, 0, 0, 0)
    assert picture.getpixel((1, 0)) == (0, 0, 255, 128)


def test_svg_outline_width_snaps_to_whole_pixels():
    rows = ["000000"] + ["011110"] * 4 + ["000000"]
    channel = {"stroked": True, "filled": False, "stroke_color": uniform(BLUE),
               "stroke_width": {"size_mode": "UniformSize", "size_params": 1.5}}
    picture = png_of(svg(mask(rows, [channel]), width=6, height=6))
    assert picture.size == (6, 6)  # err 0: no upscaling
    assert picture.getpixel((2, 3)) == (0, 0, 255, 255)  # 1.5 snapped to 2 texels
    channel["stroke_width"]["size_params"] = 1
    picture = png_of(svg(mask(rows, [channel]), width=6, height=6))
    assert picture.getpixel((2, 3)) == (0, 0, 0, 0)


def test_svg_upscales_for_thin_outlines_and_scales_plain_fills():
    # 4 output pixels per texel, 2-pixel outline: half a texel, drawn at 4x resolution.
    model = [4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    channel = {"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN),
               "stroke_width": {"size_mode": "UniformSize", "size_params": 2}}
    out = svg(mask(["11", "11"], [channel], model_matrix=model), width=8, height=8)
    assert png_of(out).size == (8, 8)
    assert "scale(" not in out
    # A filled channel without outline at 3 pixels per texel keeps the mask's size in a scaling group.
    model = [3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    out = svg(mask(["12", "21"], [{"fill_color": uniform(RED)}], model_matrix=model), width=6, height=6)
    assert png_of(out).size == (2, 2)
    assert "scale(3,3)" in out


def test_svg_upscaled_outline_pixels():
    rows = ["0000", "0110", "0110", "0000"]
    model = [4, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    channel = {"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN),
               "stroke_width": {"size_mode": "UniformSize", "size_params": 2}}
    picture = png_of(svg(mask(rows, [channel], model_matrix=model), width=16, height=16))
    assert picture.size == (16, 16)
    assert picture.getpixel((4, 8)) == (0, 0, 255, 255)  # first 2 picture pixels of the object: outline
    assert picture.getpixel((5, 8)) == (0, 0, 255, 255)
    assert picture.getpixel((6, 8)) == (0, 255, 0, 255)


def test_svg_mask_outside_the_plot_area_adds_nothing():
    out = svg(mask(["11"], [{}], pixel_offset=[20, 0]), width=4, height=4)
    assert "<image" not in out and "clip" not in out


def test_empty_mask_draws_nothing_instead_of_failing():
    layer = ("BitmaskLayer", {"shape": [1, 0, 3], "data": col([], "Uint8"), "channel_settings": [{}],
                              "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels", "pixel_offset": [1, 1]})
    assert "<image" not in svg(layer, width=4, height=4)
    assert all(v == 0 for v in render(layer, width=4, height=4)[:-1])


# ---- picks -------------------------------------------------------------------------------------------


def data_mask(planes, channels, **params):
    """A mask of W x H texels scaled onto the unit data square."""
    h, w = len(planes[0]), len(planes[0][0])
    model = [1 / w, 0, 0, 0, 0, 1 / h, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    return mask(planes, channels, data_unit_mode_x="Data", data_unit_mode_y="Data", model_matrix=model, **params)


def test_pick_reports_column_row_and_label_of_every_channel():
    planes = [["1200", "0034"], ["5000", "0006"]]
    codes = {"criteria_mode": "Categorical", "criteria_params": {"codes": col([0] * 6), "included_codes": [1]}}
    layer = data_mask(planes, [{}, {"filtering_criteria": [codes]}])
    # Screen y is counted up from the bottom: (15, 75) lies in column 0 of the top row.
    assert pick(15, 75, layer, width=100, height=100) == [
        {"layer_id": "m", "info": {"x": "0", "y": "0", "channel_0": "1", "channel_1": "0"}}]
    assert pick(90, 10, layer, width=100, height=100)[0]["info"] == {
        "x": "3", "y": "1", "channel_0": "4", "channel_1": "0"}
    assert pick(60, 75, layer, width=100, height=100)[0]["info"]["channel_1"] == "0"  # label 0 is reported as is


def test_pick_in_pixel_units_or_off_the_mask_answers_nothing():
    assert pick(1, 1, mask(["11"], [{}]), width=2, height=2) == []
    layer = data_mask([["11"]], [{}], pixel_offset=[3, 0])
    assert pick(10, 10, layer, width=100, height=100) == []


# ---- outline widths on texels that are not square on screen -------------------------------------------

# A 6 x 6 object in a 10 x 10 mask that fills the output (aspect ratio ignored), so texels are
# W/10 x H/10 pixels: a width is converted along each axis with that axis's texel size.
OBJECT = ["0" * 10] * 2 + ["00" + "1" * 6 + "00"] * 6 + ["0" * 10] * 2
STRETCH_Y = [1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1]  # camera: data y 0 .. 0.5 fills the height


def first_run(line):
    """Length of the first run of True in a boolean line."""
    on = np.flatnonzero(line)
    if on.size == 0:
        return 0
    gaps = np.flatnonzero(np.diff(on) != 1)
    return int((gaps[0] + 1) if gaps.size else on.size)


def bands(rgba):
    """(left, top) thickness in pixels of the blue band of the object, through its middle."""
    blue = (rgba[..., 2] > 200) & (rgba[..., 1] < 50) & (rgba[..., 3] > 200)
    h, w = blue.shape
    return first_run(blue[h // 2]), first_run(blue[:, w // 2])


@pytest.mark.parametrize("unit, width, size, model, camera, want", [
    # Pixels and Normalized (of the plot height): the same number of output pixels on every side.
    ("Pixels", 4, (200, 100), (0.1, 0.1), None, (4, 4)),
    ("Pixels", 4, (100, 200), (0.1, 0.1), None, (4, 4)),
    ("Normalized", 0.04, (200, 100), (0.1, 0.1), None, (4, 4)),
    ("Normalized", 0.04, (100, 200), (0.1, 0.1), None, (8, 8)),
    # Data: 0.1 data units along each axis, whatever the texels' data size (0.1 x 0.05 here) and
    # the camera's stretch: a texel on the left and right, two above and below, 20 pixels each.
    ("Data", 0.1, (200, 100), (0.1, 0.05), STRETCH_Y, (20, 20)),
])
def test_outline_band_is_as_wide_on_every_side_of_stretched_texels(unit, width, size, model, camera, want):
    w, h = size
    channel = {"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN),
               "stroke_width": {"size_mode": "UniformSize", "size_params": width}}
    matrix = [model[0], 0, 0, 0, 0, model[1], 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    layer = mask(OBJECT, [channel], data_unit_mode_x="Data", data_unit_mode_y="Data", model_matrix=matrix,
                 stroke_width_unit_mode=unit)
    view = {"width": w, "height": h, "aspect_ratio_mode": "Ignore", **({"camera_view": camera} if camera else {})}
    raw = render(layer, **view)
    got = bands(np.frombuffer(raw[:-1], np.uint8).reshape(h, w, 4))
    assert all(abs(g - e) <= 1 for g, e in zip(got, want)), ("raster", got, want)
    # SVG: the picture fills the output; its pixels are scaled to output pixels along each axis.
    picture = np.asarray(png_of(svg(layer, **view)))
    ph, pw = picture.shape[:2]
    left, top = bands(picture)
    got = (left * w / pw, top * h / ph)
    assert all(abs(g - e) <= 1 for g, e in zip(got, want)), ("svg", got, want, picture.shape)
    # Picks answer the object on its band and nothing just outside it (y counted up from the bottom).
    tx, ty = w / 10, h / 10
    inside = [(2 * tx + want[0] / 2, h / 2), (w / 2, h - 2 * ty - want[1] / 2)]
    outside = [(2 * tx - 1, h / 2), (w / 2, h - 2 * ty + 1)]
    for (x, y), label in [(p, "1") for p in inside] + [(p, "0") for p in outside]:
        (hit,) = pick(x, y, layer, **view)
        assert hit["info"]["channel_0"] == label, (x, y)


# ---- outlines agree with the fill at any scale and offset ----------------------------------------------

# A 24 x 24 mask cut into 14 cells (a Voronoi partition, every texel labelled) with one-texel islands
# of another cell's label on a lattice, so that a line from a pixel can leave its cell and come back
# into it, drawn over a whole output of W x H pixels (texels W/24 x H/24 pixels) shifted by a part of
# a pixel: once filled with a colour per cell, once outlined and not filled.
T = 24
_rng = np.random.default_rng(5)
_seeds = _rng.random((14, 2)) * T
_yy, _xx = np.mgrid[0:T, 0:T] + 0.5
CELLS = (np.argmin((_xx[..., None] - _seeds[:, 0]) ** 2 + (_yy[..., None] - _seeds[:, 1]) ** 2, axis=-1) + 1)
CELLS[3::7, 2::7] = CELLS[3::7, 2::7] % 14 + 1


def cells_layer(w, h, shift, channel, theta=0.0, cells=CELLS):
    # The mask spans the data unit square; the camera turns it by theta about the output's centre
    # (shrunk to fit when turned) and moves it `shift` pixels right and down.
    k = 0.7 if theta else 1.0
    c, s = k * np.cos(theta), k * np.sin(theta)
    camera = [c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 2 * shift / w, -2 * shift / h, 0, 1]
    th, tw = cells.shape
    layer = ("BitmaskLayer", {"layer_id": "m", "shape": [1, th, tw], "data": col(cells.ravel().tolist(), "Uint8"),
                              "model_matrix": [1 / tw, 0, 0, 0, 0, 1 / th, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
                              "channel_settings": [channel]})
    return layer, {"width": w, "height": h, "aspect_ratio_mode": "Ignore", "camera_view": camera}


def shown_cells(w, h, shift, theta=0.0, cells=CELLS):
    """The cell each output pixel shows in the filled picture (its red value is 4 x the label), -1
    where it shows none."""
    reds = {"color_mode": "InstancedRgb", "color_params": {
        "r_values": col([4 * k for k in range(1, 15)], "Uint8"), "g_values": col([0] * 14, "Uint8"),
        "b_values": col([0] * 14, "Uint8")}}
    layer, view = cells_layer(w, h, shift, {"fill_color": reds}, theta, cells)
    rgba = np.frombuffer(render(layer, **view)[:-1], np.uint8).reshape(h, w, 4)
    assert np.isin(rgba[..., 3], [0, 255]).all()
    return np.where(rgba[..., 3] > 0, rgba[..., 0].astype(int) // 4, -1)


def outline_ink(w, h, shift, width, theta=0.0, cells=CELLS):
    channel = {"stroked": True, "filled": False, "stroke_color": uniform(BLUE),
               "stroke_width": {"size_mode": "UniformSize", "size_params": width}}
    layer, view = cells_layer(w, h, shift, channel, theta, cells)
    return np.frombuffer(render(layer, **view)[:-1], np.uint8).reshape(h, w, 4)[..., 3] > 0, (layer, view)


def within_reach_of_another(shown, reach):
    """Pixels from which another label is shown by a pixel up to `reach` pixels away along the row,
    the column or a diagonal (beyond 64 pixels, by 64 of them spread over the reach); pixels beyond
    the output show what the nearest pixel on its border shows (the mask covers the output and its
    border is no boundary)."""
    h, w = shown.shape
    padded = np.pad(shown, reach, mode="edge")
    out = np.zeros(shown.shape, bool)
    reaches = range(1, reach + 1) if reach <= 64 else [1 + (j - 1) * (reach - 1) // 63 for j in range(1, 65)]
    for t in reaches:
        for dx, dy in [(t, 0), (-t, 0), (0, t), (0, -t), (t, t), (-t, t), (t, -t), (-t, -t)]:
            out |= padded[reach + dy:reach + dy + h, reach + dx:reach + dx + w] != shown
    return out


@pytest.mark.parametrize("w, h, shift, width", [
    (33, 33, 0.0, 1), (33, 33, 0.25, 1), (33, 33, 0.5, 1),   # 1.375 pixels a texel
    (53, 53, 0.0, 1), (53, 53, 0.25, 1), (53, 53, 0.5, 1),   # 2.21
    (60, 60, 0.0, 1), (60, 60, 0.25, 1), (60, 60, 0.5, 1),   # 2.5: pixel centres on texel edges
    (32, 32, 0.5, 1), (53, 33, 0.25, 1),                     # 4/3; texels 2.21 x 1.375
    (53, 53, 0.25, 2), (33, 53, 0.5, 3), (60, 60, 0.0, 3),   # wider outlines
    (240, 240, 0.25, 30), (130, 101, 0.5, 17),               # walked texel by texel: 10 and 5.4 x 4.2 pixels a texel
    (12, 12, 0.25, 5), (200, 200, 0.0, 70),                  # half a pixel a texel; 64 pixels spread over 70
])
def test_outline_inks_exactly_where_the_fill_shows_another_cell_nearby(w, h, shift, width):
    shown = shown_cells(w, h, shift)
    # The fill picks texels as the placement puts them: the texel under each pixel centre (pixel
    # centres within 1e-4 texel of a texel edge may go either way).
    u = (np.arange(w) + 0.5 - shift) * T / w
    v = (np.arange(h) + 0.5 - shift) * T / h
    col_, row = np.clip(np.floor(u), 0, T - 1).astype(int), np.clip(np.floor(v), 0, T - 1).astype(int)
    sure = (np.abs(u - np.rint(u)) > 1e-4)[None, :] & (np.abs(v - np.rint(v)) > 1e-4)[:, None]
    assert (shown == CELLS[row][:, col_])[sure].all()
    # The outline inks every pixel within its width of a pixel showing another cell, and no other.
    ink, (layer, view) = outline_ink(w, h, shift, width)
    want = within_reach_of_another(shown, width)
    assert (ink & ~want).sum() == 0 and (want & ~ink).sum() == 0, (int((ink & ~want).sum()), int((want & ~ink).sum()))
    if width == 1:
        # SVG: the picture's pixels alike, one picture pixel around each.
        picture = np.asarray(png_of(svg(layer, **view)))
        labels = np.kron(CELLS, np.ones((picture.shape[0] // T, picture.shape[1] // T), int))
        assert ((picture[..., 3] > 0) == within_reach_of_another(labels, 1)).all()


@pytest.mark.parametrize("theta, width, w, h", [
    (0.3, 1, 61, 53), (0.3, 2, 61, 53), (-1.1, 1, 61, 53),
    (0.3, 9, 181, 163), (np.pi / 4, 7, 181, 163),   # walked along the row and column, pixel by pixel along a diagonal
])
def test_turned_outlines_ink_exactly_where_the_fill_shows_another_cell_nearby(theta, width, w, h):
    # Under a turned camera the mask covers part of the output: where it covers every pixel within
    # the outline's reach, the outline inks exactly the pixels near another cell; none off the mask.
    shown = shown_cells(w, h, 0.25, theta)
    ink, _ = outline_ink(w, h, 0.25, width, theta)
    covered = shown >= 0
    inside = ~within_reach_of_another(np.where(covered, 0, 1), width) & covered
    assert inside.sum() > 1000 and not (ink & ~covered).any()
    want = within_reach_of_another(shown, width)
    assert (ink == want)[inside].all(), int((ink != want)[inside].sum())


# One cell with islands of another cell one texel wide: inside it, on the mask's border and in its
# corner. Most pixels lie far from every island, many look just short of one or just reach it (and
# along texel edges where texels are 7.5 pixels), and near the border they look beyond the mask.
ISLANDS = np.ones((30, 30), int)
ISLANDS[[17, 0, 29, 6, 12], [9, 13, 29, 22, 0]] = 2


@pytest.mark.parametrize("w, h, shift, width", [
    (240, 240, 0.25, 20), (240, 240, 0.0, 24),   # 8 pixels a texel: 2.5 and 3 texels
    (225, 225, 0.0, 22), (225, 225, 0.5, 15),    # 7.5: looks that end on a texel edge
    (219, 153, 0.5, 31), (90, 90, 0.0, 12),      # 7.3 x 5.1; 3 pixels a texel
])
def test_wide_outline_inks_exactly_around_islands_far_apart(w, h, shift, width):
    shown = shown_cells(w, h, shift, cells=ISLANDS)
    ink, _ = outline_ink(w, h, shift, width, cells=ISLANDS)
    want = within_reach_of_another(shown, width)
    assert want.sum() > 500 and (~want).sum() > 5000
    assert (ink == want).all(), (int((ink & ~want).sum()), int((want & ~ink).sum()))


# ---- construction --------------------------------------------------------------------------------------


def one(**params):
    return {"shape": [1, 1, 1], "data": col([1], "Uint8"), "channel_settings": [{}], **params}


CONSTRUCTION = [
    ({}, "shape length (0) must match the number of dimensions in dimension_order CYX (3)"),
    ({"shape": [1, 2, 3], "data": col([1] * 5, "Uint32"), "channel_settings": [{}]},
     "data length (5) must equal the product of shape dimensions [1, 2, 3] (= 6)"),
    ({"shape": [65536, 65536, 1], "channel_settings": [{}]},
     "data length (0) must equal the product of shape dimensions [65536, 65536, 1] (= 4294967296)"),
    ({"shape": [1, 1, 1], "data": col([1], "Uint8")}, "channel_settings must contain at least one channel"),
    ({"shape": [2, 4, 4], "data": col([0] * 32, "Uint8"), "channel_settings": [{}]},
     "channel_settings length 1 did not match C dimension size (2)"),
    ({"shape": [4, 2, 4], "dimension_order": "YCX", "data": col([0] * 32, "Uint8"), "channel_settings": [{}]},
     "channel_settings length 1 did not match C dimension size (2)"),
    (one(stroke_width_unit_mode="Data", data_unit_mode_y="Pixels"),
     "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'"),
    (one(dimension_order="cyx"), "unknown variant `cyx`"),
    (one(channel_settings=[{"background_fill_color": [0, 0, 256]}]), "called `Result::unwrap()` on an `Err` value"),
    (one(channel_settings=[[True, True, None, None, None, None, None, [], [], None, None, None, None, None,
                             True, True, False, False, False, 1]]), "fewer elements in array"),
    ("nope", "expected struct BitmaskLayerParams"),
]


@pytest.mark.parametrize("params,message", CONSTRUCTION)
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("BitmaskLayer", params), width=2, height=2)
    assert message in str(info.value)


def test_construction_accepts_data_stroke_units_with_only_y_in_data():
    render(("BitmaskLayer", one(stroke_width_unit_mode="Data", data_unit_mode_x="Pixels")), width=2, height=2)


def test_channel_setting_defaults_and_array_form():
    # {} is filled black; [true, false] is stroked and not filled, outline black of width 1.
    raw = render(mask(["1"], [{}]), width=1, height=1)
    assert pixel(raw, 1, 0, 0) == (0, 0, 0, 255)
    raw = render(mask(RING, [[True, False]]), width=6, height=6)
    assert pixel(raw, 6, 1, 1) == (0, 0, 0, 255)
    assert pixel(raw, 6, 2, 2) == (0, 0, 0, 0)
    raw = render(mask(RING, [{"stroked": True, "filled": False, "stroke_width": None}]), width=6, height=6)
    assert pixel(raw, 6, 1, 1) == (0, 0, 0, 255)


def test_too_many_textures_fail_with_a_clear_message():
    rgb = {"color_mode": "InstancedRgb", "color_params": {"r_values": col([1]), "g_values": col([1]),
                                                          "b_values": col([1])}}
    channels = [{"fill_color": rgb, "stroke_color": rgb}] * 3
    with pytest.raises(internal.VarnuRequestError) as info:
        render(mask([["1"], ["1"], ["1"]], channels), width=1, height=1)
    assert "BitmaskLayer needs 19 textures but the GPU allows 16 per shader stage" in str(info.value)


@pytest.mark.parametrize("width", [float("nan"), float("inf"), -2.0])
def test_unusable_outline_widths_draw_fill_only(width):
    channel = {"stroked": True, "stroke_color": uniform(BLUE), "fill_color": uniform(GREEN),
               "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": col([width])}}}
    raw = render(mask(RING, [channel]), width=6, height=6)
    assert pixel(raw, 6, 1, 1) == (0, 255, 0, 255)
    picture = png_of(svg(mask(RING, [channel]), width=6, height=6))
    assert picture.getpixel((1, 1)) == (0, 255, 0, 255)
