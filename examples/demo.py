"""Renders the example plots to PNG and SVG files and prints where they are."""

import asyncio
import os
import sys

from PIL import Image

import varnu._internal as vi

OUT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo-output")


def document(**extra):
    doc = dict(width=400, height=300, plot_type="LayeredPlot", plot_params={"layers": []})
    doc.update(extra)
    return doc


async def main():
    os.makedirs(OUT, exist_ok=True)
    raw = await vi.render_py(**document(format="Raster"))
    width, height = 400, 300
    png_path = os.path.join(OUT, "empty.png")
    Image.frombytes("RGBA", (width, height), raw[:-1]).save(png_path)
    svg = await vi.render_py(**document(format="Vector"))
    svg_path = os.path.join(OUT, "empty.svg")
    with open(svg_path, "wb") as f:
        f.write(svg[:-1])
    print("No layer types ship yet, so the example plot is empty (a transparent 400x300 frame).")
    print("wrote", png_path)
    print("wrote", svg_path)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
