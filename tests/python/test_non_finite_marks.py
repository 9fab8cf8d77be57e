"""Marks whose position or size is not a finite number, and points of negative radius: the GPU draws
nothing for them, so the SVG leaves them out and picks never report them, in every mark layer."""

import re

import numpy as np
import pytest
import zarr

from conftest import col, pick, render, svg, uniform_rgb, uniform_size

import varnu.zarr as vz

NAN, INF = float("nan"), float("inf")
RED = uniform_rgb(255, 0, 0)


def sizes(values):
    return {"size_mode": "InstancedSize", "size_params": {"values": col(values)}}


def points(xs, ys, radii, **params):
    return ("PointLayer", {"layer_id": "m", "position_x": col(xs), "position_y": col(ys), "point_radius": sizes(radii),
                           "fill_color": RED, **params})


def radius_units(unit):
    return {"point_radius_unit_mode_x": unit, "point_radius_unit_mode_y": unit}


def rects(corners):
    x0, y0, x1, y1 = (list(c) for c in zip(*corners))
    return ("RectLayer", {"layer_id": "m", "position_x0": col(x0), "position_y0": col(y0), "position_x1": col(x1),
                          "position_y1": col(y1), "fill_color": RED})


def lines(segments, widths):
    x1, y1, x2, y2 = (list(c) for c in zip(*segments))
    return ("LineLayer", {"layer_id": "m", "source_position_x": col(x1), "source_position_y": col(y1),
                          "target_position_x": col(x2), "target_position_y": col(y2), "stroke_color": RED,
                          "stroke_width": sizes(widths)})


def texts(xs, ys):
    return ("TextLayer", {"layer_id": "m", "text_vec": ["T"] * len(xs), "position_x": col(xs), "position_y": col(ys)})


# Each case: the layer with its drawable marks first and the others after them, and the same layer
# with its drawable marks alone. Both must draw, write and pick alike.
CASES = {
    "points at NaN and infinity": (points([0.2, NAN, INF, 0.5], [0.2, 0.5, 0.5, -INF], [5] * 4),
                                   points([0.2], [0.2], [5])),
    "points of NaN and infinite radius": (points([0.2, 0.5, 0.5, 0.6], [0.2, 0.5, 0.5, 0.6], [5, NAN, INF, -INF]),
                                          points([0.2], [0.2], [5])),
    # Once drawn as four dots at the quad's corners; a data radius as if it were positive.
    **{f"{shape.lower()}s of negative radius in {unit} units": (
        points([0.2, 0.5, 0.6, 0.8], [0.2, 0.5, 0.6, 0.3], [r, -r, -r / 10, -r], point_shape_mode=shape,
               **radius_units(unit)),
        points([0.2], [0.2], [r], point_shape_mode=shape, **radius_units(unit)))
       for unit, r, shape in (("Pixels", 5, "Circle"), ("Pixels", 5, "Square"), ("Data", 0.05, "Circle"),
                              ("Normalized", 0.05, "Circle"))},
    "points of negative background radius": (
        points([0.2, 0.5], [0.2, 0.5], [5, 5], enable_background_point_radius=True, background_point_radius=-4,
               selection_criteria=[{"criteria_mode": "Categorical",
                                    "criteria_params": {"codes": col([1, 0], "Int8"), "included_codes": [1]}}]),
        points([0.2], [0.2], [5])),
    "rectangles with a corner at NaN or infinity": (
        rects([(0.1, 0.1, 0.3, 0.3), (NAN, 0.4, 0.6, 0.6), (-INF, 0.4, 0.9, 0.6), (0.4, 0.4, 0.6, INF)]),
        rects([(0.1, 0.1, 0.3, 0.3)])),
    "lines with an end at infinity or a NaN width": (
        lines([(0.1, 0.1, 0.3, 0.1), (0.1, 0.5, INF, 0.5), (0.5, 0.45, 0.5, 0.55), (0.1, 0.9, 0.9, 0.9)],
              [2, 2, NAN, INF]),
        lines([(0.1, 0.1, 0.3, 0.1)], [2])),
    "texts at NaN and infinity": (texts([0.2, NAN, 0.5], [0.2, 0.5, INF]), texts([0.2], [0.2])),
}


@pytest.mark.parametrize("layer,drawable", CASES.values(), ids=CASES.keys())
def test_marks_that_cannot_be_placed_are_not_drawn_written_or_picked(layer, drawable):
    assert render(layer) == render(drawable)
    out = svg(layer)
    assert out == svg(drawable) and "NaN" not in out and "inf" not in out
    for x, y in [(50, 50), (60, 40), (50, 10), (95, 50)]:
        assert pick(x, y, layer) == pick(x, y, drawable), (x, y)


def test_bars_of_non_finite_quantity_are_not_drawn_written_or_picked():
    view = dict(width=300, height=200, aspect_ratio_mode="Ignore")
    layer = ("BarPlotLayer", {"layer_id": "bp", "identifier": ["a", "b", "c"], "quantity": [0.5, NAN, INF],
                              "data_unit_mode_for_identifier_dim": "Pixels", "data_unit_mode_for_quantity_dim": "Data",
                              "orientation": "Vertical", "fill_color": RED, "render_categorical_axis": False})
    raw = render(layer, **view)
    lit = [x for x in range(300) if raw[(150 * 300 + x) * 4 + 3]]
    assert lit and max(lit) < 100  # only the first band
    out = svg(layer, **view)
    assert len(re.findall(r'<rect fill="rgb\(255, 0, 0\)"', out)) == 1 and "NaN" not in out and "inf" not in out
    assert pick(50, 100, layer, **view)[0]["info"]["index"] == "0"
    assert pick(150, 100, layer, **view) == [] and pick(250, 100, layer, **view) == []


def test_zarr_points_at_nan_are_not_written_or_picked(tmp_path):
    root = str(tmp_path / "p.zarr")
    group = zarr.open_group(root, mode="w")
    group.create_dataset("x", data=np.array([0.2, np.nan, np.inf], np.float32))
    group.create_dataset("y", data=np.array([0.2, 0.5, 0.5], np.float32))
    group.create_dataset("c", data=np.zeros(3, np.int32))
    vz.register_store("nonfinite", vz.DirectoryStore(root))
    try:
        layer = ("ZarrPointLayer", {"layer_id": "z", "store_name": "nonfinite", "x_key": "/x", "y_key": "/y",
                                    "color_key": "/c", "point_radius": 4})
        out = svg(layer)
        assert len(re.findall("<circle", out)) == 1 and "NaN" not in out and "inf" not in out
        assert pick(50, 50, layer)[0]["info"]["index"] == "0"
    finally:
        vz.unregister_store("nonfinite")
