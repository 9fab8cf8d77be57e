"""LineLayer end to end: parameters and their checks, GPU bands, SVG lines and picks."""

import re

import numpy as np
import pytest

from conftest import QC_VIEW, codes, col, length, own_plot_area, pick, pick_many, pixel, render, svg, svg_translation
from conftest import uniform_rgb, unwrap

import varnu._internal as internal

RED = uniform_rgb(255, 0, 0)
CLEAR = (0, 0, 0, 0)


def lines(segments, **params):
    """A LineLayer of (x0, y0, x1, y1) segments."""
    xs0, ys0, xs1, ys1 = (list(c) for c in zip(*segments)) if segments else ([], [], [], [])
    params.setdefault("layer_id", "lines")
    return ("LineLayer", {
        "source_position_x": col(xs0), "source_position_y": col(ys0),
        "target_position_x": col(xs1), "target_position_y": col(ys1), **params,
    })


def pixel_lines(segments, **params):
    params.setdefault("stroke_color", RED)
    return lines(segments, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **params)


def row(raw, width, y, xs):
    return [pixel(raw, width, x, y) for x in xs]


# ---- GPU ----------------------------------------------------------------------------------------


def test_horizontal_band_is_centred_and_stops_at_its_ends():
    # Pixel rows count up from the bottom: the centre line y = 50 lies between rows 49 and 50 from the top.
    raw = render(pixel_lines([(10, 50, 90, 50)], stroke_width={"size_mode": "UniformSize", "size_params": 4}))
    red = (255, 0, 0, 255)
    assert [pixel(raw, 100, 50, y) for y in range(46, 54)] == [CLEAR] * 2 + [red] * 4 + [CLEAR] * 2
    assert row(raw, 100, 49, [9, 10, 89, 90]) == [CLEAR, red, red, CLEAR]


def test_diagonal_runs_corner_to_corner_of_the_plot_area():
    raw = render(pixel_lines([(0, 0, 80, 60)], stroke_width={"size_mode": "UniformSize", "size_params": 3}),
                 width=100, height=80, margin_left=20, margin_top=20)
    # Plot area: x 20..100, y 20..80 from the top; its bottom-left is output pixel (20, 79).
    assert pixel(raw, 100, 21, 78) == (255, 0, 0, 255)
    assert pixel(raw, 100, 60, 50) == (255, 0, 0, 255)
    assert pixel(raw, 100, 98, 21) == (255, 0, 0, 255)
    assert pixel(raw, 100, 60, 30) == CLEAR


def test_overlapping_half_opaque_segments_blend_to_three_quarters():
    raw = render(pixel_lines([(10, 50, 90, 50), (50, 10, 50, 90)],
                             stroke_width={"size_mode": "UniformSize", "size_params": 6},
                             stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5}))
    r, g, b, a = pixel(raw, 100, 50, 49)
    assert (r, g, b) == (255, 0, 0) and abs(a - 191) <= 1
    r, g, b, a = pixel(raw, 100, 20, 49)
    assert (r, g, b) == (255, 0, 0) and abs(a - 128) <= 1


def test_zero_length_segment_draws_nothing():
    raw = render(pixel_lines([(50, 50, 50, 50)], stroke_width={"size_mode": "UniformSize", "size_params": 20}))
    assert raw[:-1] == bytes(100 * 100 * 4)
    # In data units too, and beside a segment that does draw.
    raw = render(lines([(0.5, 0.5, 0.5, 0.5), (0.1, 0.2, 0.9, 0.2)], stroke_color=RED,
                       stroke_width={"size_mode": "UniformSize", "size_params": 30}))
    assert pixel(raw, 100, 50, 50) == CLEAR
    assert pixel(raw, 100, 50, 80) == (255, 0, 0, 255)


