"""AdataZarrDotPlotLayer end to end over stores written by python3-anndata: dots, axes, legends, picks."""

import json
import logging
import os
import re
import shutil
import warnings

import numpy as np
import pytest

from conftest import LOGGER, Store, call, layered, log_messages, render, svg_and_flag, with_defaults

import varnu._internal as internal
import varnu.zarr as vz

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp
    import zarr

W, H = 400, 300
VIEW = dict(width=W, height=H, aspect_ratio_mode="Ignore")
CIRCLE = re.compile(r'<circle cx="([^"]+)" cy="([^"]+)" fill="([^"]+)" opacity="1" r="([^"]+)"/>')
TEXT = re.compile(r'<text [^>]* x="([^"]+)" y="([^"]+)">\n([^\n]*)\n</text>')
BAR = re.compile(r'<g transform="translate\(([^,]+),[^)]+\) scale\(([^,]+),[^)]+\)">\n<image [^>]*width="(\d+)"')
VIRIDIS_LOW, VIRIDIS_HIGH = "rgb(68, 1, 84)", "rgb(253, 231, 37)"

# Cells 0, 3, 6 are "a", 1 and 5 "b", 4 and 7 "c"; cell 2 has no category; "unused" has no cells.
CODES = ["a", "b", None, "a", "c", "b", "a", "c"]
GENES = ["g0", "g1", "g2", "g1", "g4", "g5"]
X = np.array([
    [1, 0, 2, 0, 1, 0],
    [0, 4, 0, 0, 1, 0],
    [5, 5, 5, 5, 5, 5],
    [0, 0, 3, 1, 1, 0],
    [2, 0, 0, 0, 1, 0],
    [3, 1, 0, 2, 1, 0],
    [0, 0, 1, 0, 1, 0],
    [0, 2, 0, 0, 0.5, 0],
], dtype=np.float32)


@pytest.fixture(scope="module")
def adata_dirs(tmp_path_factory):
    base = tmp_path_factory.mktemp("adata")
    obs = pd.DataFrame({"cell_type": pd.Categorical(CODES, categories=["a", "b", "c", "unused"])},
                       index=["c%d" % i for i in range(8)])
    var = pd.DataFrame({"symbol": ["S%d" % i for i in range(6)]}, index=GENES)
    roots = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, matrix in [("csr", sp.csr_matrix(X)), ("csc", sp.csc_matrix(X)), ("dense", X)]:
            a = ad.AnnData(X=matrix, obs=obs, var=var)
            a.layers["double"] = 2 * X
            roots[name] = str(base / (name + ".zarr"))
            a.write_zarr(roots[name])
    for name, root in roots.items():
        vz.register_store("dot_" + name, vz.DirectoryStore(root))
    vz.register_store("dot_pending_x", Store(roots["csr"], prefix="X/", held=True))
    yield roots
    for name in list(roots) + ["pending_x"]:
        vz.unregister_store("dot_" + name)


def dot_plot(**params):
    base = {"layer_id": "dp", "store_name": "dot_csr", "groupby": "cell_type", "var_names": ["g0", "g2", "g4", "g5"],
            "categories": ["b", "a", "c"]}
    return ("AdataZarrDotPlotLayer", {**base, **params})


svg = with_defaults(svg_and_flag, **VIEW)


def dots(text):
    """(x, y from the bottom, fill, r) of every dot inside the canvas (the legends lie beyond it)."""
    found = [(float(x), H - float(y), fill, float(r)) for x, y, fill, r in CIRCLE.findall(text)]
    return [d for d in found if d[0] < W]


def labels(text):
    return {label: (float(x), float(y)) for x, y, label in TEXT.findall(text)}


def expected_fraction(gene, category, cutoff=0.0):
    rows = [i for i, c in enumerate(CODES) if c == category]
    column = X[:, len(GENES) - 1 - GENES[::-1].index(gene)]
    return float((column[rows] > cutoff).mean()) if rows else 0.0


