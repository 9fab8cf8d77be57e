"""Pick and brush requests from Python: argument reading, data-space mapping, result dicts, and picks
answered where each layer draws."""

import ast
import collections.abc
import dataclasses
import math
import os
import re

import numpy as np
import pytest

from conftest import ROOT, call, col, layered, own_plot_area, pick_many, render

import varnu._internal as internal

CPU = {"render_backend": "Cpu", "compute_backend": "Cpu"}


def pick(*args, **kwds):
    return call(internal.pick_py, *args, **kwds)


def brush(*args, **kwds):
    return call(internal.brush_py, *args, **kwds)


def pick_layer(layer_id, **params):
    return ("TestPickLayer", {"layer_id": layer_id, **params})


def rect_brush(vertices, mode="Rect"):
    return {
        "screen_vertices": [{"x": x, "y": y} for x, y in vertices],
        "brush_units_mode_x": "Data",
        "brush_units_mode_y": "Pixels",
        "brush_mode": mode,
    }


# ---- pick --------------------------------------------------------------------------------------


def test_centre_of_plain_view_is_the_middle_of_the_data_square():
    result = pick(50, 50)  # no keywords: the default document
    assert list(result) == ["data_coord", "screen_coord", "layer_results"]
    assert result == {
        "data_coord": {"TwoD": {"x": 0.5, "y": 0.5}},
        "screen_coord": {"x": 50.0, "y": 50.0},
        "layer_results": [],
    }


def test_layers_answer_in_order_and_silent_layers_are_left_out():
    doc = layered(
        pick_layer("first"),
        pick_layer("quiet", pick=False),
        ("TestSolidRectLayer", {}),
        pick_layer("last", outcome="incomplete"),  # an incomplete prepare is still asked
        **CPU,
    )
    result = pick(25, 75, **doc)
    assert [r["layer_id"] for r in result["layer_results"]] == ["first", "last"]
    first = result["layer_results"][0]
    assert list(first) == ["layer_id", "info"]
    assert first["info"] == {"data": "0.25,0.75", "screen": "25,75"}


def test_point_in_a_margin_has_no_data_point_but_layers_are_asked():
    doc = layered(pick_layer("a"), margin_left=20, margin_bottom=10, aspect_ratio_mode="Ignore", **CPU)
    assert pick(float("nan"), 50, **doc)["data_coord"] is None
    result = pick(19, 50, **doc)
    assert result["data_coord"] is None
    assert result["layer_results"] == [{"layer_id": "a", "info": {"data": "none", "screen": "19,50"}}]
    # The plot area's corners belong to it: (20, 10) is its bottom-left, (100, 100) its top-right.
    assert pick(20, 10, **doc)["data_coord"] == {"TwoD": {"x": 0.0, "y": 0.0}}
    assert pick(100, 100, **doc)["data_coord"] == {"TwoD": {"x": 1.0, "y": 1.0}}


def test_screen_point_is_narrowed_to_32_bits_and_accepted_by_keyword():
    result = pick(screen_x=0.1, screen_y=True, **layered(**CPU))
    assert result["screen_coord"] == {"x": 0.10000000149011612, "y": 1.0}


@pytest.mark.parametrize(
    "camera, doc, message",
    [
        # A camera without x scale cannot be inverted.
        ([0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1], {}, "Forward projection matrix is not invertible"),
        # A plot area without width makes the Contain correction singular.
        (None, {"margin_left": 50, "margin_right": 50, "aspect_ratio_mode": "Contain"},
         "Forward projection matrix is not invertible"),
    ],
)
def test_view_that_cannot_be_inverted_fails_the_request(camera, doc, message):
    with pytest.raises(internal.VarnuRequestError, match=message):
        pick(50, 50, **layered(camera_view=camera, **doc, **CPU))


