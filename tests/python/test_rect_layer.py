"""RectLayer end to end: parameters and their checks, GPU fill and border, SVG rects and picks."""

import re

import pytest

from conftest import codes, col, length, pick, pixel, render, svg, uniform_rgb, uniform_size, unwrap

import varnu._internal as internal

RED = uniform_rgb(255, 0, 0)
BLUE = uniform_rgb(0, 0, 255)
CLEAR = (0, 0, 0, 0)
FILL = (255, 0, 0, 255)
BORDER = (0, 0, 255, 255)


def rects(corners, **params):
    """A RectLayer of (x0, y0, x1, y1) elements."""
    x0, y0, x1, y1 = (list(c) for c in zip(*corners)) if corners else ([], [], [], [])
    params.setdefault("layer_id", "rects")
    return ("RectLayer", {"position_x0": col(x0), "position_y0": col(y0), "position_x1": col(x1),
                          "position_y1": col(y1), **params})


def pixel_rects(corners, **params):
    params.setdefault("fill_color", RED)
    params.setdefault("stroke_color", BLUE)
    return rects(corners, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **params)


def close(rgb, expected):
    return all(abs(a - b) <= 1 for a, b in zip(rgb, expected))


# ---- GPU ----------------------------------------------------------------------------------------


def test_border_straddles_the_edge():
    # 100 pixels wide with a 10-pixel border: 110 pixels across, 5 outside and 5 inside each edge.
    raw = render(pixel_rects([(50, 50, 150, 150)], stroke_width=uniform_size(10)), width=200, height=200)
    across = [pixel(raw, 200, x, 100) for x in (44, 45, 54, 55, 144, 145, 154, 155)]
    assert across == [CLEAR, BORDER, BORDER, FILL, FILL, BORDER, BORDER, CLEAR]
    down = [pixel(raw, 200, 100, y) for y in (44, 45, 54, 55, 144, 145, 154, 155)]
    assert down == across


RECT = re.compile(r'<g clip-path="url\(#rects_clip_path\)" transform="translate\(([-\d.e]+),([-\d.e]+)\)">\n<rect ([^>]*)/>')


def svg_band(text, axis, at):
    """What the SVG rect of a one-rectangle document paints at the pixel centres of output row (axis "x")
    or column (axis "y") `at`, by pixel-centre sampling with half-open bounds: "." outside, "s" on the
    border (w pixels centred on the edge), "f" inside."""
    tx, ty, attributes = RECT.search(text).groups()
    a = dict(re.findall(r'([\w-]+)="([^"]*)"', attributes))
    lo = float(tx if axis == "x" else ty) + float(a["x" if axis == "x" else "y"])
    hi = lo + float(a["width" if axis == "x" else "height"])
    half = float(a.get("stroke-width", 0)) / 2
    out = ""
    for i in range(at):
        c = i + 0.5
        out += "." if c < lo - half or c >= hi + half else "s" if c < lo + half or c >= hi - half else "f"
    return out


@pytest.mark.parametrize("corners,border,document", [
    ((10, 10, 30, 30), None, {}),
    ((10.5, 10.5, 30.5, 30.5), None, {}),
    ((10, 10, 30, 30), 1, {}),
    ((10.5, 10.5, 30.5, 30.5), 1, {}),
    ((10, 10, 30, 30), 3, {}),
    ((10.5, 10.5, 30.5, 30.5), 3, {}),
    ((10, 10, 30, 30), 2, {"margin_left": 3, "margin_top": 5}),
    ((10.25, 9.75, 29.5, 30.5), 2.5, {}),
])
def test_border_is_as_wide_as_in_svg_on_every_side(corners, border, document):
    # Pixel centres on an edge or a band boundary are decided the same way on all four sides, so
    # the raster paints what the SVG of the same document paints at the pixel centres.
    params = {} if border is None else {"stroke_width": uniform_size(border)}
    layer = pixel_rects([corners], **params)
    raw = render(layer, width=40, height=40, **document)
    text = svg(layer, width=40, height=40, **document)

    def painted(p):
        return "." if p[3] == 0 else "s" if p == BORDER else "f" if p == FILL else "?"

    assert "".join(painted(pixel(raw, 40, x, 20)) for x in range(40)) == svg_band(text, "x", 40)
    assert "".join(painted(pixel(raw, 40, 20, y)) for y in range(40)) == svg_band(text, "y", 40)


