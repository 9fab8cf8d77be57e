"""A store name registered again (or unregistered and registered) is read afresh: nothing the
library remembered of the name is drawn any more, while other names keep what was remembered of
them; a request already running reads the store it began with to its end."""

import asyncio
import gc
import json
import os
import shutil
import subprocess
import sys
import time
import warnings
import weakref

import numpy as np
import pytest

from conftest import call, col, layered
from ome_fixture import camera, multiscales, write_array, write_group

import varnu._internal as internal
import varnu.zarr as vz

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import anndata as ad
    import pandas as pd
    import zarr

W = H = 100
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def draw(layer, **document):
    """The pixels of one layer (rows from the top) and the frame's status byte."""
    document = {"width": W, "height": H, "aspect_ratio_mode": "Ignore", **document}
    out = call(internal.render_py, **layered(layer, **document))
    return np.frombuffer(out[:-1], np.uint8).reshape(H, W, 4), out[-1]


def ink_columns(pixels, row=H // 2):
    """The first and last column with any ink in `row`, or None."""
    inked = np.flatnonzero(pixels[row, :, 3])
    return (int(inked[0]), int(inked[-1])) if inked.size else None


def emptied(root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    return root


def files_of(root):
    """Every file below `root` as a mapping of store key to bytes."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return out


# ---- the kinds of remembered data: each writes version 0 or 1 of a store and draws from it ---------


def write_point(root, x, code):
    group = zarr.open_group(emptied(root), mode="w")
    group.create_dataset("x", data=np.array([x], np.float32))
    group.create_dataset("y", data=np.array([0.5], np.float32))
    group.create_dataset("c", data=np.array([code], np.int32))


def point_layer(name):
    return ("ZarrPointLayer", {"layer_id": "p", "store_name": name, "x_key": "/x", "y_key": "/y", "color_key": "/c",
                               "point_radius": 6, "point_opacity": 1.0})


def write_adata(root, version):
    # Gene g0 is expressed by no cell in version 0 and by both cells of "A" in version 1.
    obs = pd.DataFrame({"group": pd.Categorical(["A", "A", "B", "B"])}, index=["c0", "c1", "c2", "c3"])
    var = pd.DataFrame(index=["g0", "g1"])
    g0 = 5.0 * version
    matrix = np.array([[g0, 1], [g0, 1], [0, 1], [0, 1]], np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ad.AnnData(X=matrix, obs=obs, var=var).write_zarr(emptied(root))


def dot_plot(name):
    return ("AdataZarrDotPlotLayer", {"layer_id": "d", "store_name": name, "groupby": "group",
                                      "var_names": ["g0", "g1"]})


def write_image(root, value, scale):
    write_array(emptied(root), "0", np.full((1, 8, 8), value, np.uint16), (1, 8, 8))
    units = {"y": "meter", "x": "meter"}
    write_group(root, "", {"ome": multiscales("cyx", [("0", [1.0, scale, scale])], units)})


def image_layer(name):
    return ("OmeZarrBitmapMultiscaleLayer", {"layer_id": "o", "store_name": name, "channel_settings": [
        {"c_index": 0, "window": [0, 100], "color": [1, 1, 1]}]})


def write_values(root, version):
    # Version 0 puts its three values in the first bin and its extent at 0..1; version 1 in the last, at 0..2.
    group = zarr.open_group(emptied(root), mode="w")
    group.create_dataset("v", data=np.array([[0, 0, 1], [0, 2, 2]][version], np.float32))
    group.create_dataset("keep", data=np.array([1, 1, 1], np.int32))


def histogram_layer(name):
    # A criterion gives the foreground bars too, remembered apart from the background.
    kept = {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/keep", "included_codes": [1]}}
    return ("ZarrHistogramLayer", {"layer_id": "h", "store_name": name, "data_key": "/v", "num_bins": 2,
                                   "orientation": "Vertical", "selection_criteria": [kept]})


FAMILY = "Refreshed"


def write_fonts(root, version):
    # Version 0 has no file for the family (the fallback font is drawn); version 1 serves DejaVu.
    emptied(root)
    if version:
        os.makedirs(os.path.join(root, FAMILY, "Normal"))
        shutil.copyfile(DEJAVU, os.path.join(root, FAMILY, "Normal", "Normal.ttf"))


def text_layer(name):
    assert name == vz.FONTS_STORE
    return ("TextLayer", {"layer_id": "t", "text_vec": ["I"], "position_x": col([30]), "position_y": col([50]),
                          "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels", "text_size": 40,
                          "font_family": FAMILY})


# (store name, write(root, version), layer of a store name, document)
KINDS = {
    "point columns": ("refresh_x", lambda root, v: write_point(root, [0.2, 0.8][v], 0), point_layer, {}),
    "point codes": ("refresh_codes", lambda root, v: write_point(root, 0.5, v), point_layer, {}),
    "gene summaries": ("refresh_dot", write_adata, dot_plot, {}),
    "image tiles": ("refresh_tiles", lambda root, v: write_image(root, [10, 90][v], 1.0), image_layer,
                    {"camera_view": camera(0, 8, 0, 8)}),
    "image metadata": ("refresh_meta", lambda root, v: write_image(root, 50, [1.0, 2.0][v]), image_layer,
                       {"camera_view": camera(0, 16, 0, 16)}),
    "font files": (vz.FONTS_STORE, write_fonts, text_layer, {}),
    "histogram reductions": ("refresh_hist", write_values, histogram_layer, {"camera_view": camera(0, 1, 0, 4)}),
}
NEEDS_A_FONT_FILE = pytest.mark.skipif(not os.path.exists(DEJAVU), reason="no TrueType file to serve")


# ---- the ways of serving version 1 under the name that served version 0 ----------------------------


def rewritten(name, write, first, other):
    write(first, 1)
    vz.register_store(name, vz.DirectoryStore(first))


def unregistered_then_registered(name, write, first, other):
    write(first, 1)
    vz.unregister_store(name)
    vz.register_store(name, vz.DirectoryStore(first))


def another_directory(name, write, first, other):
    write(other, 1)
    vz.register_store(name, vz.DirectoryStore(other))


def a_mapping(name, write, first, other):
    write(other, 1)
    vz.register_store(name, files_of(other))


WAYS = [rewritten, unregistered_then_registered, another_directory, a_mapping]


@pytest.mark.parametrize("way", WAYS, ids=lambda way: way.__name__)
@pytest.mark.parametrize("kind", [pytest.param(k, marks=NEEDS_A_FONT_FILE) if k == "font files" else k for k in KINDS])
def test_a_name_registered_again_draws_its_new_store(tmp_path, kind, way):
    name, write, layer, document = KINDS[kind]
    first, other = str(tmp_path / "first"), str(tmp_path / "other")
    write(first, 0)
    vz.register_store(name, vz.DirectoryStore(first))
    try:
        before, _ = draw(layer(name), **document)
        assert np.array_equal(before, draw(layer(name), **document)[0])  # drawn from what was remembered
        way(name, write, first, other)
        after, status = draw(layer(name), **document)
        uncached, _ = draw(layer(name), cache_enabled=False, **document)
    finally:
        vz.unregister_store(name)
    assert status == 0
    assert np.array_equal(after, uncached), "%d pixels differ" % (after != uncached).any(axis=2).sum()
    assert not np.array_equal(before, after)


BOLD = os.path.join(os.path.dirname(DEJAVU), "DejaVuSans-Bold.ttf")


@pytest.mark.skipif(not os.path.exists(BOLD), reason="no second TrueType file to serve")
def test_a_font_file_rewritten_in_place_is_drawn_anew_with_the_cache_off(tmp_path):
    root = str(tmp_path / "fonts")
    write_fonts(root, 1)
    vz.register_store(vz.FONTS_STORE, vz.DirectoryStore(root))
    try:
        regular, _ = draw(text_layer(vz.FONTS_STORE), cache_enabled=False)
        shutil.copyfile(BOLD, os.path.join(root, FAMILY, "Normal", "Normal.ttf"))
        rewritten, _ = draw(text_layer(vz.FONTS_STORE), cache_enabled=False)
        vz.register_store(vz.FONTS_STORE, vz.DirectoryStore(root))
        registered_again, _ = draw(text_layer(vz.FONTS_STORE))
    finally:
        vz.unregister_store(vz.FONTS_STORE)
    assert not np.array_equal(regular, rewritten)
    assert np.array_equal(rewritten, registered_again)


def test_the_point_moves_to_the_columns_of_its_new_x(tmp_path):
    root = str(tmp_path / "p.zarr")
    write_point(root, 0.2, 0)
    vz.register_store("refresh_moved", vz.DirectoryStore(root))
    try:
        assert ink_columns(draw(point_layer("refresh_moved"))[0]) == (14, 25)
        write_point(root, 0.8, 0)
        assert ink_columns(draw(point_layer("refresh_moved"))[0]) == (14, 25)  # not registered again yet
        vz.register_store("refresh_moved", vz.DirectoryStore(root))
        assert ink_columns(draw(point_layer("refresh_moved"))[0]) == (74, 85)
    finally:
        vz.unregister_store("refresh_moved")


class Counting(vz.MappingStore):
    """A mapping store that counts the reads of every key."""

    def __init__(self, mapping):
        super().__init__(mapping)
        self.reads = {}

    def get(self, key):
        self.reads[key] = self.reads.get(key, 0) + 1
        return super().get(key)

    def chunk_reads(self):
        return {k: n for k, n in self.reads.items() if k.rsplit("/", 1)[-1].isdigit()}


def test_other_names_keep_what_was_remembered_and_chunks_are_read_once(tmp_path):
    write_point(str(tmp_path / "kept"), 0.2, 0)
    write_point(str(tmp_path / "moved"), 0.2, 0)
    kept = Counting(files_of(str(tmp_path / "kept")))
    vz.register_store("refresh_kept", kept)
    vz.register_store("refresh_other", vz.DirectoryStore(str(tmp_path / "moved")))
    try:
        first = draw(point_layer("refresh_kept"))[0]
        draw(point_layer("refresh_other"))
        write_point(str(tmp_path / "moved"), 0.8, 0)
        vz.register_store("refresh_other", vz.DirectoryStore(str(tmp_path / "moved")))
        assert np.array_equal(draw(point_layer("refresh_kept"))[0], first)
        assert ink_columns(draw(point_layer("refresh_other"))[0]) == (74, 85)
    finally:
        vz.unregister_store("refresh_kept")
        vz.unregister_store("refresh_other")
    assert sorted(kept.chunk_reads().items()) == [("c/0", 1), ("x/0", 1), ("y/0", 1)]


class Gated(vz.MappingStore):
    """A mapping store whose read of `key` waits until `release` is set."""

    def __init__(self, mapping, key):
        super().__init__(mapping)
        self.key, self.reading, self.release = key, asyncio.Event(), asyncio.Event()

    async def get(self, key):
        if key == self.key:
            self.reading.set()
            await self.release.wait()
        return super().get(key)


def test_a_read_begun_before_the_name_was_registered_again_is_not_remembered(tmp_path):
    old, new = str(tmp_path / "old"), str(tmp_path / "new")
    write_point(old, 0.2, 0)
    write_point(new, 0.8, 0)
    document = layered(point_layer("refresh_race"), width=W, height=H, aspect_ratio_mode="Ignore")

    async def main():
        gated = Gated(files_of(old), "x/0")
        vz.register_store("refresh_race", gated)
        running = asyncio.ensure_future(internal.render_py(**document))
        await gated.reading.wait()
        # The old store's x column is on its way; the name then serves the new store.
        vz.register_store("refresh_race", files_of(new))
        gated.release.set()
        await running
        return await internal.render_py(**document)

    try:
        out = asyncio.run(main())
    finally:
        vz.unregister_store("refresh_race")
    assert ink_columns(np.frombuffer(out[:-1], np.uint8).reshape(H, W, 4)) == (74, 85)


def write_points_chunked(root, x, chunk):
    """1,000 points at x, y = 0.5 in chunks of `chunk` (stores with different layouts under one name)."""
    group = zarr.open_group(emptied(root), mode="w")
    group.create_dataset("x", data=np.full(1000, x, np.float32), chunks=(chunk,))
    group.create_dataset("y", data=np.full(1000, 0.5, np.float32), chunks=(chunk,))
    group.create_dataset("c", data=np.zeros(1000, np.int32), chunks=(chunk,))


class HeldMetadata(vz.MappingStore):
    """A mapping store whose first metadata read waits until `release` is set."""

    def __init__(self, mapping):
        super().__init__(mapping)
        self.reading, self.release = asyncio.Event(), asyncio.Event()

    async def get(self, key):
        if key.endswith(".zarray") and not self.reading.is_set():
            self.reading.set()
            await self.release.wait()
        return super().get(key)


# How a request takes its handle: from the process-wide registry (a layer names its store), or for
# the document's `stores` map when the request is made.
HANDLES = {"registry": {}, "stores map": {"stores": {"refresh_kept_store": {"store_type": "MemoryStore",
                                                                             "store_params": ["m"]}}}}


@pytest.mark.parametrize("cache_enabled", [True, False], ids=["cache", "no cache"])
@pytest.mark.parametrize("handles", HANDLES)
def test_a_request_reads_the_store_it_began_with_to_its_end(tmp_path, handles, cache_enabled):
    # The first store's points lie at x = 0.2 in chunks of 250, the second's at x = 0.8 in chunks of
    # 500: a request mixing the two would draw at 0.8 or fail to decode a chunk.
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    write_points_chunked(first, 0.2, 250)
    write_points_chunked(second, 0.8, 500)
    document = layered(point_layer("refresh_kept_store"), width=W, height=H, aspect_ratio_mode="Ignore",
                       cache_enabled=cache_enabled, **HANDLES[handles])

    async def main():
        held = HeldMetadata(files_of(first))
        vz.register_store("refresh_kept_store", held)
        running = asyncio.ensure_future(internal.render_py(**document))
        await held.reading.wait()
        # The request has read nothing yet; every read it makes from now on is made while the name
        # serves the second store.
        vz.register_store("refresh_kept_store", files_of(second))
        held.release.set()
        return await running, await internal.render_py(**document)

    try:
        began, after = asyncio.run(main())
    finally:
        vz.unregister_store("refresh_kept_store")
    assert ink_columns(np.frombuffer(began[:-1], np.uint8).reshape(H, W, 4)) == (14, 25)
    assert ink_columns(np.frombuffer(after[:-1], np.uint8).reshape(H, W, 4)) == (74, 85)


# Loads varnu.zarr, registers the store of the files under argv[1], then loads varnu._internal and
# renders while argv[2] is registered under the same name: prints the first inked column of each
# frame.
EARLY_REGISTRATION = """
import asyncio, json, os, sys
import numpy as np
import varnu.zarr as vz


def files_of(root):
    return {os.path.relpath(os.path.join(d, n), root): open(os.path.join(d, n), "rb").read()
            for d, _, names in os.walk(root) for n in names}


class HeldMetadata(vz.MappingStore):
    def __init__(self, mapping):
        super().__init__(mapping)
        self.reading, self.release = asyncio.Event(), asyncio.Event()

    async def get(self, key):
        if key.endswith(".zarray") and not self.reading.is_set():
            self.reading.set()
            await self.release.wait()
        return super().get(key)


held = HeldMetadata(files_of(sys.argv[1]))
vz.register_store("early", held)
import varnu._internal as internal

document = json.loads(sys.argv[3])


async def main():
    running = asyncio.ensure_future(internal.render_py(**document))
    await held.reading.wait()
    vz.register_store("early", files_of(sys.argv[2]))
    held.release.set()
    return await running, await internal.render_py(**document)


for out in asyncio.run(main()):
    alpha = np.frombuffer(out[:-1], np.uint8).reshape(document["height"], document["width"], 4)[..., 3]
    print(int(np.flatnonzero(alpha.any(axis=0))[0]))
"""


def test_stores_registered_before_the_module_was_loaded_are_kept_by_their_requests(tmp_path):
    # The module counts the registrations made before it was loaded as it loads, so that a request
    # of such a store keeps it when the name is registered again.
    write_points_chunked(str(tmp_path / "first"), 0.2, 250)
    write_points_chunked(str(tmp_path / "second"), 0.8, 500)
    document = layered(point_layer("early"), width=W, height=H, aspect_ratio_mode="Ignore")
    result = subprocess.run([sys.executable, "-c", EARLY_REGISTRATION, str(tmp_path / "first"),
                             str(tmp_path / "second"), json.dumps(document)],
                            capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["14", "74"]


def test_the_stores_of_running_requests_are_released_when_they_end(tmp_path):
    # A replaced store lives on while a request reads it, and no longer.
    write_points_chunked(str(tmp_path / "p"), 0.2, 250)
    store = HeldMetadata(files_of(str(tmp_path / "p")))
    gone = weakref.ref(store)
    document = layered(point_layer("refresh_released"), width=W, height=H, aspect_ratio_mode="Ignore")

    async def main(store):
        vz.register_store("refresh_released", store)
        running = asyncio.ensure_future(internal.render_py(**document))
        await store.reading.wait()
        vz.register_store("refresh_released", {})
        store.release.set()
        await running

    try:
        asyncio.run(main(store))
        del store
        # The request lets go of its handle on its own thread, as it ends.
        deadline = time.monotonic() + 5
        while gone() is not None and time.monotonic() < deadline:
            gc.collect()
            time.sleep(0.01)
        assert gone() is None
    finally:
        vz.unregister_store("refresh_released")


@pytest.mark.parametrize("make", [lambda tmp: tmp / "missing", lambda tmp: tmp / "missing" / "deeper"])
def test_a_directory_store_of_a_missing_directory_is_refused_naming_it(tmp_path, make):
    path = make(tmp_path)
    with pytest.raises(FileNotFoundError, match="no directory to serve as a store: '%s'" % path):
        vz.DirectoryStore(path)


def test_a_directory_store_of_a_file_is_refused_naming_it(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"")
    with pytest.raises(NotADirectoryError, match="'%s'" % path):
        vz.DirectoryStore(str(path))
