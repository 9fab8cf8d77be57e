"""BarPlotLayer end to end: bar geometry in SVG, axes, GPU pixels, picks and parameter errors."""

import logging
import re

import pytest

from conftest import pick, pixel, render, svg, uniform_rgb, unwrap
from test_axis_linear_layer import parts

import varnu._internal as internal

RECT = re.compile(r'<rect fill="([^"]+)" height="([^"]+)" opacity="1" width="([^"]+)" x="([^"]+)" y="([^"]+)"/>')
VIEW = dict(width=300, height=200, aspect_ratio_mode="Ignore")  # data [0, 1] spans the plot
RED = (255, 0, 0, 255)
CLEAR = (0, 0, 0, 0)


def bar_plot(identifier="abc", quantity=(0.2, 0.5, 1.0), **params):
    params.setdefault("layer_id", "bp")
    params.setdefault("data_unit_mode_for_identifier_dim", "Pixels")
    params.setdefault("data_unit_mode_for_quantity_dim", "Data")
    params.setdefault("orientation", "Vertical")
    params.setdefault("fill_color", uniform_rgb(255, 0, 0))
    return ("BarPlotLayer", {"identifier": list(identifier), "quantity": list(quantity), **params})


def bars(text):
    """(fill, x, y, width, height) of every rectangle drawn, SVG y downward."""
    return [(fill, float(x), float(y), float(w), float(h)) for fill, h, w, x, y in RECT.findall(text)]


def test_vertical_bars_and_both_axes():
    out = svg(bar_plot(), **VIEW)
    # Bands of 100 pixels, bars inset by 2 pixels, heights 0.2, 0.5 and 1 of the 200-pixel plot.
    assert bars(out) == [("rgb(255, 0, 0)", 2, 160, 96, 40), ("rgb(255, 0, 0)", 102, 100, 96, 100),
                         ("rgb(255, 0, 0)", 202, 0, 96, 200)]
    segments, labels = parts(out)
    assert (0, 0, 200, 0) in segments  # the quantity axis's domain line on the left
    assert [l[2:] for l in labels if l[4] in "abc"] == [(50, 209, "a"), (150, 209, "b"), (250, 209, "c")]
    assert [s[0] for s in segments if s[2:] == (200, 206)] == [50, 150, 250]  # category ticks
    # A repeated identifier keeps its own band and its label.
    out = svg(bar_plot("aba"), **VIEW)
    assert [b[1] for b in bars(out)] == [2, 102, 202]
    segments, labels = parts(out)
    assert [l[2:] for l in labels if l[4] in "ab"] == [(50, 209, "a"), (150, 209, "b"), (250, 209, "a")]
    assert [s[0] for s in segments if s[2:] == (200, 206)] == [50, 150, 250]


def test_horizontal_bars_with_margins_and_bounds():
    view = dict(VIEW, margin_left=20, margin_right=0, margin_bottom=10, margin_top=30)
    out = svg(bar_plot("ab", (0.5, -0.25), orientation="Horizontal"), **view)
    # Inside the plot's group (160 pixels high): bands of 80 pixels from the bottom, bar lengths in
    # data units over the 280-pixel width, a negative one reaching left of 0 (clipped away).
    assert 'transform="translate(20,30)"' in out
    assert bars(out) == [("rgb(255, 0, 0)", 0, 82, 140, 76), ("rgb(255, 0, 0)", -70, 2, 70, 76)]
    labels = parts(out)[1]
    assert [(l[2], l[3], l[4]) for l in labels if l[4] in "ab"] == [(11, 150, "a"), (11, 70, "b")]
    # Own bounds make the bars' plot area the whole 300 x 200 output: bands of 100 pixels from its
    # bottom, and the category labels at their centres.
    own = svg(bar_plot("ab", (1, 1), orientation="Horizontal", bounds={"margin_left": 0, "margin_bottom": 0}),
              **view)
    assert [b[2:] for b in bars(own)] == [(102, 300, 96), (2, 300, 96)]
    assert [(l[2], l[3], l[4]) for l in parts(own)[1] if l[4] in "ab"] == [(-9, 150, "a"), (-9, 50, "b")]


