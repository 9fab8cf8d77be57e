"""PolygonLayer end to end: fills and mitred outlines on the GPU, SVG paths, picks and construction errors."""

import math
import random
import re
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

from conftest import QC_VIEW, codes, col, length, pick, pixel, render, svg, unwrap
from conftest import uniform_size as width

import varnu._internal as internal

RED = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
BLUE = {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}
CLEAR = (0, 0, 0, 0)
R, B, GREY = (255, 0, 0, 255), (0, 0, 255, 255), (200, 200, 200, 255)


def rgb_columns(colors):
    r, g, b = (col([c[i] for c in colors], "Uint8") for i in range(3))
    return {"color_mode": "InstancedRgb", "color_params": {"r_values": r, "g_values": g, "b_values": b}}


def polygons(rings, offsets=None, **params):
    """A PolygonLayer of rings given as lists of (x, y)."""
    if offsets is None:
        offsets = [0]
        for ring in rings:
            offsets.append(offsets[-1] + len(ring))
    params.setdefault("layer_id", "p")
    return ("PolygonLayer", {"polygons": col([v for ring in rings for p in ring for v in p]),
                             "polygon_offsets": col(offsets, "Uint32"), **params})


def pixel_polygons(rings, offsets=None, **params):
    params.setdefault("stroke_color", RED)
    return polygons(rings, offsets, data_unit_mode_x="Pixels", data_unit_mode_y="Pixels", **params)


SQUARE = [(20, 20), (80, 20), (80, 80), (20, 80)]


# ---- GPU ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("ring", [
    SQUARE,
    # Vertices closer than half a pixel to the one before are merged before the outline is built.
    [(20, 20), (80, 20), (80, 20), (80, 80), (20, 80)],
    [(20, 20), (80, 20), (80.3, 20.2), (80, 80), (20, 80)],
    [(20, 20), (80, 20), (80, 80), (20, 80), (20, 20)],
    [(20, 20), (50, 20), (50.2, 20), (50.4, 20), (50.6, 20), (80, 20), (80, 80), (20, 80), (20.1, 20.1)],
])
def test_filled_square_with_mitred_outline(ring):
    raw = render(pixel_polygons([ring], filled=True, fill_color=BLUE, stroke_width=width(6)))
    assert [pixel(raw, 100, 50, y) for y in (16, 17, 22, 23, 50)] == [CLEAR, R, R, B, B]
    assert [pixel(raw, 100, x, 50) for x in (16, 17, 82, 83)] == [CLEAR, R, R, CLEAR]
    # Right-angle corners are mitred: the outer square corner is covered, one pixel beyond is not.
    assert pixel(raw, 100, 17, 17) == R and pixel(raw, 100, 82, 82) == R
    assert pixel(raw, 100, 16, 16) == CLEAR
    # A translucent outline has no overlaps (darker) and no gaps (notches) at its corners.
    raw = render(pixel_polygons([ring], stroke_width=width(6), stroke_opacity={"opacity_mode": "UniformOpacity",
                                                                               "opacity_params": 0.5}))
    alphas = {pixel(raw, 100, x, y)[3] for x in range(100) for y in range(100)}
    assert alphas == {0, 128}
    assert all(pixel(raw, 100, x, y)[3] == 128 for x, y in [(17, 17), (82, 17), (17, 82), (82, 82)])


@pytest.mark.parametrize("filled", [False, True])
def test_outline_of_a_finely_sampled_ellipse_paints_what_its_svg_paints(filled):
    # 1,000 vertices: every edge is shorter than half a pixel.
    ring = [(50 + 40 * math.cos(2 * math.pi * k / 1000), 50 + 25 * math.sin(2 * math.pi * k / 1000))
            for k in range(1000)]
    layer = pixel_polygons([ring], filled=filled, fill_color=BLUE, stroke_width=width(4))
    raw = render(layer)
    painted = sum(1 for x in range(100) for y in range(100) if pixel(raw, 100, x, y)[3] > 0)
    stroked = sum(1 for x in range(100) for y in range(100) if pixel(raw, 100, x, y) == R)
    # What the SVG path paints: a 4-pixel band centred on the outline (drawn over the fill), and the
    # inside when filled.
    path = [tuple(map(float, p)) for p in re.findall(r"[ML] ([-\d.e]+) ([-\d.e]+)", svg(layer))][-1000:]
    edges = list(zip(path, path[1:] + path[:1]))
    perimeter = sum(math.dist(a, b) for a, b in edges)
    inside = abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in edges)) / 2
    band = 4 * perimeter
    assert abs(stroked - band) < 0.03 * band
    expected = inside + 2 * perimeter + math.pi * 2 * 2 if filled else band
    assert abs(painted - expected) < 0.03 * expected


