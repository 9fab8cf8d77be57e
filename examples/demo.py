"""Renders the example plots to PNG and SVG files and prints where they are."""

import asyncio
import os
import random
import sys

from PIL import Image

import varnu._internal as vi

OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo-output")


async def save(name, doc, description, svg=True):
    """Renders `doc` to name.png (from the returned straight-alpha pixels) and name.svg."""
    raw = await vi.render_py(format="Raster", **doc)
    png_path = os.path.join(OUT, name + ".png")
    Image.frombytes("RGBA", (doc["width"], doc["height"]), raw[:-1]).save(png_path)
    print(description)
    print("  wrote", png_path)
    if svg:
        out = await vi.render_py(format="Vector", **doc)
        svg_path = os.path.join(OUT, name + ".svg")
        with open(svg_path, "wb") as f:
            f.write(out[:-1])
        print("  wrote", svg_path)


async def scatter():
    """Three thousand points in three clusters: categorical colours, a filter and a selection."""
    rng = random.Random(7)
    xs, ys, clusters, scores = [], [], [], []
    centres = [(0.3, 0.35), (0.7, 0.4), (0.5, 0.75)]
    for i in range(3000):
        c = i % 3
        cx, cy = centres[c]
        xs.append(rng.gauss(cx, 0.08))
        ys.append(rng.gauss(cy, 0.08))
        clusters.append(c)
        scores.append(rng.random())
    column = lambda values, dtype="Float32": {"dtype": dtype, "values": values}
    points = {
        "layer_id": "cells",
        "position_x": column(xs), "position_y": column(ys),
        "point_radius": {"size_mode": "UniformSize", "size_params": 3},
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": column(clusters, "Uint8"), "colormap": "Tableau10"}},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.8},
        # Points outside the data square are filtered out; points scoring below 0.5 are not
        # selected and drawn as grey background points.
        "filtering_criteria": [
            {"criteria_mode": "Quantitative", "criteria_params": {"values": column(xs), "min": 0.0, "max": 1.0}},
        ],
        "selection_criteria": [
            {"criteria_mode": "Quantitative", "criteria_params": {"values": column(scores), "min": 0.5}},
        ],
        "background_fill_opacity": 0.3, "enable_background_fill_opacity": True,
    }
    doc = dict(width=500, height=500, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "PointLayer", "layer_params": points}]})
    await save("scatter", doc, "A scatter plot of 3000 points: colours by cluster, low scores in grey, "
                               "points outside the unit square filtered out.")