def test_without_a_border_only_the_fill_shows():
    raw = render(pixel_rects([(20, 30, 60, 70)]))
    # Rows from the top: y 30..70 upward is rows 30..69.
    assert [pixel(raw, 100, x, 50) for x in (19, 20, 59, 60)] == [CLEAR, FILL, FILL, CLEAR]
    assert [pixel(raw, 100, 40, y) for y in (29, 30, 69, 70)] == [CLEAR, FILL, FILL, CLEAR]


def test_swapped_corners_draw_the_same_rectangle():
    params = dict(stroke_width=uniform_size(4))
    straight = render(pixel_rects([(20, 30, 60, 70)], **params))
    assert render(pixel_rects([(60, 70, 20, 30)], **params)) == straight
    assert render(pixel_rects([(20, 70, 60, 30)], **params)) == straight
    assert pixel(straight, 100, 40, 50) == FILL and pixel(straight, 100, 18, 50) == BORDER


@pytest.mark.parametrize("corners", [(50, 20, 50, 80), (20, 50, 80, 50)])
def test_rectangle_without_extent_draws_nothing_even_with_a_border(corners):
    raw = render(pixel_rects([corners], stroke_width=uniform_size(10)))
    assert raw[:-1] == bytes(100 * 100 * 4)


def test_data_units_and_mixed_units():
    # Both axes in data units on a wide area (Contain): the data square is the middle 100 pixels.
    raw = render(rects([(0.0, 0.0, 0.5, 0.5)], fill_color=RED), width=200, height=100)
    assert [pixel(raw, 200, x, 75) for x in (49, 50, 99, 100)] == [CLEAR, FILL, FILL, CLEAR]
    assert [pixel(raw, 200, 75, y) for y in (49, 50)] == [CLEAR, FILL]
    # x in pixels, y in data units.
    raw = render(rects([(10, 0.0, 30, 0.5)], fill_color=RED, data_unit_mode_x="Pixels"), width=200, height=100)
    assert [pixel(raw, 200, x, 75) for x in (9, 10, 29, 30)] == [CLEAR, FILL, FILL, CLEAR]
    assert [pixel(raw, 200, 20, y) for y in (49, 50)] == [CLEAR, FILL]


def test_data_border_follows_the_vertical_scale_only():
    camera = [1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]  # y zoomed by 2 about the centre
    for cam, border in ((None, 10), (camera, 20)):
        extra = {} if cam is None else {"camera_view": cam}
        raw = render(rects([(0.25, 0.375, 0.75, 0.625)], fill_color=RED, stroke_color=BLUE,
                           stroke_width=uniform_size(0.1), stroke_width_unit_mode="Data"), **extra)
        # The top edge lies at row 37.5 (or 25 when zoomed); its border is `border` pixels tall.
        top = 100 - (62.5 if cam is None else 75)
        inner = int(top + border / 2)
        assert pixel(raw, 100, 50, inner - 1) == BORDER and pixel(raw, 100, 50, inner + 1) == FILL


def test_filter_selection_and_background_styling():
    raw = render(pixel_rects([(0, 0, 30, 30), (35, 0, 65, 30), (70, 0, 100, 30)],
                             fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
                             filtering_criteria=[codes([0, 1, 1])], selection_criteria=[codes([1, 0, 1])],
                             enable_background_stroke_width=True, background_stroke_width=4,
                             background_stroke_color=[0, 255, 0]))
    assert pixel(raw, 100, 15, 85) == CLEAR  # filtered out
    r, g, b, a = pixel(raw, 100, 50, 85)  # unselected: grey fill at its own opacity
    assert close((r, g, b), (200, 200, 200)) and abs(a - 128) <= 1
    assert pixel(raw, 100, 36, 85) == (0, 255, 0, 255)  # and a background border
    assert pixel(raw, 100, 71, 85)[:3] == (255, 0, 0)  # selected: no border
    r, g, b, a = pixel(raw, 100, 85, 85)
    assert (r, g, b) == (255, 0, 0) and abs(a - 128) <= 1


