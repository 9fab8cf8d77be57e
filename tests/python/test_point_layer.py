"""The scatter plot: PointLayer on the GPU, in SVG and in picks."""

import math
import re

import numpy as np
import pytest

from conftest import QC_VIEW, codes, col, framing_camera, own_plot_area, pick, pick_many, pixel, render, svg
from conftest import svg_translation
from conftest import uniform_rgb, uniform_size

import varnu._internal as internal


def points(xs, ys, **params):
    return ("PointLayer", {"position_x": col(xs), "position_y": col(ys), **params})


MARK = dict(point_radius=uniform_size(10), fill_color=uniform_rgb(255, 0, 0), stroke_color=uniform_rgb(0, 0, 255),
            stroke_width=uniform_size(4))


def test_circle_with_fill_stroke_and_smooth_edge():
    raw = render(points([0.5], [0.5], **MARK))
    assert pixel(raw, 100, 50, 50) == (255, 0, 0, 255)  # centre: fill
    assert pixel(raw, 100, 53, 49) == (255, 0, 0, 255)
    assert pixel(raw, 100, 58, 49)[:3] == (0, 0, 255)  # inside the rim: stroke, drawn inwards
    edge = pixel(raw, 100, 59, 50)
    assert edge[:3] == (0, 0, 255) and 0 < edge[3] < 255  # partial coverage at the outline
    assert pixel(raw, 100, 61, 50) == (0, 0, 0, 0)  # beyond the radius
    assert pixel(raw, 100, 58, 58) == (0, 0, 0, 0)  # quad corner outside the circle


def test_square_has_hard_edges():
    raw = render(points([0.5], [0.5], point_shape_mode="Square", point_radius=uniform_size(10),
                        fill_color=uniform_rgb(0, 128, 0)))
    assert pixel(raw, 100, 41, 41) == (0, 128, 0, 255)  # corner of the square is covered
    assert pixel(raw, 100, 58, 58) == (0, 128, 0, 255)
    assert pixel(raw, 100, 39, 50) == (0, 0, 0, 0)
    assert pixel(raw, 100, 61, 50) == (0, 0, 0, 0)


def test_first_rows_are_the_top_of_the_plot():
    raw = render(points([0.5], [0.9], point_radius=uniform_size(3), fill_color=uniform_rgb(0, 0, 0)))
    assert pixel(raw, 100, 50, 10)[3] == 255  # y = 0.9 is near the top
    assert pixel(raw, 100, 50, 90)[3] == 0


def test_contain_aspect_centres_the_data_square():
    # 200 x 100: the unit square fills the height and the middle half of the width.
    raw = render(points([0.0, 1.0], [0.5, 0.5], point_radius=uniform_size(2), fill_color=uniform_rgb(0, 0, 0)),
                 width=200, height=100)
    assert pixel(raw, 200, 50, 50)[3] == 255
    assert pixel(raw, 200, 150, 50)[3] == 255
    assert pixel(raw, 200, 10, 50)[3] == 0
    raw = render(points([0.0], [0.5], point_radius=uniform_size(2), fill_color=uniform_rgb(0, 0, 0)),
                 width=200, height=100, aspect_ratio_mode="Ignore")
    assert pixel(raw, 200, 0, 50)[3] == 255


def test_filtered_point_leaves_no_pixel_and_unselected_is_background():
    crit = lambda lo: [{"criteria_mode": "Quantitative", "criteria_params": {"values": col([1, 2, 3]), "min": lo}}]
    raw = render(points([0.2, 0.5, 0.8], [0.5] * 3, point_radius=uniform_size(5), fill_color=uniform_rgb(255, 0, 0),
                        filtering_criteria=crit(2), selection_criteria=crit(3)))
    assert pixel(raw, 100, 20, 50) == (0, 0, 0, 0)  # filtered out
    assert pixel(raw, 100, 50, 50) == (200, 200, 200, 255)  # kept but not selected
    assert pixel(raw, 100, 80, 50) == (255, 0, 0, 255)  # selected


