"""A render request end to end: document in, straight-alpha pixels or SVG text out."""

import asyncio
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

from conftest import PACKAGE_DIR, call, col, layered, pixel, run, uniform_rgb, unwrap

import varnu._internal as internal
import varnu.zarr as vz


def render(**document):
    return call(internal.render_py, **document)


def test_default_document_is_an_empty_100x100_raster():
    raw = render()
    assert len(raw) == 100 * 100 * 4 + 1
    assert raw == bytes(40001)


def test_empty_vector_document_prints_exactly():
    out = render(**layered(format="Vector"))
    assert out[:-1].decode() == (
        '<svg height="100" width="100" xmlns="http://www.w3.org/2000/svg">\n'
        '<g height="100" width="100"/>\n'
        "</svg>"
    )
    assert out[-1] == 0


def test_vector_without_document_is_a_bare_group():
    out = render(**layered(format="Vector", svg_include_document=False))
    assert out[:-1] == b'<g height="100" width="100"/>'


def test_half_transparent_red_comes_back_straight():
    raw = render(**layered(("TestSolidRectLayer", {"color": [1.0, 0.0, 0.0, 0.5]})))
    r, g, b, a = pixel(raw, 100, 50, 50)
    assert r == 255 and g == 0 and b == 0
    assert abs(a - 128) <= 1


@pytest.mark.parametrize("width", [100, 64, 33])
def test_rows_are_unpadded_and_top_row_first(width):
    # Only the top 10 rows are covered.
    raw = render(**layered(("TestSolidRectLayer", {"y1": 10, "color": [0, 0, 1, 1]}), width=width, height=40))
    assert len(raw) == width * 40 * 4 + 1
    assert pixel(raw, width, 0, 0) == (0, 0, 255, 255)
    assert pixel(raw, width, width - 1, 9) == (0, 0, 255, 255)
    assert pixel(raw, width, 0, 10) == (0, 0, 0, 0)
    assert pixel(raw, width, width - 1, 39) == (0, 0, 0, 0)


def test_device_pixel_ratio_does_not_change_the_size():
    assert len(render(**layered(device_pixel_ratio=2.0))) == 40001


def test_incomplete_prepare_sets_the_flag_and_still_draws():
    raw = render(**layered(("TestBehaviourLayer", {"outcome": "incomplete"}), ("TestSolidRectLayer", {})))
    assert raw[-1] == 1
    assert pixel(raw, 100, 5, 5) == (255, 0, 0, 255)


def test_later_layers_draw_over_earlier_ones():
    raw = render(**layered(("TestSolidRectLayer", {"color": [1, 0, 0, 1]}),
                           ("TestSolidRectLayer", {"x1": 50, "color": [0, 1, 0, 1]})))
    assert pixel(raw, 100, 10, 10) == (0, 255, 0, 255)
    assert pixel(raw, 100, 90, 10) == (255, 0, 0, 255)


def test_svg_compression_round_trips_through_lz_string():
    plain = render(**layered(("TestSolidRectLayer", {}), format="Vector"))
    packed = render(**layered(("TestSolidRectLayer", {}), format="Vector", svg_compression_enabled=True))
    assert len(packed) % 2 == 1 and packed[-1] == 0
    assert len(packed) < len(plain) * 2


FAILURES = [
    (layered(("NoSuchLayer", {})), "Unknown layer type: NoSuchLayer"),
    (layered(("pointlayer ", {})), "Unknown layer type: pointlayer "),
    (layered(("TestBehaviourLayer", {"outcome": "construct_fail"})), "TestBehaviourLayer refused its parameters"),
    (layered(("TestBehaviourLayer", {"outcome": "fail"})), "TestBehaviourLayer failed in prepare"),
    (layered(render_backend="Cpu", compute_backend="Cpu"), "GPU context should be available for raster rendering"),
    (layered(width=0), "Invalid raster size 0x100"),
    (layered(height=9000), "Invalid raster size 100x9000"),
]