def test_sharp_vertex_is_clamped_to_four_half_widths():
    # A 20-degree tip at (70, 50): its mitre would reach 5.8 half widths (29 pixels) beyond the vertex,
    # and is cut at 4 (20 pixels).
    needle = [(20, 39.42), (70, 50), (20, 60.58)]
    raw = render(pixel_polygons([needle], stroke_width=width(10)))
    assert [pixel(raw, 100, x, 49) for x in (84, 90, 94)] == [R, CLEAR, CLEAR]


def test_per_polygon_styling_follows_the_offsets():
    left = [(10, 10), (40, 10), (40, 40), (10, 40)]
    right = [(60, 60), (90, 60), (90, 90), (60, 90)]
    # Polygon 1 is empty; polygon 2 takes the third colour.
    raw = render(pixel_polygons([left, right], offsets=[0, 4, 4, 8], stroked=False, filled=True,
                                fill_color=rgb_columns([(255, 0, 0), (0, 255, 0), (0, 0, 255)])))
    assert pixel(raw, 100, 25, 75) == R
    assert pixel(raw, 100, 75, 25) == B
    # Unselected polygons take the grey background; filtered ones vanish with their outline.
    raw = render(pixel_polygons([left, right], filled=True, fill_color=BLUE, stroke_width=width(4),
                                selection_criteria=[codes([0, 1])], filtering_criteria=[codes([1, 0])]))
    assert pixel(raw, 100, 25, 75) == GREY and pixel(raw, 100, 10, 75) == GREY
    assert pixel(raw, 100, 75, 25) == CLEAR and pixel(raw, 100, 60, 25) == CLEAR


def test_overlapping_fills_compound_their_opacity_and_widths_vary():
    a = [(10, 10), (60, 10), (60, 60), (10, 60)]
    b = [(40, 40), (90, 40), (90, 90), (40, 90)]
    raw = render(pixel_polygons([a, b], filled=True, stroked=False, fill_color=BLUE,
                                fill_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5}))
    assert abs(pixel(raw, 100, 50, 50)[3] - 191) <= 1 and abs(pixel(raw, 100, 20, 80)[3] - 128) <= 1
    # Per-polygon widths: 2 and 10 pixels.
    raw = render(pixel_polygons([a, b], stroke_width={"size_mode": "InstancedSize", "size_params": {"values": col([2, 10])}}))
    assert pixel(raw, 100, 30, 92) == CLEAR and pixel(raw, 100, 30, 90) == R  # a's bottom edge at row 90
    # b's top edge lies between rows 9 and 10, with 5 pixels either side.
    assert [pixel(raw, 100, 70, y) for y in (4, 5, 14, 15)] == [CLEAR, R, R, CLEAR]


def test_normalized_outline_and_data_units():
    raw = render(pixel_polygons([SQUARE], stroke_width=width(0.06), stroke_width_unit_mode="Normalized"))
    assert pixel(raw, 100, 50, 17) == R and pixel(raw, 100, 50, 16) == CLEAR
    unit = [(0.25, 0.25), (0.75, 0.25), (0.75, 0.75), (0.25, 0.75)]
    raw = render(polygons([unit], filled=True, stroked=False, fill_color=BLUE), width=200, height=100)
    # Contain keeps the data square square, centred: x 75..125 on a 200 x 100 output.
    assert pixel(raw, 200, 100, 50) == B
    assert pixel(raw, 200, 70, 50) == CLEAR and pixel(raw, 200, 130, 50) == CLEAR


def test_nothing_to_draw():
    for layer in (("PolygonLayer", {}), pixel_polygons([SQUARE], stroked=False),
                  pixel_polygons([SQUARE], offsets=[4]), pixel_polygons([[(5, 5)]], filled=True)):
        assert render(layer)[:-1] == bytes(100 * 100 * 4)


# ---- SVG ----------------------------------------------------------------------------------------