def test_every_attribute_per_element():
    # Each module takes its own bindings: fill colour, stroke colour, width, both opacities, then criteria.
    raw = render(pixel_rects(
        [(10, 10, 40, 40), (60, 10, 90, 40), (10, 60, 40, 90)],
        fill_color={"color_mode": "Categorical", "color_params": {"codes": col([0, 1, 2], "Int8"),
                                                                  "colormap": "Category10"}},
        stroke_color={"color_mode": "InstancedRgbInterleaved",
                      "color_params": {"rgb_values": col([0, 0, 0, 255, 255, 255, 0, 0, 0], "Uint8")}},
        stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([4, 8, 4], "Float64")}},
        fill_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 0.5, 1])}},
        stroke_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 1, 0.5])}},
        filtering_criteria=[codes([1, 1, 0])], selection_criteria=[codes([1, 1, 1])]))
    assert pixel(raw, 100, 25, 25) == CLEAR  # filtered out
    assert pixel(raw, 100, 25, 75) == (31, 119, 180, 255)  # Category10's first colour
    assert pixel(raw, 100, 11, 75) == (0, 0, 0, 255)
    r, g, b, a = pixel(raw, 100, 75, 75)
    assert close((r, g, b), (255, 127, 14)) and abs(a - 128) <= 1
    assert pixel(raw, 100, 63, 75) == (255, 255, 255, 255)  # an 8-pixel border reaches 4 pixels inside
    assert close(pixel(raw, 100, 65, 75)[:3], (255, 127, 14))


def test_plot_area_beyond_the_output_draws_nothing():
    raw = render(pixel_rects([(0, 0, 100, 100)], bounds={"margin_left": 120}),
                 pixel_rects([(0, 0, 100, 100)], bounds={"margin_top": 50, "margin_bottom": 60}))
    assert raw[:-1] == bytes(100 * 100 * 4)


# ---- SVG ----------------------------------------------------------------------------------------


def test_svg_of_a_small_layer():
    out = svg(pixel_rects([(10, 20, 0, 0), (20, 0, 40, 10)], layer_id="bars", fill_color=None,
                          stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([2, 3])}},
                          stroke_opacity={"opacity_mode": "InstancedOpacity", "opacity_params": {"values": col([1, 0.5])}},
                          fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.25}),
              width=60, height=50, margin_left=5, margin_bottom=10)
    assert out.split("\n")[7:11] == [
        '<g clip-path="url(#bars_clip_path)" transform="translate(5,0)">',
        '<rect fill="rgb(0, 0, 0)" fill-opacity="0.25" height="20" opacity="1" stroke="rgb(0, 0, 255)"'
        ' stroke-width="2" width="10" x="0" y="20"/>',
        '<rect fill="rgb(0, 0, 0)" fill-opacity="0.25" height="10" opacity="1" stroke="rgb(0, 0, 255)"'
        ' stroke-opacity="0.5" stroke-width="3" width="20" x="20" y="30"/>',
        "</g>",
    ]
    assert '<clipPath id="bars_clip_path">\n<rect height="40" width="55" x="0" y="0"/>' in out


def test_svg_borders_and_background_colours():
    out = svg(pixel_rects([(0, 0, 10, 10), (20, 0, 30, 10)], stroke_color=None, selection_criteria=[codes([1, 0])],
                          enable_background_stroke_width=True, background_stroke_width=0.5,
                          stroke_width_unit_mode="Normalized"),
              height=40)
    first, second = [line for line in out.split("\n") if line.startswith("<rect fill")]
    assert "stroke" not in first and 'fill="rgb(255, 0, 0)"' in first
    assert 'fill="rgb(200, 200, 200)"' in second and 'stroke="rgb(200, 200, 200)"' in second
    assert 'stroke-width="20"' in second
    # A data width is its vertical size, as the GPU draws it: 0.1 of 50 pixels.
    out = svg(rects([(0.2, 0.2, 0.8, 0.8)], stroke_width=uniform_size(1), stroke_width_unit_mode="Data",
                    model_matrix=[0.1, 0, 0, 0, 0, 0.1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]),
              width=100, height=50, aspect_ratio_mode="Ignore")
    assert 'stroke-width="5"' in out


