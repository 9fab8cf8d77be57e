"""OME-Zarr fixtures written by hand (Zarr v3 zarr.json documents and raw chunk files)."""

import json
import os

import numpy as np


def array_metadata(shape, dtype, chunks):
    return {"zarr_format": 3, "node_type": "array", "shape": list(shape), "data_type": np.dtype(dtype).name,
            "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": list(chunks)}},
            "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
            "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}], "fill_value": 0}


def write_array(root, path, data, chunks):
    """A Zarr v3 array of `data` at `path` (relative to `root`), every chunk a little-endian file;
    edge chunks are padded to the full chunk shape, as the format requires."""
    folder = os.path.join(root, path)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "zarr.json"), "w") as f:
        json.dump(array_metadata(data.shape, data.dtype, chunks), f)
    grid = [-(-s // c) for s, c in zip(data.shape, chunks)]
    for index in np.ndindex(*grid):
        part = data[tuple(slice(i * c, (i + 1) * c) for i, c in zip(index, chunks))]
        block = np.zeros(chunks, data.dtype)
        block[tuple(slice(0, s) for s in part.shape)] = part
        name = os.path.join(folder, "c", *map(str, index))
        os.makedirs(os.path.dirname(name), exist_ok=True)
        with open(name, "wb") as f:
            f.write(block.astype(block.dtype.newbyteorder("<")).tobytes())


def write_group(root, path, attributes):
    folder = os.path.join(root, path)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "zarr.json"), "w") as f:
        json.dump({"zarr_format": 3, "node_type": "group", "attributes": attributes}, f)


def multiscales(axes, datasets, units=None):
    """The "ome" attribute of one multiscale image; `datasets` are (path, scale) pairs."""
    units = units or {}
    return {"version": "0.5", "multiscales": [{
        "axes": [dict({"name": a}, **({"unit": units[a]} if a in units else {})) for a in axes],
        "datasets": [{"path": p, "coordinateTransformations": [{"type": "scale", "scale": list(s)}]}
                     for p, s in datasets]}]}


def write_pyramid(root, group, levels, chunks, axes="cyx"):
    """Levels (finest first, each a numpy array) at <group>/0, <group>/1, ... with scale 2^k on y and x."""
    datasets = []
    for k, data in enumerate(levels):
        write_array(root, os.path.join(group, str(k)), data, chunks)
        datasets.append((str(k), [float(2 ** k) if a in "yx" else 1.0 for a in axes]))
    write_group(root, group, {"ome": multiscales(axes, datasets)})


def camera(x0, x1, y0, y1):
    """The camera that shows data x0..x1 and y0..y1 across the plot area."""
    sx, sy = 1 / (x1 - x0), 1 / (y1 - y0)
    return [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1 - 2 * x0 * sx, sy - 1 - 2 * y0 * sy, 0, 1]


def composite(channels, windows, colors):
    """The RGB bytes an image layer draws for these channel planes (H x W each)."""
    out = np.zeros(channels[0].shape + (3,))
    for plane, (lo, hi), color in zip(channels, windows, colors):
        t = np.clip((plane.astype(np.float64) - lo) / (hi - lo), 0, 1)
        out += t[..., None] * np.array(color)
    return np.round(np.clip(out, 0, 1) * 255).astype(np.uint8)