@pytest.mark.parametrize("params,axis_drawn", [({}, True), ({"render_categorical_axis": None}, True),
                                               ({"render_categorical_axis": True}, True),
                                               ({"render_categorical_axis": False}, False)])
def test_categorical_axis_switch(params, axis_drawn):
    out = svg(bar_plot(**params), **VIEW)
    segments, labels = parts(out)
    assert ([l[4] for l in labels if l[4] in "abc"] == ["a", "b", "c"]) == axis_drawn
    assert ((0, 300, 200, 200) in segments) == axis_drawn
    assert (0, 0, 200, 0) in segments  # the quantity axis stays
    assert len(bars(out)) == 3


def test_no_identifiers_draws_axes_only():
    out = svg(bar_plot([], []), **VIEW)
    assert bars(out) == []
    segments, labels = parts(out)
    assert (0, 300, 200, 200) in segments and (0, 0, 200, 0) in segments
    assert all(l[4] not in "abc" for l in labels)
    assert pick(150, 100, bar_plot([], []), **VIEW) == []


def test_gpu_pixels():
    w, h = 40, 20
    raw = render(bar_plot("ab", (1.0, 0.5), render_categorical_axis=False), width=w, height=h,
                 aspect_ratio_mode="Ignore", margin_left=0.5)
    # Bars over x 2.5..18.25 and 22.25..38.0; the second reaches half way up (rows 10 to 19).
    assert [pixel(raw, w, x, 1) for x in (5, 15, 25)] == [RED, RED, CLEAR]
    assert [pixel(raw, w, x, 15) for x in (5, 25, 35)] == [RED] * 3
    assert pixel(raw, w, 20, 15) == CLEAR  # the gap between two bands
    # Unstroked bars are fill up to their edges, also where an edge falls on a pixel centre: bands of
    # 20.5 pixels put the second bar's left edge at x 22.5, heights of 10.5 and 15.5 pixels their
    # tops at rows 9.5 and 4.5.
    raw = render(bar_plot("ab", (0.525, 0.775), render_categorical_axis=False), width=41, height=h,
                 aspect_ratio_mode="Ignore")
    assert [pixel(raw, 41, x, 15) for x in range(2, 41)] == [RED] * 16 + [CLEAR] * 4 + [RED] * 17 + [CLEAR] * 2
    assert [pixel(raw, 41, 10, y) for y in range(h)] == [CLEAR] * 9 + [RED] * 11
    assert [pixel(raw, 41, 30, y) for y in range(h)] == [CLEAR] * 4 + [RED] * 16


@pytest.mark.parametrize("x,margins,quantities,index,identifier,quantity", [
    (150, {}, (0.2, 0.5, 3.0), "1", "b", "0.5"),
    (299, {}, (0.2, 0.5, 3.0), "2", "c", "3"),
    (30, {"margin_left": 30}, (0.2, 0.5, 3.0), "0", "a", "0.2"),
    (209, {"margin_left": 30}, (0.2, 0.5, 3.0), "1", "b", "0.5"),  # bands of 90 pixels from x = 30
    # The shortest text that reads back as the same f32, not the f32's exact binary digits.
    (150, {}, (0, 1e20, 0), "1", "b", "100000000000000000000"),
    (299, {}, (0, 0, 12345678900), "2", "c", "12345679000"),
    (30, {}, (-1.5e-7, 0, 0), "0", "a", "-0.00000015"),
])
def test_pick_reports_the_band_under_x(caplog, x, margins, quantities, index, identifier, quantity):
    layer = bar_plot(quantity=quantities)
    with caplog.at_level(logging.INFO, logger="varnu_core.bindings.python"):
        results = pick(x, 100, layer, **VIEW, **margins)
    assert results == [{"layer_id": "bp", "info": {"index": index, "identifier": identifier, "quantity": quantity}}]
    assert f"bar_idx is {index}." in [r.getMessage() for r in caplog.records]