def test_svg_of_a_small_layer():
    out = svg(pixel_polygons([[(0, 0), (10, 0), (0, 10)], [(1, 1), (2, 2)]], filled=True,
                             fill_color=rgb_columns([(0, 0, 255), (0, 255, 0)]), stroke_width=width(2),
                             stroke_opacity={"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
                             bounds={"margin_left": 10, "margin_top": 5}),
              width=60, height=40)
    assert out == (
        "<g>\n"
        '<defs>\n<clipPath id="p_filled_clip_path">\n<rect height="35" width="50" x="0" y="0"/>\n</clipPath>\n</defs>\n'
        '<g height="40" width="60">\n'
        '<g clip-path="url(#p_filled_clip_path)" transform="translate(10,5)">\n'
        '<path d="M 0 35 L 10 35 L 0 25 Z" fill="rgb(0, 0, 255)" opacity="1"/>\n'
        "</g>\n"
        '<g clip-path="url(#p_filled_clip_path)" transform="translate(10,5)">\n'
        '<path d="M 0 35 L 10 35 L 0 25 Z" fill="none" opacity="1" stroke="rgb(255, 0, 0)" stroke-opacity="0.5" '
        'stroke-width="2"/>\n'
        "</g>\n</g>\n</g>"
    )


def test_svg_background_filter_and_empty_groups():
    a = [(0.1, 0.1), (0.4, 0.1), (0.4, 0.4)]
    b = [(0.6, 0.6), (0.9, 0.6), (0.9, 0.9)]
    out = svg(polygons([a, b, a], filled=True, fill_color=BLUE, selection_criteria=[codes([1, 0, 1])],
                       filtering_criteria=[codes([1, 1, 0])], background_fill_color=[1, 2, 3]))
    assert out.count('fill="rgb(1, 2, 3)"') == 1 and out.count('fill="rgb(0, 0, 255)"') == 1
    assert out.count('stroke="rgb(200, 200, 200)"') == 1 and out.count('stroke="rgb(0, 0, 0)"') == 1
    assert '<g clip-path="url(#_stroked_clip_path)" transform="translate(0,0)"/>' in svg(("PolygonLayer", {}))
    assert "<g clip-path" not in svg(polygons([a], stroked=False))


# ---- pick ---------------------------------------------------------------------------------------


def test_pick_fill_first_then_nearest_outline():
    a = [(0.1, 0.1), (0.6, 0.1), (0.6, 0.6), (0.1, 0.6)]
    b = [(0.4, 0.4), (0.9, 0.4), (0.9, 0.9), (0.4, 0.9)]
    both = polygons([a, b], filled=True)
    assert pick(50, 50, both) == [{"layer_id": "p_filled", "info": {"index": "1"}}]  # overlap: the later one
    assert pick(20, 20, both) == [{"layer_id": "p_filled", "info": {"index": "0"}}]
    assert pick(99, 1, both) == [{"layer_id": "p_stroked", "info": {"index": "0"}}]  # no distance limit
    assert pick(50, 50, polygons([a, b], filled=True, filtering_criteria=[codes([1, 0])]))[0]["info"]["index"] == "0"
    assert pick(50, 50, polygons([a, b]))[0]["layer_id"] == "p_stroked"
    # A ring of two points is picked by its outline.
    assert pick(80, 20, polygons([a, [(0.8, 0.1), (0.8, 0.3)]]))[0]["info"]["index"] == "1"


@pytest.mark.parametrize("filled", [False, True])
def test_pick_answers_the_outline_nearest_on_screen(filled):
    # In the quality-control view the second triangle is nearer in data units but 370 px
    # away on screen, the first 11 px; neither fill holds the point.
    near, far = [(1000, 0), (1000, 1), (1001, 1)], [(1100, 19), (1100, 20), (1101, 20)]
    assert pick(85, 10, polygons([near, far], filled=filled), **QC_VIEW) == [
        {"layer_id": "p_stroked", "info": {"index": "0"}}]
    # An edge measures to its nearest point: (100, 300) lies about 140 px from the long edges of the
    # first polygon and 150 px from the second, which is the nearer in data units.
    diagonal = [(0, 0), (5000, 20), (5000, 20.5)]
    dot = [(1250, 7.5), (1250, 7.5), (1250, 7.5)]
    assert pick(100, 300, polygons([diagonal, dot], filled=filled), **QC_VIEW)[0]["info"]["index"] == "0"


def test_pick_rules():
    a = [(0.1, 0.1), (0.6, 0.1), (0.6, 0.6), (0.1, 0.6)]
    assert pick(30, 30, polygons([a], filled=True, data_unit_mode_y="Pixels")) == []
    assert pick(30, 30, polygons([a], filled=True, model_matrix=[0] * 16)) == []
    assert pick(30, 30, polygons([a], filled=False, stroked=False)) == []
    assert pick(30, 30, polygons([a], filled=True, filtering_criteria=[codes([0])])) == []
    assert pick(30, 30, polygons([a], filled=True, selection_criteria=[codes([0])]))[0]["layer_id"] == "p_filled"
    assert pick(30, 30, ("PolygonLayer", {})) == []


# Rings that cross or touch themselves, in data units on a 100 x 100 output, beside a simple one. Each
# is filled where it winds around a point at least once either way (the non-zero rule).
PENTAGRAM = [(0.5 + 0.4 * math.cos(a), 0.5 + 0.4 * math.sin(a)) for a in (math.pi / 2 + 4 * math.pi * k / 5 for k in range(5))]
TANGLES = {
    "bow tie": [(0.1, 0.1), (0.9, 0.9), (0.9, 0.1), (0.1, 0.9)],
    "pentagram": PENTAGRAM,
    "round twice": [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9), (0.1, 0.2), (0.8, 0.2), (0.8, 0.8), (0.2, 0.8),
                    (0.2, 0.1)],
    "lobes touching at a vertex": [(0.1, 0.1), (0.5, 0.5), (0.9, 0.9), (0.9, 0.1), (0.5, 0.5), (0.1, 0.9)],
    "keyhole": [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.5, 0.9), (0.5, 0.7), (0.3, 0.7), (0.3, 0.3), (0.7, 0.3),
                (0.7, 0.7), (0.5, 0.7), (0.5, 0.9), (0.1, 0.9)],
    "simple concave": [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.5, 0.3), (0.1, 0.9)],
    "scribble": [(0.12, 0.85), (0.91, 0.33), (0.2, 0.15), (0.62, 0.92), (0.78, 0.08), (0.05, 0.5), (0.95, 0.7)],
    # Touching in decimals, crossing by a rounding step of single precision.
    "a hair crossing": [(0.1, 0.1), (0.1, 0.9), (0.9, 0.5), (0.1, 0.1), (0.5, 0.7), (0.1, 0.3)],
    "a vertex a hair off an edge": [(0.9, 0.1), (0.5, 0.9), (0.9, 0.5), (0.7, 0.5), (0.1, 0.5)],
}