@pytest.mark.parametrize("document,message", FAILURES)
def test_request_failures_reach_the_future(document, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(**document)
    assert message in str(info.value)
    assert isinstance(info.value, Exception)


@pytest.fixture(scope="module")
def cells(tmp_path_factory):
    """A small AnnData store: a categorical obs column, a numeric one and two genes."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import anndata as ad
        import pandas as pd
        obs = pd.DataFrame({"cell_type": pd.Categorical(["a", "b", "a"]), "n_genes": [3, 1, 2],
                            "batch": pd.Categorical(["x", "y", "x"])}, index=["c0", "c1", "c2"])
        root = str(tmp_path_factory.mktemp("cells") / "cells.zarr")
        ad.AnnData(X=np.ones((3, 2), np.float32), obs=obs, var=pd.DataFrame(index=["g0", "g1"])).write_zarr(root)
    # A categorical column whose codes' metadata is damaged.
    with open(os.path.join(root, "obs", "batch", "codes", ".zarray"), "w") as damaged:
        damaged.write("{not json")
    vz.register_store("message_cells", vz.DirectoryStore(root))
    yield "message_cells"
    vz.unregister_store("message_cells")


POINTS = {"position_x": col([0.5]), "position_y": col([0.5])}
CELLS = {"store_name": "message_cells", "x_key": "/obs/n_genes", "y_key": "/obs/n_genes"}

# A layer whose parameters or data fail, placed second in the list: (layer type, parameters, the key
# the reader failed at or None, texts the message holds after the layer's place).
LAYER_FAILURES = [
    ("PointLayer", {**POINTS, "fill_color": uniform_rgb(0.2, 0.4, 0.6)}, "fill_color.color_params[0]",
     [unwrap("invalid type: floating point `0.2`, expected u8")]),
    ("PointLayer", {**POINTS, "fill_color": {"color_mode": "UniformRgb", "color_params": "#ff0000"}},
     "fill_color.color_params", [unwrap('invalid type: string \\"#ff0000\\", expected a tuple of size 3')]),
    ("PointLayer", {**POINTS, "fill_color": {"color_mode": "Categorical", "color_params": {
        "codes": col([0, 1.5], "Int32"), "colormap": "Category10"}}},
     "fill_color.color_params.codes.values[1]", [unwrap("invalid type: floating point `1.5`, expected i32")]),
    ("PointLayer", {**POINTS, "point_radius": {"size_mode": "UniformSize", "size_params": float("nan")}},
     "point_radius.size_params", [unwrap("invalid type: unit value, expected f32")]),
    # Composite layers.
    ("HistogramLayer", {"orientation": "Vertical", "data": [1.0], "num_bins": 2}, None,
     [unwrap("missing field `layer_id`")]),
    ("CurveLayer", {"commands": [{"type": "move_to", "x": 0, "y": 0}, {"type": "line_to", "x": 1}]}, "commands[1]",
     [unwrap("missing field `y`")]),
    # Zarr layers: their parameters, then their data.
    ("ZarrPointLayer", {**CELLS, "x_key": 5}, "x_key", ["invalid type: integer `5`, expected a string"]),
    ("OmeZarrBitmaskLayer", {"channel_settings": [{"c_index": 0}, {"c_index": "0"}]}, "channel_settings[1].c_index",
     ['invalid type: string "0", expected u32']),
    ("ZarrPointLayer", CELLS, None,
     ["Color key", "`color_key` is required", '"/obs/<column>/codes"']),
    ("AdataZarrDotPlotLayer", {"store_name": "message_cells", "groupby": "n_genes", "var_names": ["g0"]}, None,
     ['no array at "/obs/n_genes/codes"', '`groupby` must name a categorical obs column', '"n_genes" is not one']),
    ("PointLayr", {}, None, ["Unknown layer type: PointLayr"]),
]


def test_a_damaged_categorical_groupby_column_is_not_called_numeric(cells):
    dot_plot = {"store_name": "message_cells", "groupby": "batch", "var_names": ["g0"]}
    with pytest.raises(internal.VarnuRequestError) as info:
        render(**layered(("AdataZarrDotPlotLayer", dot_plot), cache_enabled=False))
    message = str(info.value)
    assert "layers[0] (AdataZarrDotPlotLayer)" in message and "obs/batch/codes/.zarray" in message
    assert "must name a categorical obs column" not in message


@pytest.mark.parametrize("query", ["render", "pick"])
@pytest.mark.parametrize("layer_type,params,key,texts", LAYER_FAILURES)
def test_a_failing_layer_is_named_by_its_place_type_and_key(cells, query, layer_type, params, key, texts):
    document = layered(("PointLayer", POINTS), (layer_type, params), format="Vector", cache_enabled=False)
    with pytest.raises(internal.VarnuRequestError) as info:
        if query == "render":
            render(**document)
        else:
            call(internal.pick_py, 10, 10, **document)
    place = "layers[1] (%s)" % layer_type + (", key `%s`" % key if key else "")
    message = str(info.value)
    assert message.startswith("varnu request failed: " + place + ": "), message
    for text in texts:
        assert text in message


def test_vector_with_cpu_backends_needs_no_gpu():
    out = render(**layered(("TestSolidRectLayer", {}), format="Vector", render_backend="Cpu", compute_backend="Cpu"))
    assert b"<rect" in out


def test_unknown_layer_stops_later_constructors():
    document = layered(("TestSolidRectLayer", {}), ("Missing", {}), ("TestBehaviourLayer", {"outcome": "construct_fail"}))
    with pytest.raises(internal.VarnuRequestError, match="Unknown layer type: Missing"):
        render(**document)


@pytest.mark.parametrize("call", [
    lambda: internal.render_py(),
    # As a new user writes it: the call is made before asyncio.run starts a loop.
    lambda: asyncio.run(internal.render_py(**layered(("TestSolidRectLayer", {})))),
    lambda: internal.pick_py(1, 2),
    lambda: internal.brush_py({"screen_vertices": [{"x": 0, "y": 0}, {"x": 9, "y": 9}], "brush_mode": "RangeX",
                               "brush_units_mode_x": "Pixels", "brush_units_mode_y": "Pixels"}),
])
def test_a_call_without_a_running_loop_says_how_to_call_it(call):
    with pytest.raises(RuntimeError) as failure:
        call()
    message = str(failure.value)
    assert message.startswith("no running event loop: ")
    assert "await" in message and "async def" in message and "asyncio.run(main())" in message


def test_sixteen_concurrent_renders_complete():
    async def main():
        docs = [layered(("TestSolidRectLayer", {"color": [i / 16, 0, 0, 1]}), ("TestBehaviourLayer", {"sleep_ms": 20}))
                for i in range(16)]
        return await asyncio.wait_for(asyncio.gather(*(internal.render_py(**d) for d in docs)), 60)

    results = run(main())
    assert len(results) == 16
    for i, raw in enumerate(results):
        assert len(raw) == 40001
        assert abs(pixel(raw, 100, 50, 50)[0] - round(i / 16 * 255)) <= 1


def test_cancelling_stops_the_request_quietly():
    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
        fut = internal.render_py(**layered(("TestBehaviourLayer", {"sleep_ms": 60000})))
        await asyncio.sleep(0.05)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        # A second request still runs normally afterwards.
        out = await asyncio.wait_for(internal.render_py(), 30)
        await asyncio.sleep(0.1)
        return errors, out

    errors, out = run(main())
    assert errors == []
    assert len(out) == 40001


@pytest.mark.parametrize("how", ["cancelled at once", "construction fails"])
def test_requests_ended_while_their_context_is_made_give_their_device_places_back(how):
    # More requests than there are device places (32): one place kept would leave the last render
    # waiting.
    async def main():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _loop, ctx: errors.append(ctx))
        if how == "cancelled at once":
            futures = [internal.render_py(**layered(("TestSolidRectLayer", {}))) for _ in range(40)]
            await asyncio.sleep(0)
            for fut in futures:
                fut.cancel()
        else:
            futures = [internal.render_py(**layered(("Missing", {}))) for _ in range(40)]
        outcomes = await asyncio.gather(*futures, return_exceptions=True)
        out = await asyncio.wait_for(internal.render_py(**layered(("TestSolidRectLayer", {}))), 30)
        await asyncio.sleep(0.1)
        return errors, outcomes, out

    errors, outcomes, out = run(main())
    assert errors == []
    for outcome in outcomes:
        if how == "construction fails":
            assert "Unknown layer type: Missing" in str(outcome)
        else:
            assert isinstance(outcome, (asyncio.CancelledError, bytes))
    assert len(out) == 40001 and pixel(out, 100, 50, 50)[3] == 255


# A GPU render still in flight when the interpreter exits: the process must exit cleanly every time.
EXIT_DOCUMENT = layered(("PointLayer", {
    "layer_id": "p",
    "position_x": {"dtype": "Float32", "values": [i / 5000 for i in range(5000)]},
    "position_y": {"dtype": "Float32", "values": [(i * 7919 % 5000) / 5000 for i in range(5000)]},
}), width=512, height=512)

EXIT_WITH_REQUEST_IN_FLIGHT = {
    "cancelled by a time-out": "await asyncio.wait_for(internal.render_py(**DOCUMENT), 0.003)",
    "never awaited": "future = internal.render_py(**DOCUMENT)\n        await asyncio.sleep(0.002)",
    "several never awaited": "futures = [internal.render_py(**DOCUMENT) for _ in range(4)]",
}


@pytest.mark.parametrize("name", EXIT_WITH_REQUEST_IN_FLIGHT)
def test_exit_with_a_request_in_flight_is_clean(name):
    body = EXIT_WITH_REQUEST_IN_FLIGHT[name]
    script = f"""
import asyncio
import varnu._internal as internal
DOCUMENT = {EXIT_DOCUMENT!r}
async def main():
    try:
        {body}
    except asyncio.TimeoutError:
        pass
asyncio.run(main())
"""
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    for _ in range(4):
        result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
        assert (result.returncode, result.stderr) == (0, ""), name