def test_svg_of_an_empty_or_fully_filtered_layer_is_its_clipped_group():
    assert svg(("RectLayer", {"layer_id": "e"})) == svg(rects([(0, 0, 1, 1)], layer_id="e",
                                                             filtering_criteria=[codes([0])]))


def test_64_bit_corners_are_taken_by_their_full_value_everywhere():
    # x from 2^32 to 3 x 2^32, scaled by 2^-34 to 0.25 to 0.75; the low 32 bits of both are 0.
    big = 2 ** 32
    layer = ("RectLayer", {"position_x0": col([big], "Int64"), "position_x1": col([3 * big], "Uint64"),
                           "position_y0": col([0.25]), "position_y1": col([0.75]), "fill_color": RED,
                           "model_matrix": [2.0 ** -34, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]})
    assert pixel(render(layer, aspect_ratio_mode="Ignore"), 100, 50, 50) == FILL
    (rect,) = [line for line in svg(layer, aspect_ratio_mode="Ignore").split("\n") if line.startswith("<rect fill")]
    assert 'x="25"' in rect and 'width="50"' in rect
    assert pick(50, 50, layer, aspect_ratio_mode="Ignore")[0]["info"]["x1"] == str(3 * big)
    # Corners at 2^32 + 40 and 2^32 + 60 pixels lie far off the frame, not at 40 to 60.
    off = ("RectLayer", {"position_x0": col([big + 40], "Uint64"), "position_x1": col([big + 60], "Uint64"),
                         "position_y0": col([40], "Uint8"), "position_y1": col([60], "Uint8"), "fill_color": RED,
                         "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"})
    assert pixel(render(off), 100, 50, 49) == CLEAR


# ---- pick ---------------------------------------------------------------------------------------


def test_pick_contains_edges_and_the_later_rectangle_wins():
    layer = rects([(0.25, 0.25, 0.75, 0.75), (0.75, 0.5, 0.5, 0.25)])
    assert pick(60, 40, layer)[0]["info"] == {"index": "1", "x0": "0.75", "y0": "0.5", "x1": "0.5", "y1": "0.25"}
    assert pick(30, 30, layer)[0]["info"]["index"] == "0"
    assert pick(25, 75, layer)[0]["info"]["index"] == "0"  # a corner
    assert pick(75, 50, layer)[0]["info"]["index"] == "1"  # an edge of both
    assert pick(80, 50, layer) == []
    assert pick(60, 40, rects([(0.25, 0.25, 0.75, 0.75), (0.75, 0.5, 0.5, 0.25)],
                              filtering_criteria=[codes([1, 0])]))[0]["info"]["index"] == "0"
    assert pick(60, 40, rects([(0.25, 0.25, 0.75, 0.75), (0.75, 0.5, 0.5, 0.25)],
                              selection_criteria=[codes([1, 0])]))[0]["info"]["index"] == "1"


def test_pick_through_the_model_matrix_reports_stored_values():
    layer = ("RectLayer", {"layer_id": "bars", "model_matrix": [0.2, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1],
                           "position_x0": col([1, 3], "Uint8"), "position_y0": col([0, 0], "Int16"),
                           "position_x1": col([3, 4], "Float64"), "position_y1": col([75, 30.5], "Float32")})
    # x 0.4 is stored x 2: inside the first bar (x 1..3) below its top 75.
    assert pick(40, 50, layer) == [{"layer_id": "bars", "info": {
        "index": "0", "x0": "1", "y0": "0", "x1": "3", "y1": "75"}}]


ROTATED = [0.866, 0.5, 0, 0, -0.5, 0.866, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]  # a camera turned by 30 degrees


