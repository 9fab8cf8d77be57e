"""One gene column of a CSR expression matrix: varnu's reader beside anndata, in one run.

An AnnData store written by python3-anndata's write_zarr: 10^5 cells x 2,000 genes, about 10%
of the entries stored (float32 values, int32 indices, the writer's own chunking and Blosc
compression). For one gene j, best of several reads each:
- varnu: read_matrix_column_f32 of "/X" (the CSR scan: every index chunk, and the value chunks
  that hold an entry of j), from the store's files, by bench_gene_column;
- varnu, one-gene dot plot: a render of an AdataZarrDotPlotLayer of gene j through the Python
  store (cache off), which also reads the var names and the obs categories;
- anndata in memory: read_zarr, then adata.X[:, j].toarray();
- anndata backed: SparseDataset over the zarr group "X", then [:, j].toarray().
The columns are checked equal. Goal: varnu at least as fast as the faster anndata road, opening
no chunk it does not need.
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VARNU_BUILD", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import varnu._internal as internal  # noqa: E402
import varnu.zarr as vz  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import anndata as ad
    import pandas as pd
    import scipy.sparse as sp
    import zarr
    from anndata._core.sparse_dataset import SparseDataset

N_CELLS, N_GENES, DENSITY, GENE, REPS = 100_000, 2_000, 0.1, 1234, 5


def write_store(path):
    rng = np.random.default_rng(1)
    indptr = [0]
    indices = []
    for start in range(0, N_CELLS, 10_000):
        stored = rng.random((min(10_000, N_CELLS - start), N_GENES)) < DENSITY
        rows, cols = np.nonzero(stored)
        indices.append(cols.astype(np.int32))
        indptr.extend((indptr[-1] + np.cumsum(stored.sum(axis=1))).tolist())
    indices = np.concatenate(indices)
    data = rng.gamma(1.5, 1.0, indices.size).astype(np.float32)
    X = sp.csr_matrix((data, indices, np.asarray(indptr, dtype=np.int64)), shape=(N_CELLS, N_GENES))
    obs = pd.DataFrame({"group": pd.Categorical(np.where(np.arange(N_CELLS) % 2, "odd", "even"))},
                       index=["c%d" % i for i in range(N_CELLS)])
    var = pd.DataFrame(index=["g%d" % i for i in range(N_GENES)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ad.AnnData(X=X, obs=obs, var=var).write_zarr(path)
    return X.nnz


def best(fn, reps=REPS):
    times, value = [], None
    for _ in range(reps):
        start = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - start)
    return min(times), value


def anndata_in_memory(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return ad.read_zarr(path).X[:, GENE].toarray().ravel()


def anndata_backed(path):
    return SparseDataset(zarr.open_group(path, mode="r")["X"])[:, GENE].toarray().ravel()


def varnu_reader(path, out):
    result = subprocess.run([os.path.join(BUILD, "bench", "bench_gene_column"), path, "/X", str(GENE), out,
                             str(REPS)], check=True, capture_output=True, text=True)
    return json.loads(result.stdout), np.fromfile(out, dtype=np.float32)


def dot_plot_render():
    layer = {"layer_id": "bench", "store_name": "bench_adata", "groupby": "group", "var_names": ["g%d" % GENE]}
    doc = dict(width=300, height=200, format="Vector", cache_enabled=False, plot_type="LayeredPlot",
               plot_params={"layers": [{"layer_type": "AdataZarrDotPlotLayer", "layer_params": layer}]})
    async def render():
        return await internal.render_py(**doc)

    return asyncio.run(render())


def main():
    path = os.path.join(tempfile.mkdtemp(), "bench.zarr")
    nnz = write_store(path)
    chunks = zarr.open_group(path, mode="r")["X/data"].chunks[0]
    print("CSR %d x %d, %d entries (%.1f%%), value and index chunks of %d entries; gene %d"
          % (N_CELLS, N_GENES, nnz, 100.0 * nnz / (N_CELLS * N_GENES), chunks, GENE))

    memory_s, expected = best(lambda: anndata_in_memory(path), reps=3)
    backed_s, backed = best(lambda: anndata_backed(path), reps=3)
    assert np.array_equal(expected, backed)
    stats, column = varnu_reader(path, os.path.join(os.path.dirname(path), "column.f32"))
    assert np.array_equal(column, expected), "varnu's column differs from anndata's"
    vz.register_store("bench_adata", vz.DirectoryStore(path))
    render_s, out = best(dot_plot_render, reps=3)
    assert out[-1] == 0

    anndata_s = min(memory_s, backed_s)
    print("  anndata in memory (read_zarr + X[:, j]):  %8.1f ms" % (memory_s * 1000))
    print("  anndata backed (SparseDataset[:, j]):     %8.1f ms" % (backed_s * 1000))
    print("  varnu read_matrix_column_f32:             %8.1f ms  (%d of the store's %d matrix chunk files)"
          % (stats["seconds"] * 1000, stats["chunk_reads"], stats["matrix_chunks"]))
    print("  varnu one-gene dot plot render:           %8.1f ms" % (render_s * 1000))
    print("  varnu / faster anndata: %.2f (goal: at most 1)" % (stats["seconds"] / anndata_s))


if __name__ == "__main__":
    main()
