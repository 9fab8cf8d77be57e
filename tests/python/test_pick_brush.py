"""Pick and brush requests from Python: argument reading, data-space mapping and result dicts."""

import collections.abc
import dataclasses

import pytest

from conftest import call, layered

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