ZOOM_Y = [1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1]  # twice as tall, the bottom edge kept
BORDERED = [(0.3, 0.35, 0.7, 0.6)]


@pytest.mark.parametrize("corners,border,document", [
    # A 10-pixel border straddles the edges: the half outside the box is the element's ink too.
    (BORDERED, {"stroke_width": uniform_size(10)}, {}),
    (BORDERED, {"stroke_width": uniform_size(10)}, {"camera_view": ROTATED}),
    (BORDERED, {"stroke_width": uniform_size(10)}, {"margin_left": 30, "margin_bottom": 20}),
    # A border in data units is as wide as the vertical scale makes it, on every side.
    (BORDERED, {"stroke_width": uniform_size(0.05), "stroke_width_unit_mode": "Data"}, {"camera_view": ZOOM_Y}),
    (BORDERED, {"stroke_width": uniform_size(0.05), "stroke_width_unit_mode": "Data"},
     {"aspect_ratio_mode": "Ignore", "width": 200, "height": 100}),
    # A negative border shrinks the box; one that is not a number, or a box without width, draws nothing.
    (BORDERED, {"stroke_width": uniform_size(-20)}, {}),
    (BORDERED, {"stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": col([float("nan")])}}}, {}),
    ([(0.5, 0.2, 0.5, 0.8)], {"stroke_width": uniform_size(10)}, {}),
])
def test_pick_answers_where_fill_or_border_is_drawn(corners, border, document):
    layer = rects(corners, fill_color=RED, stroke_color=BLUE, **border)
    document = {"width": 200, "height": 200, **document}
    width, height = document["width"], document["height"]
    raw = render(layer, **document)
    for row in range(height // 5, height, height // 7):
        for column in range(0, width, 3):
            alpha = pixel(raw, width, column, row)[3]
            if 0 < alpha < 255:
                continue  # an edge's partial coverage may go either way
            answered = pick(column + 0.5, height - row - 0.5, layer, **document) != []
            assert answered == (alpha == 255), (column, row, alpha)


@pytest.mark.parametrize("document,width", [
    ({"width": 200, "height": 100, "aspect_ratio_mode": "Ignore"}, 5),
    ({"width": 100, "height": 200, "aspect_ratio_mode": "Ignore"}, 10),
    ({"width": 200, "height": 100}, 5),
    ({"width": 200, "height": 200, "camera_view": ZOOM_Y}, 20),
    ({"width": 200, "height": 200, "camera_view": ZOOM_Y, "aspect_ratio_mode": "Ignore",
      "margin_left": 40, "margin_bottom": 30}, 17),
])
def test_data_border_is_one_width_in_raster_svg_and_pick(document, width):
    # 0.05 data units take `width` pixels vertically, whatever the horizontal scale.
    layer = rects(BORDERED, fill_color=RED, stroke_color=BLUE, stroke_width=uniform_size(0.05),
                  stroke_width_unit_mode="Data")
    tx, ty, attributes = RECT.search(svg(layer, **document)).groups()
    a = {k: float(v) for k, v in re.findall(r'([\w.-]+)="([-\d.e]+)"', attributes)}
    assert a["stroke-width"] == pytest.approx(width, abs=1e-3)
    w, h = document["width"], document["height"]
    left = float(tx) + a["x"]
    top, bottom = max(float(ty) + a["y"], 0), min(float(ty) + a["y"] + a["height"], h)
    row = int((top + bottom) / 2)
    raw = render(layer, **document)
    band = [x for x in range(int(left + a["width"] / 2)) if pixel(raw, w, x, row) == BORDER]
    # ... and starts where the SVG's band does, to the pixel centre.
    assert len(band) == width and abs(band[0] + 0.5 - (left - width / 2)) <= 0.51
    # A pick answers across the band the SVG draws and nowhere left of it.
    y = h - row - 0.5
    for x, answered in ((left - width / 2 + 0.5, True), (left - 0.5, True), (left - width / 2 - 0.5, False)):
        assert (pick(x, y, layer, **document) != []) == answered, x


def test_pick_answers_nothing_outside_data_units():
    layer = [(0.0, 0.0, 1.0, 1.0)]
    assert pick(50, 50, rects(layer, data_unit_mode_x="Pixels")) == []
    assert pick(50, 50, rects([])) == []
    assert pick(50, 50, rects(layer, model_matrix=[0] * 16)) == []


# ---- construction -------------------------------------------------------------------------------


THREE = {"position_x0": col([1, 2, 3]), "position_y0": col([1, 2, 3]), "position_x1": col([1, 2, 3]),
         "position_y1": col([1, 2, 3])}
SHORT = col([1, 2])
SHORT_OPACITY = {"opacity_mode": "InstancedOpacity", "opacity_params": {"values": SHORT}}

CONSTRUCTION_ERRORS = [
    ("rect", unwrap('invalid type: string \\"rect\\", expected struct RectLayerParams')),
    (["", None, "Data", "Data", None, "Pixels"] + [None] * 5 + [col([])] * 4 + [[], []] + [None] * 5
     + [True, True, False, False, False, 0], unwrap("invalid length 28, expected fewer elements in array")),
    ({"layer_id": None}, unwrap("invalid type: unit value, expected a string")),
    ({"model_matrix": [1] * 15}, unwrap("invalid length 15, expected a tuple of size 16")),
    ({"background_fill_color": [0, 0, 256]}, unwrap("invalid value: integer `256`, expected u8")),
    ({"stroke_width_unit_mode": "Data", "data_unit_mode_x": "Pixels"},
     "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    ({**THREE, "position_y0": SHORT}, length("position_y0 has length 2 but position_x0 has length 3", 2, 3)),
    ({**THREE, "position_y1": SHORT}, length("position_y1 has length 2 but position_x0 has length 3", 2, 3)),
    # Styling columns come first: fill colour, fill opacity, stroke colour, stroke width, stroke opacity, criteria.
    ({**THREE, "position_y0": SHORT, "fill_opacity": SHORT_OPACITY,
      "fill_color": {"color_mode": "InstancedRgb", "color_params": {"r_values": SHORT, "g_values": SHORT,
                                                                     "b_values": SHORT}}},
     length("ColorMode r_values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "fill_opacity": SHORT_OPACITY, "stroke_color": {"color_mode": "InstancedRgbInterleaved",
                                                                "color_params": {"rgb_values": SHORT}}},
     length("OpacityMode values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": SHORT}},
      "stroke_color": {"color_mode": "InstancedRgbInterleaved", "color_params": {"rgb_values": SHORT}}},
     "ColorMode rgb_values has length 2 but layer has 3 elements (expected 9)"),
    ({**THREE, "stroke_width": {"size_mode": "InstancedSize", "size_params": {"values": SHORT}},
      "stroke_opacity": SHORT_OPACITY},
     length("SizeMode values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "stroke_opacity": SHORT_OPACITY, "selection_criteria": [codes([1])]},
     length("OpacityMode values has length 2 but layer has 3 elements", 2, 3)),
    ({**THREE, "selection_criteria": [codes([1, 1, 1]), codes([1])], "filtering_criteria": [codes([1, 1])]},
     length("EmphasisCriteria codes has length 1 but layer has 3 elements", 1, 3)),
]


@pytest.mark.parametrize("params,message", CONSTRUCTION_ERRORS)
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("RectLayer", params), format="Vector")
    assert message in str(info.value)


def test_accepted_parameter_forms():
    accepted = [
        {"point_radius": 3, "model_matrix": None, "background_fill_color": None},
        {"stroke_width_unit_mode": "Data"},
        {"stroke_width_unit_mode": "Normalized", "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"},
        ["id", {"margin_left": 10}],
    ]
    for params in accepted:
        assert render(("RectLayer", params), format="Vector")[-1] == 0
    # bounds with only a left margin: the other sides are 0, whatever the view's margins.
    out = svg(rects([], bounds={"margin_left": 10}), margin_top=30, margin_right=5)
    assert 'transform="translate(10,0)"' in out and '<rect height="100" width="90" x="0" y="0"/>' in out
