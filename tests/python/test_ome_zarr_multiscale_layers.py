"""OmeZarrBitmapMultiscaleLayer and OmeZarrBitmaskMultiscaleLayer end to end over a hand-written
OME-NGFF 0.5 pyramid (axes c, y, x; levels of 40 x 60, 20 x 30 and 10 x 15 pixels at 1, 2 and 4
micrometres; 8 x 8 chunks, so tiles straddle chunk edges and edge chunks are partial) and its
uint32 label twin."""

import base64
import io
import os
import re
import shutil
import subprocess
import time

import numpy as np
import pytest
from PIL import Image

from conftest import Store, call, layered
from ome_fixture import camera, composite, multiscales, write_array, write_group, write_pyramid

import varnu._internal as internal
import varnu.zarr as vz

UM = 1e-6
SHAPES = [(40, 60), (20, 30), (10, 15)]
WINDOWS = [(0, 1000), (0, 1000)]
COLORS = [(1, 0, 0), (0, 1, 0)]
LOW, HIGH = 16777216, 16777217
MARKER = (slice(10, 12), slice(44, 46))  # level-0 rows and columns that only level 0 shows bright


def level_data(k):
    """Level k samples the level-0 grid at every 2^k-th pixel; only level 0 has the marker."""
    h, w = SHAPES[k]
    y, x = np.mgrid[0:h, 0:w] * 2 ** k
    data = np.stack([x * 16, y * 20]).astype(np.uint16)
    if k == 0:
        data[1][MARKER] = 4000
    return data