def winding(ring, x, y):
    """The winding number of the ring around (x, y), by brute force."""
    w = 0
    for (x0, y0), (x1, y1) in zip(ring, ring[1:] + ring[:1]):
        cross = (x1 - x0) * (y - y0) - (x - x0) * (y1 - y0)
        if y0 <= y < y1 and cross > 0:
            w += 1
        elif y1 <= y < y0 and cross < 0:
            w -= 1
    return w


def near_edge(ring, x, y, reach):
    for (x0, y0), (x1, y1) in zip(ring, ring[1:] + ring[:1]):
        dx, dy = x1 - x0, y1 - y0
        t = min(max(((x - x0) * dx + (y - y0) * dy) / max(dx * dx + dy * dy, 1e-12), 0), 1)
        if math.hypot(x - x0 - t * dx, y - y0 - t * dy) <= reach:
            return True
    return False


@pytest.mark.parametrize("name", TANGLES)
def test_rings_fill_where_they_wind_in_raster_svg_and_pick(name):
    ring = TANGLES[name]
    layer = polygons([ring], filled=True, stroked=False, fill_color=RED)
    raw = render(layer, aspect_ratio_mode="Ignore")
    wrong, winding_centres, outside_centres = [], [], []
    for py in range(100):
        for px in range(100):
            x, y = (px + 0.5) / 100, 1 - (py + 0.5) / 100
            if near_edge(ring, x, y, 0.015):
                continue
            inside = winding(ring, x, y) != 0
            (winding_centres if inside else outside_centres).append((px, py))
            if (pixel(raw, 100, px, py)[3] > 127) != inside:
                wrong.append((px, py))
    assert wrong == []
    # The SVG path keeps SVG's default rule, which is this one.
    assert "fill-rule" not in svg(layer)
    # Picks at pixel centres (y counted up from the bottom) answer the polygon exactly where it winds.
    for px, py in winding_centres[::97]:
        assert pick(px + 0.5, 99.5 - py, layer, aspect_ratio_mode="Ignore") == [
            {"layer_id": "p_filled", "info": {"index": "0"}}]
    for px, py in outside_centres[::97]:
        assert pick(px + 0.5, 99.5 - py, layer, aspect_ratio_mode="Ignore") == []


