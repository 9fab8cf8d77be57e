"""CurveLayer end to end: fills and round-joined strokes on the GPU, SVG paths, picks and construction errors."""

import math
import random

import pytest

from conftest import QC_VIEW, codes, length, pick, pixel, render, svg, unwrap
from conftest import uniform_size as width

import varnu._internal as internal

RED = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
BLUE = {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}
CLEAR = (0, 0, 0, 0)
R, B, GREY = (255, 0, 0, 255), (0, 0, 255, 255), (200, 200, 200, 255)
SQUARE = [{"type": "move_to", "x": 20, "y": 20}, ["line_to", 80, 20], ["line_to", 80, 80], ["line_to", 20, 80],
          {"type": "close"}]


def curve(commands, **params):
    params.setdefault("layer_id", "c")
    return ("CurveLayer", {"commands": commands, **params})


def pixel_curve(commands, **params):
    params.setdefault("stroke_color", RED)
    return curve(commands, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **params)


# ---- GPU ----------------------------------------------------------------------------------------


def test_filled_and_stroked_square_with_round_corners():
    raw = render(pixel_curve(SQUARE, filled=True, fill_color=BLUE, stroke_width=width(6)))
    # The edge y = 80 (from the bottom) is row 20 from the top; the stroke covers rows 17 to 22.
    assert [pixel(raw, 100, 50, y) for y in (16, 17, 22, 23, 50)] == [CLEAR, R, R, B, B]
    assert [pixel(raw, 100, x, 50) for x in (16, 17, 22, 23)] == [CLEAR, R, R, B]
    # The corner is rounded: its outer square corner stays clear, the arc is drawn.
    assert pixel(raw, 100, 17, 17) == CLEAR
    assert pixel(raw, 100, 18, 18) == R


def test_open_path_has_round_caps_and_joins_without_gaps():
    path = [["move_to", 20, 50], ["line_to", 50, 50], ["line_to", 50, 80]]
    raw = render(pixel_curve(path, stroke_width=width(10)))
    # Cap at (20, 50): 5 pixels beyond the end on the axis, rounded off at the corners.
    assert [pixel(raw, 100, x, 49) for x in (14, 16, 40)] == [CLEAR, R, R]
    assert pixel(raw, 100, 16, 45) == CLEAR
    # The right-angle join at (50, 50) is round outside and filled inside.
    assert pixel(raw, 100, 54, 50) == R
    assert pixel(raw, 100, 54, 53) == CLEAR
    assert pixel(raw, 100, 47, 47) == R


def test_curved_outline_and_fill_follow_the_arc():
    # A circle of radius 30 around (50, 50) from two arcs.
    circle = [["move_to", 20, 50], ["arc_to", 30, 30, 0, False, True, 80, 50], ["arc_to", 30, 30, 0, False, True, 20, 50]]
    raw = render(pixel_curve(circle, filled=True, fill_color=BLUE, stroke_width=width(4)))
    assert pixel(raw, 100, 50, 50) == B
    assert pixel(raw, 100, 50, 20) == R and pixel(raw, 100, 50, 79) == R
    # 45 degrees off the axes, still on the ring; the square's corner is outside it.
    assert pixel(raw, 100, 71, 71) == R
    assert pixel(raw, 100, 25, 25) == CLEAR