def test_pick_follows_the_bars_own_plot_area():
    # Bounds put the bars' plot area at x 100..300 of the output, shared out in bands of 66.7 pixels:
    # bar 0 is drawn over x 102..164.7, bar 1 over 168.7..231.3 and bar 2 over 235.3..298.
    layer = bar_plot(bounds={"margin_left": 100})
    assert [pick(x, 100, layer, **VIEW)[0]["info"]["index"] for x in (102, 165, 169, 231, 236, 298)] == [
        "0", "0", "1", "1", "2", "2"]
    assert pick(50, 100, layer, **VIEW) == []  # no bar is drawn left of the bars' plot area
    # Bounds of 0 take the document's margins into the bars' plot area.
    assert pick(10, 100, bar_plot(bounds=[0, 0, 0, 0]), **VIEW, margin_left=30)[0]["info"]["index"] == "0"


def test_pick_right_of_the_bars_reports_nothing():
    # The right edge of the plot is still inside it but past the last band.
    assert pick(270, 100, bar_plot(), **VIEW, margin_right=30) == []
    assert pick(300, 100, bar_plot(), **VIEW) == []


@pytest.mark.parametrize("params", [{"orientation": "Horizontal"}, {"data_unit_mode_for_identifier_dim": "Data"}])
def test_pick_of_unsupported_layouts_fails_the_whole_request(params):
    # Anywhere in the bars' plot area, also in the document's margins, and with another layer that
    # would answer: the request fails, and no layer's answer comes back.
    square = ("RectLayer", {"layer_id": "r", "position_x0": {"dtype": "Float32", "values": [0]},
                            "position_y0": {"dtype": "Float32", "values": [0]},
                            "position_x1": {"dtype": "Float32", "values": [1]},
                            "position_y1": {"dtype": "Float32", "values": [1]}})
    assert pick(150, 100, square, **VIEW) != []
    for x, layer, margins in ((150, bar_plot(**params), {}), (10, bar_plot(**params, bounds=[0, 0, 0, 0]),
                                                             {"margin_left": 30})):
        for layers in ((layer,), (square, layer), (layer, square)):
            with pytest.raises(internal.VarnuRequestError, match="not yet implemented: Not yet implemented"):
                pick(x, 100, *layers, **VIEW, **margins)
    # Without bars, or outside the bars' plot area, the bars report nothing.
    assert pick(150, 100, bar_plot(identifier="", quantity=(), **params), **VIEW) == []
    assert pick(50, 100, bar_plot(**params, bounds={"margin_left": 100}), **VIEW) == []


@pytest.mark.parametrize("layer_params,message", [
    ({"layer_id": "x"}, unwrap("missing field `data_unit_mode_for_identifier_dim`")),
    ({"layer_id": "x", "data_unit_mode_for_identifier_dim": "Pixels", "data_unit_mode_for_quantity_dim": "Data",
      "orientation": "Vertical", "identifier": []}, unwrap("missing field `quantity`")),
    ({"identifier": []}, unwrap("missing field `layer_id`")),
    (bar_plot(orientation="Diagonal")[1], unwrap("unknown variant `Diagonal`, expected `Vertical` or `Horizontal`")),
    (bar_plot(quantity=["x", 1, 2])[1], unwrap('invalid type: string \\"x\\", expected f32')),
    (["bp", None, "Pixels"], unwrap("invalid length 3, expected struct BarPlotLayerParams with 9 elements")),
])
def test_construction_errors(layer_params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("BarPlotLayer", layer_params))
    assert message in str(info.value)


def test_positional_form_and_short_quantity_list():
    positional = ["bp", None, "Pixels", "Data", "Vertical", ["a", "b", "c"], [0.2, 0.5, 1.0],
                  uniform_rgb(255, 0, 0), None]
    assert bars(svg(("BarPlotLayer", positional), **VIEW)) == bars(svg(bar_plot(), **VIEW))
    with pytest.raises(internal.VarnuRequestError, match="index out of bounds: the len is 2 but the index is 2"):
        render(bar_plot(quantity=(1, 2)))