def label_data(k):
    h, w = SHAPES[k]
    labels = np.full((h, w), LOW, np.uint32)
    labels[:, w // 2:] = HIGH
    labels[: h // 4, :] = 0
    return labels


def seam_labels():
    """Levels of 128 x 128 and 64 x 64 labels in 32 x 32 chunks (tiles), with object edges on the
    tile seams of both levels (level-0 rows and columns 64 are level-1 seams too): object 1 ends on
    the row seam, object 2 on the column seam, object 3 fills a tile next to both, and object 4 fills
    a tile in the array's top right corner, whose border is no boundary."""
    lab = np.zeros((128, 128), np.uint32)
    lab[40:64, 40:90] = 1
    lab[70:100, 20:64] = 2
    lab[64:96, 64:96] = 3
    lab[0:32, 96:128] = 4
    return [lab, lab[::2, ::2]]


def discs(rows, cols):
    """Labels 1, 2, ... on discs of radius 5.5 every 16 pixels, on background 0."""
    yy, xx = np.mgrid[0:rows, 0:cols] + 0.5
    lab = np.zeros((rows, cols), np.uint32)
    for k, (cy, cx) in enumerate(((cy, cx) for cy in range(8, rows, 16) for cx in range(8, cols, 16)), 1):
        lab[(xx - cx) ** 2 + (yy - cy) ** 2 < 5.5 ** 2] = k
    return lab


def ramp(rows, cols):
    yy, xx = np.mgrid[0:rows, 0:cols]
    return ((xx * 7 + yy * 3) % 50 * 40).astype(np.uint16)[None]


# Pyramids whose sides are no multiples of 4: each coarser level's last row and column reach beyond
# the finest level's extent.
ODD = {"odd_labels": discs(150, 170), "odd_image": ramp(77, 133)}


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    base = str(tmp_path_factory.mktemp("pyramid"))
    write_pyramid(base, "image", [level_data(k) for k in range(3)], (1, 8, 8))
    write_pyramid(base, "labels", [label_data(k) for k in range(3)], (8, 8), axes="yx")
    write_pyramid(base, "seams", seam_labels(), (32, 32), axes="yx")
    # The same labels in two more layouts: a second channel holding them transposed, and X before Y.
    write_pyramid(base, "seams_cyx", [np.stack([lab, lab.T]) for lab in seam_labels()], (1, 32, 32), axes="cyx")
    write_pyramid(base, "seams_xy", [lab.T for lab in seam_labels()], (32, 32), axes="xy")
    # One flat intensity and one label all over: any seam between tiles shows.
    write_pyramid(base, "flat", [np.full((1, 128 >> k, 128 >> k), 700, np.uint16) for k in range(2)], (1, 16, 16))
    write_pyramid(base, "flat_labels", [np.full((128 >> k, 128 >> k), 1, np.uint32) for k in range(2)], (16, 16),
                  axes="yx")
    write_pyramid(base, "odd_labels", [ODD["odd_labels"][::2 ** k, ::2 ** k] for k in range(3)], (32, 32), axes="yx")
    write_pyramid(base, "odd_image", [ODD["odd_image"][:, ::2 ** k, ::2 ** k] for k in range(3)], (1, 32, 32))
    vz.register_store("pyramid", vz.DirectoryStore(base))
    yield base
    vz.unregister_store("pyramid")


def image(**params):
    base = {"layer_id": "img", "store_name": "pyramid", "group_path": "/image",
            "channel_settings": [{"c_index": c, "window": list(w), "color": list(k)}
                                 for c, (w, k) in enumerate(zip(WINDOWS, COLORS))]}
    return ("OmeZarrBitmapMultiscaleLayer", {**base, **params})


def labels(**params):
    channel = {"c_index": 0, "stroked": True,
               "stroke_color": {"color_mode": "UniformRgb", "color_params": [255, 255, 255]},
               "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}
    base = {"layer_id": "cells", "store_name": "pyramid", "group_path": "/labels", "channel_settings": [channel]}
    return ("OmeZarrBitmaskMultiscaleLayer", {**base, **params})


FILLED = [{"c_index": 0, "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}]


class View:
    """A w x h pixel view of region (x0, x1, y0, y1) in micrometres."""

    def __init__(self, region, w=120, h=80, **extra):
        self.region, self.w, self.h, self.extra = region, w, h, extra

    def document(self, layer, **extra):
        x0, x1, y0, y1 = (v * UM for v in self.region)
        return layered(layer, **{"width": self.w, "height": self.h, "aspect_ratio_mode": "Ignore",
                                 "camera_view": camera(x0, x1, y0, y1), **self.extra, **extra})

    def screen(self, x_um, y_um):
        """The screen point (origin bottom left) of a point in micrometres."""
        x0, x1, y0, y1 = self.region
        return (x_um - x0) / (x1 - x0) * self.w, (y_um - y0) / (y1 - y0) * self.h

    def render(self, layer, **extra):
        out = call(internal.render_py, **self.document(layer, **extra))
        return out[-1], np.frombuffer(out[:-1], np.uint8).reshape(self.h, self.w, 4)

    def svg(self, layer, **extra):
        out = call(internal.render_py, format="Vector", **self.document(layer, **extra))
        return out[-1], out[:-1].decode()

    def pixel_at(self, px, level, column, row):
        """The drawn colour at the centre of pixel (column, row from the top) of a level."""
        size = 2 ** level
        sx, sy = self.screen((column + 0.5) * size, (SHAPES[0][0] - (row + 0.5) * size))
        return px[int(self.h - sy), int(sx)]

    def pick(self, layer, x_um, y_um, **extra):
        return call(internal.pick_py, *self.screen(x_um, y_um), **self.document(layer, **extra))["layer_results"]


ZOOMED = View((10, 50, 5, 35), w=80, h=60)   # 0.5 micrometres per pixel: level 0
FULL = View((0, 60, 0, 40))                  # 0.5 micrometres per pixel: level 0
COARSE = View((0, 60, 0, 40), device_pixel_ratio=0.2)  # 2.5 micrometres per device pixel: level 1
FAR = View((0, 241, 0, 241 * 80 / 120))      # about 2 micrometres per pixel: level 1


def expected(level):
    data = level_data(level)
    return composite([data[0], data[1]], WINDOWS, COLORS)


def close(got, want):
    return got[3] == 255 and np.abs(got[:3].astype(int) - want).max() <= 1


@pytest.mark.parametrize("view, level, points", [
    # Straddling the chunk edges at rows 8, 16, 24 and columns 16, 24, 32, 40, 48.
    (ZOOMED, 0, [(10, 5), (15, 7), (16, 8), (23, 16), (24, 23), (47, 34), (44, 10), (49, 31)]),
    # Level 1: tile rows from the bottom (array rows 12..20, 4..12, 0..4) cross the chunk rows.
    (COARSE, 1, [(0, 0), (3, 3), (4, 4), (7, 8), (8, 11), (12, 12), (29, 19), (22, 5)]),
])
def test_tiles_draw_the_numpy_composite_of_the_level_the_view_chooses(root, view, level, points):
    flag, px = view.render(image())
    assert flag == 0
    want = expected(level)
    for column, row in points:
        assert close(view.pixel_at(px, level, column, row), want[row, column]), (column, row)


def test_zooming_in_shows_the_detail_only_level_0_holds(root):
    marker_column, marker_row = MARKER[1].start, MARKER[0].start
    far_flag, far = FAR.render(image())
    assert far_flag == 0
    # Far out, level 1 answers there: no bright green.
    assert far[..., 3].max() == 255
    got = FAR.pixel_at(far, 1, marker_column // 2, marker_row // 2)
    assert close(got, expected(1)[marker_row // 2, marker_column // 2]) and got[1] < 255
    near_flag, near = ZOOMED.render(image())
    assert near_flag == 0
    got = ZOOMED.pixel_at(near, 0, marker_column, marker_row)
    assert got[1] == 255 and close(got, expected(0)[marker_row, marker_column])
    (hit,) = FAR.pick(image(), 45.5, 28.5)
    assert hit["layer_id"].startswith("img_level1_tile_")
    (hit,) = ZOOMED.pick(image(), 45.5, 28.5)
    assert hit["layer_id"] == "img_level0_tile_3_5"
    assert (hit["info"]["array_x"], hit["info"]["array_y"], hit["info"]["channel_1"]) == ("45", "11", "4000")


def drawn_levels(svg_text):
    """The level of every tile image in an SVG text, in drawing order: a level-k pixel is 2^(k+1)
    output pixels high in FULL."""
    scales = re.findall(r'scale\([^,]+,([^)]+)\)">\s*<image', svg_text)
    return [int(round(np.log2(float(s)))) - 1 for s in scales]


def held_band(key):
    """Level 0's chunk row of array rows 8..16, channel 0."""
    return key.startswith("image/0/c/0/1/")


def test_where_level_0_is_not_ready_level_1_draws_and_answers(root):
    vz.register_store("pyramid_held", Store(root, held=held_band))
    try:
        layer = image(store_name="pyramid_held")
        options = dict(wait_for_store_gets=False, cache_enabled=False)
        flag, px = FULL.render(layer, **options)
        assert flag == 1
        for column, row in [(5, 9), (30, 12), (50, 15)]:
            assert close(FULL.pixel_at(px, 1, column // 2, row // 2), expected(1)[row // 2, column // 2]), (column, row)
        for column, row in [(5, 3), (30, 20), (50, 39)]:
            assert close(FULL.pixel_at(px, 0, column, row), expected(0)[row, column]), (column, row)
        (fallback,) = FULL.pick(layer, 45.5, 40 - 10.5, **options)
        assert fallback["layer_id"] == "img_level1_tile_1_2"
        assert (fallback["info"]["array_x"], fallback["info"]["array_y"]) == ("22", "5")
        (fine,) = FULL.pick(layer, 45.5, 40 - 20.5, **options)
        assert fine["layer_id"] == "img_level0_tile_2_5"
        # Level 1's tiles lie under the complete level-0 tiles, and level 2 is covered by level 1.
        flag, text = FULL.svg(layer, **options)
        assert flag == 1
        assert drawn_levels(text) == [1] * 12 + [0] * 32
    finally:
        vz.unregister_store("pyramid_held")


def test_a_complete_finer_level_hides_the_coarser_tiles(root):
    flag, text = FULL.svg(image())
    assert flag == 0
    assert drawn_levels(text) == [0] * 40


def test_coarse_tiles_reaching_beyond_the_view_stay_hidden_under_complete_finer_tiles(root):
    # The coarser tiles reach beyond the view, where level 0 has no tiles; what the view shows of
    # them is covered, so only level 0 is drawn (no coarse outlines beside the fine ones).
    flag, text = ZOOMED.svg(image())
    assert flag == 0
    assert drawn_levels(text) == [0] * 30
    # Half opaque, the image shows one level: the view's corners lie in coarse tiles that reach
    # beyond it.
    flag, px = ZOOMED.render(image(opacity=0.5))
    assert flag == 0
    for row, column in [(1, 1), (1, 78), (58, 1), (58, 78), (30, 40)]:
        assert abs(int(px[row, column, 3]) - 128) <= 1, (row, column)


def test_a_view_outside_the_image_draws_and_loads_nothing(root):
    store = Store(root)
    vz.register_store("pyramid_counted", store)
    try:
        outside = View((-500, -100, 0, 40))
        layer = image(store_name="pyramid_counted")
        flag, px = outside.render(layer, cache_enabled=False)
        assert flag == 0 and px[..., 3].max() == 0
        assert store.chunk_reads() == []
        assert outside.pick(layer, -300, 20, cache_enabled=False) == []
    finally:
        vz.unregister_store("pyramid_counted")


def test_labels_above_2_to_the_24_keep_their_identity_in_the_label_pyramid(root):
    flag, px = FULL.render(labels())
    assert flag == 0
    row = 20
    assert tuple(FULL.pixel_at(px, 0, 10, row)) == (0, 0, 255, 255)
    assert tuple(FULL.pixel_at(px, 0, 50, row)) == (0, 0, 255, 255)
    # The outline between the two objects exists only if 16777216 and 16777217 are told apart.
    # (Should this fail, the core label-mask layer compares labels through 32-bit floats.)
    edge = [tuple(FULL.pixel_at(px, 0, column, row)) for column in (29, 30)]
    assert (255, 255, 255, 255) in edge
    (left,) = FULL.pick(labels(), 10.5, 20.5)
    (right,) = FULL.pick(labels(), 50.5, 20.5)
    assert left["info"]["channel_0"] == str(LOW) and right["info"]["channel_0"] == str(HIGH)
    assert right["layer_id"].startswith("cells_level0_tile_")


def test_pick_follows_the_layers_own_bounds(root):
    # Bounds put the pyramid in the right half of the output, half as wide: a point x micrometres
    # from the left of the region is drawn at 60 + x pixels (FULL shows 2 pixels per micrometre).
    for layer_of in (image, labels):
        x_um, y_um = 10.5, 20.5
        sx, sy = FULL.screen(x_um, y_um)
        document = FULL.document(layer_of(bounds={"margin_left": 60}))
        assert call(internal.pick_py, 60 + sx / 2, sy, **document)["layer_results"] == FULL.pick(layer_of(), x_um, y_um)
        assert call(internal.pick_py, sx, sy, **document)["layer_results"] == []  # left of its plot area


def test_labels_at_half_fill_opacity_keep_their_colour(root):
    channel = {"c_index": 0, "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]},
               "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}}
    flag, px = FULL.render(labels(channel_settings=[channel]))
    assert flag == 0
    assert np.abs(FULL.pixel_at(px, 0, 10, 20).astype(int) - (0, 0, 255, 128)).max() <= 1


def test_a_pyramid_with_negative_scales_draws_and_picks_mirrored(root):
    # The image pyramid again, with both scale factors negated: each level lies mirrored on both
    # axes, at x in [-60, 0] and y in [-40, 0] micrometres.
    write_array(root, "mirrored/0", level_data(0), (1, 8, 8))
    write_array(root, "mirrored/1", level_data(1), (1, 8, 8))
    write_group(root, "mirrored", {"ome": multiscales("cyx", [("0", [1, -1, -1]), ("1", [1, -2, -2])])})
    layer = image(group_path="/mirrored")
    mirrored = View((-60, 0, -40, 0))

    def at(level, column, row):
        """The data point (micrometres) of the centre of a level pixel (row from the array's top)."""
        size = 2 ** level
        return -(column + 0.5) * size, -(SHAPES[level][0] - row - 0.5) * size

    flag, px = mirrored.render(layer)
    assert flag == 0
    want = expected(0)
    for column, row in [(0, 0), (59, 39), (10, 5), (45, 11), (44, 10), (30, 20), (7, 33)]:
        sx, sy = mirrored.screen(*at(0, column, row))
        assert close(px[int(mirrored.h - sy), int(sx)], want[row, column]), (column, row)
    # Complete level-0 tiles hide the level-1 tiles under them.
    flag, text = mirrored.svg(layer)
    assert flag == 0 and text.count("<image") == 40
    (hit,) = mirrored.pick(layer, *at(0, 45, 11))
    assert hit["layer_id"] == "img_level0_tile_3_5"
    assert (hit["info"]["array_x"], hit["info"]["array_y"], hit["info"]["channel_1"]) == ("45", "11", "4000")
    # Level 1 covers for level 0 where level 0 is not ready, mirrored alike.
    vz.register_store("pyramid_mirrored_held", Store(root, held=lambda key: key.startswith("mirrored/0/")))
    try:
        options = dict(wait_for_store_gets=False, cache_enabled=False)
        held = image(group_path="/mirrored", store_name="pyramid_mirrored_held")
        flag, px = mirrored.render(held, **options)
        assert flag == 1
        for column, row in [(2, 3), (14, 9), (25, 17)]:
            sx, sy = mirrored.screen(*at(1, column, row))
            assert close(px[int(mirrored.h - sy), int(sx)], expected(1)[row, column]), (column, row)
        (fallback,) = mirrored.pick(held, *at(1, 22, 5), **options)
        assert fallback["layer_id"].startswith("img_level1_tile_")
        assert (fallback["info"]["array_x"], fallback["info"]["array_y"]) == ("22", "5")
    finally:
        vz.unregister_store("pyramid_mirrored_held")
    # The label twin, mirrored, draws in SVG as well.
    write_array(root, "mirrored_labels/0", label_data(0), (8, 8))
    write_group(root, "mirrored_labels", {"ome": multiscales("yx", [("0", [-1, -1])])})
    flag, text = mirrored.svg(labels(group_path="/mirrored_labels"))
    assert flag == 0 and text.count("<image") == 40


def test_tiles_past_the_time_out_are_not_started(root):
    # One level of 64 x 64 tiles of one pixel, every chunk read slower than the time-out: only the
    # tiles that load at once start, and the request answers soon after its time-out. (Filled only:
    # outlined tiles would read their neighbours' chunks as well.)
    write_array(root, "fine/0", np.ones((64, 64), np.uint32), (1, 1))
    write_group(root, "fine", {"ome": multiscales("yx", [("0", [1, 1])])})
    store = Store(root, delay=5.0)
    vz.register_store("pyramid_fine", store)
    try:
        start = time.monotonic()
        flag, px = View((0, 64, 0, 64), w=64, h=64).render(
            labels(group_path="/fine", store_name="pyramid_fine", channel_settings=FILLED), timeout=200,
            cache_enabled=False)
        elapsed = time.monotonic() - start
        assert flag == 1 and px[..., 3].max() == 0
        assert 0 < len(store.chunk_reads()) <= 256
        assert elapsed < 3.0
    finally:
        vz.unregister_store("pyramid_fine")


def write_broken(root, name, ome, shape=(2, 8, 8)):
    write_array(root, os.path.join(name, "0"), np.zeros(shape, np.uint16), (1, 8, 8))
    write_group(root, name, {"ome": ome} if ome is not None else {})
    return "/" + name


@pytest.mark.parametrize("name, ome, message", [
    ("bad_axes", multiscales("qyx", [("0", [1, 1, 1])]),
     "Invalid OME-Zarr dimension order 'qyx': Invalid dimension character 'q'"),
    ("two_x", multiscales("xyx", [("0", [1, 1, 1])]), "Invalid OME-Zarr dimension order 'xyx': Duplicate dimension 'X'"),
    ("pixel_unit", multiscales("cyx", [("0", [1, 1, 1])], units={"x": "pixel"}),
     'Expected space unit for X axis, got non-space unit: "pixel"'),
    ("vanishing_scale", multiscales("cyx", [("0", [1, 1e-40, 1e-40])]),
     "model_matrix must be invertible to compute visible tiles"),
    ("zero_scale", multiscales("cyx", [("0", [1, 0, 1])]),
     "scale factor 0 for axis Y of dataset /zero_scale/0 must be a finite number other than 0"),
    ("no_datasets", multiscales("cyx", []), "multiscale image 0 has no datasets"),
    ("older_layout", None, "OME attribute missing"),
])
def test_bad_pyramids_fail_with_their_message(root, name, ome, message):
    group = write_broken(root, name, ome)
    with pytest.raises(Exception) as failure:
        FULL.render(image(group_path=group), cache_enabled=False)
    assert message in str(failure.value)


def test_an_ome_ngff_0_4_image_written_by_zarr_v2_tools_is_named_as_such(root):
    import zarr
    group = zarr.open_group(os.path.join(root, "ngff04"), mode="w")
    group.create_dataset("0", data=np.zeros((1, 8, 8), np.uint16), chunks=(1, 8, 8))
    group.attrs["multiscales"] = [{"version": "0.4", "axes": [{"name": a} for a in "cyx"], "datasets": [
        {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0, 1.0]}]}]}]
    with pytest.raises(Exception) as failure:
        FULL.render(image(group_path="/ngff04"), cache_enabled=False)
    assert ('OME attribute missing: the group at "/ngff04" (Zarr v2) has "multiscales" at the top of its attributes, '
            'the layout of OME-NGFF 0.4 and older (version "0.4"); only OME-NGFF 0.5 is read, whose images are kept in '
            'a Zarr v3 group under "ome" in the attributes of its zarr.json (attributes.ome.multiscales)'
            ) in str(failure.value)


# ---- outlines along tile seams -------------------------------------------------------------------------

RED_STROKE = {"c_index": 0, "stroked": True, "stroke_width": {"size_mode": "UniformSize", "size_params": 2},
              "stroke_color": {"color_mode": "UniformRgb", "color_params": [255, 0, 0]},
              "fill_color": {"color_mode": "UniformRgb", "color_params": [0, 0, 255]}}
# Level 0 at 2 output pixels per texel, square and 2 x 1; level 1 at 4 (its texels are 1 device pixel).
SEAM_VIEWS = [(View((0, 128, 0, 128), w=256, h=256), 0), (View((0, 128, 0, 128), w=256, h=128), 0),
              (View((0, 128, 0, 128), w=256, h=256, device_pixel_ratio=0.25), 1)]


def seam_layer(**params):
    return ("OmeZarrBitmaskMultiscaleLayer",
            {"layer_id": "seams", "store_name": "pyramid", "group_path": "/seams", "channel_settings": [RED_STROKE],
             **params})


def one_level(layer, level, order="YX"):
    """The one-array layer over one level of a seam pyramid, placed as the pyramid places it."""
    params = layer[1]
    size, scale = 128 >> level, UM * 2 ** level
    return ("OmeZarrBitmaskLayer", {"layer_id": "one", "store_name": params["store_name"],
                                    "array_path": f"{params['group_path']}/{level}", "array_dimension_order": order,
                                    "array_shape": [2, size, size] if order == "CYX" else [size, size],
                                    "channel_settings": params["channel_settings"],
                                    "model_matrix": [scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]})


def placed_pictures(svg_text):
    """(left, top, width, height, picture) of every image of an SVG text, in output pixels."""
    out = []
    for scaling, h, encoded, w, x, y in re.findall(
            r'(?:<g transform="(translate\([^)]*\) scale\([^)]*\))">\s*)?<image height="([^"]+)" '
            r'href="data:image/png;base64,([A-Za-z0-9+/=]+)"[^>]* width="([^"]+)" x="([^"]+)" y="([^"]+)"', svg_text):
        tx, ty, sx, sy = map(float, re.findall(r"-?[0-9.]+(?:e-?[0-9]+)?", scaling)) if scaling else (0, 0, 1, 1)
        picture = np.asarray(Image.open(io.BytesIO(base64.b64decode(encoded))).convert("RGBA"))
        out.append((tx + float(x) * sx, ty + float(y) * sy, float(w) * sx, float(h) * sy, picture))
    return out


@pytest.mark.parametrize("cache", [True, False], ids=["memo", "no memo"])
@pytest.mark.parametrize("view, level", SEAM_VIEWS, ids=["level 0", "level 0, texels 2 x 1", "level 1"])
def test_tiles_outline_edges_on_their_seams_as_the_one_array_layer_does(root, view, level, cache):
    layer = seam_layer()
    flag, got = view.render(layer, cache_enabled=cache)
    _, want = view.render(one_level(layer, level), cache_enabled=cache)
    assert flag == 0
    # The band along object 1's bottom edge, on the row-64 seam (array row 63 at level 0, 31 at 1).
    seam_row = view.h // 2 - 1
    assert tuple(want[seam_row, view.w // 2]) == (255, 0, 0, 255)
    assert np.abs(got.astype(int) - want).max() <= 2, np.argwhere(np.abs(got.astype(int) - want).max(-1) > 2)[:5]
    # Picks answer the same array pixel and label, on either side of the seams.
    for x_um, y_um in [(50.5, 128 - 63.5), (50.5, 128 - 64.5), (63.5, 30.5), (64.5, 30.5), (127.5, 127.5)]:
        (mine,) = view.pick(layer, x_um, y_um, cache_enabled=cache)
        (theirs,) = view.pick(one_level(layer, level), x_um, y_um, cache_enabled=cache)
        assert {k: mine["info"][k] for k in ("array_x", "array_y", "channel_0")} == \
            {k: theirs["info"][k] for k in ("array_x", "array_y", "channel_0")}, (x_um, y_um)
    # SVG: every tile's picture is the one-array layer's picture where the tile lies.
    flag, text = view.svg(layer, cache_enabled=cache)
    _, reference = view.svg(one_level(layer, level), cache_enabled=cache)
    assert flag == 0
    ((_, _, width, height, whole),) = placed_pictures(reference)
    tiles = placed_pictures(text)
    assert len(tiles) == ((128 >> level) // 32) ** 2
    ky, kx = whole.shape[0] / height, whole.shape[1] / width  # picture pixels per output pixel
    for left, top, w, h, picture in tiles:
        crop = whole[round(top * ky):round((top + h) * ky), round(left * kx):round((left + w) * kx)]
        assert np.array_equal(picture, crop), (left, top)


@pytest.mark.parametrize("view", [View((0.3, 128.3, -0.2, 127.8), w=175, h=175),
                                  View((10.25, 90.25, 20.1, 100.1), w=173, h=111)],
                         ids=["1.37 px a texel", "2.16 x 1.39 px a texel"])
def test_tiles_outline_their_seams_as_the_one_array_layer_does_at_any_scale_and_offset(root, view):
    # Level 0 at a scale where pixel centres fall near texel edges: each tile shows every pixel, its
    # seams included, as the whole array does, and outlines it alike.
    layer = seam_layer()
    flag, got = view.render(layer)
    _, want = view.render(one_level(layer, 0))
    assert flag == 0 and (want[..., 0] == 255).sum() > 500
    assert np.array_equal(got, want), np.argwhere((got != want).any(-1))[:5]


@pytest.mark.parametrize("cache", [True, False], ids=["memo", "no memo"])
@pytest.mark.parametrize("theta", [0, 0.3])
def test_seams_in_part_of_the_array_are_outlined_as_the_one_array_layer_does(root, theta, cache):
    # Level 0 at 2 output pixels per texel (turned: about that), the view's edges off the seams: tiles
    # read no halo beyond what the view shows, and what it shows is outlined as a whole.
    view = turned(View((20, 100, 30, 110), w=160, h=160), theta)
    layer = seam_layer()
    flag, got = view.render(layer, cache_enabled=cache)
    _, want = view.render(one_level(layer, 0), cache_enabled=cache)
    assert flag == 0 and (want[..., 0] == 255).sum() > 1000
    if theta == 0:
        assert np.abs(got.astype(int) - want).max() <= 2
    else:
        # Under a turned camera the two sample at slightly different texture coordinates: a pixel on
        # a texel edge may take the texel beside it.
        assert (np.abs(got.astype(int) - want).max(-1) > 2).sum() <= 0.002 * view.w * view.h


GREEN_STROKE = {**RED_STROKE, "c_index": 0, "filled": False,
                "stroke_color": {"color_mode": "UniformRgb", "color_params": [0, 255, 0]}}


@pytest.mark.parametrize("group, order, channels", [
    ("/seams_cyx", "CYX", [{**RED_STROKE, "c_index": 1}, GREEN_STROKE]),
    ("/seams_xy", "XY", [RED_STROKE]),
], ids=["two channels", "x before y"])
@pytest.mark.parametrize("view, level", [SEAM_VIEWS[1], SEAM_VIEWS[2]], ids=["level 0", "level 1"])
def test_tile_halos_keep_every_channel_and_axis_order(root, group, order, channels, view, level):
    layer = seam_layer(group_path=group, channel_settings=channels)
    for cache in (True, False):
        flag, got = view.render(layer, cache_enabled=cache)
        _, want = view.render(one_level(layer, level, order), cache_enabled=cache)
        assert flag == 0 and want[..., 0].max() == 255
        assert np.abs(got.astype(int) - want).max() <= 2, (cache, np.argwhere(np.abs(got.astype(int) - want).max(-1) > 2)[:5])


@pytest.mark.parametrize("cache", [True, False], ids=["memo", "no memo"])
def test_the_halo_reads_each_chunk_once(root, cache):
    # The top-left tiles of level 0 (2 output pixels per texel): with outlines, their neighbours'
    # chunks are read too, each once for all the tiles that need it (through the process's memo, or
    # without it through the one the request's tiles share); without outlines, only their own.
    view = View((0, 64, 64, 128), w=128, h=128)
    read = {}
    for name, channel in (("outlined", RED_STROKE), ("filled", FILLED[0])):
        store = Store(root)
        vz.register_store("seams_" + name, store)
        try:
            layer = seam_layer(store_name="seams_" + name, channel_settings=[channel])
            flag, _ = view.render(layer, cache_enabled=cache)
            reads = store.chunk_reads()
            assert flag == 0 and len(reads) == len(set(reads)), reads
            read[name] = {key for key in reads if key.startswith("seams/0/")}
            store.reads.clear()
            view.render(layer, cache_enabled=cache)
            assert sorted(store.chunk_reads()) == ([] if cache else sorted(reads))
        finally:
            vz.unregister_store("seams_" + name)
    assert read["filled"] < read["outlined"]


# ---- SVG tiles without seams ---------------------------------------------------------------------------

FLAT_IMAGE = ("OmeZarrBitmapMultiscaleLayer",
              {"layer_id": "flat", "store_name": "pyramid", "group_path": "/flat",
               "channel_settings": [{"c_index": 0, "window": [0, 1000], "color": [0.2, 0.9, 0.6]}]})
FLAT_LABELS = ("OmeZarrBitmaskMultiscaleLayer",
               {"layer_id": "flat", "store_name": "pyramid", "group_path": "/flat_labels", "channel_settings": [
                   {"c_index": 0, "fill_color": {"color_mode": "UniformRgb", "color_params": [40, 160, 90]}}]})
# Tile edges (every 16 micrometres) between output pixels: level 0 at 0.78 and at 1.68 pixels a texel.
SEAMLESS_VIEWS = [View((-3.3, 124.9, -2.1, 126.1), w=100, h=100), View((21.7, 81.3, 17.9, 77.5), w=100, h=100)]


@pytest.mark.parametrize("layer", [FLAT_IMAGE, FLAT_LABELS], ids=["image", "labels"])
@pytest.mark.parametrize("view", SEAMLESS_VIEWS, ids=["whole", "zoomed"])
def test_an_svg_renderer_draws_a_flat_pyramid_flat(root, tmp_path, layer, view):
    # Tiles drawn edge to edge leave every pixel on a tile edge partly uncovered twice, and the
    # renderer lets the white background through there: a line some 20-40 of 255 lighter.
    assert shutil.which("rsvg-convert"), "rsvg-convert is missing (tools/setup.sh installs librsvg2-bin)"
    flag, text = view.svg(layer)
    assert flag == 0
    (tmp_path / "flat.svg").write_text(text)
    subprocess.run(["rsvg-convert", "-b", "white", "-o", str(tmp_path / "flat.png"), str(tmp_path / "flat.svg")],
                   check=True, timeout=60)
    px = np.asarray(Image.open(tmp_path / "flat.png").convert("RGB")).astype(int)
    x0, x1, y0, y1 = view.region
    # Columns and rows wholly inside the image, 2 pixels from its edges.
    sx, sy = (x1 - x0) / view.w, (y1 - y0) / view.h
    cols = [i for i in range(view.w) if x0 + (i - 2) * sx >= 0 and x0 + (i + 3) * sx <= 128]
    rows = [j for j in range(view.h) if y1 - (j + 3) * sy >= 0 and y1 - (j - 2) * sy <= 128]
    inside = px[np.ix_(rows, cols)]
    off = np.abs(inside - np.median(inside.reshape(-1, 3), axis=0)).max(-1)
    assert max(off.mean(0).max(), off.mean(1).max()) <= 2, (np.argmax(off.mean(0)), np.argmax(off.mean(1)))


# Level 0 of the 40 x 60 pyramid at 0.8 output pixels a texel, tile edges between pixels.
BETWEEN = View((-0.3, 74.7, 0.2, 50.2), w=60, h=40)


@pytest.mark.parametrize("layer_of", [image, lambda **k: labels(channel_settings=FILLED, **k)], ids=["image", "labels"])
def test_tile_pictures_reach_under_the_tiles_drawn_after_them_with_what_those_show(root, layer_of):
    layer = layer_of()
    flag, text = BETWEEN.svg(layer)
    _, reference = BETWEEN.svg(one_array(layer))
    assert flag == 0
    ((w_left, w_top, width, height, whole),) = placed_pictures(reference)
    ky, kx = whole.shape[0] / height, whole.shape[1] / width  # picture pixels per output pixel
    tiles = placed_pictures(text)
    assert len(tiles) == 8 * 5
    # Each picture starts at its tile's left edge and ends at its tile's bottom edge; the tile to its
    # right and the one above it are drawn after it.
    lefts = sorted({round(t[0], 6) for t in tiles})
    bottoms = sorted({round(t[1] + t[3], 6) for t in tiles})
    tops = [round(w_top, 6)] + bottoms
    rights = lefts[1:] + [round(w_left + width, 6)]
    crop = lambda x0, x1, y0, y1: whole[round((y0 - w_top) * ky):round((y1 - w_top) * ky),
                                        round((x0 - w_left) * kx):round((x1 - w_left) * kx)]
    reaching = 0
    for left, top, w, h, picture in tiles:
        # What the picture shows is the one-array picture there: its own tile, then its neighbours'.
        assert np.array_equal(picture, crop(left, left + w, top, top + h)), (left, top)
        column, row = lefts.index(round(left, 6)), bottoms.index(round(top + h, 6))
        tile = (lefts[column], rights[column], tops[row], bottoms[row])
        # It covers at least one output pixel beyond an edge where the neighbour is opaque.
        if column + 1 < len(lefts) and crop(tile[1], tile[1] + 1, tile[2], tile[3])[..., 3].min() == 255:
            assert left + w >= tile[1] + 1, (left, top)
            reaching += 1
        if row > 0 and crop(tile[0], tile[1], tile[2] - 1, tile[2])[..., 3].min() == 255:
            assert top <= tile[2] - 1, (left, top)
            reaching += 1
    assert reaching >= 40


HALF = {"opacity_mode": "UniformOpacity", "opacity_params": 0.5}


def rsvg(text, path, w, h):
    """An SVG text drawn by rsvg-convert at w x h on a transparent background, as RGBA ints."""
    assert shutil.which("rsvg-convert"), "rsvg-convert is missing (tools/setup.sh installs librsvg2-bin)"
    path.with_suffix(".svg").write_text(text)
    subprocess.run(["rsvg-convert", "-w", str(w), "-h", str(h), "-o", str(path.with_suffix(".png")),
                    str(path.with_suffix(".svg"))], check=True, timeout=60)
    return np.asarray(Image.open(path.with_suffix(".png")).convert("RGBA")).astype(int)[:h, :w]


FLAT_OVER = ("OmeZarrBitmaskMultiscaleLayer", {**FLAT_LABELS[1], "layer_id": "over", "channel_settings": [
    {**FLAT_LABELS[1]["channel_settings"][0], "fill_opacity": HALF}]})


@pytest.mark.parametrize("layers", [
    [("OmeZarrBitmapMultiscaleLayer", {**FLAT_IMAGE[1], "opacity": 0.6})],
    [FLAT_OVER],
    [FLAT_IMAGE, FLAT_OVER],
], ids=["image at opacity 0.6", "labels at fill opacity 0.5", "labels at fill opacity 0.5 over an image"])
@pytest.mark.parametrize("view", SEAMLESS_VIEWS, ids=["whole", "zoomed"])
def test_translucent_tiles_show_no_seams_and_the_rasters_colour(root, tmp_path, layers, view):
    # A translucent picture cannot reach under its neighbour without showing twice there; drawn
    # edge to edge, every pixel on a tile edge comes out lighter. The tiles inside the view show
    # one flat colour: the raster's.
    document = view.document(layers[0])
    document["plot_params"]["layers"] = [{"layer_type": t, "layer_params": p} for t, p in layers]
    out = call(internal.render_py, format="Vector", **document)
    assert out[-1] == 0
    px = rsvg(out[:-1].decode(), tmp_path / "flat", view.w, view.h)
    out = call(internal.render_py, **document)
    raster = np.frombuffer(out[:-1], np.uint8).reshape(view.h, view.w, 4).astype(int)
    x0, x1, y0, y1 = view.region
    sx, sy = (x1 - x0) / view.w, (y1 - y0) / view.h
    cols = [i for i in range(view.w) if x0 + (i - 1) * sx >= 0 and x0 + (i + 2) * sx <= 128]
    rows = [j for j in range(view.h) if y1 - (j + 2) * sy >= 0 and y1 - (j - 1) * sy <= 128]
    inside, want = px[np.ix_(rows, cols)], raster[np.ix_(rows, cols)]
    assert np.abs(want - want[0, 0]).max() == 0 and want[0, 0, 3] > 0
    off = np.abs(inside - want[0, 0]).max(-1)
    assert (off > 3).sum() == 0, (int((off > 3).sum()), np.argwhere(off > 3)[:5])


# ---- pyramids whose sides are no multiples of 2^k ---------------------------------------------------------

ODD_FILL = [{"c_index": 0, "fill_color": {"color_mode": "UniformRgb", "color_params": [30, 160, 60]}}]
ODD_CHANNEL = [{"c_index": 0, "window": [0, 2000], "color": [1.0, 0.6, 0.2]}]


def odd_layer(group, **params):
    if group == "odd_labels":
        return ("OmeZarrBitmaskMultiscaleLayer",
                {"layer_id": "odd", "store_name": "pyramid", "group_path": "/" + group, "channel_settings": ODD_FILL,
                 **params})
    return ("OmeZarrBitmapMultiscaleLayer",
            {"layer_id": "odd", "store_name": "pyramid", "group_path": "/" + group, "channel_settings": ODD_CHANNEL,
             **params})


def odd_view(group):
    """The whole finest level and 5 micrometres around it, 2 output pixels a micrometre."""
    rows, cols = ODD[group].shape[-2:]
    return View((-5, cols + 5, -5, rows + 5), w=2 * cols + 20, h=2 * rows + 20)


def finest_alone(group):
    """What the finest level alone shows in odd_view, per output pixel (numpy): its pixel under each
    output pixel's centre, transparent beyond its extent."""
    data = ODD[group]
    rows, cols = data.shape[-2:]
    if group == "odd_labels":
        rgba = np.zeros((rows, cols, 4), np.uint8)
        rgba[data > 0] = (30, 160, 60, 255)
    else:
        rgba = np.dstack([composite([data[0]], [(0, 2000)], [(1.0, 0.6, 0.2)]), np.full((rows, cols), 255, np.uint8)])
    view = odd_view(group)
    column = np.floor(-5 + (np.arange(view.w) + 0.5) / 2).astype(int)
    row = np.floor(rows - (rows + 5 - (np.arange(view.h) + 0.5) / 2)).astype(int)
    out = np.zeros((view.h, view.w, 4), int)
    r, c = (row >= 0) & (row < rows), (column >= 0) & (column < cols)
    out[np.ix_(r, c)] = rgba[np.ix_(row[r], column[c])]
    return out


@pytest.mark.parametrize("group", ["odd_labels", "odd_image"])
def test_levels_line_up_and_coarse_ones_show_nowhere_beside_or_under_the_finest(root, tmp_path, group):
    # Levels of 150 x 170 (75 x 85, 38 x 43) labels and 77 x 133 (39 x 67, 20 x 34) pixels, each
    # coarser level's last row and column reaching past the finest level: drawn, drawn as SVG and
    # picked, the pyramid shows exactly its finest level.
    view, want = odd_view(group), finest_alone(group)
    layer = odd_layer(group)
    flag, got = view.render(layer)
    assert flag == 0
    assert (np.abs(got.astype(int) - want).max(-1) > 1).sum() == 0, np.argwhere(np.abs(got.astype(int) - want).max(-1) > 1)[:5]
    flag, text = view.svg(layer)
    assert flag == 0
    drawn = rsvg(text, tmp_path / group, view.w, view.h)
    data = ODD[group]
    rows, cols = data.shape[-2:]
    # The SVG renderer may place edges a pixel apart from the raster: nothing beyond that.
    near = np.zeros((view.h, view.w), bool)
    near[9:11 + 2 * rows, 9:11 + 2 * cols] = True
    assert drawn[~near, 3].max() == 0
    for row in range(0, rows, 19):
        for column in range(0, cols, 23):
            (hit,) = view.pick(layer, column + 0.5, rows - row - 0.5)
            assert hit["layer_id"].startswith("odd_level0_tile_")
            assert (hit["info"]["array_x"], hit["info"]["array_y"], hit["info"]["channel_0"]) == \
                (str(column), str(row), str(data[..., row, column].item())), (row, column)
    # Where only coarser levels reach (their last column, their last row) nothing answers.
    for x_um, y_um in [(cols + 1, rows / 2), (cols / 2, -1), (cols + 1, -1)]:
        assert view.pick(layer, x_um, y_um) == [], (x_um, y_um)


@pytest.mark.parametrize("group, held_levels", [("odd_labels", (0, 1)), ("odd_image", (0,))])
def test_coarse_levels_filling_in_keep_to_the_finest_levels_extent(root, tmp_path, group, held_levels):
    # The finer levels not ready, a coarser one fills in: up to the finest level's edges, not beyond,
    # in the raster, in SVG and for picks.
    held = lambda key: any(key.startswith(f"{group}/{k}/") for k in held_levels)  # noqa: E731
    vz.register_store("pyramid_odd_held", Store(root, held=held))
    try:
        view, want = odd_view(group), finest_alone(group)
        layer = odd_layer(group, store_name="pyramid_odd_held")
        options = dict(wait_for_store_gets=False, cache_enabled=False)
        rows, cols = ODD[group].shape[-2:]
        inside = np.zeros((view.h, view.w), bool)
        inside[10:10 + 2 * rows, 10:10 + 2 * cols] = True
        flag, got = view.render(layer, **options)
        assert flag == 1
        assert got[~inside, 3].max() == 0 and (got[inside, 3] > 0).sum() >= 0.5 * (want[inside, 3] > 0).sum()
        flag, text = view.svg(layer, **options)
        drawn = rsvg(text, tmp_path / group, view.w, view.h)
        near = np.zeros((view.h, view.w), bool)
        near[9:11 + 2 * rows, 9:11 + 2 * cols] = True
        assert flag == 1 and drawn[~near, 3].max() == 0
        coarse = max(held_levels) + 1
        (hit,) = view.pick(layer, cols - 0.5, 0.5, **options)
        assert hit["layer_id"].startswith(f"odd_level{coarse}_tile_")
        for x_um, y_um in [(cols + 0.5, rows / 2), (cols / 2, -0.5)]:
            assert view.pick(layer, x_um, y_um, **options) == [], (x_um, y_um)
    finally:
        vz.unregister_store("pyramid_odd_held")


# ---- what the layer's own plot area shows, under any camera ------------------------------------------

def one_array(layer):
    """The one-array layer over level 0 of a pyramid layer's group, with its keys: an independent
    reference for what the pyramid draws and picks wherever level 0 suits the view."""
    kind, params = layer
    image_layer = kind == "OmeZarrBitmapMultiscaleLayer"
    one = {k: v for k, v in params.items() if k not in ("group_path", "layer_id")}
    one.update(layer_id="one", array_path=params["group_path"] + "/0",
               array_shape=[2, *SHAPES[0]] if image_layer else list(SHAPES[0]),
               array_dimension_order="CYX" if image_layer else "YX",
               model_matrix=[UM, 0, 0, 0, 0, UM, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    return ("OmeZarrBitmapLayer" if image_layer else "OmeZarrBitmaskLayer", one)


def turned(view, theta):
    """`view` with its camera turned by theta about the centre of its region (the camera acts on
    2 * data - 1)."""
    x0, x1, y0, y1 = (v * UM for v in view.region)
    cx, cy = x0 + x1 - 1, y0 + y1 - 1
    c, s = np.cos(theta), np.sin(theta)
    shift = lambda dx, dy: np.array([[1, 0, 0, dx], [0, 1, 0, dy], [0, 0, 1, 0], [0, 0, 0, 1]])
    turn = np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])
    m = np.array(camera(x0, x1, y0, y1)).reshape(4, 4).T @ shift(cx, cy) @ turn @ shift(-cx, -cy)
    return View(view.region, view.w, view.h, **{**view.extra, "camera_view": m.T.ravel().tolist()})


OWN = {"margin_left": 0, "margin_right": 0, "margin_top": 0, "margin_bottom": 0}
# Level 0 suits each of these views (3 to 4 output pixels per micrometre).
CONTAIN = View((20, 40, 10, 30), w=240, h=80, margin_left=200, aspect_ratio_mode="Contain")
TURNS = [(f"turned {theta}", turned(ZOOMED, theta), None) for theta in (0.01, 0.3, 1.2, -2.5)]
TURNED_INSET = turned(View((10, 50, 5, 35), w=160, h=100, margin_left=60, aspect_ratio_mode="Contain"), 0.7)


@pytest.mark.parametrize("layer_of", [image, lambda **k: labels(channel_settings=FILLED, **k)], ids=["image", "labels"])
@pytest.mark.parametrize("name, view, bounds", [
    # The layer's area (240 x 80) shows the whole width of the image; the document's (40 x 80) a third.
    ("own bounds, Contain", CONTAIN, OWN),
    *TURNS,
    ("turned 0.7, inset own bounds, Contain", TURNED_INSET, {"margin_left": 20, "margin_bottom": 10}),
])
def test_the_pyramid_draws_and_picks_what_the_one_array_layer_does(root, layer_of, name, view, bounds):
    layer = layer_of(**({"bounds": bounds} if bounds else {}))
    flag, got = view.render(layer)
    _, want = view.render(one_array(layer))
    assert flag == 0
    drawn, reference = int((got[..., 3] > 0).sum()), int((want[..., 3] > 0).sum())
    assert reference > 0.2 * view.w * view.h
    assert abs(drawn - reference) <= 0.005 * reference, (drawn, reference)
    # Under a turned camera the two sample the image at slightly different texture coordinates:
    # a pixel on a texel edge may take the texel beside it, that of one of its neighbours there.
    pad = np.pad(want.astype(int), ((1, 1), (1, 1), (0, 0)), mode="edge")
    nearest = np.min([np.abs(got.astype(int) - pad[1 + dy:1 + dy + view.h, 1 + dx:1 + dx + view.w]).max(-1)
                      for dy in (-1, 0, 1) for dx in (-1, 0, 1)], axis=0)
    assert (nearest > 2).sum() <= 0.001 * reference, (nearest > 2).sum()
    flag, text = view.svg(layer)
    assert flag == 0 and "<image" in text
    # Picks over the output answer the same array pixel and values.
    hits = 0
    for sx in np.linspace(1.5, view.w - 1.5, 5):
        for sy in np.linspace(1.5, view.h - 1.5, 4):
            document = view.document(layer)
            mine = call(internal.pick_py, sx, sy, **document)["layer_results"]
            theirs = call(internal.pick_py, sx, sy, **view.document(one_array(layer)))["layer_results"]
            # x and y name the pixel inside the tile, array_x and array_y inside the array.
            same = lambda results: [{k: v for k, v in r["info"].items() if k not in "xy"} for r in results]
            assert same(mine) == same(theirs), (sx, sy)
            assert all(r["layer_id"].startswith(layer[1]["layer_id"] + "_level0_tile_") for r in mine)
            hits += len(mine)
    assert hits >= 5


def test_the_level_follows_the_layers_own_area(root):
    # The document's margins leave 30 x 20 pixels (level 2 would suit them); the layer's bounds
    # give it the whole 120 x 80 pixels, where level 1 suits, as without margins.
    margins = dict(margin_left=90, margin_bottom=60)
    reference = image()
    layer = image(bounds=OWN)
    flag, got = FAR.render(layer, **margins)
    _, want = FAR.render(reference)
    assert flag == 0 and np.array_equal(got, want)
    for column, row in [(3, 4), (20, 9), (28, 17)]:
        assert close(FAR.pixel_at(got, 1, column, row), expected(1)[row, column]), (column, row)
    (hit,) = FAR.pick(layer, 45.5, 28.5, **margins)
    assert hit["layer_id"].startswith("img_level1_tile_") and hit == FAR.pick(reference, 45.5, 28.5)[0]


def test_channel_colours_outside_0_to_1_are_refused_whatever_is_in_view(root):
    bad = image(channel_settings=[{"c_index": 0, "window": [0, 1000], "color": [255, 0, 0]}])
    messages = []
    for view in (FULL, View((-500, -100, 0, 40))):
        with pytest.raises(Exception) as failure:
            view.render(bad)
        messages.append(str(failure.value))
    assert "color (255, 0, 0) has components outside the range [0.0, 1.0]" in messages[0]
    assert messages[0] == messages[1]


@pytest.mark.parametrize("layer, wanted", [
    (lambda: image(channel_settings=[{"c_index": 7, "window": [0, 1000], "color": [1, 0, 0]}]),
     "channel_settings[0].c_index 7 is out of range for the C extent"),
    (lambda: labels(channel_settings=[{"c_index": 0}], target_z=0), None),
    (lambda: image(target_t=0), None),
])
def test_channel_indices_outside_the_pyramid_are_refused_whatever_is_in_view(root, layer, wanted):
    # Z, T and C indices are checked against the pyramid's axes, not only once a tile is read: with
    # the camera off the image, an index outside an axis fails as it does over the image.
    outcomes = []
    for view in (FULL, View((-500, -100, 0, 40))):
        try:
            view.render(layer())
            outcomes.append(None)
        except Exception as failure:  # noqa: BLE001 - the message is what is compared
            outcomes.append(str(failure))
    if wanted is None:
        assert outcomes == [None, None]
    else:
        assert outcomes[0] and wanted in outcomes[0] and outcomes[0] == outcomes[1]