def large_ring(name, n):
    """About n vertices of a shape that costs ear clipping and list-based sweeps dear, in the unit
    square; none crosses itself, the diamonds and the disc (holes joined to its rim by bridges
    whose two sides run along one another both ways) touch themselves."""
    if name == "comb":
        teeth = n // 4
        pitch = 0.9 / teeth
        ring = [(0.05, 0.05), (0.95, 0.05), (0.95, 0.25)]
        for t in reversed(range(teeth)):
            x = 0.05 + pitch * t
            ring += [(x + pitch / 2, 0.25), (x + pitch / 2, 0.9), (x, 0.9), (x, 0.25)]
        return ring
    if name == "spiral band":
        m, turns = n // 2, 4
        th = np.linspace(2 * np.pi, turns * 2 * np.pi, m)
        r = 0.02 + 0.45 * th / (turns * 2 * np.pi)
        inner = r - 0.45 / turns * 0.45
        return list(zip(0.5 + r * np.cos(th), 0.5 + r * np.sin(th))) + list(zip(0.5 + inner * np.cos(th),
                                                                                  0.5 + inner * np.sin(th)))[::-1]
    if name == "star":
        t = 2 * np.pi * np.arange(n) / n
        r = np.where(np.arange(n) % 2 == 0, 0.45, 0.2)
        return list(zip(0.5 + r * np.cos(t), 0.5 + r * np.sin(t)))
    if name == "diamonds":
        k = n // 4
        xs = np.linspace(0.05, 0.95, k + 1)
        top = [p for i in range(k) for p in ((xs[i], 0.5), ((xs[i] + xs[i + 1]) / 2, 0.8))] + [(xs[k], 0.5)]
        bottom = [p for i in reversed(range(k)) for p in (((xs[i] + xs[i + 1]) / 2, 0.2), (xs[i], 0.5))]
        return top + bottom[:-1]
    # A disc with four holes, each joined to the rim by a bridge.
    rim, per_hole = n // 2, n // 8
    t = 2 * np.pi * np.arange(rim) / rim
    outer = list(zip(0.5 + 0.45 * np.cos(t), 0.5 + 0.45 * np.sin(t)))
    ring, last = [], 0
    for i in range(4):
        a = 2 * np.pi * (i + 0.5) / 4
        k = round(a / (2 * np.pi) * rim) % rim
        s = a - 2 * np.pi * np.arange(per_hole) / per_hole
        hole = list(zip(0.5 + 0.25 * np.cos(a) + 0.1 * np.cos(s), 0.5 + 0.25 * np.sin(a) + 0.1 * np.sin(s)))
        ring += outer[last:k + 1] + hole + hole[:1] + outer[k:k + 1]
        last = k + 1
    return ring + outer[last:]


def winding_grid(ring, x, y):
    """The winding number of the ring around each point (x, y) of two arrays, by brute force."""
    a = np.array(ring, float)
    x0, y0 = a[:, 0][:, None], a[:, 1][:, None]
    x1, y1 = np.roll(a[:, 0], -1)[:, None], np.roll(a[:, 1], -1)[:, None]
    cross = (x1 - x0) * (y[None] - y0) - (x[None] - x0) * (y1 - y0)
    up = (y0 <= y[None]) & (y[None] < y1) & (cross > 0)
    down = (y1 <= y[None]) & (y[None] < y0) & (cross < 0)
    return up.sum(0) - down.sum(0)


def near_edge_grid(ring, x, y, reach):
    a = np.array(ring, float)
    x0, y0 = a[:, 0][:, None], a[:, 1][:, None]
    dx, dy = np.roll(a[:, 0], -1)[:, None] - x0, np.roll(a[:, 1], -1)[:, None] - y0
    t = np.clip(((x[None] - x0) * dx + (y[None] - y0) * dy) / np.maximum(dx * dx + dy * dy, 1e-12), 0, 1)
    return (np.hypot(x[None] - x0 - t * dx, y[None] - y0 - t * dy) <= reach).any(0)