async def lines_and_rects():
    """A bar chart: RectLayer bars in data units over LineLayer grid lines, with pixel-unit axes."""
    width, height = 400, 300
    margins = {"margin_left": 50, "margin_right": 15, "margin_top": 15, "margin_bottom": 35}
    plot_w = width - margins["margin_left"] - margins["margin_right"]
    plot_h = height - margins["margin_top"] - margins["margin_bottom"]
    values = [3.0, 7.5, 5.2, 9.1, 2.4, 6.3]
    n = len(values)

    def column(xs, dtype="Float32"):
        return {"dtype": dtype, "values": list(xs)}

    def uniform_rgb(r, g, b):
        return {"color_mode": "UniformRgb", "color_params": [r, g, b]}

    grid = [v / 10 for v in range(0, 11, 2)]
    grid_lines = {
        "layer_id": "grid", "bounds": margins, "data_unit_mode_x": "Normalized",
        "source_position_x": column([0.0] * len(grid)), "source_position_y": column(grid),
        "target_position_x": column([1.0] * len(grid)), "target_position_y": column(grid),
        "stroke_color": uniform_rgb(120, 120, 120),
        "stroke_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.4},
    }
    bars = {
        "layer_id": "bars", "bounds": margins,
        "position_x0": column((i + 0.15) / n for i in range(n)), "position_y0": column([0.0] * n),
        "position_x1": column((i + 0.85) / n for i in range(n)), "position_y1": column(v / 10 for v in values),
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": column(range(n), "Uint8"), "colormap": "Tableau10"}},
        "stroke_color": uniform_rgb(40, 40, 40),
        "stroke_width": {"size_mode": "UniformSize", "size_params": 2},
        # Bars below 5 are drawn as de-emphasised background bars.
        "selection_criteria": [{"criteria_mode": "Quantitative",
                                "criteria_params": {"values": column(values), "min": 5.0}}],
        "background_fill_opacity": 0.5, "enable_background_fill_opacity": True,
    }
    # Axes and ticks in output pixels (the layer's plot area is the whole canvas, y up).
    left, bottom = margins["margin_left"], margins["margin_bottom"]
    segments = [(left, bottom, left + plot_w, bottom), (left, bottom, left, bottom + plot_h)]
    segments += [(left - 6, bottom + g * plot_h, left, bottom + g * plot_h) for g in grid]
    segments += [(left + (i + 0.5) * plot_w / n, bottom - 6, left + (i + 0.5) * plot_w / n, bottom) for i in range(n)]
    axes = {
        "layer_id": "axes", "bounds": {}, "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "source_position_x": column(s[0] for s in segments), "source_position_y": column(s[1] for s in segments),
        "target_position_x": column(s[2] for s in segments), "target_position_y": column(s[3] for s in segments),
        "stroke_width": {"size_mode": "UniformSize", "size_params": 2},
    }
    layers = [("LineLayer", grid_lines), ("RectLayer", bars), ("LineLayer", axes)]
    doc = dict(width=width, height=height, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})
    await save("lines_rects", doc, "A bar chart of RectLayer bars (values below 5 de-emphasised) with LineLayer axes and grid lines.")


async def labels():
    """Labelled plot made of TextLayers: city names at data positions coloured by region (cities
    under one million greyed out by selection), a centred title, and a rotated axis title."""
    width, height = 400, 300
    margins = {"margin_left": 40, "margin_right": 20, "margin_top": 40, "margin_bottom": 20}
    cities = ["Lisbon", "Madrid", "Paris", "Berlin", "Oslo", "Rome", "Vienna", "Tallinn"]
    xs = [0.12, 0.2, 0.35, 0.6, 0.55, 0.5, 0.7, 0.85]
    ys = [0.15, 0.3, 0.6, 0.7, 0.95, 0.2, 0.5, 0.85]
    region = [0, 0, 1, 1, 2, 0, 1, 2]
    millions = [0.5, 3.3, 2.1, 3.7, 0.7, 2.8, 2.0, 0.4]

    def column(values, dtype="Float32"):
        return {"dtype": dtype, "values": list(values)}

    names = {
        "layer_id": "cities", "bounds": margins, "text_vec": cities,
        "position_x": column(xs), "position_y": column(ys),
        "text_size": 16, "text_align_mode": "Middle", "text_baseline_mode": "Middle",
        "font_family": "Helvetica", "font_weight": "Bold",
        "fill_color": {"color_mode": "Categorical",
                       "color_params": {"codes": column(region, "Uint8"), "colormap": "Tableau10"}},
        "selection_criteria": [{"criteria_mode": "Quantitative",
                                "criteria_params": {"values": column(millions), "min": 1.0}}],
    }
    title = {
        "layer_id": "title", "bounds": {}, "data_unit_mode_x": "Normalized", "data_unit_mode_y": "Pixels",
        "text_vec": ["European capitals"], "position_x": column([0.5]), "position_y": column([height - 8]),
        "text_size": 20, "text_align_mode": "Middle", "text_baseline_mode": "Top", "font_family": "Times",
    }
    axis_title = {
        "layer_id": "axis_title", "bounds": {}, "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels",
        "text_vec": ["north \u2192"], "position_x": column([18]), "position_y": column([height / 2]),
        "text_size": 13, "text_rotation": -90, "text_align_mode": "Middle", "font_style": "Italic",
        "font_family": "Courier",
    }
    layers = [("TextLayer", names), ("TextLayer", title), ("TextLayer", axis_title)]
    doc = dict(width=width, height=height, aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})
    await save("labels", doc, "Text labels: city names coloured by region (small cities greyed), a title and a rotated axis title.")


