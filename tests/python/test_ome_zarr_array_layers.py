"""OmeZarrBitmapLayer and OmeZarrBitmaskLayer end to end: one array (Zarr v2 by zarr-python, or a
hand-written v3 label array) drawn to pixels and SVG, picked, left out when not ready, and failing
with clear messages."""

import json
import os
import time

import numpy as np
import pytest
import zarr

from conftest import Store, call, embedded_png, layered
from ome_fixture import camera, composite, write_array

import varnu._internal as internal
import varnu.zarr as vz

W, H = 60, 40
SCALE = 2  # output pixels per array pixel
WINDOWS = [(100, 2000), (0, 40)]
COLORS = [(1, 0, 0), (0, 0.5, 1)]
LOW, HIGH = 16777216, 16777217
# uint64 labels in strips 3 pixels wide: two without low bits, two sharing theirs.
IDS64 = [2 ** 32, 2 ** 33, 7, 2 ** 32 + 7]


def image_data():
    y, x = np.mgrid[0:H, 0:W]
    return np.stack([x * 35 + y, y]).astype(np.uint16)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("ome"))
    z = zarr.open(os.path.join(base, "img"), mode="w", shape=(2, H, W), chunks=(1, 16, 16), dtype="u2")
    z[:] = image_data()
    zarr.open(os.path.join(base, "flags"), mode="w", shape=(4, 4), dtype=bool)[:] = True
    labels = np.zeros((8, 12), np.uint32)
    labels[:, :6] = LOW
    labels[:, 6:] = HIGH
    write_array(base, "labels", labels, (4, 4))
    write_array(base, "labels64", np.repeat(np.array(IDS64, np.uint64), 3)[None, :].repeat(8, 0), (4, 4))
    vz.register_store("ome_single", vz.DirectoryStore(base))
    yield base
    vz.unregister_store("ome_single")


def image(**params):
    base = {"layer_id": "img", "store_name": "ome_single", "array_path": "/img", "array_shape": [2, H, W],
            "array_dimension_order": "CYX",
            "channel_settings": [{"c_index": c, "window": list(w), "color": list(k)}
                                 for c, (w, k) in enumerate(zip(WINDOWS, COLORS))]}
    return ("OmeZarrBitmapLayer", {**base, **params})