def test_per_element_colour_size_and_opacity():
    raw = render(points([0.25, 0.75], [0.5, 0.5],
                        point_radius={"size_mode": "InstancedSize", "size_params": {"values": col([3, 8], "Uint8")}},
                        fill_color={"color_mode": "Categorical",
                                    "color_params": {"codes": col([0, 1], "Int32"), "colormap": "Tableau10"}},
                        fill_opacity={"opacity_mode": "InstancedOpacity",
                                      "opacity_params": {"values": col([1.0, 0.5])}}))
    assert pixel(raw, 100, 25, 50) == (0x4C, 0x78, 0xA8, 255)  # Tableau10[0]
    r, g, b, a = pixel(raw, 100, 75, 50)
    assert (r, g, b) == (0xF5, 0x85, 0x18) and abs(a - 128) <= 1  # Tableau10[1] at half opacity
    assert pixel(raw, 100, 31, 50)[3] == 0  # radius 3 ends before 6 px
    assert pixel(raw, 100, 81, 50)[3] > 0  # radius 8 reaches 6 px


def test_unsigned_codes_are_the_i32_of_their_bits():
    # 4294967295 is code -1 (Category10 entry 9), 2147483648 is -2147483648 (entry 2), in colours
    # and in filters alike.
    codes_ = col([4294967295, 2147483648], "Uint32")
    fill = {"color_mode": "Categorical", "color_params": {"codes": codes_, "colormap": "Category10"}}
    layer = points([0.25, 0.75], [0.5, 0.5], layer_id="p", point_radius=uniform_size(6), fill_color=fill)
    raw = render(layer)
    assert pixel(raw, 100, 25, 50) == (23, 190, 207, 255)
    assert pixel(raw, 100, 75, 50) == (44, 160, 44, 255)
    keep = [{"criteria_mode": "Categorical", "criteria_params": {"codes": codes_, "included_codes": [-1]}}]
    filtered = points([0.25, 0.75], [0.5, 0.5], layer_id="p", point_radius=uniform_size(6), fill_color=fill,
                      filtering_criteria=keep)
    raw = render(filtered)
    assert pixel(raw, 100, 25, 50)[3] == 255 and pixel(raw, 100, 75, 50)[3] == 0
    circles = re.findall(r"<circle[^>]*>", svg(filtered))
    assert len(circles) == 1 and 'fill="rgb(23, 190, 207)"' in circles[0]
    assert pick(75, 50, filtered)[0]["info"]["index"] == "0"


def test_colours_when_every_input_is_per_element():
    def rgb(r, g, b):
        return {"color_mode": "InstancedRgb",
                "color_params": {"r_values": col(r, "Uint8"), "g_values": col(g, "Uint8"), "b_values": col(b, "Uint8")}}
    instanced = lambda mode, key, values: {f"{mode}_mode": f"Instanced{key}", f"{mode}_params": {"values": col(values)}}
    crit = {"criteria_mode": "Quantitative", "criteria_params": {"values": col([1, 0]), "min": 1}}
    raw = render(points([0.25, 0.75], [0.5, 0.5], point_radius=instanced("size", "Size", [10, 10]),
                        stroke_width=instanced("size", "Size", [3, 3]), fill_color=rgb([255, 0], [0, 0], [0, 0]),
                        stroke_color=rgb([0, 0], [0, 0], [255, 0]),
                        fill_opacity=instanced("opacity", "Opacity", [1.0, 1.0]),
                        stroke_opacity=instanced("opacity", "Opacity", [1.0, 0.5]),
                        selection_criteria=[crit],
                        enable_background_fill_color=True, background_fill_color=[0, 255, 0]))
    assert pixel(raw, 100, 25, 50) == (255, 0, 0, 255)  # selected: its own fill ...
    assert pixel(raw, 100, 33, 50) == (0, 0, 255, 255)  # ... and stroke
    assert pixel(raw, 100, 75, 50) == (0, 255, 0, 255)  # not selected: the background fill
    *grey, a = pixel(raw, 100, 83, 50)
    assert all(abs(c - 200) <= 1 for c in grey) and abs(a - 128) <= 1  # the background stroke, its own opacity