@pytest.mark.parametrize("name", ["comb", "spiral band", "star", "diamonds", "disc with bridged holes"])
def test_large_rings_that_do_not_cross_themselves_fill_where_they_wind(name):
    # Rings of 400 vertices (96 for the diamonds, which would otherwise be narrower than the margin
    # left at the edges), filled by the sweep: raster, pick and the SVG's rule agree with the
    # winding number at every pixel centre away from the edges.
    ring = large_ring(name, 96 if name == "diamonds" else 400)
    layer = polygons([ring], filled=True, stroked=False, fill_color=RED)
    raw = np.frombuffer(render(layer, aspect_ratio_mode="Ignore")[:-1], np.uint8).reshape(100, 100, 4)
    py, px = np.mgrid[0:100, 0:100]
    x, y = ((px + 0.5) / 100).ravel(), (1 - (py + 0.5) / 100).ravel()
    inside = winding_grid(ring, x, y) != 0
    away = ~near_edge_grid(ring, x, y, 0.015)
    painted = raw[..., 3].ravel() > 127
    assert inside[away].any() and (~inside[away]).any()
    assert np.flatnonzero(away & (painted != inside)).tolist() == []
    assert "fill-rule" not in svg(layer)
    for i in np.flatnonzero(away)[::211]:
        expected = [{"layer_id": "p_filled", "info": {"index": "0"}}] if inside[i] else []
        assert pick(px.ravel()[i] + 0.5, 99.5 - py.ravel()[i], layer, aspect_ratio_mode="Ignore") == expected


# ---- construction -------------------------------------------------------------------------------


TRI = {"polygons": col([0, 0, 1, 0, 0, 1]), "polygon_offsets": col([0, 3], "Uint32")}
WRONG_COLOR = rgb_columns([(1, 1, 1), (2, 2, 2)])


@pytest.mark.parametrize("params,message", [
    (5, unwrap("invalid type: integer `5`, expected struct PolygonLayerParams")),
    (["p", None, "Data", "Data", "Pixels", None, col([]), col([], "Uint32"), True, False] + [None] * 5 + [[], []]
     + [None] * 5 + [True, True, False, False, False, 0], unwrap("invalid length 28, expected fewer elements in array")),
    ({**TRI, "stroke_color": WRONG_COLOR}, length("ColorMode r_values has length 2 but layer has 1 elements", 2, 1)),
    ({**TRI, "filtering_criteria": [codes([1, 1])], "filled": True},
     length("EmphasisCriteria codes has length 2 but layer has 1 elements", 2, 1)),
    ({"polygon_offsets": col([7], "Uint32"), "stroke_opacity": {"opacity_mode": "InstancedOpacity",
                                                                 "opacity_params": {"values": col([1])}}},
     length("OpacityMode values has length 1 but layer has 0 elements", 1, 0)),
    ({"polygons": col([0, 0, 1, 0, 1, 1, 0]), "polygon_offsets": col([0, 4], "Uint32"), "stroked": False, "filled": True},
     "index out of bounds: the len is 7 but the index is 7"),
    ({"polygons": col([0, 0, 1, 0]), "polygon_offsets": col([0, 4000000000], "Uint32")},
     "index out of bounds: the len is 4 but the index is 4"),
    # The fill's columns are not checked: one shorter than the polygons fails where it is read.
    ({"polygons": col([0, 0, 1, 0, 0, 1] * 2), "polygon_offsets": col([0, 3, 6], "Uint32"), "filled": True,
      "stroked": False, "fill_color": rgb_columns([(1, 1, 1)])}, "index out of bounds: the len is 1 but the index is 1"),
])
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("PolygonLayer", params), format="Vector")
    assert message in str(info.value)


def scribble(n, seed):
    rng = random.Random(seed)
    return [(rng.random(), rng.random()) for _ in range(n)]


def zigzag(n):
    """n vertices zigzagging up a strip, then down a return edge with one twist: one crossing."""
    h = n // 2
    twist = [(-1, n - 1), (-1, h + 1), (-1.5, h - 1), (-1.5, h + 1), (-1, h - 1), (-1, 0)]
    return [(i % 2, i) for i in range(n)] + twist


