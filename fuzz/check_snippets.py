#!/usr/bin/python3
"""Parses the snippets snippets_fuzz wrote into a directory: Python with compile(), shell with
`bash -n`, JSON with json.loads, and JavaScript with V8 in one node process (check_js.mjs; a
process per file would take minutes), plus `node --check` itself on a sample of the files.
Exits 1 naming every file that fails."""
import concurrent.futures
import json
import pathlib
import random
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
NODE_CHECK_SAMPLE = 40


def check(path):
    text = path.read_bytes()
    if path.suffix == ".py":
        try:
            compile(text, str(path), "exec")
        except (SyntaxError, ValueError) as e:
            return f"{path}: {e}"
    elif path.suffix == ".json":
        try:
            json.loads(text)
        except ValueError as e:
            return f"{path}: {e}"
    else:
        cmd = ["bash", "-n", str(path)] if path.suffix == ".sh" else ["node", "--check", str(path)]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            return f"{path}: {r.stderr.strip()[:2000]}"
    return None


def main():
    start = time.monotonic()
    files = sorted(pathlib.Path(sys.argv[1]).iterdir())
    js = [f for f in files if f.suffix in (".js", ".mjs")]
    others = [f for f in files if f.suffix not in (".js", ".mjs")]
    sample = random.Random(0).sample(js, min(NODE_CHECK_SAMPLE, len(js)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        failures = [f for f in pool.map(check, others + sample) if f]
    r = subprocess.run(["node", "--experimental-vm-modules", "--no-warnings", str(HERE / "check_js.mjs"),
                        *map(str, js)], capture_output=True, text=True)
    if r.returncode != 0:
        failures.append(r.stderr.strip()[:20000] or f"check_js.mjs failed ({r.returncode})")
    for f in failures:
        print(f, file=sys.stderr)
    print(f"snippets: {len(files)} parsed in {time.monotonic() - start:.0f} s, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
