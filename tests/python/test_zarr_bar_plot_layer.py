"""ZarrBarPlotLayer: bar charts whose names and lengths are arrays of a store written by zarr-python."""

import os
import time

import numpy as np
import pytest
import zarr
from numcodecs import VLenUTF8

from conftest import Store, call, layered, render, with_defaults

import varnu._internal as internal
import varnu.zarr as vz

VIEW = dict(width=300, height=200, aspect_ratio_mode="Ignore")


@pytest.fixture(scope="module")
def bars_dir(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("zarr") / "bars.zarr")
    group = zarr.open_group(root, mode="w")
    group.create_dataset("names", data=np.array(["a", "b", "c"], dtype=object), object_codec=VLenUTF8())
    group.create_dataset("other_names", data=np.array(["x", "y", "z"], dtype=object), object_codec=VLenUTF8())
    group.create_dataset("q", data=np.array([3, 1, 2], np.int64))
    group.create_dataset("q_big", data=np.array([2**24 + 1, 1, 2], np.int64))
    group.create_dataset("q_i32", data=np.array([3, 1, 2], np.int32))
    group.create_dataset("q_f64", data=np.array([3, 1, 2], np.float64))
    group.create_dataset("q_short", data=np.array([3], np.int64))
    vz.register_store("bars", vz.DirectoryStore(root))
    yield root
    vz.unregister_store("bars")


def zarr_bars(**params):
    base = {"layer_id": "z", "store_name": "bars", "identifier_key": "/names", "quantity_key": "/q"}
    return ("ZarrBarPlotLayer", {**base, **params})


render = with_defaults(render, **VIEW)


def test_draws_the_bar_plot_of_the_loaded_arrays(bars_dir):
    inline = ("BarPlotLayer", {"layer_id": "z_bar_plot_sublayer", "data_unit_mode_for_identifier_dim": "Pixels",
                               "data_unit_mode_for_quantity_dim": "Data", "orientation": "Vertical",
                               "identifier": ["a", "b", "c"], "quantity": [3.0, 1.0, 2.0],
                               "fill_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}})
    red = {"color_mode": "UniformRgb", "color_params": [255, 0, 0]}
    for fmt in ("Raster", "Vector"):
        expected = render(inline, format=fmt)
        got = render(zarr_bars(fill_color=red), format=fmt)
        assert got == expected, fmt
        assert got[-1] == 0
    # The positional form of the parameters fills the keys in their order.
    assert render(("ZarrBarPlotLayer", ["z", None, "Vertical", "bars", "/names", "/q", red]),
                  format="Vector") == expected


def test_picks_report_the_bar_under_the_point(bars_dir):
    answer = call(internal.pick_py, 150.0, 100.0, **layered(zarr_bars(quantity_key="/q_big"), **VIEW))
    (result,) = answer["layer_results"]
    # The sub-layer's id; 2^24 + 1 arrives as the nearest f32, 2^24.
    assert result == {"layer_id": "z_bar_plot_sublayer",
                      "info": {"index": "1", "identifier": "b", "quantity": "1"}}
    result = call(internal.pick_py, 10.0, 100.0, **layered(zarr_bars(quantity_key="/q_big"), **VIEW))
    assert result["layer_results"][0]["info"]["quantity"] == "16777216"


@pytest.mark.parametrize("params, message", [
    ({"quantity_key": "/q_i32"}, "Storage error during ZarrBarPlotLayer prepare: "),
    ({"quantity_key": "/q_f64"}, "Storage error during ZarrBarPlotLayer prepare: "),
    ({"identifier_key": "/q"}, "Storage error during ZarrBarPlotLayer prepare: "),
    ({"quantity_key": "/nope"}, "/nope"),
    ({"quantity_key": "/q_short"}, "index out of bounds"),
    ({"store_name": None, "layer_id": 3}, "invalid type: integer `3`, expected a string"),
])
def test_bad_arrays_fail_the_request(bars_dir, params, message):
    with pytest.raises(Exception) as failure:
        render(zarr_bars(**params), format="Vector", cache_enabled=False)
    assert message in str(failure.value)


def test_too_many_positional_values_fail(bars_dir):
    with pytest.raises(Exception, match="invalid length 8, expected fewer elements in array"):
        render(("ZarrBarPlotLayer", ["z", None, "Vertical", "bars", "/names", "/q", None, 1]), format="Vector")


def test_data_that_is_not_there_yet_leaves_the_layer_out(bars_dir):
    vz.register_store("bars_pending", Store(bars_dir, held=True))
    vz.register_store("bars_slow", Store(bars_dir, delay=3.0))
    try:
        doc = dict(format="Vector", svg_include_document=False, cache_enabled=False)
        out = render(zarr_bars(store_name="bars_pending"), wait_for_store_gets=False, **doc)
        assert out[-1] == 1 and b"<rect" not in out and b"<text" not in out
        answer = call(internal.pick_py, 150.0, 100.0,
                      **layered(zarr_bars(store_name="bars_pending"), wait_for_store_gets=False, **VIEW))
        assert answer["layer_results"] == []
        start = time.monotonic()
        out = render(zarr_bars(store_name="bars_slow"), timeout=200, **doc)
        assert out[-1] == 1 and b"<rect" not in out
        assert time.monotonic() - start < 2.0
    finally:
        vz.unregister_store("bars_pending")
        vz.unregister_store("bars_slow")


def test_a_changed_array_key_never_draws_the_old_data(bars_dir):
    # Enough renders that every worker thread runs some.
    renders = 3 * (os.cpu_count() or 1)
    for _ in range(renders):
        assert b">\na\n<" in render(zarr_bars(), format="Vector")
    for _ in range(renders):
        out = render(zarr_bars(identifier_key="/other_names"), format="Vector")
        assert b">\nx\n<" in out and b">\na\n<" not in out