def test_normalized_width_and_mixed_units():
    # x in data units follows the camera (zoom 2 about the origin); y stays in pixels.
    camera = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    raw = render(lines([(0.5, 100, 0.75, 100)], data_unit_mode_y="Pixels", stroke_color=RED,
                       stroke_width={"size_mode": "UniformSize", "size_params": 0.1},
                       stroke_width_unit_mode="Normalized"),
                 width=100, height=200, camera_view=camera, aspect_ratio_mode="Ignore")
    # Zoomed by 2 about the centre, data x 0.5..0.75 covers the right half; the band is 0.1 * 200 = 20
    # rows around row 100, whatever the camera.
    red = (255, 0, 0, 255)
    assert [pixel(raw, 100, 75, y) for y in (89, 90, 109, 110)] == [CLEAR, red, red, CLEAR]
    assert row(raw, 100, 100, [49, 50, 99]) == [CLEAR, red, red]


def test_filtered_segments_vanish_and_unselected_ones_turn_grey():
    raw = render(pixel_lines([(10, 20, 90, 20), (10, 50, 90, 50), (10, 80, 90, 80)],
                             stroke_width={"size_mode": "UniformSize", "size_params": 4},
                             filtering_criteria=[codes([0, 1, 1])],
                             selection_criteria=[codes([1, 0, 1])]))
    assert pixel(raw, 100, 50, 79) == CLEAR
    assert pixel(raw, 100, 50, 49) == (200, 200, 200, 255)
    assert pixel(raw, 100, 50, 19) == (255, 0, 0, 255)


def test_background_width_and_opacity_apply_only_when_given():
    common = dict(stroke_width={"size_mode": "UniformSize", "size_params": 2}, selection_criteria=[codes([0])],
                  enable_background_stroke_color=False, enable_background_stroke_width=True,
                  enable_background_stroke_opacity=True)
    raw = render(pixel_lines([(10, 50, 90, 50)], **common))
    assert pixel(raw, 100, 50, 51) == CLEAR  # keeps its own 2-pixel width and opacity
    assert pixel(raw, 100, 50, 50) == (255, 0, 0, 255)
    raw = render(pixel_lines([(10, 50, 90, 50)], background_stroke_width=8, background_stroke_opacity=0.5, **common))
    r, g, b, a = pixel(raw, 100, 50, 53)
    assert (r, g, b) == (255, 0, 0) and abs(a - 128) <= 1


def test_every_attribute_per_segment():
    # Each module takes its own bindings: colour columns, width, opacity, then filter and selection columns.
    raw = render(pixel_lines(
        [(10, 20, 90, 20), (10, 50, 90, 50), (10, 80, 90, 80)],
        stroke_color={"color_mode": "InstancedRgb", "color_params": {
            "r_values": col([0, 255, 0], "Uint8"), "g_values": col([255, 0, 0], "Uint8"),
            "b_values": col([0, 0, 255], "Uint8")}},
        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([2, 10, 6], "Uint16")}},
        stroke_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 1, 0.5], "Float64")}},
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": col([1, 2, 3], "Int32"), "min": 2}}],
        selection_criteria=[codes([1, 1, 0])], enable_background_stroke_color=False,
        enable_background_stroke_width=True, background_stroke_width=2))
    assert pixel(raw, 100, 50, 80) == CLEAR  # filtered out
    assert [pixel(raw, 100, 50, y) for y in (44, 45, 54, 55)] == [CLEAR, (255, 0, 0, 255), (255, 0, 0, 255), CLEAR]
    # Unselected: its own colour and opacity, the background width of 2.
    r, g, b, a = pixel(raw, 100, 50, 20)
    assert (r, g, b) == (0, 0, 255) and abs(a - 128) <= 1
    assert pixel(raw, 100, 50, 18) == CLEAR and pixel(raw, 100, 50, 21) == CLEAR


@pytest.mark.parametrize("bounds", [
    {"margin_left": 150},  # the plot area starts right of the output
    {"margin_top": 60, "margin_bottom": 60},  # no height left
])
def test_plot_area_outside_the_output_draws_nothing(bounds):
    raw = render(pixel_lines([(0, 0, 100, 100)], stroke_width={"size_mode": "UniformSize", "size_params": 50},
                             bounds=bounds),
                 ("TestSolidRectLayer", {"x0": 0, "y0": 0, "x1": 1, "y1": 1, "color": [0, 0, 1, 1]}))
    assert pixel(raw, 100, 0, 0) == (0, 0, 255, 255)  # later layers still draw
    assert raw[4:-1] == bytes(100 * 100 * 4 - 4)