def test_styling_filter_selection_and_units():
    common = dict(filled=True, fill_color=BLUE, stroke_width=width(6))
    raw = render(pixel_curve(SQUARE, selection_criteria=[codes([0])], **common))
    assert pixel(raw, 100, 50, 50) == GREY and pixel(raw, 100, 50, 20) == GREY
    raw = render(pixel_curve(SQUARE, selection_criteria=[codes([0])], enable_background_fill_color=False,
                             background_stroke_width=2, enable_background_stroke_width=True,
                             background_fill_opacity=0.5, enable_background_fill_opacity=True, **common))
    r, g, b, a = pixel(raw, 100, 50, 50)
    assert (r, g, b) == (0, 0, 255) and abs(a - 128) <= 1
    assert pixel(raw, 100, 50, 18) == CLEAR and pixel(raw, 100, 50, 20) == GREY
    raw = render(pixel_curve(SQUARE, filtering_criteria=[codes([0])], **common))
    assert raw[:-1] == bytes(100 * 100 * 4)
    # Normalized width: 0.04 of a 200-pixel-high area is 8 pixels.
    raw = render(pixel_curve([["move_to", 10, 100], ["line_to", 90, 100]], stroke_width=width(0.04),
                             stroke_width_unit_mode="Normalized"), width=100, height=200)
    assert [pixel(raw, 100, 50, y) for y in (95, 96, 103, 104)] == [CLEAR, R, R, CLEAR]


