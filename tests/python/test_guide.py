"""The user's guide's examples run as they stand, each in a fresh interpreter and an empty
directory. A notebook cell (top-level `await`) runs as a notebook would run it: inside an event
loop."""

import os
import re
import subprocess
import sys

import pytest

GUIDE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "docs", "guide.md")

# Compiles the example with top-level await allowed; a cell that awaits gives a coroutine to run.
RUNNER = """
import ast, asyncio, sys
source = open(sys.argv[1], encoding="utf-8").read()
code = compile(source, "example", "exec", flags=ast.PyCF_ALLOW_TOP_LEVEL_AWAIT)
scope = {"__name__": "__main__"}
result = eval(code, scope)
if asyncio.iscoroutine(result):
    asyncio.run(result)
"""


def examples():
    return re.findall(r"```python\n(.*?)```", open(GUIDE, encoding="utf-8").read(), re.S)


def test_the_guide_has_examples():
    assert examples()


@pytest.mark.parametrize("index", range(len(examples())))
def test_an_example_runs(index, tmp_path):
    (tmp_path / "example.py").write_text(examples()[index], encoding="utf-8")
    result = subprocess.run([sys.executable, "-c", RUNNER, "example.py"], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