def test_scissor_keeps_segments_inside_their_plot_area():
    raw = render(pixel_lines([(-30, 10, 100, 10)], stroke_width={"size_mode": "UniformSize", "size_params": 4},
                             bounds={"margin_left": 20}))
    assert pixel(raw, 100, 19, 89) == CLEAR
    assert pixel(raw, 100, 20, 89) == (255, 0, 0, 255)


# ---- SVG ----------------------------------------------------------------------------------------


def test_svg_of_a_small_layer():
    out = svg(pixel_lines([(0, 0, 10, 10), (5, 5, 5, 5)], stroke_color=None,
                          stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
                          bounds={"margin_left": 10, "margin_top": 5}),
              width=60, height=40)
    assert out == (
        "<g>\n"
        '<defs>\n<clipPath id="lines_clip_path">\n<rect height="35" width="50" x="0" y="0"/>\n</clipPath>\n</defs>\n'
        '<g height="40" width="60">\n'
        '<g clip-path="url(#lines_clip_path)" transform="translate(10,5)">\n'
        '<line opacity="0.5" stroke="rgb(0, 0, 0)" stroke-width="1" x1="0" x2="10" y1="35" y2="25"/>\n'
        '<line opacity="0.5" stroke="rgb(0, 0, 0)" stroke-width="1" x1="5" x2="5" y1="30" y2="30"/>\n'
        "</g>\n</g>\n</g>"
    )