def test_camera_zoom_maps_the_corner_into_the_data_square():
    zoom = [2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    result = pick(0, 0, **layered(camera_view=zoom, aspect_ratio_mode="Ignore", **CPU))
    assert result["data_coord"] == {"TwoD": {"x": 0.25, "y": 0.25}}


def test_failure_inside_a_layer_pick_reaches_the_future():
    with pytest.raises(internal.VarnuRequestError, match="TestPickLayer failed to pick"):
        pick(1, 1, **layered(pick_layer("a", fail="pick"), **CPU))


@pytest.mark.parametrize(
    "args, kwds, message",
    [
        (("a", 1), {}, "screen_x"),
        ((1, None), {}, "screen_y"),
        ((1,), {}, "screen_y"),
        ((1, 2, 3), {}, "positional"),
        ((1, 2), {"screen_x": 1}, "multiple values for argument 'screen_x'"),
    ],
)
def test_bad_pick_arguments_raise_type_error(args, kwds, message):
    with pytest.raises(TypeError, match=message):
        pick(*args, **kwds)


def test_bad_document_fails_the_call_itself():
    with pytest.raises(internal.VarnuError, match="plot_type"):
        pick(1, 2, width=200)


def test_pick_without_running_loop_raises_runtime_error():
    with pytest.raises(RuntimeError):
        internal.pick_py(1, 2)


# ---- picks answer where the layer draws ----------------------------------------------------------


SIDES = ("left", "right", "top", "bottom")


def random_view(rng):
    """A random document (size, margins, aspect fit and alignment, a camera that scales, rotates and
    moves) and random `bounds` for its layer: none (the document's margins), all 0 (the whole output,
    the document's margins included) or margins of their own."""
    document = {"width": int(rng.integers(120, 200)), "height": int(rng.integers(120, 200)),
                "aspect_ratio_mode": str(rng.choice(["Ignore", "Contain", "Cover"])),
                "aspect_ratio_alignment_mode": str(rng.choice(["Start", "Center", "End"]))}
    document.update({"margin_" + side: float(rng.integers(0, 40)) for side in SIDES})
    sx, sy, angle = rng.uniform(0.7, 1.4), rng.uniform(0.7, 1.4), rng.uniform(-math.pi, math.pi)
    c, s = math.cos(angle), math.sin(angle)
    tx, ty = rng.uniform(-0.3, 0.3, 2).tolist()
    document["camera_view"] = [sx * c, sy * s, 0, 0, -sx * s, sy * c, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1]
    kind = rng.integers(0, 3)
    bounds = None if kind == 0 else {"margin_" + side: 0.0 if kind == 1 else float(rng.integers(0, 50))
                                     for side in SIDES}
    return document, bounds


def rgb_columns(colors):
    r, g, b = (col([c[i] for c in colors], "Uint8") for i in range(3))
    return {"color_mode": "InstancedRgb", "color_params": {"r_values": r, "g_values": g, "b_values": b}}


COLORS = [(255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 160, 0)]


def rect_layer(rng, bounds):
    corners = rng.uniform(0, 1, (4, 4))
    return ("RectLayer", {"layer_id": "r", "bounds": bounds, "fill_color": rgb_columns(COLORS),
                          **{key: col(corners[:, k].tolist()) for k, key in
                             enumerate(["position_x0", "position_y0", "position_x1", "position_y1"])}})


def polygon_layer(rng, bounds):
    rings = []
    for _ in range(3):  # star-shaped rings of 5 to 8 vertices
        cx, cy = rng.uniform(0.2, 0.8, 2)
        angles = np.sort(rng.uniform(0, 2 * math.pi, int(rng.integers(5, 9))))
        radii = rng.uniform(0.1, 0.4, len(angles))
        rings.append(np.column_stack([cx + radii * np.cos(angles), cy + radii * np.sin(angles)]))
    offsets = np.cumsum([0] + [len(r) for r in rings])
    return ("PolygonLayer", {"layer_id": "p", "bounds": bounds, "filled": True, "stroked": False,
                             "fill_color": rgb_columns(COLORS[:3]),
                             "polygons": col(np.concatenate(rings).ravel().tolist()),
                             "polygon_offsets": col(offsets.tolist(), "Uint32")})


def curve_layer(rng, bounds):
    # One closed blob of cubic curves through four points around a centre.
    cx, cy = rng.uniform(0.3, 0.7, 2)
    points = [(cx + r * math.cos(a), cy + r * math.sin(a))
              for a, r in zip(np.arange(4) * math.pi / 2 + rng.uniform(0, 1), rng.uniform(0.15, 0.35, 4))]
    commands = [["move_to", *points[0]]]
    for k in range(4):
        (x0, y0), (x1, y1) = points[k], points[(k + 1) % 4]
        commands.append(["cubic_to", x0 + (y0 - cy) * 0.5, y0 - (x0 - cx) * 0.5, x1 - (y1 - cy) * 0.5,
                         y1 + (x1 - cx) * 0.5, x1, y1])
    commands.append(["close"])
    return ("CurveLayer", {"layer_id": "c", "bounds": bounds, "filled": True, "stroked": False,
                           "fill_color": rgb_columns(COLORS[2:3]), "commands": commands})


IMAGE_COLUMNS, IMAGE_ROWS = 6, 5


def bitmap_layer(rng, bounds):
    # Each texel's colour names it: red 40 * column + 20, green 40 * row + 20.
    rows, columns = np.mgrid[0:IMAGE_ROWS, 0:IMAGE_COLUMNS]
    data = np.concatenate([(40 * columns + 20).ravel(), (40 * rows + 20).ravel(), np.full(rows.size, 255)])
    channels = [{"window": [0, 255], "color": c} for c in ([1, 0, 0], [0, 1, 0], [0, 0, 1])]
    # Texels into the data square, turned and moved a little by the model matrix.
    angle, (tx, ty) = rng.uniform(-0.5, 0.5), rng.uniform(-0.1, 0.1, 2)
    a, b = math.cos(angle) / IMAGE_COLUMNS, math.sin(angle) / IMAGE_COLUMNS
    c, d = -math.sin(angle) / IMAGE_ROWS, math.cos(angle) / IMAGE_ROWS
    return ("BitmapLayer", {"layer_id": "b", "bounds": bounds, "shape": [3, IMAGE_ROWS, IMAGE_COLUMNS],
                            "data": col(data.tolist(), "Uint8"), "channel_settings": channels,
                            "model_matrix": [a, b, 0, 0, c, d, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1]})


def answer_of_rect_or_fill(rgb):
    return {"index": str(COLORS.index(rgb))}


# layer maker, the answer that the colour of the ink under a pick calls for (layer id and info)
INKED = {
    "rectangles": (rect_layer, lambda rgb: ("r", answer_of_rect_or_fill(rgb))),
    "polygon fills": (polygon_layer, lambda rgb: ("p_filled", answer_of_rect_or_fill(rgb))),
    "curve fills": (curve_layer, lambda rgb: ("c_filled", {"subpath_index": "0"})),
    "bitmap texels": (bitmap_layer, lambda rgb: ("b", {"x": str((rgb[0] - 20) // 40), "y": str((rgb[1] - 20) // 40)})),
}


def settled_pixels(image):
    """Image (row, column) of the pixels fully inked or fully clear whose four neighbours show the
    same, so that the answer under their centre does not hang on an edge."""
    alpha = image[..., 3].astype(int)
    solid = (alpha == 0) | (alpha == 255)
    rgba = image.astype(int)
    same = solid.copy()
    same[1:-1, 1:-1] &= np.all([
        solid[r0:r1, c0:c1] & np.all(rgba[r0:r1, c0:c1] == rgba[1:-1, 1:-1], axis=-1)
        for r0, r1, c0, c1 in [(0, -2, 1, -1), (2, None, 1, -1), (1, -1, 0, -2), (1, -1, 2, None)]], axis=0)
    same[[0, -1], :] = False
    same[:, [0, -1]] = False
    return np.argwhere(same)


@pytest.mark.parametrize("kind", INKED)
def test_random_views_with_bounds_answer_picks_where_the_raster_draws(kind):
    make, expected = INKED[kind]
    rng = np.random.default_rng(sorted(INKED).index(kind))
    inked_picks = 0
    for _ in range(8):
        document, bounds = random_view(rng)
        layer = make(rng, bounds)
        width, height = document["width"], document["height"]
        image = np.frombuffer(render(layer, **document)[:-1], np.uint8).reshape(height, width, 4)
        settled = settled_pixels(image)
        inked = settled[image[settled[:, 0], settled[:, 1], 3] == 255]
        clear = settled[image[settled[:, 0], settled[:, 1], 3] == 0]
        chosen = np.concatenate([rng.permutation(inked)[:25], rng.permutation(clear)[:25]])
        queries = [(c + 0.5, height - r - 0.5) for r, c in chosen]
        for (r, c), answer in zip(chosen, pick_many(queries, layer, **document, **CPU)):
            if image[r, c, 3] == 0:
                assert answer == [], (document, bounds, (r, c))
                continue
            layer_id, info = expected(tuple(int(v) for v in image[r, c, :3]))
            got = [(a["layer_id"], {key: a["info"].get(key) for key in info}) for a in answer]
            assert got == [(layer_id, info)], (document, bounds, (r, c))
        inked_picks += min(len(inked), 25)
    assert inked_picks > 50  # the views put enough ink on the output to test


GUIDE = os.path.join(ROOT, "docs", "guide.md")


def guide_function(name):
    """The function `name` as the user's guide defines it, with the imports and constants of its
    example."""
    for block in re.findall(r"```python\n(.*?)```", open(GUIDE, encoding="utf-8").read(), re.S):
        tree = ast.parse(block)
        if not any(isinstance(node, ast.FunctionDef) and node.name == name for node in tree.body):
            continue
        kept = [node for node in tree.body if isinstance(node, (ast.Import, ast.ImportFrom, ast.FunctionDef)) or (
            isinstance(node, ast.Assign) and all(isinstance(t, ast.Name) and t.id.isupper() for t in node.targets))]
        scope = {}
        exec(compile(ast.Module(kept, type_ignores=[]), GUIDE, "exec"), scope)
        return scope[name]
    raise LookupError(name)


def test_the_guides_data_to_screen_places_points_where_the_svg_and_picks_do():
    data_to_screen = guide_function("data_to_screen")
    rng = np.random.default_rng(11)
    picked = 0
    for _ in range(12):
        document, bounds = random_view(rng)
        scale, (tx, ty) = rng.uniform(0.5, 1.5), rng.uniform(-0.2, 0.2, 2)
        x, y = rng.uniform(0, 1, (2, 30))
        params = {"layer_id": "p", "position_x": col(x.tolist()), "position_y": col(y.tolist()), "bounds": bounds,
                  "model_matrix": [scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1]}
        screen_x, screen_y = data_to_screen(document, params, x, y)
        # The SVG writes each circle's centre in its plot area's pixels, y down from its top edge.
        svg = render(("PointLayer", params), format="Vector", **document)[:-1].decode()
        left, top = (float(v) for v in re.search(r'transform="translate\(([^,]+),([^)]+)\)"', svg).groups())
        centres = np.array(re.findall(r'<circle cx="([^"]+)" cy="([^"]+)"', svg), float)
        assert len(centres) == len(x)
        np.testing.assert_allclose(screen_x, left + centres[:, 0], atol=0.01)
        np.testing.assert_allclose(screen_y, document["height"] - top - centres[:, 1], atol=0.01)
        # A pick inside the layer's plot area at a point's place answers that point.
        area_left, area_right, area_bottom, area_top = own_plot_area(document, {"bounds": bounds})
        inside = np.flatnonzero((screen_x > area_left) & (screen_x < area_right) & (screen_y > area_bottom) &
                                (screen_y < area_top))
        answers = pick_many([(screen_x[i], screen_y[i]) for i in inside], ("PointLayer", params), **document)
        assert [int(a[0]["info"]["index"]) for a in answers] == inside.tolist()
        picked += len(inside)
    assert picked > 100


# ---- brush -------------------------------------------------------------------------------------


def test_brush_hands_every_layer_the_mapped_vertices():
    doc = layered(pick_layer("a"), pick_layer("quiet", brush=False), pick_layer("b"), **CPU)
    result = brush(rect_brush([(0, 0), (50, 25), (100, 100)], mode="RangeX"), **doc)
    assert list(result) == ["layer_results"]
    a, b = result["layer_results"]
    assert list(a) == ["layer_id", "info", "element_info"]
    assert (a["layer_id"], b["layer_id"]) == ("a", "b")
    assert a["info"] == {"mode": "RangeX", "units": "Data,Pixels", "vertices": "3"}
    assert a["element_info"] == {"x": ["0", "0.5", "1"], "y": ["0", "0.25", "1"]}
    assert b == a | {"layer_id": "b"}


def test_one_vertex_in_a_margin_gives_no_data_vertices_to_any_layer():
    doc = layered(pick_layer("a"), pick_layer("b"), margin_top=10, **CPU)
    result = brush(rect_brush([(10, 10), (50, 95)]), **doc)  # y 95 lies in the top margin
    for layer in result["layer_results"]:
        assert layer["info"]["vertices"] == "none"
        assert layer["element_info"] == {}


def test_empty_vertex_list_gives_an_empty_list_of_data_vertices():
    result = brush(rect_brush([]), **layered(pick_layer("a"), **CPU))
    assert result["layer_results"][0]["info"]["vertices"] == "0"
    assert result["layer_results"][0]["element_info"] == {"x": [], "y": []}


def test_brush_with_no_answering_layers_gives_an_empty_list():
    assert brush(rect_brush([(1, 1)])) == {"layer_results": []}
    assert brush(rect_brush([(1, 1)]), **layered(("TestSolidRectLayer", {}), **CPU)) == {"layer_results": []}


def test_failure_inside_a_layer_brush_reaches_the_future():
    with pytest.raises(internal.VarnuRequestError, match="TestPickLayer failed to brush"):
        brush(rect_brush([(1, 1)]), **layered(pick_layer("a", fail="brush"), **CPU))


@dataclasses.dataclass
class Vertex:
    x: float
    y: float


@dataclasses.dataclass
class Brush:
    screen_vertices: tuple
    brush_units_mode_x: str
    brush_units_mode_y: str
    brush_mode: object


class FrozenMapping(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def test_brush_params_from_dataclasses_mappings_and_tuples():
    doc = layered(pick_layer("a"), **CPU)
    expected = brush(rect_brush([(50, 50)], mode="Polygon"), **doc)
    as_dataclass = Brush((Vertex(50, 50),), "Data", "Pixels", {"Polygon": None})
    assert brush(as_dataclass, **doc) == expected
    as_mapping = FrozenMapping(
        screen_vertices=[FrozenMapping(x=50, y=50.0, z=9)], brush_units_mode_x="Data",
        brush_units_mode_y="Pixels", brush_mode="Polygon", other=object())
    assert brush(brush_params=as_mapping, **doc) == expected


def without(key):
    params = rect_brush([(1, 1)])
    del params[key]
    return params


@pytest.mark.parametrize(
    "params, message",
    [
        ({}, "missing field `screen_vertices`"),
        ({"brush_mode": "Rect", "brush_units_mode_y": "Data"}, "missing field `screen_vertices`"),
        (without("screen_vertices"), "missing field `screen_vertices`"),
        (without("brush_units_mode_x"), "missing field `brush_units_mode_x`"),
        (without("brush_units_mode_y"), "missing field `brush_units_mode_y`"),
        (without("brush_mode"), "missing field `brush_mode`"),
        (rect_brush([(1, 1)], mode="Lasso"),
         "unknown variant `Lasso`, expected one of `Rect`, `RangeX`, `RangeY`, `Polygon`"),
        (rect_brush([(1, 1)]) | {"brush_units_mode_x": "pixels"}, "unknown variant `pixels`"),
        (rect_brush([(1, 1)]) | {"brush_units_mode_y": 3}, "expected either a str or dict for enum"),
        (rect_brush([]) | {"screen_vertices": [{"y": 1}]}, "missing field `x`"),
        (rect_brush([]) | {"screen_vertices": [{"x": 1}]}, "missing field `y`"),
        (rect_brush([]) | {"screen_vertices": [[1, 2]]}, "unexpected type: 'list' object is not an instance of 'Mapping'"),
        (rect_brush([]) | {"screen_vertices": 5}, "unexpected type: 'int' object is not an instance of 'Sequence'"),
        (rect_brush([]) | {"screen_vertices": [{"x": "a", "y": 1}]}, "must be real number"),
        (rect_brush([]) | {1: 2}, "dict keys must have type str"),
        ([("brush_mode", "Rect")], "'list' object is not an instance of 'Mapping'"),
    ],
)
def test_bad_brush_params_fail_the_call_itself(params, message):
    with pytest.raises(internal.VarnuError) as info:
        brush(params, **layered(**CPU))
    assert message in str(info.value)


def test_repeated_key_from_a_mapping_is_a_duplicate_field():
    class Twice(collections.abc.Mapping):
        def __getitem__(self, key):
            return "Rect"

        def __iter__(self):
            return iter(["brush_mode", "brush_mode"])

        def __len__(self):
            return 2

    with pytest.raises(internal.VarnuError, match="duplicate field `brush_mode`"):
        brush(Twice(), **layered(**CPU))


def test_bad_document_is_reported_before_bad_brush_params():
    with pytest.raises(internal.VarnuError, match="plot_type"):
        brush({}, width=200)


def test_brush_params_are_required():
    with pytest.raises(TypeError):
        brush(**layered(**CPU))
    with pytest.raises(TypeError):
        brush(rect_brush([]), rect_brush([]))
