"""Dot plots over a large AnnData store: varnu beside the peer a scanpy user runs today, in one run.

The store: 200,000 cells x 2,000 genes, float32, 20M stored entries (5%), written by
python3-anndata's write_zarr as CSR, as CSC and dense (the writer's own chunking and Blosc
compression), with an obs column of 10 groups of unequal size. For 1, 10 and 50 genes spread over
the matrix, each figure from a fresh process (the work's time and the process's peak resident
memory), varnu and the peer interleaved, several rounds:
- varnu: a render of an AdataZarrDotPlotLayer of the genes through the Python directory store,
  cache off;
- peer: anndata.read_zarr, then the genes' columns and, per group, the mean and the fraction
  expressing with numpy/scipy (the same figures as the dot plot's).
Goal: for every layout and gene count, varnu's time no more than the peer's and its peak memory no
more than 1.5x the peer's. Set VARNU_BENCH_DOTPLOT_DIR to a directory to keep the stores between
runs (they take minutes to write), and VARNU_BENCH_BEFORE to the python/ directory of another
build of varnu to measure it too, interleaved with the others ("before").
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
ROUNDS = int(os.environ.get("VARNU_BENCH_ROUNDS", "3"))
LAYOUTS = ("csr", "csc", "dense")
GENE_COUNTS = (1, 10, 50)

WRITE = textwrap.dedent('''
    import sys, warnings; warnings.simplefilter("ignore")
    import numpy as np, pandas as pd, scipy.sparse as sp, anndata as ad
    n, m = 200_000, 2_000
    rng = np.random.default_rng(7)
    X = sp.random(n, m, density=0.05, format="csr", dtype=np.float32, random_state=7)
    X.data = (X.data * 10).astype(np.float32)
    g = np.array(["grp%d" % i for i in range(10)]); p = np.arange(1, 11) / 55
    obs = pd.DataFrame({"cluster": pd.Categorical(g[rng.choice(10, n, p=p)], categories=list(g))},
                       index=[f"c{i}" for i in range(n)])
    a = ad.AnnData(X=X, obs=obs, var=pd.DataFrame(index=[f"gene{j}" for j in range(m)]), dtype=np.float32)
    a.write_zarr(sys.argv[1] + "/csr.zarr")
    a.X = X.tocsc(); a.write_zarr(sys.argv[1] + "/csc.zarr")
    a.X = X.toarray(); a.write_zarr(sys.argv[1] + "/dense.zarr")
''')

RUN = textwrap.dedent('''
    import sys, time, json, resource, warnings; warnings.simplefilter("ignore")
    import numpy as np
    who, path, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    genes = ["gene%d" % j for j in np.linspace(0, 1999, count).astype(int)]
    t = time.perf_counter()
    if who == "varnu":
        import asyncio, varnu._internal as vi, varnu.zarr as vz
        vz.register_store("ad", vz.DirectoryStore(path))
        async def go():
            return await vi.render_py(width=800, height=600, format="Vector", plot_type="LayeredPlot",
                                      cache_enabled=False, plot_params={"layers": [{
                                          "layer_type": "AdataZarrDotPlotLayer", "layer_params": {
                                              "store_name": "ad", "groupby": "cluster", "var_names": genes}}]})
        assert asyncio.run(go())[-1] == 0
    else:
        import anndata as ad, scipy.sparse as sp
        a = ad.read_zarr(path)
        X = a.X[:, a.var_names.get_indexer(genes)]
        cols = X.toarray() if sp.issparse(X) else np.asarray(X)
        codes = a.obs["cluster"].cat.codes.values
        for k in range(10):
            v = cols[codes == k]
            mean, frac = v.mean(axis=0, dtype=np.float32), (v > 0).mean(axis=0)
    print(json.dumps({"s": time.perf_counter() - t, "mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
''')


BEFORE = os.environ.get("VARNU_BENCH_BEFORE")
CONTENDERS = ("varnu", "peer") + (("before",) if BEFORE else ())


def run(who, path, count):
    env = dict(os.environ, PYTHONPATH=BEFORE if who == "before" else os.path.join(ROOT, "python"))
    p = subprocess.run([PYTHON, "-c", RUN, "peer" if who == "peer" else "varnu", path, str(count)],
                       capture_output=True, text=True, env=env, timeout=600)
    if p.returncode != 0:
        raise RuntimeError(f"{who} {path} {count}: {p.stderr[-2000:]}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def span(values, fmt):
    lo, hi = min(values), max(values)
    return fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else fmt.format(lo) + "-" + fmt.format(hi)


def main():
    base = os.environ.get("VARNU_BENCH_DOTPLOT_DIR") or tempfile.mkdtemp()
    if not all(os.path.isdir(os.path.join(base, f"{layout}.zarr")) for layout in LAYOUTS):
        print("writing the stores to", base, flush=True)
        subprocess.run([PYTHON, "-c", WRITE, base], check=True)
    figures = {}
    for _ in range(ROUNDS):
        for layout in LAYOUTS:
            for count in GENE_COUNTS:
                for who in CONTENDERS:
                    figures.setdefault((layout, count, who), []).append(
                        run(who, os.path.join(base, f"{layout}.zarr"), count))
    print(f"{ROUNDS} rounds; time s / peak MB, ranges over the rounds")
    print(f"{'layout':7} {'genes':>5}  {'varnu s':>11} {'peer s':>11}  {'varnu MB':>11} {'peer MB':>11}  goal met"
          + ("   before s   before MB" if BEFORE else ""))
    for layout in LAYOUTS:
        for count in GENE_COUNTS:
            v, p = figures[(layout, count, "varnu")], figures[(layout, count, "peer")]
            vs, ps = [r["s"] for r in v], [r["s"] for r in p]
            vm, pm = [r["mb"] for r in v], [r["mb"] for r in p]
            met = sorted(vs)[len(vs) // 2] <= sorted(ps)[len(ps) // 2] and max(vm) <= 1.5 * min(pm)
            print(f"{layout:7} {count:>5}  {span(vs, '{:.2f}'):>11} {span(ps, '{:.2f}'):>11}  "
                  f"{span(vm, '{:.0f}'):>11} {span(pm, '{:.0f}'):>11}  {'yes' if met else 'NO':>8}", end="")
            if BEFORE:
                b = figures[(layout, count, "before")]
                print(f"  {span([r['s'] for r in b], '{:.2f}'):>9} {span([r['mb'] for r in b], '{:.0f}'):>11}", end="")
            print()


if __name__ == "__main__":
    main()