async def shapes():
    """Filled polygons with outlines (PolygonLayer) under a closed curve with arcs (CurveLayer)."""
    import math
    column = lambda values, dtype="Float32": {"dtype": dtype, "values": values}
    rings, offsets = [], [0]
    for k in range(6):  # hexagons around the centre
        cx, cy = 0.5 + 0.3 * math.cos(k * math.pi / 3), 0.5 + 0.3 * math.sin(k * math.pi / 3)
        ring = [(cx + 0.12 * math.cos(a * math.pi / 3), cy + 0.12 * math.sin(a * math.pi / 3)) for a in range(6)]
        rings.append(ring)
        offsets.append(offsets[-1] + len(ring))
    polygons = {
        "layer_id": "cells", "filled": True,
        "polygons": column([v for ring in rings for p in ring for v in p]),
        "polygon_offsets": column(offsets, "Uint32"),
        "fill_color": {"color_mode": "Quantitative",
                       "color_params": {"values": column([k / 5 for k in range(6)]), "colormap": "Viridis"}},
        "stroke_color": {"color_mode": "UniformRgb", "color_params": [30, 30, 30]},
        "stroke_width": {"size_mode": "UniformSize", "size_params": 2},
    }
    curve = {
        "layer_id": "ring",
        "commands": [["move_to", 0.35, 0.5], ["arc_to", 0.15, 0.15, 0, False, True, 0.65, 0.5],
                     ["arc_to", 0.15, 0.15, 0, False, True, 0.35, 0.5], ["close"]],
        "filled": True,
        "fill_color": {"color_mode": "UniformRgb", "color_params": [230, 85, 13]},
        "fill_opacity": {"opacity_mode": "UniformOpacity", "opacity_params": 0.6},
        "stroke_color": {"color_mode": "UniformRgb", "color_params": [120, 40, 0]},
        "stroke_width": {"size_mode": "UniformSize", "size_params": 3},
    }
    layers = [("PolygonLayer", polygons), ("CurveLayer", curve)]
    doc = dict(width=400, height=400, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})
    await save("shapes", doc, "Polygons coloured through the Viridis colormap, with a translucent filled arc curve.")