def test_dots_follow_the_fraction_expressing_and_the_mean(adata_dirs):
    text, incomplete = svg(dot_plot(), cache_enabled=False)
    assert incomplete == 0
    found = dots(text)
    assert len(found) == 12
    # Bands of 100 pixels both ways, r_max = 45; the first dot is gene g0 in category b.
    assert found[0][:2] == (50, 50) and found[0][3] == pytest.approx(22.5)
    for i, (x, y, _, r) in enumerate(found):
        gene, category = ["g0", "g2", "g4", "g5"][i // 3], ["b", "a", "c"][i % 3]
        assert (x, y) == (50 + 100 * (i // 3), 50 + 100 * (i % 3))
        assert r == pytest.approx(45 * expected_fraction(gene, category), abs=1e-4), (gene, category)
    # The colour runs from the smallest mean (g5 is 0 everywhere) to the largest (g2 in a: 2).
    assert found[9][2] == VIRIDIS_LOW and found[4][2] == VIRIDIS_HIGH
    shown = labels(text)
    for name in ["g0", "g2", "g4", "g5", "a", "b", "c", "Mean expression", "Fraction expressing"]:
        assert name in shown
    assert shown["g0"][0] == 50 and shown["b"][1] == H - 50


@pytest.mark.parametrize("store", ["dot_csc", "dot_dense"])
def test_every_layout_of_the_matrix_draws_the_same_plot(adata_dirs, store):
    assert svg(dot_plot(store_name=store), cache_enabled=False) == svg(dot_plot(), cache_enabled=False)


def test_layers_symbols_and_cutoff(adata_dirs):
    base = dots(svg(dot_plot(), cache_enabled=False)[0])
    # The "double" layer doubles every mean but no fraction.
    doubled = dots(svg(dot_plot(layer="double"), cache_enabled=False)[0])
    assert [d[3] for d in doubled] == [d[3] for d in base]
    by_symbols = dots(svg(dot_plot(gene_symbols="symbol", var_names=["S0", "S2", "S4", "S5"]), cache_enabled=False)[0])
    assert by_symbols == base
    # A value equal to the cutoff does not express: g4 is 1 in every cell of "a".
    cut = dots(svg(dot_plot(expression_cutoff=1), cache_enabled=False)[0])
    assert cut[7][3] == 0 and base[7][3] == pytest.approx(45)


def test_missing_genes_and_categories_are_logged_and_drawn_empty(adata_dirs, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        text, incomplete = svg(dot_plot(var_names=["g0", "zz", "g1"], categories=["a", "nope"]), cache_enabled=False)
    assert incomplete == 0
    drawn = "; its band is drawn empty, with its label and no dots"
    assert log_messages(caplog) == ['dotplot_data: gene "zz" not found in var names' + drawn,
                                    'dotplot_data: obs category "nope" not found' + drawn]
    found = dots(text)
    # Genes g0 and g1 (its last column) over "a" and "nope"; "nope" has radius 0; zz keeps its band.
    assert [v for d in found for v in d[:2]] == pytest.approx([W / 6, 75, W / 6, 225, 5 * W / 6, 75, 5 * W / 6, 225])
    assert found[1][3] == 0 and found[3][3] == 0
    assert found[2][3] == pytest.approx(0.45 * min(W / 3, H / 2) * expected_fraction("g1", "a"))
    assert "zz" in labels(text) and "nope" in labels(text)


def test_a_pick_reports_the_nearest_dot(adata_dirs):
    doc = layered(dot_plot(), cache_enabled=False, **VIEW)
    result = call(internal.pick_py, 60.0, 40.0, **doc)["layer_results"]
    assert result == [{"layer_id": "dp_point_sublayer",
                       "info": {"var_name": "g0", "obs_value": "b", "mean_expression": "1.5",
                                "fraction_expressing": "0.5"}}]


def test_swapped_axes_put_the_genes_on_y(adata_dirs):
    found = dots(svg(dot_plot(swap_axes=True), cache_enabled=False)[0])
    # Categories along x in bands of 133.33, genes along y in bands of 75; r_max = 33.75.
    assert found[0][0] == pytest.approx(W / 6, abs=1e-4) and found[0][1] == pytest.approx(37.5)
    assert found[0][3] == pytest.approx(33.75 * 0.5)


def test_bounds_move_the_dots_and_the_axes_together(adata_dirs):
    bounds = {"margin_left": 100, "margin_right": 100, "margin_top": 0, "margin_bottom": 0}
    text, _ = svg(dot_plot(bounds=bounds), cache_enabled=False)
    shown = labels(text)
    # The plot is 200 wide from x 100 (the dots' group is translated by the bounds).
    assert 'transform="translate(100,0)"' in text
    assert dots(text)[0][0] == 25
    assert shown["g0"][0] == 125 and shown["g5"][0] == 275


def test_data_that_does_not_arrive_leaves_axes_and_legends(adata_dirs):
    text, incomplete = svg(dot_plot(), timeout=0, cache_enabled=False)
    assert incomplete == 1 and dots(text) == []
    shown = labels(text)
    assert "g0" in shown and "a" not in shown and "Mean expression" in shown
    # The var names and categories arrive, the gene columns do not.
    text, incomplete = svg(dot_plot(store_name="dot_pending_x"), wait_for_store_gets=False, cache_enabled=False)
    assert incomplete == 1 and dots(text) == []
    assert "a" in labels(text)


@pytest.mark.parametrize("width,margin_right", [(500, 170), (640, 170), (333, 60), (400, 20)])
def test_the_colour_bar_labels_stay_inside_the_output_at_the_bar_ends(adata_dirs, width, margin_right):
    view = dict(width=width, height=380, margin_left=70, margin_right=margin_right, margin_top=20, margin_bottom=60)
    text, _ = svg(dot_plot(), cache_enabled=False, **view)
    # The means run from 0 (g5) to 2 (g2 in a): the labels of the colour scale's two ends stand at
    # the two ends of the bar, at least 7 pixels (half a label, and a pixel) inside the legend's room,
    # which runs from 5 pixels right of the plot to the output's edge (a bar of no length in 20 pixels).
    (x0, scale, columns), = [(float(x), float(sx), int(n)) for x, sx, n in BAR.findall(text)]
    shown = labels(text)
    assert shown["0"][0] == pytest.approx(x0) and shown["2"][0] == pytest.approx(x0 + scale * columns)
    assert width - margin_right + 5 + 7 <= shown["0"][0] <= shown["2"][0] <= width - 7
    # In the raster neither the bar nor its labels reach the last column (the rows from the bar's top
    # to 75 below the top margin; the titles and the size legend need the room the guide gives), and
    # the end label is there.
    raw = np.frombuffer(render(dot_plot(), cache_enabled=False, aspect_ratio_mode="Ignore", **view)[:-1],
                        np.uint8).reshape(380, width, 4)
    assert not raw[20 + 16:95, -1, 3].any()
    end = round(shown["2"][0])
    assert raw[20 + 40:95, end - 7:end + 7, 3].any()


def test_a_matrix_that_is_not_there_fails_the_request(adata_dirs):
    # "x" is not "X": it names a layer, which the store does not have.
    with pytest.raises(Exception, match=r'Failed to open AnnData element at "/layers/x": '):
        svg(dot_plot(layer="x"), cache_enabled=False)


def mangled_copy(root, base, name, mangle):
    """A copy of the store at `root`, registered as `name`, changed by mangle(copy path)."""
    path = str(base / name)
    shutil.copytree(root, path)
    mangle(path)
    vz.register_store(name, vz.DirectoryStore(path))
    return name


def short_codes(path):
    zarr.open_group(path)["obs/cell_type/codes"] = np.array([0, 1, 0], np.int8)


def claim_shape(shape):
    def mangle(path):
        group = zarr.open_group(path)
        if "encoding-type" in group["X"].attrs and group["X"].attrs["encoding-type"] != "array":
            group["X"].attrs["shape"] = shape
        else:
            with open(os.path.join(path, "X", ".zarray")) as f:
                meta = json.load(f)
            meta["shape"] = shape
            with open(os.path.join(path, "X", ".zarray"), "w") as f:
                json.dump(meta, f)
    return mangle


LENGTH_CASES = [
    # Obs codes for 3 of the 8 cells: the rows of the categories would be read from garbage.
    ("csr", short_codes, r'"/X" has 8 rows, but the obs column has 3 cells'),
    ("csc", short_codes, r'"/X" has 8 rows, but the obs column has 3 cells'),
    ("dense", short_codes, r'"/X" has 8 rows, but the obs column has 3 cells'),
    # A matrix claiming 2^28 rows is refused before gigabytes are allocated for it.
    ("csc", claim_shape([2 ** 28, 6]), r'"/X" has 268435456 rows, but the obs column has 8 cells'),
    ("dense", claim_shape([2 ** 28, 6]), r'"/X" has 268435456 rows, but the obs column has 8 cells'),
    ("csr", claim_shape([8, 9]), r'"/X" has 9 columns, but there are 6 var names'),
]


@pytest.mark.parametrize("layout,mangle,message", LENGTH_CASES)
def test_lengths_that_disagree_fail_the_request(adata_dirs, tmp_path, layout, mangle, message):
    name = mangled_copy(adata_dirs[layout], tmp_path, "dot_mangled", mangle)
    try:
        with pytest.raises(Exception, match=message):
            svg(dot_plot(store_name=name), cache_enabled=False)
    finally:
        vz.unregister_store(name)


def test_a_remembered_column_must_fit_the_obs_column(adata_dirs, tmp_path):
    def add_short_column(path):
        shutil.copytree(os.path.join(path, "obs", "cell_type"), os.path.join(path, "obs", "short"))
        zarr.open_group(path)["obs/short/codes"] = np.array([0, 1, 0], np.int8)
    name = mangled_copy(adata_dirs["csr"], tmp_path, "dot_remembered_%d" % id(tmp_path), add_short_column)
    try:
        assert svg(dot_plot(store_name=name), cache_enabled=True)[1] == 0
        with pytest.raises(Exception, match=r'"/X" has 8 rows, but the obs column has 3 cells'):
            svg(dot_plot(store_name=name, groupby="short"), cache_enabled=True)
    finally:
        vz.unregister_store(name)


def test_an_obs_column_claiming_more_cells_than_memory_holds_fails_at_once(adata_dirs, tmp_path):
    # 2^40 cells of three genes: the request is refused from the codes' stored shape, naming the
    # limit, before the matrix is read.
    def claim_cells(path):
        meta_path = os.path.join(path, "obs", "cell_type", "codes", ".zarray")
        with open(meta_path) as f:
            meta = json.load(f)
        meta["shape"] = [2 ** 40]
        with open(meta_path, "w") as f:
            json.dump(meta, f)
    name = mangled_copy(adata_dirs["csr"], tmp_path, "dot_huge", claim_cells)
    try:
        with pytest.raises(internal.VarnuRequestError, match=r"The request needs about \d+ MiB .* memory limit of"):
            svg(dot_plot(store_name=name), cache_enabled=False)
    finally:
        vz.unregister_store(name)