RED, BLUE, GREY, NONE = (255, 0, 0, 255), (0, 0, 255, 255), (200, 200, 200, 255), (0, 0, 0, 0)
DOUBLED = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]  # model matrix: data coordinates twice as large


def ring(cx, cy, radius, stroke, fill=RED, rim=BLUE):
    """The colours of a circle centred on the pixel corner (cx, cy) (from the top left) in a 100 x 100
    plot: its centre, its rim on both sides of both axes (1.5 px inside the radius; the fill when the
    stroke is 0) and the empty pixels 1.5 px beyond the radius."""
    inside = [(cx, cy), (cx + radius - 2, cy), (cx - radius + 1, cy), (cx, cy + radius - 2), (cx, cy - radius + 1)]
    beyond = [(cx + radius + 1, cy), (cx - radius - 2, cy), (cx, cy + radius + 1), (cx, cy - radius - 2)]
    return ([(inside[0], fill)] + [(xy, rim if stroke else fill) for xy in inside[1:]]
            + [(xy, NONE) for xy in beyond] + ([((cx + radius - stroke - 3, cy), fill)] if stroke > 3 else []))


def styled(xs, ys, radius=10, stroke=4, **params):
    return points(xs, ys, point_radius=uniform_size(radius), stroke_width=uniform_size(stroke),
                  fill_color=uniform_rgb(255, 0, 0), stroke_color=uniform_rgb(0, 0, 255), **params)


