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


# One count per pixel over the 300-pixel-high plot.
COUNT_PIXELS = [1, 0, 0, 0, 0, 1 / 300, 0, 0, 0, 0, 1, 0, 0, 1 / 300 - 1, 0, 1]
RECT_FILL_HEIGHT = re.compile(r'<rect fill="([^"]+)" height="([^"]+)"')
RNG = np.random.default_rng(7)
TIMES = np.arange(1_700_000_000, 1_700_001_000, 100, dtype=np.int64)  # 100 s apart: 128 apart at best in f32
POSITIONS = RNG.integers(200_000_000, 200_003_000, 300).astype(np.int64)  # genomic positions
KEEP = (RNG.random(300) < 0.6).astype(np.uint8)
PICK = (RNG.random(300) < 0.5).astype(np.uint8)
WIDE = {
    "t": TIMES,
    "pos": POSITIONS,
    "upos": POSITIONS.astype(np.uint64),
    "fpos": POSITIONS.astype(np.float64) + RNG.random(300),
    # Beyond 2^53: binned as the doubles nearest them, as numpy bins those doubles.
    "big": 2 ** 62 + np.random.default_rng(8).integers(0, 10 ** 7, 300),
    "inf": np.array([0, 1, 2, 3, np.inf, -np.inf, np.nan, 2.5], dtype=np.float64),
    "inf32": np.array([0, 1, 2, 3, np.inf, -np.inf, np.nan, 2.5], dtype=np.float32),
    "keep": KEEP,
    "pick": PICK,
}


@pytest.fixture(scope="module")
def wide_store(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("zarr") / "wide.zarr")
    group = zarr.open_group(root, mode="w")
    for name, values in WIDE.items():
        group.create_dataset(name, data=values, chunks=(128,))
    vz.register_store("hist_wide", vz.DirectoryStore(root))
    yield root
    vz.unregister_store("hist_wide")


def drawn_counts(**params):
    """Background and foreground counts (bar heights) of a histogram over the "hist_wide" store."""
    text, incomplete = svg(histogram(store_name="hist_wide", **params), camera_view=COUNT_PIXELS, cache_enabled=False)
    assert incomplete == 0
    heights = RECT_FILL_HEIGHT.findall(text)
    return [round(float(h)) for f, h in heights if f == GREY], [round(float(h)) for f, h in heights if f == BLUE]


def numpy_counts(values, bins):
    # Infinite values lie outside the finite extent: in the end bins, as values beyond a given range.
    finite = values[np.isfinite(values)]
    counts, _ = np.histogram(np.clip(values[~np.isnan(values)], finite.min(), finite.max()), bins,
                             range=(finite.min(), finite.max()))
    return counts.tolist()


CRITERION = {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/keep", "included_codes": [1]}}
SELECTION = {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/pick", "included_codes": [1]}}


@pytest.mark.parametrize("key,bins,filtered", [
    ("t", 10, False),      # int64 Unix times: one a bin
    ("pos", 7, False),     # int64 genomic positions
    ("pos", 12, True),     # ... with a filter and a selection
    ("upos", 9, True),     # uint64
    ("fpos", 11, True),    # float64 with fractions
    ("big", 9, False),     # int64 beyond 2^53
    ("inf", 2, False),     # infinite values: the extent of the finite ones, counted in the end bins
    ("inf32", 2, False),
])
def test_64_bit_and_infinite_values_count_as_numpy_counts_them(wide_store, key, bins, filtered):
    params = dict(data_key="/" + key, num_bins=bins)
    values = WIDE[key].astype(np.float64)
    foreground = values
    if filtered:
        params.update(filtering_criteria=[CRITERION], selection_criteria=[SELECTION])
        values = values[KEEP == 1]
        foreground = WIDE[key].astype(np.float64)[(KEEP == 1) & (PICK == 1)]
    background, selected = drawn_counts(**params)
    assert background == numpy_counts(values, bins)
    lo, hi = np.nanmin(values[np.isfinite(values)]), np.nanmax(values[np.isfinite(values)])
    expected_foreground, _ = np.histogram(foreground, bins, range=(lo, hi))
    if not filtered:
        expected_foreground = numpy_counts(values, bins)
    assert selected == list(expected_foreground)


def test_the_labels_and_the_brush_of_64_bit_values_hold_their_digits(wide_store):
    text, _ = svg(histogram(store_name="hist_wide", data_key="/t", num_bins=10), cache_enabled=False)
    # The value axis runs over the exact extent, 1700000000 to 1700000900: ticks every 100 s.
    assert ">\n1.7000000e9\n<" in text and ">\n1.7000009e9\n<" in text
    doc = layered(histogram(store_name="hist_wide", data_key="/t"), **VIEW)
    brush = {"screen_vertices": [{"x": 300, "y": 10}, {"x": 100, "y": 10}], "brush_units_mode_x": "Pixels",
             "brush_units_mode_y": "Pixels", "brush_mode": "RangeX"}
    result = call(internal.brush_py, brush, **doc)
    assert result["layer_results"][0]["info"] == {"min": "1700000225", "max": "1700000675"}