@pytest.mark.parametrize("ring,message", [
    # 2,000 random points cross some 400,000 times: GLU's sweep would take seconds and cannot stop.
    (scribble(2000, 7),
     'polygon layer "p_filled": polygon ring 1 crosses itself more than 10000 times, the most a filled ring may'),
    # One crossing, but every one of 6,000 edges across the sweep at every vertex: quadratic.
    (zigzag(6000), 'polygon layer "p_filled": polygon ring 1 crosses itself, and filling it would take some '),
])
def test_ring_too_costly_to_fill_is_refused_naming_the_layer_in_raster_svg_and_pick(ring, message):
    layer = polygons([[(0, 0), (1, 0), (0, 1)], ring], filled=True)
    for request in (lambda: render(layer), lambda: render(layer, format="Vector"), lambda: pick(50, 50, layer)):
        with pytest.raises(internal.VarnuRequestError) as info:
            request()
        assert message in str(info.value)


def test_the_request_time_out_stops_a_fill_of_simple_rings():
    # 50 stars of 1,400 random radii: simple, each a millisecond or more to test and clip.
    rng = random.Random(5)
    stars = [[(3 * s + r * math.cos(2 * math.pi * k / 1400), r * math.sin(2 * math.pi * k / 1400))
              for k, r in enumerate(rng.uniform(0.5, 1.0) for _ in range(1400))] for s in range(50)]
    layer = polygons(stars, filled=True, stroked=False)
    render(layer, format="Vector")
    with pytest.raises(internal.VarnuRequestError) as info:
        render(layer, format="Vector", timeout=1)
    message = 'polygon layer "p_filled": filling its rings took longer than the request\'s time-out of 1 ms'
    assert message in str(info.value)


def test_a_few_rings_are_filled_whatever_the_time_out():
    # The fills' first slice is never cut short: a time-out of 0 leaves loads out, not a triangle.
    layer = polygons([[(0, 0), (1, 0), (0, 1)], [(2, 2), (3, 2), (3, 3), (2, 3)]], filled=True, stroked=False)
    for format in ("Raster", "Vector"):
        assert render(layer, format=format, timeout=0) == render(layer, format=format)


def test_rings_that_together_cross_themselves_too_often_are_refused_naming_the_layer():
    # Scribbles of 200 points, each crossing itself some 4,500 times: each within one ring's limit,
    # 16 of them within the layer's, 24 beyond it together.
    rng = random.Random(3)
    scribbles = [[(rng.random(), rng.random()) for _ in range(200)] for _ in range(24)]
    layer = polygons(scribbles, filled=True)
    message = ('polygon layer "p_filled": its filled rings cross themselves more than 100000 times in all, '
               "the most the rings of one layer may")
    render(polygons(scribbles[:16], filled=True), format="Vector")
    for request in (lambda: render(layer), lambda: render(layer, format="Vector"), lambda: pick(50, 50, layer)):
        with pytest.raises(internal.VarnuRequestError) as info:
            request()
        assert message in str(info.value)


def test_unchecked_columns_and_array_form():
    # The stroke's columns are not checked without a stroke, nor the fill's at all; the GPU draws the fill.
    render(("PolygonLayer", {**TRI, "stroked": False, "stroke_color": WRONG_COLOR}))
    raw = render(pixel_polygons([SQUARE], stroked=False, filled=True, fill_color=rgb_columns([(0, 0, 255), (1, 1, 1)])))
    assert pixel(raw, 100, 50, 50) == B
    layer = pixel_polygons([SQUARE], filled=True, fill_color=BLUE)
    params = layer[1]
    as_array = ["p", None, "Pixels", "Pixels", "Pixels", None, params["polygons"], params["polygon_offsets"], True, True,
                RED, None, None, BLUE]
    assert svg(layer) == svg(("PolygonLayer", as_array))