def test_data_units_follow_the_camera_and_margins():
    # Data square (0.2..0.8) zoomed by 2 about the centre fills the 50-pixel plot area right of a 50-pixel margin.
    square = [["move_to", 0.25, 0.25], ["line_to", 0.75, 0.25], ["line_to", 0.75, 0.75], ["line_to", 0.25, 0.75]]
    raw = render(curve(square, stroked=False, filled=True, fill_color=BLUE, bounds={"margin_left": 50}),
                 width=100, height=50, camera_view=[2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    assert pixel(raw, 100, 49, 25) == CLEAR
    assert pixel(raw, 100, 51, 1) == B and pixel(raw, 100, 98, 48) == B


def test_nothing_to_draw():
    for params in ({}, {"stroked": False, "filled": False, "commands": SQUARE}, {"commands": [["move_to", 5, 5]]}):
        assert render(("CurveLayer", params))[:-1] == bytes(100 * 100 * 4)


# ---- SVG ----------------------------------------------------------------------------------------


def test_svg_of_a_small_curve():
    triangle = [["move_to", 0, 0], ["line_to", 10, 0], ["line_to", 0, 10], ["close"]]
    out = svg(pixel_curve(triangle, subdivisions=1, filled=True, fill_color=BLUE, stroke_width=width(2),
                          fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
                          bounds={"margin_left": 10, "margin_top": 5}),
              width=60, height=40)
    assert out == (
        "<g>\n"
        '<defs>\n<clipPath id="c_filled_clip_path">\n<rect height="35" width="50" x="0" y="0"/>\n</clipPath>\n</defs>\n'
        '<g height="40" width="60">\n'
        '<g clip-path="url(#c_filled_clip_path)" transform="translate(10,5)">\n'
        '<path d="M 0 35 L 10 35 L 0 25 L 0 35" fill="rgb(0, 0, 255)" fill-opacity="0.5" opacity="1"/>\n'
        "</g>\n"
        '<g clip-path="url(#c_filled_clip_path)" transform="translate(10,5)">\n'
        '<path d="M 0 35 L 10 35 L 0 25 L 0 35" fill="none" opacity="1" stroke="rgb(255, 0, 0)" '
        'stroke-linecap="round" stroke-linejoin="round" stroke-width="2"/>\n'
        "</g>\n</g>\n</g>"
    )


def test_svg_samples_curves_and_keeps_empty_groups():
    out = svg(pixel_curve([["move_to", 0, 0], ["quadratic_to", 10, 10, 20, 0]], subdivisions=2), width=20, height=20)
    assert 'd="M 0 20 L 10 15 L 20 20"' in out
    # Defaults: one empty stroke group named "_stroked"; a filtered shape keeps its empty groups.
    assert '<g clip-path="url(#_stroked_clip_path)" transform="translate(0,0)"/>' in svg(("CurveLayer", {}))
    filtered = svg(pixel_curve(SQUARE, filled=True, filtering_criteria=[codes([0])]))
    assert "<path" not in filtered and filtered.count("<g clip-path") == 2
    # Data stroke widths take the vertical scale only: 0.05 of a 200-pixel data square is 10 pixels.
    out = svg(curve(SQUARE, stroke_width=width(0.05), stroke_width_unit_mode="Data"), width=100, height=200,
              camera_view=[1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    assert 'stroke-width="10"' in out
    assert "<path" not in svg(("CurveLayer", {"stroked": False, "commands": SQUARE}))


# ---- pick ---------------------------------------------------------------------------------------


def test_pick_fill_first_then_nearest_stroke_segment():
    square = [["move_to", 0.2, 0.2], ["line_to", 0.8, 0.2], ["line_to", 0.8, 0.8], ["line_to", 0.2, 0.8], ["close"]]
    layer = curve(square, filled=True, subdivisions=1)
    assert pick(50, 50, layer) == [{"layer_id": "c_filled", "info": {"subpath_index": "0"}}]
    # Outside: the nearest segment of the outline, however far away.
    assert pick(99, 50, layer) == [{"layer_id": "c_stroked", "info": {"subpath_index": "0", "segment_index": "1"}}]
    assert pick(50, 1, curve(square, subdivisions=1))[0]["info"]["segment_index"] == "0"
    # Nested subpaths: the later containing one wins.
    inner = [["move_to", 0.4, 0.4], ["line_to", 0.6, 0.4], ["line_to", 0.6, 0.6], ["close"]]
    assert pick(55, 45, curve(square + inner, filled=True, stroked=False))[0]["info"] == {"subpath_index": "1"}
    # The model matrix is undone: the curve is stored in hundredths.
    model = [0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    stored = [["move_to", 20, 20], ["line_to", 80, 20], ["line_to", 50, 80]]
    assert pick(50, 40, curve(stored, filled=True, model_matrix=model))[0]["layer_id"] == "c_filled"


def test_pick_answers_the_stroke_segment_nearest_on_screen():
    # In the quality-control view the second subpath is nearer in data units but 370 px
    # away on screen, the first 11 px.
    two = [["move_to", 1000, 0], ["line_to", 1000, 1], ["move_to", 1100, 19], ["line_to", 1100, 20]]
    assert pick(85, 10, curve(two, subdivisions=1), **QC_VIEW) == [
        {"layer_id": "c_stroked", "info": {"subpath_index": "0", "segment_index": "0"}}]
    # A segment measures to its nearest point: (100, 300) lies 141 px from the diagonal of subpath 0
    # and 150 px from the top of subpath 1 at (100, 150), which is the nearer in data units.
    both = [["move_to", 0, 0], ["line_to", 5000, 20], ["move_to", 1250, 7.5], ["line_to", 1250, 7]]
    assert pick(100, 300, curve(both), **QC_VIEW)[0]["info"]["subpath_index"] == "0"


def test_a_subpath_that_crosses_itself_fills_and_picks_where_it_winds():
    # A pentagram drawn in one stroke (its centre wound twice) and a bow tie whose lobes wind opposite
    # ways, so their areas add up to nothing: each fills wherever it winds, on its own.
    star = [["move_to" if k == 0 else "line_to", 0.5 + 0.4 * math.cos(math.pi / 2 + 4 * math.pi * k / 5),
             0.5 + 0.4 * math.sin(math.pi / 2 + 4 * math.pi * k / 5)] for k in range(5)] + [["close"]]
    bowtie = [["move_to", 0.1, 0.1], ["line_to", 0.9, 0.9], ["line_to", 0.9, 0.1], ["line_to", 0.1, 0.9], ["close"]]
    for commands, inside, outside in [(star, [(50, 50), (50, 85)], [(50, 15), (20, 70)]),
                                      (bowtie, [(20, 50), (80, 50)], [(50, 20), (50, 80)])]:
        layer = curve(commands, filled=True, stroked=False, fill_color=BLUE, subdivisions=1)
        raw = render(layer, aspect_ratio_mode="Ignore")
        for x, y in inside:  # (y counted up from the bottom)
            assert pixel(raw, 100, x, 99 - y) == B
            assert pick(x + 0.5, y + 0.5, layer, aspect_ratio_mode="Ignore") == [
                {"layer_id": "c_filled", "info": {"subpath_index": "0"}}]
        for x, y in outside:
            assert pixel(raw, 100, x, 99 - y) == CLEAR
            assert pick(x + 0.5, y + 0.5, layer, aspect_ratio_mode="Ignore") == []


def test_subpath_that_crosses_itself_too_often_is_refused():
    rng = random.Random(7)
    scribble = [["move_to" if k == 0 else "line_to", rng.random(), rng.random()] for k in range(2000)]
    layer = curve(SQUARE + scribble, filled=True)
    message = "curve subpath 1 crosses itself more than 10000 times, the most a filled ring may"
    for request in (lambda: render(layer), lambda: pick(50, 50, layer)):
        with pytest.raises(internal.VarnuRequestError) as info:
            request()
        assert message in str(info.value)


def test_pick_rules():
    square = [["move_to", 0.2, 0.2], ["line_to", 0.8, 0.2], ["line_to", 0.8, 0.8], ["line_to", 0.2, 0.8], ["close"]]
    assert pick(50, 50, curve(square, filled=True, filtering_criteria=[codes([0])])) == []
    assert pick(50, 50, curve(square, filled=True, selection_criteria=[codes([0])]))[0]["layer_id"] == "c_filled"
    assert pick(50, 50, curve(square, filled=True, data_unit_mode_x="Pixels")) == []
    assert pick(50, 50, curve(square, filled=True, model_matrix=[0] * 16)) == []
    assert pick(50, 50, curve(square, stroked=False, filled=False)) == []
    assert pick(50, 50, ("CurveLayer", {})) == []


# ---- construction -------------------------------------------------------------------------------


TWO = {"dtype": "Float32", "values": [1, 2]}
UNIT = "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"


@pytest.mark.parametrize("params,message", [
    (5, unwrap("invalid type: integer `5`, expected struct CurveLayerParams")),
    ({"commands": [{"type": "line_to", "x": 1}]}, unwrap("missing field `y`")),
    ({"commands": [{"type": "spline_to"}]},
     unwrap("unknown variant `spline_to`, expected one of `move_to`, `line_to`, `cubic_to`, `quadratic_to`, "
            "`arc_to`, `close`")),
    ({"commands": [["arc_to", 1, 1, 0, True]]},
     unwrap("invalid length 4, expected struct variant PathCommand::ArcTo with 7 elements")),
    ({"subdivisions": -1}, unwrap("invalid value: integer `-1`, expected u32")),
    (["c", None, "Data", "Data", "Pixels", None, [], 32, True, False] + [None] * 5 + [[], []] + [None] * 5
     + [True, True, False, False, False, 0], unwrap("invalid length 28, expected fewer elements in array")),
    ({"stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels", "stroked": False}, UNIT),
    ({"stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": TWO}}},
     length("SizeMode values has length 2 but layer has 1 elements", 2, 1)),
    ({"selection_criteria": [codes([1, 1])]}, length("EmphasisCriteria codes has length 2 but layer has 1 elements", 2, 1)),
    ({"commands": SQUARE, "filled": True,
      "fill_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": {"dtype": "Float32", "values": []}}}},
     "index out of bounds: the len is 0 but the index is 0"),
])
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("CurveLayer", params), format="Vector")
    assert message in str(info.value)


def test_fill_columns_are_not_checked_and_array_form_reads_alike():
    # The fill reads element 0 only.
    raw = render(pixel_curve(SQUARE, stroked=False, filled=True, fill_color=BLUE,
                             fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": TWO}}))
    assert pixel(raw, 100, 50, 50) == B
    as_object = svg(pixel_curve(SQUARE, subdivisions=1))
    as_array = svg(("CurveLayer", ["c", None, "Pixels", "Pixels", "Pixels", None, SQUARE, 1, True, False, RED]))
    assert as_object == as_array
