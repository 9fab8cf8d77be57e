"""ZarrHistogramLayer end to end: background and foreground bars, the value axis, late loads and brushes."""

import logging
import os
import re

import numpy as np
import pytest
import zarr

from conftest import LOGGER, Store, call, layered, log_messages, pixel, render, svg_and_flag, with_defaults

import varnu._internal as internal
import varnu.zarr as vz

VIEW = dict(width=400, height=300, aspect_ratio_mode="Ignore")
GREY = "rgb(200, 200, 200)"
BLUE = "rgb(76, 120, 168)"
RECT_FILL = re.compile(r'<rect fill="([^"]+)"')


@pytest.fixture(scope="module")
def hist_dir(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("zarr") / "hist.zarr")
    group = zarr.open_group(root, mode="w")
    group.create_dataset("v", data=np.linspace(0, 10, 101).astype(np.float32), chunks=(40,))
    group.create_dataset("sel", data=(np.arange(101) % 2).astype(np.uint8), chunks=(40,))
    broken = group.create_dataset("broken", data=np.arange(100, dtype=np.float32), chunks=(50,))
    with open(os.path.join(root, "broken", "0"), "wb") as f:
        f.write(b"not a blosc chunk")
    assert broken.compressor is not None
    for name, store in [("hist", vz.DirectoryStore(root)), ("hist_slow_sel", Store(root, prefix="sel/", delay=3.0)),
                        ("hist_slow_v", Store(root, prefix="v/", delay=3.0)), ("hist_pending", Store(root, prefix="v/", held=True))]:
        vz.register_store(name, store)
    yield root
    for name in ("hist", "hist_slow_sel", "hist_slow_v", "hist_pending"):
        vz.unregister_store(name)


SELECT_ODD = {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/sel", "included_codes": [1]}}


def histogram(**params):
    base = {"layer_id": "h", "store_name": "hist", "data_key": "/v"}
    return ("ZarrHistogramLayer", {**base, **params})


render = with_defaults(render, **VIEW)
svg = with_defaults(svg_and_flag, **VIEW)


def fills(text):
    return RECT_FILL.findall(text)


def test_background_and_foreground_bars_with_the_value_axis(hist_dir):
    text, incomplete = svg(histogram(num_bins=10), cache_enabled=False)
    assert incomplete == 0
    # Without selection the foreground covers the background bar for bar.
    assert fills(text) == [GREY] * 10 + [BLUE] * 10
    assert ">\n10\n<" in text and ">\n0\n<" in text  # the value axis's end labels
    text, _ = svg(histogram(num_bins=10, fill_color=[255, 0, 0], background_fill_color=[0, 255, 0],
                            selection_criteria=[SELECT_ODD]), cache_enabled=False)
    assert fills(text) == ["rgb(0, 255, 0)"] * 10 + ["rgb(255, 0, 0)"] * 10


def test_the_selection_is_drawn_over_the_background(hist_dir):
    # The camera shows counts 0..100 over the plot's height: 3 pixels per count.
    camera = [1, 0, 0, 0, 0, 0.01, 0, 0, 0, 0, 1, 0, 0, -0.99, 0, 1]
    raw = render(histogram(num_bins=2, selection_criteria=[SELECT_ODD], fill_color=[255, 0, 0]),
                 camera_view=camera, cache_enabled=False)
    assert raw[-1] == 0
    # The first bin holds 50 values, 25 of them selected: red up to 75 pixels, grey up to 150.
    assert pixel(raw, 400, 100, 300 - 60) == (255, 0, 0, 255)
    assert pixel(raw, 400, 100, 300 - 110) == (200, 200, 200, 255)
    assert pixel(raw, 400, 100, 300 - 160)[3] == 0


def test_brush_answers_the_data_interval(hist_dir):
    doc = layered(histogram(), **VIEW)
    brush = {"screen_vertices": [{"x": 300, "y": 10}, {"x": 100, "y": 10}], "brush_units_mode_x": "Pixels",
             "brush_units_mode_y": "Pixels", "brush_mode": "RangeX"}
    result = call(internal.brush_py, brush, **doc)
    assert result == {"layer_results": [{"layer_id": "h", "info": {"min": "2.5", "max": "7.5"}, "element_info": {}}]}
    for mode in ("RangeY", "Rect", "Polygon"):
        assert call(internal.brush_py, dict(brush, brush_mode=mode), **doc) == {"layer_results": []}


def test_a_foreground_past_the_time_limit_leaves_the_background(hist_dir, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        text, incomplete = svg(histogram(store_name="hist_slow_sel", num_bins=10, selection_criteria=[SELECT_ODD]),
                               timeout=300, cache_enabled=False)
    assert incomplete == 1
    assert fills(text) == [GREY] * 10 and ">\n10\n<" in text
    assert log_messages(caplog) == ['Other error during ZarrHistogramLayer prepare (foreground histogram): '
                                'Custom { kind: TimedOut, error: "future timed out" }']


def test_a_background_past_the_time_limit_leaves_the_layer_out(hist_dir, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        text, incomplete = svg(histogram(store_name="hist_slow_v"), timeout=300, cache_enabled=False)
    assert incomplete == 1 and "<rect" not in text and "<text" not in text
    assert [m for m in log_messages(caplog) if "background histogram" in m] == [
        'Other error during ZarrHistogramLayer prepare (background histogram): '
        'Custom { kind: TimedOut, error: "future timed out" }']


def test_a_background_not_ready_leaves_the_layer_out_silently(hist_dir, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        text, incomplete = svg(histogram(store_name="hist_pending"), wait_for_store_gets=False, cache_enabled=False)
    assert incomplete == 1 and "<rect" not in text
    assert not [m for m in log_messages(caplog) if "ZarrHistogramLayer" in m]
    brush = {"screen_vertices": [{"x": 1, "y": 1}], "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels",
             "brush_mode": "RangeX"}
    doc = layered(histogram(store_name="hist_pending"), wait_for_store_gets=False, cache_enabled=False, **VIEW)
    assert call(internal.brush_py, brush, **doc) == {"layer_results": []}


def test_a_chunk_that_does_not_decode_fails_the_request(hist_dir):
    with pytest.raises(Exception, match=r"Storage error during ZarrHistogramLayer prepare \(background histogram\): "):
        svg(histogram(data_key="/broken"), cache_enabled=False)