async def zarr_scatter():
    """300,000 cells read straight from a Zarr store that zarr-python wrote, coloured by cell type."""
    import numpy as np
    import zarr

    import varnu.zarr as vz

    n = 300_000
    rng = np.random.default_rng(11)
    cell_type = rng.integers(0, 8, n)
    angle = cell_type * (2 * np.pi / 8) + rng.normal(0, 0.25, n)
    radius = rng.gamma(4.0, 0.06, n)
    path = os.path.join(OUT, "cells.zarr")
    group = zarr.open_group(path, mode="w")
    group.create_dataset("umap_x", data=(0.5 + radius * np.cos(angle) * 0.8).astype(np.float32), chunks=(65536,))
    group.create_dataset("umap_y", data=(0.5 + radius * np.sin(angle) * 0.8).astype(np.float32), chunks=(65536,))
    group.create_dataset("cell_type", data=cell_type.astype(np.int64), chunks=(65536,))
    vz.register_store("cells", vz.DirectoryStore(path))
    # Radius and opacity are derived from the number of points and the data extent.
    layer = {"layer_id": "cells", "store_name": "cells", "x_key": "/umap_x", "y_key": "/umap_y",
             "color_key": "/cell_type"}
    doc = dict(width=600, height=600, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": layer}]})
    await save("zarr_scatter", doc, "300,000 cells from a Zarr store (" + path + "), coloured by cell type.",
               svg=False)

async def chart():
    """A chart: a HistogramLayer (bars with a count axis on the left and bin labels along the
    bottom) under a title, with a colour-bar legend that spans the same value range as the bins, so
    the colour of every value lies right above its bar."""
    rng = random.Random(11)
    values = [rng.lognormvariate(0.0, 0.35) for _ in range(2000)]
    lo, hi, bins = 0.0, 3.2, 16
    counts = [0] * bins
    for v in values:
        counts[min(max(int((v - lo) / (hi - lo) * bins), 0), bins - 1)] += 1
    # The bars grow in data units: a camera that shows counts 0..top over the plot's height.
    top = 50 * (max(counts) // 50 + 1)
    camera = [1, 0, 0, 0, 0, 1 / top, 0, 0, 0, 0, 1, 0, 0, 1 / top - 1, 0, 1]
    width, height = 640, 440
    margins = {"margin_left": 60, "margin_right": 30, "margin_top": 110, "margin_bottom": 90}
    histogram = {
        "layer_id": "expression", "orientation": "Vertical", "data": values, "num_bins": bins,
        "data_min": lo, "data_max": hi, "fill_color": [59, 82, 139],
    }
    legend = {
        "layer_id": "legend", "title": "colour key of expression", "colormap": "Viridis",
        "orientation": "Horizontal", "scale": {"domain": [lo, hi], "range": [0, 1], "clamp": False},
        "bounds": {"margin_left": margins["margin_left"], "margin_right": margins["margin_right"],
                   "margin_top": 40},
    }
    title = {
        "layer_id": "title", "bounds": {}, "data_unit_mode_x": "Normalized", "data_unit_mode_y": "Pixels",
        "text_vec": ["Expression of 2,000 cells"], "position_x": {"dtype": "Float32", "values": [0.5]},
        "position_y": {"dtype": "Float32", "values": [height - 8]}, "text_size": 18,
        "text_align_mode": "Middle", "text_baseline_mode": "Top",
    }
    layers = [("HistogramLayer", histogram), ("LegendColormapQuantitativeLayer", legend), ("TextLayer", title)]
    doc = dict(width=width, height=height, aspect_ratio_mode="Ignore", camera_view=camera, **margins,
               plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": t, "layer_params": p} for t, p in layers]})
    await save("chart", doc, "A chart: a histogram of 2,000 values with its count and bin axes, a title and a "
                             "colour-bar legend over the binned range.")


async def anndata_charts():
    """An AnnData store written by anndata (sparse X): cells by type, a dot plot of marker genes read
    from the sparse matrix, and a histogram of counts per cell with one cell type in front."""
    import warnings

    import numpy as np
    import varnu.zarr as vz

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import anndata as ad
        import pandas as pd
        import scipy.sparse as sp

    n_cells, n_genes, types = 4000, 300, ["B", "T", "NK", "Mono", "DC", "Platelet"]
    rng = np.random.default_rng(3)
    code = rng.integers(0, len(types), n_cells)
    # About 10% of the entries are stored; gene k is a marker of cell type k (for k < 6).
    counts = sp.random(n_cells, n_genes, density=0.1, format="csr", dtype=np.float32, random_state=3)
    counts.data = rng.gamma(1.5, 1.0, counts.nnz).astype(np.float32)
    markers = sp.csr_matrix((rng.gamma(4.0, 1.0, n_cells).astype(np.float32),
                             (np.arange(n_cells), code)), shape=(n_cells, n_genes))
    X = (counts + markers).tocsr()
    angle = code * (2 * np.pi / len(types)) + rng.normal(0, 0.3, n_cells)
    radius = rng.gamma(5.0, 0.05, n_cells)
    obs = pd.DataFrame({"cell_type": pd.Categorical([types[c] for c in code], categories=types),
                        "umap_x": (0.5 + 1.2 * radius * np.cos(angle)).astype(np.float32),
                        "umap_y": (0.5 + 1.2 * radius * np.sin(angle)).astype(np.float32),
                        "n_counts": np.asarray(X.sum(axis=1)).ravel().astype(np.float32)},
                       index=["cell%d" % i for i in range(n_cells)])
    genes = ["MS4A1", "CD3E", "GNLY", "LYZ", "FCER1A", "PPBP"] + ["GENE%d" % i for i in range(6, n_genes)]
    path = os.path.join(OUT, "pbmc.zarr")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=genes)).write_zarr(path)
    vz.register_store("pbmc", vz.DirectoryStore(path))

    cells = {"layer_id": "cells", "store_name": "pbmc", "x_key": "/obs/umap_x", "y_key": "/obs/umap_y",
             "color_key": "/obs/cell_type/codes"}
    doc = dict(width=500, height=500, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "ZarrPointLayer", "layer_params": cells}]})
    await save("anndata_cells", doc, "4,000 cells of an AnnData store (" + path + "), coloured by cell type.",
               svg=False)

    dot_plot = {"layer_id": "markers", "store_name": "pbmc", "groupby": "cell_type", "var_names": genes[:6],
                "expression_cutoff": 0.5}
    doc = dict(width=560, height=360, margin_left=70, margin_bottom=60, margin_top=20, margin_right=170,
               aspect_ratio_mode="Ignore", plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "AdataZarrDotPlotLayer", "layer_params": dot_plot}]})
    await save("anndata_dot_plot", doc, "Dot plot of six marker genes by cell type, read from the sparse X.")

    nk = {"criteria_mode": "Categorical", "criteria_params": {"codes_key": "/obs/cell_type/codes",
                                                              "included_codes": [2]}}
    histogram = {"layer_id": "n_counts", "store_name": "pbmc", "data_key": "/obs/n_counts", "num_bins": 40,
                 "selection_criteria": [nk]}
    doc = dict(width=560, height=320, margin_left=60, margin_bottom=40, margin_top=10, margin_right=20,
               aspect_ratio_mode="Ignore", camera_view=[1, 0, 0, 0, 0, 1 / 300, 0, 0, 0, 0, 1, 0, 0, 1 / 300 - 1, 0, 1],
               plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "ZarrHistogramLayer", "layer_params": histogram}]})
    await save("anndata_histogram", doc, "Counts per cell from the store: all cells grey, NK cells in front.")
    brush = {"screen_vertices": [{"x": 200, "y": 100}, {"x": 320, "y": 100}], "brush_units_mode_x": "Pixels",
             "brush_units_mode_y": "Pixels", "brush_mode": "RangeX"}
    answer = await vi.brush_py(brush, **doc)
    (result,) = answer["layer_results"]
    print("  a brush over x 200 to 320 spans counts %s to %s" % (result["info"]["min"], result["info"]["max"]))


