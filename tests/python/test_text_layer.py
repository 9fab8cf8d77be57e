"""TextLayer end to end: parameters and checks, glyphs on the GPU, SVG text, picks and fonts
fetched from the "__fonts__" store."""

import itertools
import os

import pytest

from conftest import QC_VIEW, col, pixel, render
from conftest import pick_response as pick

import varnu._internal as internal
import varnu.zarr as vz

W = H = 100
CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}
_unique = itertools.count()


def text_layer(labels, xs, ys, **params):
    """A text layer in pixel units unless told otherwise."""
    params.setdefault("layer_id", "labels")
    params.setdefault("data_unit_mode_x", "Pixels")
    params.setdefault("data_unit_mode_y", "Pixels")
    return ("TextLayer", {"text_vec": list(labels), "position_x": col(xs), "position_y": col(ys), **params})


def ink(raw, x0, x1, y0, y1):
    """Pixels with any coverage in columns x0..x1-1 and rows y0..y1-1 (rows from the top)."""
    return [(x, y) for y in range(max(y0, 0), min(y1, H)) for x in range(max(x0, 0), min(x1, W))
            if pixel(raw, W, x, y)[3] > 0]


def ink_box(raw):
    """(min x, max x, min y, max y) of every covered pixel, rows from the top; None when blank."""
    pts = ink(raw, 0, W, 0, H)
    if not pts:
        return None
    xs, ys = [p[0] for p in pts], [p[1] for p in pts]
    return min(xs), max(xs), min(ys), max(ys)


def solid(raw, box):
    """The colour of the most covered pixel in the box (x0, x1, y0, y1)."""
    pts = ink(raw, *box)
    best = max(pts, key=lambda p: pixel(raw, W, *p)[3])
    return pixel(raw, W, *best)


# ---- parameters and checks ---------------------------------------------------------------------


def test_empty_parameters_give_a_layer_that_draws_nothing():
    raw = render(("TextLayer", {}))
    assert raw == bytes(W * H * 4 + 1)
    svg = render(("TextLayer", {}), format="Vector", svg_include_document=False)[:-1].decode()
    assert svg == ('<g>\n<defs>\n<clipPath id="_clip_path">\n<rect height="100" width="100" x="0" y="0"/>\n'
                   '</clipPath>\n</defs>\n<g height="100" width="100">\n'
                   '<g clip-path="url(#_clip_path)" transform="translate(0,0)"/>\n</g>\n</g>')


def test_labels_of_only_spaces_record_no_draw():
    # Spaces have glyphs but no bitmaps: nothing to upload, nothing drawn, no GPU error.
    raw = render(text_layer(["  ", ""], [10, 20], [10, 20]))
    assert raw == bytes(W * H * 4 + 1)


@pytest.mark.parametrize("params,message", [
    ({"text_size_unit_mode": "Data", "data_unit_mode_y": "Normalized"},
     "text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'"),
    ({"position_y": col([1, 2])},
     "assertion `left == right` failed: position_y has length 2 but text_vec has length 3\n  left: 2\n right: 3"),
    ({"position_x": col([1]), "position_y": col([1])},
     "position_x has length 1 but text_vec has length 3"),
    ({"fill_color": {"color_mode": "Quantitative", "color_params": {"values": col([1]), "colormap": "Viridis"}}},
     "ColorMode values has length 1 but layer has 3 elements"),
    ({"filtering_criteria": [{"criteria_mode": "Categorical",
                              "criteria_params": {"codes": col([0], "Int32"), "included_codes": [0]}}]},
     "EmphasisCriteria codes has length 1 but layer has 3 elements"),
    ({"text_align_mode": "Centre"},
     'called `Result::unwrap()` on an `Err` value: Error("unknown variant `Centre`, expected one of `Start`, '
     '`Middle`, `End`", line: 0, column: 0)'),
])
def test_construction_checks_fail_the_request(params, message):
    layer = ("TextLayer", {"text_vec": ["a", "b", "c"], "position_x": col([1, 2, 3]), "position_y": col([1, 2, 3]),
                           **params})
    with pytest.raises(internal.VarnuRequestError) as info:
        render(layer, format="Vector")
    assert message in str(info.value)


def test_data_text_size_with_data_positions_and_unknown_keys_are_accepted():
    out = render(("TextLayer", {"text_vec": ["a"], "position_x": col([0.5]), "position_y": col([0.5]),
                                "text_size_unit_mode": "Data", "no_such_key": 1}), format="Vector")
    assert out[-1] == 0 and b">\na\n</text>" in out