def test_svg_widths_by_unit_and_background_colour():
    out = svg(lines([(0.1, 0.5, 0.9, 0.5), (0.1, 0.2, 0.9, 0.2)], stroke_color=RED,
                    stroke_width={"size_mode": "UniformSize", "size_params": 0.1}, stroke_width_unit_mode="Normalized",
                    selection_criteria=[codes([1, 0])]),
              width=100, height=200)
    assert out.count('stroke-width="20"') == 2
    assert 'stroke="rgb(255, 0, 0)"' in out and 'stroke="rgb(200, 200, 200)"' in out
    # A data width takes only the vertical scale: the data square is 100 pixels tall on this area (Contain),
    # 200 under a camera that doubles y, so 0.05 gives 10 pixels.
    out = svg(lines([(0.1, 0.5, 0.9, 0.5)], stroke_width={"size_mode": "UniformSize", "size_params": 0.05},
                    stroke_width_unit_mode="Data"),
              width=100, height=200, camera_view=[1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    assert 'stroke-width="10"' in out


def test_svg_of_an_empty_or_fully_filtered_layer_is_its_clipped_group():
    empty = svg(("LineLayer", {"layer_id": "e"}))
    filtered = svg(lines([(0, 0, 1, 1)], layer_id="e", filtering_criteria=[codes([0])]))
    assert empty == filtered
    assert '<g clip-path="url(#e_clip_path)" transform="translate(0,0)"/>' in empty


# ---- pick ---------------------------------------------------------------------------------------


def test_pick_beyond_an_end_measures_to_the_end_point():
    layer = lines([(0.2, 0.5, 0.6, 0.5), (0.85, 0.45, 0.85, 0.4)])
    # (0.8, 0.5) lies on the first segment's prolongation, 0.2 from its end; the second is 0.07 away.
    assert pick(80, 50, layer)[0]["info"]["index"] == "1"
    assert pick(65, 50, layer)[0]["info"]["index"] == "0"


def test_pick_reports_stored_values_before_the_model_matrix():
    # Stored in hundredths, scaled into the data square and shifted right by 0.1.
    model = [0.01, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0.1, 0, 0, 1]
    layer = ("LineLayer", {"layer_id": "ruler", "model_matrix": model,
                           "source_position_x": col([10], "Uint16"), "source_position_y": col([50], "Uint16"),
                           "target_position_x": col([50], "Uint16"), "target_position_y": col([50.5], "Float64")})
    assert pick(40, 10, layer) == [{"layer_id": "ruler", "info": {
        "index": "0", "source_x": "10", "source_y": "50", "target_x": "50", "target_y": "50.5"}}]


def test_pick_ties_filters_and_units():
    two = [(0.2, 0.25, 0.8, 0.25), (0.2, 0.75, 0.8, 0.75)]
    assert pick(50, 50, lines(two))[0]["info"]["index"] == "0"  # equal distance: the lower index
    assert pick(50, 50, lines(two, filtering_criteria=[codes([0, 1])]))[0]["info"]["index"] == "1"
    assert pick(50, 50, lines(two, selection_criteria=[codes([0, 1])]))[0]["info"]["index"] == "0"
    assert pick(1, 99, lines(two))[0]["info"]["index"] == "1"  # no distance limit
    assert pick(50, 50, lines(two, filtering_criteria=[codes([0, 0])])) == []
    assert pick(50, 50, lines(two, data_unit_mode_x="Pixels")) == []
    assert pick(50, 50, lines([])) == []
    singular = [0] * 16
    assert pick(50, 50, lines(two, model_matrix=singular)) == []


ON_SCREEN = [
    # (segments, screen point, index on screen) in the quality-control view
    # Segment 1 is nearer in data units, 370 px away on screen where segment 0 is 11 px away.
    ([(1000, 0, 1000, 1), (1100, 19, 1100, 20)], (85, 10), "0"),
    # The diagonal reaches within 141 px of (100, 300) at its nearest point, the dot at (100, 150)
    # lies 150 px away; in data units the dot is the nearer (7.5 against 10).
    ([(0, 0, 5000, 20), (1250, 7.5, 1250, 7.5)], (100, 300), "0"),
    ([(0, 0, 5000, 20), (1250, 7.5, 1250, 7.5)], (100, 160), "1"),
]


@pytest.mark.parametrize("segments, at, index", ON_SCREEN)
def test_pick_answers_the_segment_nearest_on_screen(segments, at, index):
    (result,) = pick(*at, lines(segments), **QC_VIEW)
    assert result["info"]["index"] == index


def svg_segments(out, height):
    """Screen ends (origin bottom left, y up) of the lines of a one-layer SVG: rows x1, y1, x2, y2."""
    left, top = svg_translation(out)
    rows = []
    for attributes in re.findall(r"<line ([^>]*)/>", out):
        a = {k: float(v) for k, v in re.findall(r'(x1|y1|x2|y2)="([^"]+)"', attributes)}
        rows.append((left + a["x1"], height - top - a["y1"], left + a["x2"], height - top - a["y2"]))
    return np.array(rows)


def distances_to_segments(ends, x, y):
    a, d = ends[:, :2], ends[:, 2:] - ends[:, :2]
    length_sq = (d * d).sum(axis=1)
    t = np.clip(np.divide(((np.array([x, y]) - a) * d).sum(axis=1), length_sq, out=np.zeros(len(d)),
                          where=length_sq > 0), 0, 1)
    return np.hypot(*(np.array([x, y]) - (a + d * t[:, None])).T)


MARGINS = dict(margin_left=50, margin_top=20, margin_bottom=40)


@pytest.mark.parametrize("document, params", [
    (dict(QC_VIEW, width=500, height=300), {}),
    # The document's margins inside the layer's plot area (bounds of 0): segments drawn there answer.
    (dict(QC_VIEW, width=500, height=300, **MARGINS), {"bounds": [0, 0, 0, 0]}),
    # A plot area of the layer's own, narrower than the document's: nothing answers outside it.
    (dict(QC_VIEW, width=500, height=300, **MARGINS), {"bounds": {"margin_left": 150, "margin_top": 60}}),
])
def test_random_picks_agree_with_a_brute_force_over_the_drawn_segments(document, params):
    rng = np.random.default_rng(3)
    n = 1500
    x0, y0 = rng.random(n) * 5000, rng.random(n) * 20
    ends = np.column_stack([x0, y0, x0 + rng.normal(0, 200, n), y0 + rng.normal(0, 1, n)]).astype(np.float32)
    layer = lines(ends.tolist(), **params)
    on_screen = svg_segments(svg(layer, **document), 300)
    assert len(on_screen) == n
    left, right, bottom, top = own_plot_area(document, params)
    queries = (rng.random((100, 2)) * [500, 300]).astype(np.float32)
    for (x, y), results in zip(queries, pick_many(queries, layer, **document)):
        if not (left <= x <= right and bottom <= y <= top):
            assert results == []
            continue
        distances = distances_to_segments(on_screen, x, y)
        (result,) = results
        assert distances[int(result["info"]["index"])] - distances.min() < 0.01


# ---- construction -------------------------------------------------------------------------------


THREE = {"source_position_x": col([1, 2, 3]), "source_position_y": col([1, 2, 3]),
         "target_position_x": col([1, 2, 3]), "target_position_y": col([1, 2, 3])}
SHORT = col([1, 2])

CONSTRUCTION_ERRORS = [
    (5, unwrap("invalid type: integer `5`, expected struct LineLayerParams")),
    (["", None, "Data", "Data", "Pixels", None, None, None, None] + [col([])] * 4 + [[], [], None, None, None,
                                                                                      True, False, False, 0],
     unwrap("invalid length 22, expected fewer elements in array")),
    ({"layer_id": None}, unwrap("invalid type: unit value, expected a string")),
    ({"data_unit_mode_x": "pixels"}, unwrap("unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`")),
    ({"stroke_width_unit_mode": "Data", "data_unit_mode_y": "Normalized"},
     "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    # The unit rule comes before every length check.
    ({**THREE, "stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels", "target_position_y": SHORT},
     "stroke_width_unit_mode cannot be 'data'"),
    ({**THREE, "target_position_y": SHORT},
     length("target_position_y has length 2 but source_position_x has length 3", 2, 3)),
    ({**THREE, "source_position_y": SHORT, "target_position_x": SHORT},
     length("source_position_y has length 2 but source_position_x has length 3", 2, 3)),
    # Styling columns are checked before the positions, in the order colour, width, opacity, criteria.
    ({**THREE, "target_position_y": SHORT, "stroke_color": {"color_mode": "InstancedRgb", "color_params": {
        "r_values": SHORT, "g_values": SHORT, "b_values": SHORT}},
      "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": SHORT}}},
     length("ColorMode r_values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": SHORT}},
      "stroke_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": SHORT}}},
     length("SizeMode values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "stroke_opacity": {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": SHORT}},
      "selection_criteria": [codes([1, 1])]},
     length("OpacityMode values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "filtering_criteria": [codes([1, 1])]},
     length("EmphasisCriteria codes has length 2 but layer has 3 elements", 2, 3)),
]