# Every unit mode of positions, radii and stroke widths, alone and mixed, with and without a selection
# and background styles: each document draws circles of known centre, radius and stroke in pixels.
SELECTED_FIRST = dict(selection_criteria=[codes([1, 0])])
UNITS = {
    "pixels": (styled([0.5], [0.5]), ring(50, 50, 10, 4)),
    "radius and stroke in data units": (
        styled([0.25], [0.25], 0.05, 0.02, point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
               stroke_width_unit_mode="Data", model_matrix=DOUBLED), ring(50, 50, 10, 4)),
    "radius and stroke normalised": (
        styled([0.25], [0.25], 0.1, 0.04, point_radius_unit_mode_x="Normalized",
               point_radius_unit_mode_y="Normalized", stroke_width_unit_mode="Normalized", model_matrix=DOUBLED),
        ring(50, 50, 10, 4)),
    "radius in pixels, stroke in data units": (
        styled([0.25], [0.25], 10, 0.02, stroke_width_unit_mode="Data", model_matrix=DOUBLED), ring(50, 50, 10, 4)),
    "radius in data units, stroke normalised": (
        styled([0.5], [0.5], 0.1, 0.04, point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data",
               stroke_width_unit_mode="Normalized"), ring(50, 50, 10, 4)),
    "positions in pixels": (
        styled([30], [70], data_unit_mode_x="Pixels", data_unit_mode_y="Pixels"), ring(30, 30, 10, 4)),
    "positions normalised": (
        styled([0.3], [0.7], data_unit_mode_x="Normalized", data_unit_mode_y="Normalized"), ring(30, 30, 10, 4)),
    "positions from integer and Float64 columns": (
        ("PointLayer", {**styled([], [])[1], "position_x": col([30], "Int16"), "position_y": col([70], "Float64"),
                        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"}), ring(30, 30, 10, 4)),
    "x in data units, y in pixels": (styled([0.3], [70], data_unit_mode_y="Pixels"), ring(30, 30, 10, 4)),
    "x normalised, y in data units": (styled([0.3], [0.7], data_unit_mode_x="Normalized"), ring(30, 30, 10, 4)),
    "x in pixels, y normalised, radius in data units": (
        styled([30], [0.7], 0.1, data_unit_mode_x="Pixels", data_unit_mode_y="Normalized",
               point_radius_unit_mode_x="Data", point_radius_unit_mode_y="Data"), ring(30, 30, 10, 4)),
    "per-element radius and stroke in data units": (
        points([0.25], [0.25], point_radius={"size_mode": "InstancedSize", "size_params": {"values": col([0.05])}},
               stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([0.02])}},
               fill_color=uniform_rgb(255, 0, 0), stroke_color=uniform_rgb(0, 0, 255), point_radius_unit_mode_x="Data",
               point_radius_unit_mode_y="Data", stroke_width_unit_mode="Data", model_matrix=DOUBLED),
        ring(50, 50, 10, 4)),
    "square, radius in data units": (
        styled([0.5], [0.5], 0.1, point_shape_mode="Square", point_radius_unit_mode_x="Data",
               point_radius_unit_mode_y="Data"), ring(50, 50, 10, 4) + [((58, 58), BLUE), ((53, 53), RED)]),
    "no stroke": (points([0.5], [0.5], point_radius=uniform_size(10), fill_color=uniform_rgb(255, 0, 0)),
                  ring(50, 50, 10, 0)),
    "unselected: background colours": (
        styled([0.25, 0.75], [0.5, 0.5], **SELECTED_FIRST), ring(25, 50, 10, 4) + ring(75, 50, 10, 4, GREY, GREY)),
    "unselected: own colours when the background is off": (
        styled([0.25, 0.75], [0.5, 0.5], enable_background_fill_color=False, enable_background_stroke_color=False,
               **SELECTED_FIRST), ring(25, 50, 10, 4) + ring(75, 50, 10, 4)),
    "unselected: background radius and stroke width": (
        styled([0.25, 0.75], [0.5, 0.5], enable_background_point_radius=True, background_point_radius=6,
               enable_background_stroke_width=True, background_stroke_width=0, background_fill_color=[0, 128, 0],
               **SELECTED_FIRST), ring(25, 50, 10, 4) + ring(75, 50, 6, 0, (0, 128, 0, 255))),
    "unselected: background radius and stroke width in their units": (
        styled([0.125, 0.375], [0.25, 0.25], 0.05, 0.04, point_radius_unit_mode_x="Data",
               point_radius_unit_mode_y="Data", stroke_width_unit_mode="Normalized", model_matrix=DOUBLED,
               enable_background_point_radius=True, background_point_radius=0.03, enable_background_stroke_width=True,
               background_stroke_width=0.02, **SELECTED_FIRST),
        ring(25, 50, 10, 4) + ring(75, 50, 6, 2, GREY, GREY)),
    "background enabled, nothing selected by criteria": (
        styled([0.5], [0.5], enable_background_point_radius=True, background_point_radius=3,
               enable_background_stroke_width=True, background_stroke_width=0), ring(50, 50, 10, 4)),
    "unselected: background opacities": (
        styled([0.25, 0.75], [0.5, 0.5], enable_background_fill_color=False, enable_background_stroke_color=False,
               enable_background_fill_opacity=True, background_fill_opacity=0.0,
               enable_background_stroke_opacity=True, background_stroke_opacity=0.0, **SELECTED_FIRST),
        ring(25, 50, 10, 4) + ring(75, 50, 10, 4, NONE, NONE)),
}


@pytest.mark.parametrize("layer,expected", UNITS.values(), ids=UNITS.keys())
def test_unit_modes_selection_and_background(layer, expected):
    raw = render(layer)
    for (x, y), colour in expected:
        got = pixel(raw, 100, x, y)
        assert all(abs(g - c) <= 1 for g, c in zip(got, colour)), f"pixel {x},{y}: {got} instead of {colour}"


def test_points_beyond_the_first_row_of_the_position_textures():
    # More points than a texture row holds (8192 texels): the last ones come from the second row.
    n = 10_000
    xs, ys = [0.1] * n, [0.1] * n
    xs[8191], ys[8191] = 0.5, 0.5  # last of the first row
    xs[-1], ys[-1] = 0.9, 0.9
    raw = render(points(xs, ys, point_radius=uniform_size(3), fill_color=uniform_rgb(0, 0, 0)))
    for x, y in ((10, 90), (50, 50), (90, 10)):
        assert pixel(raw, 100, x, y)[3] == 255
    assert pixel(raw, 100, 90, 90)[3] == 0


def test_plot_area_outside_the_output_draws_nothing_but_keeps_the_frame():
    raw = render(points([0.5], [0.5], point_radius=uniform_size(10), bounds={"margin_left": 500}),
                 points([0.5], [0.5], point_radius=uniform_size(2), fill_color=uniform_rgb(0, 0, 255)))
    assert raw[-1] == 0
    assert pixel(raw, 100, 50, 50) == (0, 0, 255, 255)


def test_svg_of_a_small_layer():
    out = svg(points([0.5, 0.25], [0.5, 0.75], layer_id="pts", **MARK),
              points([], [], layer_id="other"))
    assert out == (
        "<g>\n<defs>\n"
        '<clipPath id="pts_clip_path">\n<rect height="100" width="100" x="0" y="0"/>\n</clipPath>\n'
        "</defs>\n"
        '<g height="100" width="100">\n'
        '<g clip-path="url(#pts_clip_path)" transform="translate(0,0)">\n'
        '<circle cx="50" cy="50" fill="rgb(255, 0, 0)" opacity="1" r="8" stroke="rgb(0, 0, 255)" stroke-width="4"/>\n'
        '<circle cx="25" cy="25" fill="rgb(255, 0, 0)" opacity="1" r="8" stroke="rgb(0, 0, 255)" stroke-width="4"/>\n'
        "</g>\n"
        '<g clip-path="url(#pts_clip_path)" transform="translate(0,0)"/>\n'
        "</g>\n</g>"
    )


def test_svg_squares_background_and_opacity():
    crit = [{"criteria_mode": "Categorical", "criteria_params": {"codes": col([0, 1], "Uint8"), "included_codes": [1]}}]
    out = svg(points([0.5, 0.5], [0.5, 0.5], layer_id="sq", point_shape_mode="Square", point_radius=uniform_size(10),
                     stroke_width=uniform_size(4), fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
                     selection_criteria=crit), bounds=None)
    assert ('<rect fill="rgb(200, 200, 200)" fill-opacity="0.5" height="16" opacity="1" '
            'stroke="rgb(200, 200, 200)" stroke-width="4" width="16" x="42" y="42"/>') in out
    assert '<rect fill="rgb(0, 0, 0)" fill-opacity="0.5" height="16"' in out


def test_pick_nearest_in_data_units():
    layer = points([0.2, 0.8, 0.8], [0.2, 0.8, 0.8], layer_id="p")
    result = pick(79, 79, layer)
    assert result == [{"layer_id": "p", "info": {"index": "1", "x": "0.8", "y": "0.8"}}]  # tie: lower index


def test_pick_prints_values_as_stored():
    layer = ("PointLayer", {"layer_id": "p", "position_x": col([2], "Int32"), "position_y": col([2.0], "Float64")})
    result = pick(10, 10, layer)
    assert result[0]["info"] == {"index": "0", "x": "2", "y": "2"}


def test_filtered_points_are_never_picked():
    crit = [{"criteria_mode": "Quantitative", "criteria_params": {"values": col([0, 1]), "min": 1}}]
    layer = points([0.5, 0.9], [0.5, 0.9], layer_id="p", filtering_criteria=crit)
    assert pick(50, 50, layer)[0]["info"]["index"] == "1"


UNIT_SQUARE_400 = dict(width=400, height=400, aspect_ratio_mode="Ignore")
# Scales stored x by 1/1000 into the data square and keeps y.
STRETCH_X = [0.001, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]

ON_SCREEN = [
    # (x, y, extra layer parameters, document, screen point, index on screen)
    # Point 1 is nearer in data units (42 against 62.5) but 370 px away, point 0 11 px.
    ([1000, 1100], [0, 19], {}, QC_VIEW, (85, 10), "0"),
    # x in data units, y in pixels: measured in pixels as well.
    ([1000, 1100], [0, 370], {"data_unit_mode_y": "Pixels"}, QC_VIEW, (85, 10), "0"),
    # The model matrix stretches the axes differently: point 1 is 1.3 stored units away but 140 px on
    # screen, point 0 8.75 units and 11 px.
    ([100, 110], [0.5, 0.875], {"model_matrix": STRETCH_X}, UNIT_SQUARE_400, (43.5, 210), "0"),
    # The layer's bounds put it in the right half of the canvas: point 0 at pixel (220, 200).
    ([0.1, 0.6], [0.5, 0.5], {"bounds": {"margin_left": 200}}, UNIT_SQUARE_400, (230, 200), "0"),
    # Bounds of 0 make the whole canvas the layer's plot area, the document's top margin included:
    # point 1 is drawn in that margin, at pixel (200, 370).
    ([0.5, 0.5], [0.5, 0.925], {"bounds": [0, 0, 0, 0]}, dict(UNIT_SQUARE_400, margin_top=50), (200, 372), "1"),
    # Both axes scaled alike (Contain on 400 x 300): the nearest in data units is the nearest on screen.
    ([0.2, 0.5], [0.2, 0.9], {}, dict(width=400, height=300), (150, 150), "0"),
]


@pytest.mark.parametrize("xs, ys, params, document, at, index", ON_SCREEN)
def test_pick_answers_the_point_nearest_on_screen(xs, ys, params, document, at, index):
    (result,) = pick(*at, points(xs, ys, layer_id="p", **params), **document)
    assert result["info"]["index"] == index


# Views whose placements the differential below measures through: a camera framing raw data with
# "Ignore"; "Contain" aligned at the start, with margins and a camera that zooms x and squeezes y;
# "Cover" aligned at the end, with the layer's own bounds and a model matrix that rotates, shears and
# scales; x in data units with y normalized; the document's margins inside the layer's own plot
# area (bounds of 0), under a rotating camera.
DIFFERENTIAL_VIEWS = [
    ({"width": 400, "height": 400, "aspect_ratio_mode": "Ignore", "camera_view": framing_camera(0, 5000, 0, 20)},
     {}, (5000, 20)),
    ({"width": 300, "height": 200, "aspect_ratio_alignment_mode": "Start", "margin_left": 30, "margin_right": 5,
      "margin_top": 10, "margin_bottom": 20, "camera_view": [2, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1, 0, -0.5, 0.2, 0, 1]},
     {}, (1, 1)),
    ({"width": 250, "height": 350, "aspect_ratio_mode": "Cover", "aspect_ratio_alignment_mode": "End"},
     {"bounds": [10, 40, 20, 5],
      "model_matrix": [0.002, 0.001, 0, 0, -0.03, 0.05, 0, 0, 0, 0, 1, 0, 0.1, 0.2, 0, 1]}, (300, 10)),
    ({"width": 320, "height": 240, "aspect_ratio_mode": "Ignore"},
     {"data_unit_mode_y": "Normalized", "model_matrix": STRETCH_X}, (1000, 1)),
    ({"width": 300, "height": 260, "margin_left": 60, "margin_top": 40, "margin_bottom": 25,
      "camera_view": [0.8, 0.6, 0, 0, -0.6, 0.8, 0, 0, 0, 0, 1, 0, 0.1, -0.2, 0, 1]},
     {"bounds": [0, 0, 0, 0]}, (1.4, 1.4)),
]


def svg_centres(out, height):
    """Screen positions (origin bottom left, y up) of the circles of a one-layer SVG, in element order."""
    left, top = svg_translation(out)
    centres = np.array([(float(x), float(y)) for x, y in re.findall(r'<circle cx="([^"]+)" cy="([^"]+)"', out)])
    return np.column_stack([left + centres[:, 0], height - (top + centres[:, 1])])


@pytest.mark.parametrize("document, params, extent", DIFFERENTIAL_VIEWS)
def test_random_picks_agree_with_a_brute_force_over_the_drawn_positions(document, params, extent):
    rng = np.random.default_rng(5)
    n = 3000
    xs = (rng.random(n) * extent[0]).astype(np.float32).tolist()
    ys = (rng.random(n) * extent[1]).astype(np.float32).tolist()
    layer = points(xs, ys, layer_id="p", **params)
    on_screen = svg_centres(svg(layer, **document), document["height"])
    assert len(on_screen) == n
    # Anywhere on the output: the layer answers inside its own plot area, where it draws, and nowhere else.
    left, right, bottom, top = own_plot_area(document, params)
    queries = (rng.random((100, 2)) * [document["width"], document["height"]]).astype(np.float32)
    for (x, y), results in zip(queries, pick_many(queries, layer, **document)):
        if not (left <= x <= right and bottom <= y <= top):
            assert results == []
            continue
        distances = np.hypot(on_screen[:, 0] - x, on_screen[:, 1] - y)
        (result,) = results
        assert distances[int(result["info"]["index"])] - distances.min() < 0.01


def test_pick_outside_the_layers_plot_area_answers_nothing():
    layer = points([10], [10], layer_id="p", data_unit_mode_x="Pixels", data_unit_mode_y="Pixels")
    assert pick(12, 12, layer)[0]["info"]["index"] == "0"
    assert pick(5, 5, layer, margin_left=20) == []
    # In data units too: the layer draws nothing left of its own plot area, however near its points.
    layer = points([0.1, 0.6], [0.5, 0.5], layer_id="p", bounds={"margin_left": 200})
    assert pick(199, 200, layer, **UNIT_SQUARE_400) == []
    assert pick(200, 200, layer, **UNIT_SQUARE_400)[0]["info"]["index"] == "0"  # its edge belongs to it


def test_pick_with_only_nan_positions_answers_nothing():
    layer = points([math.nan, math.nan], [0.5, 0.5], layer_id="p")
    assert pick(50, 50, layer) == []


def test_empty_layer_answers_no_pick():
    assert pick(50, 50, points([], [], layer_id="p")) == []


CONSTRUCTION = [
    ({"point_radius_unit_mode_x": "Data", "position_x": col([1, 2]), "position_y": col([1])},
     "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support"),
    ({"position_x": col([1, 2]), "position_y": col([1]),
      "fill_color": {"color_mode": "InstancedRgb", "color_params": {"r_values": col([1]), "g_values": col([1, 2]),
                                                                     "b_values": col([1, 2])}}},
     "assertion `left == right` failed: ColorMode r_values has length 1 but layer has 2 elements\n  left: 1\n right: 2"),
    ({"position_x": col([1, 2, 3, 4]), "position_y": col([1, 2, 3])},
     "assertion `left == right` failed: position_y has length 3 but position_x has length 4\n  left: 3\n right: 4"),
    ({"position_x": col([1]), "position_y": col([1]),
      "point_radius": {"size_mode": "InstancedSize", "size_params": {"values": col([1, 2])}}},
     "SizeMode values has length 2 but layer has 1 elements"),
    ({"point_shape_mode": "square"},
     "called `Result::unwrap()` on an `Err` value: Error(\"unknown variant `square`, expected `Square` or `Circle`\", "
     "line: 0, column: 0)"),
    ({"layer_id": "a", "layer_id ": 1, "point_radius": 5},
     "expected adjacently tagged enum SizeMode"),
    (["p", None, "Pixels", "Data", "Pixels", "Pixels", "Circle", None, None, None, None, "Pixels", None, None, None,
      col([1]), col([1]), [], [], None, None, None, None, None, None, True, True, False, False, False, False, 1],
     "fewer elements in array"),
    ("nope", "expected struct PointLayerParams"),
]


@pytest.mark.parametrize("params,message", CONSTRUCTION)
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("PointLayer", params))
    assert message in str(info.value)


def test_array_form_fills_keys_in_order():
    out = svg(("PointLayer", ["arr", None, "Pixels"]))
    assert 'clipPath id="arr_clip_path"' in out


def test_defaults_draw_black_one_pixel_circles_and_null_radius_is_one():
    raw = render(points([0.5], [0.5], point_radius=None))
    assert pixel(raw, 100, 50, 50)[:3] == (0, 0, 0)
    assert pixel(raw, 100, 50, 50)[3] > 0
    assert pixel(raw, 100, 53, 50)[3] == 0