# ---- GPU drawing ---------------------------------------------------------------------------------

# A large "I" at (30, 50) pixels from the plot area's lower-left corner, i.e. column 30 and row
# 50 from the top. In the fallback font (Nimbus Sans) the stem of an "I" of 40 px spans roughly
# 0.09 to 0.19 em right of the pen and rises 0.72 em.
ANCHOR_X, ANCHOR_Y = 30, 50
BIG_I = dict(text_size=40)


def test_start_aligned_i_inks_the_columns_right_of_its_anchor():
    raw = render(text_layer(["I"], [ANCHOR_X], [ANCHOR_Y], **BIG_I))
    x0, x1, y0, y1 = ink_box(raw)
    # The stem: about 4 px wide, starting 3-4 px right of the anchor.
    assert ANCHOR_X + 2 <= x0 <= ANCHOR_X + 5 and ANCHOR_X + 6 <= x1 <= ANCHOR_X + 9
    assert 25 <= y1 - y0 <= 31  # cap height of 40 px text
    # Fully covered inside the stem, in the label's default black.
    assert pixel(raw, W, ANCHOR_X + 5, (y0 + y1) // 2) == (0, 0, 0, 255)
    assert raw[-1] == 0


@pytest.mark.parametrize("align", ["Middle", "End"])
def test_alignment_moves_the_ink_along_the_advance(align):
    start = ink_box(render(text_layer(["I"], [ANCHOR_X], [ANCHOR_Y], **BIG_I)))
    moved = ink_box(render(text_layer(["I"], [ANCHOR_X], [ANCHOR_Y], text_align_mode=align, **BIG_I)))
    advance = 0.278 * 40  # the advance width of "I" in Nimbus Sans
    shift = advance / 2 if align == "Middle" else advance
    assert abs((start[0] - moved[0]) - shift) <= 1.5
    assert moved[2:] == start[2:]  # rows unchanged
    if align == "End":
        assert moved[1] < ANCHOR_X  # all ink left of the anchor


def bottom_edge(raw):
    """The bottom edge of the ink in rows from the top, to a fraction of a row: the last inked row
    counts by its coverage against the row above it."""
    rows = [sum(pixel(raw, W, x, y)[3] for x in range(W)) / 255 for y in range(H)]
    last = max(y for y in range(H) if rows[y] > 0.5)
    return last + min(1.0, rows[last] / max(rows[last - 1], 1e-9))


# The lines of each built-in family in 1000ths of an em, as its regular face's file states them and
# browsers measure them: the ascent (hhea), half the x-height (OS/2) and the descent (hhea). Every
# face of a family stands on its family's lines.
FAMILY_LINES = {"Helvetica": (729, 258, 271), "Times": (683, 225, 317), "Courier": (603, 208.5, 397)}


@pytest.mark.parametrize("family,weight,style", [
    (None, "Normal", "Normal"), (None, "Bold", "Italic"), ("Helvetica", "Normal", "Oblique"),
    ("Times", "Normal", "Normal"), ("Times", "Normal", "Italic"), ("Times", "Bold", "Normal"),
    ("Courier", "Normal", "Normal"), ("Courier", "Bold", "Oblique")])
def test_baseline_modes_put_the_baseline_on_the_familys_lines(family, weight, style):
    # An "H" sits on the baseline: its ink ends there. Alphabetic puts the baseline on the anchor
    # (row 50), Top the ascent line, Middle the middle line and Bottom the descent line.
    ascent, half_x_height, descent = FAMILY_LINES[family or "Helvetica"]
    face = dict(font_weight=weight, font_style=style, **({"font_family": family} if family else {}))
    for mode, below in [("Alphabetic", 0), ("Top", ascent), ("Middle", half_x_height), ("Bottom", -descent)]:
        raw = render(text_layer(["H"], [ANCHOR_X], [ANCHOR_Y], text_baseline_mode=mode, **BIG_I, **face))
        want = (H - ANCHOR_Y) + below * 40 / 1000
        assert abs(bottom_edge(raw) - want) <= 0.6, (mode, bottom_edge(raw), want)


def test_rotation_90_turns_the_label_clockwise_to_below_its_anchor():
    ux0, ux1, uy0, uy1 = ink_box(render(text_layer(["II"], [ANCHOR_X], [ANCHOR_Y], **BIG_I)))
    x0, x1, y0, y1 = ink_box(render(text_layer(["II"], [ANCHOR_X], [ANCHOR_Y], text_rotation=90, **BIG_I)))
    # A quarter turn clockwise about the anchor: what lay right of it lies below it, what rose
    # above it lies right of it. Column c spans c - ANCHOR_X to one more right of the anchor, row r
    # spans ANCHOR_Y - r - 1 to one more above it.
    # A rotation that is not a number is no rotation.
    unturned = render(text_layer(["II"], [ANCHOR_X], [ANCHOR_Y], text_rotation=float("nan"), **BIG_I))
    assert ink_box(unturned) == (ux0, ux1, uy0, uy1)
    assert y0 > ANCHOR_Y
    for got, want in [(y0, ANCHOR_Y + (ux0 - ANCHOR_X)), (y1, ANCHOR_Y + (ux1 - ANCHOR_X)),
                      (x0, ANCHOR_X + (ANCHOR_Y - uy1 - 1)), (x1, ANCHOR_X + (ANCHOR_Y - uy0 - 1))]:
        assert abs(got - want) <= 1.5


def test_glyphs_on_a_second_atlas_page_are_drawn():
    # 30 "M"s of 1000 px fill more than one 8192 x 8192 atlas page. All share one anchor, up and
    # left of the canvas so that the left stem of the M covers it; the filter keeps one label.
    def only(k):
        return [{"criteria_mode": "Categorical",
                 "criteria_params": {"codes": col(range(30), "Uint8"), "included_codes": [k]}}]

    def layer(k):
        return text_layer(["M"] * 30, [-100] * 30, [H] * 30, text_size=1000, text_baseline_mode="Top",
                          filtering_criteria=only(k))

    first, last = render(layer(0)), render(layer(29))
    assert pixel(first, W, 10, 50) == (0, 0, 0, 255)
    assert first == last
    # A glyph larger than a page gets a page of its own, which no device can hold: the raster
    # draw fails on it (SVG output and picks do not use the atlas).
    with pytest.raises(internal.VarnuRequestError, match="glyph atlas page of [0-9]+x[0-9]+ texels exceeds"):
        render(text_layer(["iW"], [0], [0], text_size=5000))


def test_fill_colour_background_and_filter_per_label():
    labels = ["I", "I", "I", "I"]
    xs = [5, 30, 55, 80]
    common = dict(
        fill_color={"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
        selection_criteria=[{"criteria_mode": "Categorical",
                             "criteria_params": {"codes": col([0, 1, 1, 0], "Uint8"), "included_codes": [0]}}],
        filtering_criteria=[{"criteria_mode": "Quantitative",
                             "criteria_params": {"values": col([0, 0, 5, 0]), "max": 1}}],
        **BIG_I)
    boxes = [(x, x + 15, 0, H) for x in xs]

    raw = render(text_layer(labels, xs, [ANCHOR_Y] * 4, **common))
    assert solid(raw, boxes[0])[:3] == (255, 0, 0)
    assert solid(raw, boxes[1])[:3] == (200, 200, 200)  # unselected: default background
    assert ink(raw, *boxes[2]) == []  # filtered out: not a single pixel
    assert solid(raw, boxes[3])[:3] == (255, 0, 0)

    raw = render(text_layer(labels, xs, [ANCHOR_Y] * 4, background_fill_color=[0, 0, 255], **common))
    assert solid(raw, boxes[1])[:3] == (0, 0, 255)
    raw = render(text_layer(labels, xs, [ANCHOR_Y] * 4, enable_background_fill_color=False, **common))
    assert solid(raw, boxes[1])[:3] == (255, 0, 0)


def test_bounds_confine_the_draw_to_the_layer_rectangle():
    # The layer's area is columns 30..35; its "I" would ink about 33.5 to 37.5.
    layer = text_layer(["I"], [0], [ANCHOR_Y], bounds={"margin_left": 30, "margin_right": 64}, **BIG_I)
    x0, x1, _, _ = ink_box(render(layer, margin_left=0))
    assert 33 <= x0 <= 34 and x1 == 35


def test_data_units_follow_the_camera_and_the_model_matrix():
    # Data (0.25, 0.5) on a square canvas is pixel column 25; the model matrix shifts x by 0.25.
    model = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25, 0, 0, 1]
    plain = ink_box(render(text_layer(["I"], [0.25], [0.5], data_unit_mode_x="Data", data_unit_mode_y="Data",
                                      **BIG_I)))
    moved = ink_box(render(text_layer(["I"], [0.25], [0.5], data_unit_mode_x="Data", data_unit_mode_y="Data",
                                      model_matrix=model, **BIG_I)))
    assert 25 + 2 <= plain[0] <= 25 + 5
    assert moved[0] - plain[0] == 25 and moved[2:] == plain[2:]


# ---- SVG -----------------------------------------------------------------------------------------


def test_svg_text_element_exactly():
    layer = text_layer(["a<b & c", "gone"], [10, 40], [20, 40], layer_id="tl", text_size=14, text_rotation=30,
                       text_align_mode="End", text_baseline_mode="Top", font_family="Times", font_weight="Bold",
                       font_style="Italic", fill_color={"color_mode": "UniformRgb", "color_params": [1, 2, 3]},
                       filtering_criteria=[{"criteria_mode": "Categorical",
                                            "criteria_params": {"codes": col([1, 0], "Int8"),
                                                                "included_codes": [1]}}])
    out = render(layer, format="Vector", svg_include_document=False, margin_left=5, margin_top=7,
                 margin_right=0, margin_bottom=3)
    assert out[-1] == 0
    assert out[:-1].decode() == (
        '<g>\n<defs>\n<clipPath id="tl_clip_path">\n<rect height="90" width="95" x="0" y="0"/>\n'
        '</clipPath>\n</defs>\n<g height="100" width="100">\n'
        '<g clip-path="url(#tl_clip_path)" transform="translate(5,7)">\n'
        '<text dominant-baseline="text-before-edge" fill="rgb(1, 2, 3)" font-family="Times" font-size="14" '
        'font-style="italic" font-weight="bold" opacity="1" text-anchor="end" transform="rotate(30 10 70)" '
        'x="10" y="70">\na&lt;b &amp; c\n</text>\n</g>\n</g>\n</g>')


@pytest.mark.parametrize("params,attributes", [
    ({}, ['font-family="Helvetica"', 'font-weight="normal"', 'font-style="normal"', 'text-anchor="start"',
          'dominant-baseline="alphabetic"', 'transform="rotate(0 ', 'fill="rgb(0, 0, 0)"']),
    ({"text_align_mode": "Middle", "text_baseline_mode": "Middle", "font_style": "Oblique"},
     ['text-anchor="middle"', 'dominant-baseline="middle"', 'font-style="oblique"']),
    ({"text_baseline_mode": "Bottom", "font_family": "Times-Roman"},
     ['dominant-baseline="text-after-edge"', 'font-family="Times-Roman"']),
    ({"text_rotation": float("nan")}, ['transform="rotate(0 ']),
    ({"text_size": 20000}, ['font-size="20000"']),
    ({"selection_criteria": [{"criteria_mode": "Quantitative", "criteria_params": {"values": col([5]), "max": 1}}]},
     ['fill="rgb(200, 200, 200)"']),
])
def test_svg_attributes_follow_the_parameters(params, attributes):
    out = render(text_layer(["x"], [1], [1], **params), format="Vector")[:-1].decode()
    for attribute in attributes:
        assert attribute in out


# ---- pick ----------------------------------------------------------------------------------------


def data_labels(**params):
    return ("TextLayer", {"layer_id": "names", "text_vec": ["zero", "one", "two", "three"],
                          "position_x": col([0.1, 0.5, 0.5, 0.9]), "position_y": col([0.1, 0.5, 0.5, 0.9]),
                          **params})


def pick_info(result):
    (layer,) = result["layer_results"]
    assert list(layer) == ["layer_id", "info"] and layer["layer_id"] == "names"
    return layer["info"]


def test_pick_answers_the_nearest_anchor_first_of_equals():
    # Labels 1 and 2 share (0.5, 0.5): the lower index answers.
    assert pick_info(pick(55, 45, data_labels(), **CPU)) == {"index": "1", "text": "one"}
    assert pick_info(pick(95, 95, data_labels(), **CPU)) == {"index": "3", "text": "three"}
    # Far outside every label there is no distance limit.
    assert pick_info(pick(0, 0, data_labels(), **CPU)) == {"index": "0", "text": "zero"}
    # Glyphs too large for the atlas do not matter to a pick.
    assert pick_info(pick(95, 95, data_labels(text_size=20000))) == {"index": "3", "text": "three"}


def test_pick_skips_filtered_labels_and_needs_data_units():
    filtered = data_labels(filtering_criteria=[{"criteria_mode": "Categorical", "criteria_params": {
        "codes": col([1, 0, 0, 1], "Uint8"), "included_codes": [1]}}])
    assert pick_info(pick(40, 40, filtered, **CPU)) == {"index": "0", "text": "zero"}
    assert pick(50, 50, data_labels(data_unit_mode_x="Pixels"), **CPU)["layer_results"] == []
    assert pick(50, 50, ("TextLayer", {}), **CPU)["layer_results"] == []


def test_pick_answers_the_anchor_nearest_on_screen():
    # "b" is nearer in data units, but 370 px away on screen where "a" is 11 px away.
    labels = ("TextLayer", {"layer_id": "names", "text_vec": ["a", "b"], "position_x": col([1000, 1100]),
                            "position_y": col([0, 19])})
    assert pick_info(pick(85, 10, labels, **QC_VIEW, **CPU)) == {"index": "0", "text": "a"}
    assert pick_info(pick(85, 370, labels, **QC_VIEW, **CPU)) == {"index": "1", "text": "b"}


def test_pick_follows_the_layers_own_plot_area():
    # Bounds of 0 take the document's top margin into the labels' plot area: label 3 is anchored
    # there, at (90, 90); outside bounds of their own the labels answer nothing.
    margin = dict(margin_top=20, aspect_ratio_mode="Ignore", **CPU)
    assert pick_info(pick(88, 92, data_labels(bounds=[0, 0, 0, 0]), **margin)) == {"index": "3", "text": "three"}
    assert pick(88, 92, data_labels(), **margin)["layer_results"] == []
    assert pick(30, 50, data_labels(bounds={"margin_left": 50}), **margin)["layer_results"] == []


# ---- fonts from the "__fonts__" store ------------------------------------------------------------


class FontStore:
    def __init__(self, answer, files=None):
        self.answer = answer
        self.files = files or {}
        self.peeked = []

    def status(self, key):
        self.peeked.append(key)
        return self.answer

    def get(self, key):
        return self.files.get(key)


@pytest.fixture
def font_store():
    stores = []

    def install(answer, files=None):
        store = FontStore(answer, files)
        vz.register_store(vz.FONTS_STORE, store)
        stores.append(store)
        return store

    yield install
    vz.unregister_store(vz.FONTS_STORE)


def fresh_family():
    # Parsed fonts (per worker thread) and prepared labels are cached by family: every test asks
    # for a family no other request has used.
    return "fam%d" % next(_unique)


def big_i(**params):
    return text_layer(["I"], [ANCHOR_X], [ANCHOR_Y], **BIG_I, **params)


def test_not_ready_font_draws_the_fallback_and_marks_the_frame_incomplete(font_store):
    store = font_store(vz.NOT_READY)
    family = fresh_family()
    raw = render(big_i(font_family=family))
    assert raw[-1] == 1
    assert raw[:-1] == render(big_i())[:-1]  # the fallback font's glyphs
    assert store.peeked == ["%s/Normal/Normal.ttf" % family]
    render(big_i(font_family=family))
    assert len(store.peeked) == 2  # nothing was cached: the next request asks again


def test_absent_font_draws_the_fallback_in_a_complete_frame(font_store):
    store = font_store(vz.ABSENT)
    family = fresh_family()
    raw = render(big_i(font_family=family, font_weight="Bold", font_style="Oblique"))
    assert raw[-1] == 0
    assert raw[:-1] == render(big_i())[:-1]
    assert store.peeked == ["%s/Oblique/Bold.ttf" % family]


@pytest.mark.parametrize("family,peeked", [("helvetica", ["helvetica/Normal/Normal.ttf"]),
                                           ("Times-Roman", []), ("Courier", [])])
def test_only_families_that_are_not_built_in_go_to_the_store(font_store, family, peeked):
    store = font_store(vz.ABSENT)
    raw = render(big_i(font_family=family), cache_enabled=False)
    assert store.peeked == peeked and raw[-1] == 0


def test_times_roman_is_the_times_file_and_differs_from_the_fallback(font_store):
    font_store(vz.ABSENT)
    times_roman = render(big_i(font_family="Times-Roman", font_weight="Bold", font_style="Oblique"))
    times = render(big_i(font_family="Times", font_weight="Bold", font_style="Italic"))
    assert times_roman == times
    assert times_roman != render(big_i(font_weight="Bold", font_style="Oblique"))


DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


@pytest.mark.skipif(not os.path.exists(DEJAVU), reason="no TrueType file to serve")
def test_ready_font_is_fetched_and_drawn(font_store):
    family = fresh_family()
    with open(DEJAVU, "rb") as f:
        store = font_store(vz.READY, {"%s/Normal/Normal.ttf" % family: f.read()})
    raw = render(big_i(font_family=family))
    assert raw[-1] == 0 and store.peeked == ["%s/Normal/Normal.ttf" % family]
    assert raw[:-1] != render(big_i())[:-1]  # DejaVu's "I" is not Nimbus Sans's
    assert ink_box(raw) is not None


@pytest.mark.skipif(not os.path.exists(DEJAVU), reason="no TrueType file to serve")
def test_a_served_font_stands_on_its_own_lines(font_store):
    # DejaVu Sans: ascent 1901 and descent 483 of 2048 per em (hhea); it states no x-height, so its
    # "x" is measured: Middle centres an "x" on the anchor.
    family = fresh_family()
    with open(DEJAVU, "rb") as f:
        font_store(vz.READY, {"%s/Normal/Normal.ttf" % family: f.read()})
    row = H - ANCHOR_Y
    for mode, below in [("Alphabetic", 0), ("Top", 1901 / 2048), ("Bottom", -483 / 2048)]:
        raw = render(text_layer(["H"], [ANCHOR_X], [ANCHOR_Y], text_baseline_mode=mode, font_family=family, **BIG_I))
        assert abs(bottom_edge(raw) - (row + below * 40)) <= 0.6, mode
    raw = render(text_layer(["x"], [ANCHOR_X], [ANCHOR_Y], text_baseline_mode="Middle", font_family=family, **BIG_I))
    _, _, top, bottom = ink_box(raw)
    assert abs((top + bottom + 1) / 2 - row) <= 0.6


# Without a family, a bold or slanted label is drawn with the fallback family's face for it (Nimbus
# Sans, the built-in "Helvetica"), and the SVG asks for the same weight and style.
FACES = {
    "regular": ({}, "normal", "normal"),
    "bold": ({"font_weight": "Bold"}, "bold", "normal"),
    "italic": ({"font_style": "Italic"}, "normal", "italic"),
    "oblique": ({"font_style": "Oblique"}, "normal", "oblique"),
    "bold italic": ({"font_weight": "Bold", "font_style": "Italic"}, "bold", "italic"),
}


def tall_i(**params):
    # Baseline at row 80, cap height about 43 px.
    return text_layer(["I"], [30], [20], text_size=60, **params)


def ink_weight_and_slant(raw):
    """The summed coverage in pixels, and how far right the ink's centre lies in the stem's upper
    half than in its lower half."""
    alpha = [[pixel(raw, W, x, y)[3] / 255 for x in range(W)] for y in range(H)]
    rows = [y for y in range(H) if any(alpha[y])]
    mid = (rows[0] + rows[-1]) // 2

    def centre(ys):
        total = sum(alpha[y][x] for y in ys for x in range(W))
        return sum(x * alpha[y][x] for y in ys for x in range(W)) / total

    weight = sum(map(sum, alpha))
    return weight, centre(range(rows[0], mid)) - centre(range(mid, rows[-1] + 1))


@pytest.mark.parametrize("params,weight,style", FACES.values(), ids=FACES.keys())
def test_weight_and_style_without_a_family_draw_the_fallback_familys_faces(params, weight, style):
    raw = render(tall_i(**params))
    assert raw == render(tall_i(font_family="Helvetica", **params))
    out = render(tall_i(**params), format="Vector")[:-1].decode()
    for attribute in ['font-family="Helvetica"', f'font-weight="{weight}"', f'font-style="{style}"']:
        assert attribute in out
    regular_ink, _ = ink_weight_and_slant(render(tall_i()))
    ink, slant = ink_weight_and_slant(raw)
    # Nimbus Sans Bold's stem is about 1.5 times as wide; the italic faces lean about 12 degrees,
    # some 4 px over the stem's 43 px.
    assert (ink > 1.3 * regular_ink) == (weight == "bold")
    assert (slant > 2.5) == (style != "normal") and slant > -0.5
