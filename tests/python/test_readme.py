"""The README's worked examples run as they stand, each in a fresh interpreter and an empty
directory, and each draws a picture."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

README = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")
SECTION = "## User's guide, layer reference and worked examples"


def examples():
    text = open(README, encoding="utf-8").read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    return re.findall(r"```python\n(.*?)```", text[start:end], re.S)


def front_page_examples():
    """The examples above the worked examples: the calls and the store registration, shown first."""
    text = open(README, encoding="utf-8").read()
    return re.findall(r"```python\n(.*?)```", text[:text.index(SECTION)], re.S)


@pytest.mark.parametrize("index", range(len(front_page_examples())))
def test_a_front_page_example_runs(index, tmp_path):
    result = subprocess.run([sys.executable, "-c", front_page_examples()[index]], cwd=tmp_path, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr


def test_the_section_holds_one_example_per_family():
    kinds = ["PointLayer", "ZarrPointLayer", "AdataZarrDotPlotLayer", "OmeZarrBitmapMultiscaleLayer"]
    found = [next((k for k in kinds if f'"layer_type": "{k}"' in code), None) for code in examples()]
    assert found == kinds


@pytest.mark.parametrize("index", range(len(examples())))
def test_an_example_runs_and_draws(index, tmp_path):
    code = examples()[index]
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    (png,) = re.findall(r'\.save\("([^"]+)"\)', code)
    pixels = np.asarray(Image.open(tmp_path / png))
    # Drawn: some pixels are opaque, and not all of them alike.
    opaque = pixels[pixels[..., 3] == 255]
    assert len(opaque) > 100 and len(np.unique(opaque, axis=0)) > 1
