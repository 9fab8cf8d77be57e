"""Scatter plots read from Zarr stores written by zarr-python: ZarrPointLayer and ZarrPoint3dLayer."""

import asyncio
import json
import os
import re
import time

import numpy as np
import pytest
import zarr

from conftest import Store, call, col, layered, pick_many, pixel, render, run, with_defaults

import varnu._internal as internal
import varnu.zarr as vz

N = 500


@pytest.fixture(scope="module")
def store_dir(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("zarr") / "cells.zarr")
    group = zarr.open_group(root, mode="w")
    rng = np.random.default_rng(7)
    x = rng.random(N).astype(np.float32)
    y = rng.random(N).astype(np.float32)
    x[:2] = [0.0, 1.0]
    y[:2] = [0.0, 1.0]
    codes = np.arange(N) % 4
    group.create_dataset("x", data=x, chunks=(128,))
    group.create_dataset("y", data=y, chunks=(128,))
    group.create_dataset("x64", data=x.astype(np.float64), chunks=(100,))
    group.create_dataset("z", data=np.linspace(-1, 1, N), chunks=(128,))
    group.create_dataset("cat", data=codes.astype(np.int64), chunks=(128,))
    group.create_dataset("cat_i32", data=codes.astype(np.int32), chunks=(200,))
    group.create_dataset("cat_f32", data=codes.astype(np.float32), chunks=(128,))
    group.create_dataset("big_codes", data=np.array([2**32 + 1, -1, 5], np.int64))
    group.create_dataset("flags", data=np.ones(N, bool))
    group.create_dataset("umap", data=np.stack([x, y], 1), chunks=(128, 2))  # as AnnData's obsm/X_umap
    group.create_dataset("first_two", data=(np.arange(N) < 2).astype(np.uint8))
    vz.register_store("cells", vz.DirectoryStore(root))
    yield root
    vz.unregister_store("cells")