def mask(**params):
    channel = {"c_index": 0, "stroked": True,
               "stroke_color": {"color_mode": "UniformRgb", "color_params": [255, 255, 255]},
               "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}
    base = {"layer_id": "cells", "store_name": "ome_single", "array_path": "/labels", "array_shape": [8, 12],
            "channel_settings": [channel]}
    return ("OmeZarrBitmaskLayer", {**base, **params})


def document(layer, w=W, h=H, **extra):
    return layered(layer, width=w * SCALE, height=h * SCALE, aspect_ratio_mode="Ignore",
                   camera_view=camera(0, w, 0, h), **extra)


def render(layer, w=W, h=H, **extra):
    """The frame's incomplete flag and its pixels (rows top first)."""
    out = call(internal.render_py, **document(layer, w, h, **extra))
    return out[-1], np.frombuffer(out[:-1], np.uint8).reshape(h * SCALE, w * SCALE, 4)


def pick_at(layer, column, row, w=W, h=H, **extra):
    """Picks the centre of array pixel (column, row from the top)."""
    return call(internal.pick_py, (column + 0.5) * SCALE, (h - row - 0.5) * SCALE, **document(layer, w, h, **extra))


def png_of(svg_text):
    return np.asarray(embedded_png(svg_text).convert("RGBA"))


def test_a_region_draws_the_numpy_composite_at_its_place(root):
    data = image_data()
    expected = composite([data[0], data[1]], WINDOWS, COLORS)
    flag, px = render(image(slice_x=[10, 50], slice_y=[5, 35]))
    assert flag == 0
    for column, row in [(10, 5), (49, 34), (30, 20), (12, 33), (47, 6)]:
        got = px[row * SCALE + 1, column * SCALE + 1]
        assert np.abs(got[:3].astype(int) - expected[row, column]).max() <= 1, (column, row)
        assert got[3] == 255
    for column, row in [(9, 20), (50, 20), (30, 4), (30, 35)]:
        assert px[row * SCALE + 1, column * SCALE + 1][3] == 0, (column, row)
    # The SVG output embeds the region's own composite.
    out = call(internal.render_py, format="Vector", **document(image(slice_x=[10, 50], slice_y=[5, 35])))
    png = png_of(out[:-1].decode())
    assert png.shape == (30, 40, 4)
    assert np.abs(png[..., :3].astype(int) - expected[5:35, 10:50]).max() <= 1


def test_picks_report_the_region_pixel_and_the_array_pixel(root):
    data = image_data()
    layer = image(slice_x=[10, 50], slice_y=[5, 35])
    (hit,) = pick_at(layer, 12, 7)["layer_results"]
    assert hit["layer_id"] == "img"
    assert hit["info"] == {"x": "2", "y": "2", "array_x": "12", "array_y": "7",
                           "channel_0": str(data[0, 7, 12]), "channel_1": str(data[1, 7, 12])}
    assert pick_at(layer, 5, 7)["layer_results"] == []


def test_data_not_ready_leaves_the_layer_out_and_marks_the_frame(root):
    vz.register_store("ome_held", Store(root, held=lambda key: key.startswith("img/0.")))
    try:
        layer = image(store_name="ome_held")
        flag, px = render(layer, wait_for_store_gets=False, cache_enabled=False)
        assert flag == 1
        assert px[..., 3].max() == 0
        assert call(internal.pick_py, 20, 20, wait_for_store_gets=False, cache_enabled=False,
                    **document(layer))["layer_results"] == []
    finally:
        vz.unregister_store("ome_held")


def test_a_slow_store_is_cut_off_by_one_time_out(root):
    vz.register_store("ome_slow", Store(root, delay=0.3))
    try:
        start = time.monotonic()
        flag, px = render(image(store_name="ome_slow"), timeout=150, cache_enabled=False)
        assert flag == 1 and px[..., 3].max() == 0
        assert time.monotonic() - start < 0.3 * 12  # far less than twelve chunk reads one after another
    finally:
        vz.unregister_store("ome_slow")


def test_timeout_zero_draws_only_from_the_cache_with_inline_metadata(root):
    vz.register_store("ome_counted", Store(root))
    try:
        with open(os.path.join(root, "img", ".zarray")) as f:
            metadata = json.load(f)
        inline = image(store_name="ome_counted", array_metadata=metadata, layer_id="inline")
        # Opening the array reads its metadata from the store, which never completes at once.
        flag, _ = render(image(store_name="ome_counted"), timeout=0)
        assert flag == 1
        # Once every channel is remembered, a request completes even with no time at all, on
        # whichever worker it runs.
        assert render(inline)[0] == 0
        for _ in range(3 * (os.cpu_count() or 1)):
            assert render(inline, timeout=0)[0] == 0
    finally:
        vz.unregister_store("ome_counted")


def test_labels_above_2_to_the_24_keep_their_identity(root):
    w, h = 12, 8
    flag, px = render(mask(), w, h)
    assert flag == 0
    row = 4 * SCALE + 1
    assert tuple(px[row, 2 * SCALE + 1]) == (0, 0, 255, 255)
    assert tuple(px[row, 9 * SCALE + 1]) == (0, 0, 255, 255)
    # The outline between the two objects exists only if 16777216 and 16777217 are told apart.
    # (Should this fail, the core label-mask layer compares labels through 32-bit floats.)
    assert tuple(px[row, 6 * SCALE - 1]) == (255, 255, 255, 255) or tuple(px[row, 6 * SCALE]) == (255, 255, 255, 255)
    left = pick_at(mask(), 3, 4, w, h)["layer_results"][0]["info"]
    right = pick_at(mask(), 8, 4, w, h)["layer_results"][0]["info"]
    assert left["channel_0"] == str(LOW) and right["channel_0"] == str(HIGH)
    assert (right["array_x"], right["array_y"]) == ("8", "4")


def test_uint64_labels_of_2_to_the_32_and_above_are_drawn_outlined_and_picked_whole(root):
    w, h = 12, 8
    layer = mask(array_path="/labels64")
    flag, px = render(layer, w, h)
    assert flag == 0
    picture = png_of(call(internal.render_py, format="Vector", **document(layer, w, h))[:-1].decode())
    kx = picture.shape[1] // w  # picture pixels per array pixel
    for k, label in enumerate(IDS64):
        # Each strip is filled in its middle and outlined where it meets the next one.
        for image, scale in [(px, SCALE), (picture, kx)]:
            assert tuple(image[4 * scale + 1, (3 * k + 1) * scale + 1]) == (0, 0, 255, 255), label
            if k < 3:
                assert tuple(image[4 * scale + 1, (3 * k + 3) * scale - 1]) == (255, 255, 255, 255), label
        info = pick_at(layer, 3 * k + 1, 4, w, h)["layer_results"][0]["info"]
        assert info["channel_0"] == str(label)


def test_a_label_at_half_fill_opacity_keeps_its_colour_in_raster_and_svg(root):
    w, h = 12, 8
    channel = {"c_index": 0, "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
               "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}}
    layer = mask(channel_settings=[channel])
    flag, px = render(layer, w, h)
    assert flag == 0
    assert np.abs(px[4 * SCALE + 1, 2 * SCALE + 1].astype(int) - (0, 0, 255, 128)).max() <= 1
    out = call(internal.render_py, format="Vector", **document(layer, w, h))
    png = png_of(out[:-1].decode())
    assert np.abs(png[png.shape[0] // 2, png.shape[1] // 4].astype(int) - (0, 0, 255, 128)).max() <= 1


def test_a_label_channel_given_as_its_index_alone_draws_as_the_record_of_that_index(root):
    w, h = 12, 8
    (as_array, array_pixels), (as_record, record_pixels) = (
        render(mask(channel_settings=[channel]), w, h) for channel in ([0], {"c_index": 0}))
    assert as_array == as_record == 0
    assert array_pixels[..., 3].max() == 255
    assert np.array_equal(array_pixels, record_pixels)


@pytest.mark.parametrize("layer, message", [
    (image(array_dimension_order="CYQ"), "Invalid dimension character 'Q'"),
    (image(array_path="/flags", array_shape=[4, 4], array_dimension_order="YX"), "Unsupported zarr data type: bool"),
    (image(array_path="/nothing"), "Failed to open array at /nothing: "),
    (image(channel_settings=[]), "channel_settings must contain at least one channel"),
    (image(slice_x=[50, 70]), "slice_x [50, 70] reaches beyond the X extent 60 of array_shape"),
    (image(channel_settings=[{"c_index": 0, "window": [0, 1]}]), "missing field `color`"),
    (image(channel_settings=[[0]]), "invalid length 1, expected struct OmeZarrChannelSetting with 3 elements"),
    (mask(array_dimension_order="CYX", array_shape=[1, 8, 12], channel_settings=[{"c_index": 3}]),
     "channel_settings[0].c_index 3 is out of range for the C extent 1 of array_shape"),
])
def test_bad_layers_fail_with_their_message(root, layer, message):
    with pytest.raises(Exception) as failure:
        render(layer)
    assert message in str(failure.value)