@pytest.mark.parametrize("params,message", CONSTRUCTION_ERRORS)
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("LineLayer", params), format="Vector")
    assert message in str(info.value)


def test_accepted_parameter_forms():
    # Unknown keys are ignored; null widths and opacities mean 1; mixed column types only need equal lengths;
    # the array form fills keys in order; data widths go with data axes, other widths with any axes.
    accepted = [
        {"stroke_colour": RED, "stroke_width": None, "stroke_opacity": None},
        {"source_position_x": col([1], "Uint16"), "source_position_y": col([1], "Int8"),
         "target_position_x": col([1], "Float64"), "target_position_y": col([1], "Uint64")},
        ["id", None, "Pixels", "Pixels", "Normalized"],
        {"stroke_width_unit_mode": "Data"},
        {"stroke_width_unit_mode": "Normalized", "data_unit_mode_x": "Pixels"},
    ]
    for params in accepted:
        assert render(("LineLayer", params), format="Vector")[-1] == 0
    # A null width draws exactly like the default width of 1.
    default = render(pixel_lines([(10, 50, 90, 50)]))
    assert render(pixel_lines([(10, 50, 90, 50)], stroke_width=None, stroke_opacity=None)) == default
    assert pixel(default, 100, 50, 49) == (255, 0, 0, 255) and pixel(default, 100, 50, 48) == CLEAR