async def ome_pyramid():
    """A small OME-NGFF 0.5 image pyramid written by hand (Zarr v3 metadata and raw chunk files):
    two channels and a label image, drawn as an image with label outlines, zoomed out and in."""
    import json

    import numpy as np

    import varnu.zarr as vz

    root = os.path.join(OUT, "tissue.ome.zarr")
    size, chunk, pixel_um = 512, 64, 0.325

    def write_array(path, data):
        folder = os.path.join(root, path)
        os.makedirs(folder, exist_ok=True)
        chunks = [1] * (data.ndim - 2) + [chunk, chunk]
        meta = {"zarr_format": 3, "node_type": "array", "shape": list(data.shape), "data_type": data.dtype.name,
                "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": chunks}},
                "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
                "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}], "fill_value": 0}
        with open(os.path.join(folder, "zarr.json"), "w") as f:
            json.dump(meta, f)
        for index in np.ndindex(*[-(-s // c) for s, c in zip(data.shape, chunks)]):
            part = data[tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, chunks))]
            block = np.zeros(chunks, data.dtype)
            block[tuple(slice(0, n) for n in part.shape)] = part
            name = os.path.join(folder, "c", *map(str, index))
            os.makedirs(os.path.dirname(name), exist_ok=True)
            with open(name, "wb") as f:
                f.write(block.astype(block.dtype.newbyteorder("<")).tobytes())

    def write_pyramid(group, axes, full, levels=4):
        datasets = []
        for k in range(levels):
            step = 2 ** k
            write_array(os.path.join(group, str(k)), np.ascontiguousarray(full[..., ::step, ::step]))
            datasets.append({"path": str(k), "coordinateTransformations": [
                {"type": "scale", "scale": [1.0] * (len(axes) - 2) + [pixel_um * step] * 2}]})
        ome = {"version": "0.5", "multiscales": [{
            "axes": [{"name": a, "type": "channel" if a == "c" else "space"} | ({} if a == "c" else {"unit": "micrometer"})
                     for a in axes],
            "datasets": datasets}]}
        with open(os.path.join(root, group, "zarr.json"), "w") as f:
            json.dump({"zarr_format": 3, "node_type": "group", "attributes": {"ome": ome}}, f)

    # Cells: nuclei around random centres, each cell the pixels nearest its centre within reach.
    rng = np.random.default_rng(3)
    centres = rng.uniform(30, size - 30, (60, 2))
    y, x = np.mgrid[0:size, 0:size]
    distance = np.hypot(y[..., None] - centres[:, 0], x[..., None] - centres[:, 1])
    nearest = distance.argmin(axis=-1)
    reach = distance.min(axis=-1)
    labels = np.where(reach < 38, nearest + 1, 0).astype(np.uint32)
    nuclei = np.clip(3000 * np.exp(-(reach / 9) ** 2) + rng.normal(200, 60, reach.shape), 0, 65535)
    edge = (labels != np.roll(labels, 1, 0)) | (labels != np.roll(labels, 1, 1))
    membrane = np.clip(1800 * edge + 400 * np.exp(-((reach - 20) / 8) ** 2) + rng.normal(250, 80, reach.shape),
                       0, 65535)
    write_pyramid("image", "cyx", np.stack([nuclei, membrane]).astype(np.uint16))
    write_pyramid("labels", "yx", labels)
    vz.register_store("tissue", vz.DirectoryStore(root))

    image = {"layer_id": "tissue", "store_name": "tissue", "group_path": "/image", "channel_settings": [
        {"c_index": 0, "window": [150, 2500], "color": [0.2, 0.45, 1.0]},
        {"c_index": 1, "window": [200, 1600], "color": [0.1, 0.9, 0.3]}]}
    outlines = {"layer_id": "cells", "store_name": "tissue", "group_path": "/labels", "channel_settings": [
        {"c_index": 0, "filled": False, "stroked": True,
         "stroke_color": {"color_mode": "UniformRgb", "color_params": [255, 190, 40]},
         "stroke_width": {"size_mode": "UniformSize", "size_params": 2}}]}
    layers = [{"layer_type": "OmeZarrBitmapMultiscaleLayer", "layer_params": image},
              {"layer_type": "OmeZarrBitmaskMultiscaleLayer", "layer_params": outlines}]

    def view(x0, x1, y0, y1):
        """The camera that shows x0..x1, y0..y1 (level-0 pixels, y up) of the image."""
        x0, x1, y0, y1 = (v * pixel_um * 1e-6 for v in (x0, x1, y0, y1))
        sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
        return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1 - 2 * x0 * sx, sy - 1 - 2 * y0 * sy, 0, 1]

    for name, camera, what in [("ome_zoomed_out", view(0, size, 0, size), "the whole image from a coarse level"),
                               ("ome_zoomed_in", view(200, 300, 260, 360), "100 x 100 pixels of level 0")]:
        doc = dict(width=600, height=600, plot_type="LayeredPlot", camera_view=camera,
                   plot_params={"layers": layers})
        await save(name, doc, "OME-NGFF pyramid (" + root + "), two channels with label outlines: " + what + ".")


async def main():
    os.makedirs(OUT, exist_ok=True)
    await chart()
    await scatter()
    await lines_and_rects()
    await labels()
    await shapes()
    await zarr_scatter()
    await anndata_charts()
    await ome_pyramid()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