# Keeps the points (0, 0) and (1, 1).
FIRST_TWO = {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/first_two", "included_codes": [1]}}


def zarr_points(**params):
    base = {"layer_id": "z", "x_key": "/x", "y_key": "/y", "color_key": "/cat", "store_name": "cells"}
    return ("ZarrPointLayer", {**base, **params})


render = with_defaults(render, width=800, height=600, aspect_ratio_mode="Ignore")


def circles(out):
    return re.findall(r"<circle [^>]*>", out[:-1].decode())


def test_draws_what_a_point_layer_of_the_same_columns_draws(store_dir):
    group = zarr.open_group(store_dir, mode="r")
    x, y, codes = group["x"][:], group["y"][:], group["cat"][:]
    point_layer = ("PointLayer", {
        "layer_id": "z", "position_x": col(x.tolist()), "position_y": col(y.tolist()),
        "point_radius": {"size_mode": "UniformSize", "size_params": 3},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5},
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": col(codes.tolist(), "Int32"), "colormap": "Category10"}}})
    from_store = zarr_points(point_radius=3, point_opacity=0.5)
    for fmt in ("Raster", "Vector"):
        expected = render(point_layer, format=fmt)
        got = render(from_store, format=fmt)
        assert got == expected, fmt
    assert got[-1] == 0


def test_radius_and_opacity_follow_the_worked_example(store_dir):
    out = render(zarr_points(), format="Vector")
    assert out[-1] == 0
    found = circles(out)
    assert len(found) == N
    radius = float(re.search(r' r="([^"]+)"', found[0]).group(1))
    assert radius == pytest.approx(3.5355339, abs=1e-5)
    assert ' opacity="1"' in found[0]


@pytest.mark.parametrize("color_key", ["/cat", "/cat_i32"])
def test_colour_codes_take_category10(store_dir, color_key):
    raw = render(zarr_points(color_key=color_key, point_radius=6, point_opacity=1,
                             filtering_criteria=[FIRST_TWO]), width=100, height=100)
    # The points (0, 0) and (1, 1) carry codes 0 and 1: Category10's blue and orange.
    assert pixel(raw, 100, 2, 97) == (31, 119, 180, 255)
    assert pixel(raw, 100, 97, 2) == (255, 127, 14, 255)


def test_criteria_read_from_arrays_filter_the_points(store_dir):
    out = render(zarr_points(filtering_criteria=[FIRST_TWO]), format="Vector")
    assert len(circles(out)) == 2
    low_x = {"criteria_mode": "Quantitative", "criteria_params": {"values_key": "/x64", "max": 0.5}}
    out = render(zarr_points(filtering_criteria=[low_x]), format="Vector")
    x = zarr.open_group(store_dir, mode="r")["x64"][:]
    assert len(circles(out)) == int((x <= 0.5).sum())


def test_picks_answer_with_the_nearest_point(store_dir):
    answer = call(internal.pick_py, 799.0, 599.0, **layered(zarr_points(), width=800, height=600,
                                                           aspect_ratio_mode="Ignore"))
    (result,) = answer["layer_results"]
    assert result["layer_id"] == "z"
    assert result["info"]["index"] == "1"


def test_picks_answer_the_point_nearest_on_screen(store_dir):
    # 800 x 600 with "Ignore" scales x by 800 px and y by 600 px per data unit.
    group = zarr.open_group(store_dir, mode="r")
    on_screen = np.column_stack([group["x"][:] * np.float32(800), group["y"][:] * np.float32(600)])
    queries = (np.random.default_rng(2).random((60, 2)) * [800, 600]).astype(np.float32)
    answers = pick_many(queries, zarr_points(), width=800, height=600, aspect_ratio_mode="Ignore")
    for (x, y), results in zip(queries, answers):
        distances = np.hypot(on_screen[:, 0] - x, on_screen[:, 1] - y)
        (result,) = results
        assert distances[int(result["info"]["index"])] - distances.min() < 0.01


@pytest.mark.parametrize("params, message", [
    ({"x_key": "/nope"}, "/nope"),
    ({"x_key": "x"}, '"x"'),
    ({"x_key": "/flags"}, "Unsupported zarr data type for point coordinates: bool"),
    ({"color_key": None}, "Color key"),
    ({"color_key": "/cat_f32"}, "Storage error during ZarrPointLayer prepare: "),
    ({"point_radius_unit_mode_x": "Data", "data_unit_mode_x": "Pixels"},
     "point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'"),
    # Columns of different lengths are named by their keys, with the shape of one that is not 1-D.
    ({"y_key": "/big_codes"}, 'y_key "/big_codes" has length 3, but x_key "/x" has length 500'),
    ({"x_key": "/umap"}, 'x_key "/umap" is a 500 x 2 array, read as one flat column of 1000 values, but y_key "/y" '
                         'has length 500: a Zarr column is one-dimensional'),
    ({"x_key": "/umap", "y_key": "/umap"}, 'x_key "/umap" is a 500 x 2 array, read as one flat column of 1000 values, '
                                           'but color_key "/cat" has length 500'),
    ({"color_key": "/big_codes"}, 'color_key "/big_codes" has length 3, but x_key "/x" has length 500'),
])
def test_bad_arrays_fail_the_request_with_their_own_message(store_dir, params, message):
    with pytest.raises(Exception) as failure:
        render(zarr_points(**params), format="Vector", cache_enabled=False)
    assert message in str(failure.value)
    assert "Unknown layer type" not in str(failure.value)


META = {"zarr_format": 2, "shape": [4], "chunks": [4], "dtype": "<f4", "compressor": None, "fill_value": 0,
        "order": "C", "filters": None}


@pytest.mark.parametrize("x_metadata, message", [
    # Nested deep in a key nobody reads: copying it once overflowed a worker's stack.
    (json.dumps(META)[:-1].encode() + b', "junk": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",
     'metadata "x/.zarray" nests arrays and objects more than 256 levels deep'),
    # The reader's message quotes the byte it stopped at: once a Python error that left the request unanswered.
    (b"\xff not json", 'invalid JSON in "x/.zarray"'),
    (b"[" * (20 << 20), 'metadata "x/.zarray" holds 20971520 bytes, more than the 4194304'),
])
def test_hostile_metadata_fails_the_request_with_a_message(x_metadata, message):
    vz.register_store("hostile", {"x/.zarray": x_metadata, "y/.zarray": json.dumps(META).encode(),
                                  "y/0": np.zeros(4, np.float32).tobytes()})
    async def draw():
        return await asyncio.wait_for(internal.render_py(**layered(
            ("ZarrPointLayer", {"store_name": "hostile", "x_key": "/x", "y_key": "/y", "color_key": "/y"}),
            width=50, height=50, format="Vector", timeout=10_000)), 60)

    try:
        with pytest.raises(internal.VarnuRequestError) as failure:
            run(draw())
        assert message in str(failure.value)
    finally:
        vz.unregister_store("hostile")


def test_a_store_whose_chunks_are_not_ready_leaves_the_layer_out(store_dir):
    vz.register_store("pending", Store(store_dir, held=True))
    try:
        out = render(zarr_points(store_name="pending"), format="Vector", wait_for_store_gets=False,
                     cache_enabled=False)
        assert out[-1] == 1 and circles(out) == []
        # Waiting for store gets reads the same chunks in full.
        out = render(zarr_points(store_name="pending"), format="Vector", wait_for_store_gets=True,
                     cache_enabled=False)
        assert out[-1] == 0 and len(circles(out)) == N
    finally:
        vz.unregister_store("pending")


def test_a_store_slower_than_the_timeout_leaves_the_layer_out_in_time(store_dir):
    store = Store(store_dir, delay=3.0)
    vz.register_store("slow", store)

    async def main():
        out = await internal.render_py(**layered(zarr_points(store_name="slow"),
                                                 ("PointLayer", {"position_x": col([0.5]), "position_y": col([0.5])}),
                                                 format="Vector", timeout=200, cache_enabled=False))
        # The reads that timed out are cancelled on the loop, not left to sleep their full time.
        await asyncio.sleep(0.2)
        return out, len(store.chunk_reads()), store.cancelled_reads

    try:
        start = time.monotonic()
        out, reads, cancelled = run(main())
        elapsed = time.monotonic() - start
        assert out[-1] == 1
        assert len(circles(out)) == 1  # only the inline layer
        assert elapsed < 2.0
        assert reads > 0 and cancelled == reads
    finally:
        vz.unregister_store("slow")


def test_the_cache_reads_each_array_once_per_worker(store_dir):
    store = Store(store_dir)
    vz.register_store("counted", store)
    try:
        render(zarr_points(store_name="counted"), format="Vector", cache_enabled=False)
        per_render = len(store.chunk_reads())
        assert per_render > 0
        renders = 6 * (os.cpu_count() or 1)
        store.reads.clear()
        for _ in range(renders):
            render(zarr_points(store_name="counted"), format="Vector", cache_enabled=False)
        assert len(store.chunk_reads()) == renders * per_render
        store.reads.clear()
        for _ in range(renders):
            out = render(zarr_points(store_name="counted"), format="Vector", cache_enabled=True)
            assert len(circles(out)) == N
        # One memo for every worker thread: only the first render reads.
        assert len(store.chunk_reads()) == per_render
    finally:
        vz.unregister_store("counted")


def zarr_cloud(**params):
    base = {"layer_id": "c3", "x_key": "/x64", "y_key": "/x64", "z_key": "/z", "color_key": "/cat",
            "store_name": "cells", "point_radius": 3}
    return ("ZarrPoint3dLayer", {**base, **params})


def test_3d_points_draw_on_the_gpu_and_nothing_in_svg(store_dir):
    raw = render(zarr_cloud(), width=64, height=64)
    assert raw[-1] == 0
    assert sum(1 for i in range(3, len(raw) - 1, 4) if raw[i] > 0) > 50
    out = render(zarr_cloud(), format="Vector", svg_include_document=False)
    assert b"<circle" not in out and out[-1] == 0


def test_3d_memo_keys_follow_the_array_keys(store_dir):
    first = render(zarr_cloud(), width=64, height=64)
    moved = render(zarr_cloud(x_key="/z", z_key="/x64"), width=64, height=64)
    assert moved != first


def test_3d_codes_keep_their_low_32_bits(store_dir):
    group = zarr.open_group(store_dir, mode="r")
    assert list(group["big_codes"][:]) == [2**32 + 1, -1, 5]
    three = {"x_key": "/big_codes", "y_key": "/big_codes", "z_key": "/big_codes", "color_key": "/big_codes"}
    out = render(zarr_cloud(**three), width=32, height=32, cache_enabled=False)
    assert out[-1] == 0


@pytest.mark.parametrize("params, message", [
    ({"z_key": "/umap"}, 'z_key "/umap" is a 500 x 2 array, read as one flat column of 1000 values, but x_key "/x64" '
                         'has length 500'),
    ({"color_key": "/big_codes"}, 'color_key "/big_codes" has length 3, but x_key "/x64" has length 500'),
])
def test_3d_columns_of_different_lengths_fail_naming_their_keys(store_dir, params, message):
    with pytest.raises(internal.VarnuRequestError) as failure:
        render(zarr_cloud(**params), width=32, height=32, cache_enabled=False)
    assert message in str(failure.value)