def test_svg_of_a_ring_too_long_for_one_path_is_read_by_rsvg_as_the_raster_draws_it(tmp_path):
    # A ring of 300,000 vertices is written in pieces cut along pixel edges (one path of 400,000
    # would pass the 10 MB of an attribute that libxml2 reads), which draw what the raster draws.
    assert shutil.which("rsvg-convert"), "rsvg-convert is missing (tools/setup.sh installs librsvg2-bin)"
    n = 300_000
    t = 2 * np.pi * np.arange(n) / n
    r = 0.4 + 0.02 * np.sin(t * 97)
    ring = list(zip((0.5 + r * np.cos(t)).tolist(), (0.5 + r * np.sin(t)).tolist()))
    layer = polygons([ring], filled=True, stroked=False, fill_color=RED)
    document = dict(width=200, height=200, aspect_ratio_mode="Ignore", margin_left=3, margin_top=2)
    text = render(layer, format="Vector", **document)[:-1].decode()
    paths = re.findall(r' d="([^"]*)"', text)
    assert len(paths) > 1 and max(len(d) for d in paths) < 10_000_000
    (tmp_path / "ring.svg").write_text(text)
    subprocess.run(["rsvg-convert", "-o", str(tmp_path / "ring.png"), str(tmp_path / "ring.svg")], check=True,
                   timeout=120)
    drawn = np.asarray(Image.open(tmp_path / "ring.png").convert("RGBA"))[..., 3].astype(int)
    raster = np.frombuffer(render(layer, **document)[:-1], np.uint8).reshape(200, 200, 4)[..., 3].astype(int)
    assert drawn.shape == raster.shape
    # Inside, no seam where the pieces meet; along the outline, the raster's edge (one sample a
    # pixel) and rsvg's (coverage) differ by less than half a pixel's alpha.
    assert (drawn[60:140, 60:140] == 255).all()
    assert abs(drawn.sum() / raster.sum() - 1) < 0.005 and (np.abs(drawn - raster) > 127).mean() < 0.005


def test_svg_of_a_stroked_ring_too_long_for_one_path_is_read_by_rsvg_as_one_path_would_be(tmp_path):
    # A stroked ring of 300,000 vertices is written as runs of its outline that meet in the middle
    # of segments (one path of 400,000 would pass the 10 MB of an attribute that libxml2 reads).
    # rsvg draws them as it draws the whole outline as one path, and inks every pixel the raster
    # inks. (rsvg draws such dense outlines wider than the raster, which merges vertices closer
    # than half a pixel: by a quarter of the ink here, whether in pieces or not.)
    assert shutil.which("rsvg-convert"), "rsvg-convert is missing (tools/setup.sh installs librsvg2-bin)"
    n = 300_000
    t = 2 * np.pi * np.arange(n) / n
    r = 0.4 + 0.03 * np.sin(t * 5)
    ring = list(zip((0.5 + r * np.cos(t)).tolist(), (0.5 + r * np.sin(t)).tolist()))
    layer = polygons([ring], stroke_color=RED, stroke_width=width(3))
    document = dict(width=200, height=200, aspect_ratio_mode="Ignore", margin_left=3, margin_top=2)
    text = render(layer, format="Vector", **document)[:-1].decode()
    paths = re.findall(r' d="([^"]*)"', text)
    assert len(paths) > 1 and max(len(d) for d in paths) < 10_000_000
    assert all("Z" not in d for d in paths)
    # The pieces joined where they meet, as one path round the ring of some 8 MB (which rsvg still reads).
    points = [re.findall(r"[ML] (\S+) (\S+)", d) for d in paths]
    joined = points[0] + [p for run in points[1:] for p in run[1:]]
    assert joined[0] == joined[-1] and len(joined) == n + len(paths) + 1
    lines = text.split("\n")
    first = next(k for k, line in enumerate(lines) if line.startswith("<path d="))
    lines[first] = re.sub(r' d="[^"]*"', ' d="M ' + " L ".join(f"{x} {y}" for x, y in joined) + '"', lines[first])
    one = "\n".join(line for k, line in enumerate(lines) if k == first or not line.startswith("<path d="))
    drawn = {}
    for name, svg_text in (("pieces", text), ("one", one)):
        (tmp_path / f"{name}.svg").write_text(svg_text)
        subprocess.run(["rsvg-convert", "-o", str(tmp_path / f"{name}.png"), str(tmp_path / f"{name}.svg")],
                       check=True, timeout=120)
        drawn[name] = np.asarray(Image.open(tmp_path / f"{name}.png").convert("RGBA"))[..., 3].astype(int)
    raster = np.frombuffer(render(layer, **document)[:-1], np.uint8).reshape(200, 200, 4)[..., 3].astype(int)
    assert drawn["pieces"].shape == drawn["one"].shape == raster.shape
    assert abs(drawn["pieces"].sum() / drawn["one"].sum() - 1) < 0.001
    assert (np.abs(drawn["pieces"] - drawn["one"]) > 32).sum() == 0
    assert (drawn["pieces"][raster > 127] > 0).all()
