"""Lists of numbers in layer parameters: however they are held on the way, the layers, the failure
messages and the snippets see every value with its kind, as the caller gave it."""

import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import col, layered, pick_response, render, unwrap

import varnu._internal as internal


def column_failure(values, dtype):
    """The failure message of a point layer whose position_x is the column."""
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("PointLayer", {"position_x": {"dtype": dtype, "values": values}}))
    return str(info.value)


@pytest.mark.parametrize("values, dtype, message", [
    ([0, 256], "Uint8", "invalid value: integer `256`, expected u8"),
    ((3, -1), "Uint32", "invalid value: integer `-1`, expected u32"),
    ([1.0, 2.0], "Uint8", "invalid type: floating point `1.0`, expected u8"),
    ([1, 2.5], "Int16", "invalid type: floating point `2.5`, expected i16"),
    ([5, 2**63], "Int64", "invalid value: integer `9223372036854775808`, expected i64"),
    ([-2**63, 2**64 - 1], "Uint64", "invalid value: integer `-9223372036854775808`, expected u64"),
    ([0, True], "Uint8", "invalid type: boolean `true`, expected u8"),
    ([0.5, "x"], "Float32", 'invalid type: string \\"x\\", expected f32'),
    # Integer columns have no NaN for null to stand for.
    ([1, None], "Int32", "invalid type: unit value, expected i32"),
    ([None], "Uint8", "invalid type: unit value, expected u8"),
    ([[1.0]], "Float32", "invalid type: sequence, expected f32"),
])
def test_column_elements_are_checked_with_the_column_messages(values, dtype, message):
    assert unwrap(message) in column_failure(values, dtype)


def test_an_integer_column_refuses_null_naming_the_element():
    assert "key `position_x.values[1]`" in column_failure([1, None, 2], "Int64")


# A float column holding null, as JSON writes NaN and infinities, and the same column with NaN.
NULL_COLUMNS = {
    "Float32 position": lambda v: ("PointLayer", {"position_x": col([0.2, v, 0.7]), "position_y": col([0.5] * 3),
                                                  "point_radius": {"size_mode": "UniformSize", "size_params": 4}}),
    "Float64 position": lambda v: ("PointLayer", {"position_x": col([0.2, 0.5, 0.7], "Float64"),
                                                  "position_y": col([0.5, v, 0.5], "Float64"),
                                                  "point_radius": {"size_mode": "UniformSize", "size_params": 4}}),
    "histogram values": lambda v: ("HistogramLayer", {"layer_id": "h", "orientation": "Vertical", "num_bins": 3,
                                                      "data": [0.1, v, 0.3, 0.3, 0.5]}),
    "bar quantities": lambda v: ("BarPlotLayer", {
        "layer_id": "b", "orientation": "Vertical", "identifier": ["a", "b", "c"], "quantity": [0.25, v, 0.75],
        "data_unit_mode_for_identifier_dim": "Pixels", "data_unit_mode_for_quantity_dim": "Data"}),
}


@pytest.mark.parametrize("output", ["Raster", "Vector"])
@pytest.mark.parametrize("column", NULL_COLUMNS)
def test_null_in_a_float_column_reads_as_nan(column, output):
    layer = NULL_COLUMNS[column]
    document = dict(width=60, height=40, format=output, margin_left=10, margin_bottom=10)
    assert render(layer(None), **document) == render(layer(math.nan), **document)


def test_numbers_where_a_record_or_mode_stands_read_as_the_list_they_are():
    # A list of numbers in place of a tagged mode: its first element is no variant name.
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("PointLayer", {"fill_color": [0.5, 1.0]}))
    assert unwrap("invalid type: floating point `0.5`, expected variant identifier") in str(info.value)
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("PointLayer", {"fill_color": {"color_mode": "UniformRgb", "color_params": (255, 0)}}))
    assert unwrap("invalid length 2, expected a tuple of size 3") in str(info.value)
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("PointLayer", [1, 2]))
    assert unwrap("invalid type: integer `1`, expected a string") in str(info.value)


def test_columns_of_every_kind_of_list_draw_and_pick_their_values():
    big = 2**64 - 1
    layer = ("PointLayer", {
        "layer_id": "p",
        "position_x": {"dtype": "Float32", "values": (0.25, 0.75)},
        "position_y": {"values": [0, 1], "dtype": "Float64"},
        "point_radius": {"size_mode": "InstancedSize", "size_params": {"values": {"dtype": "Uint64",
                                                                                  "values": [2, big]}}},
    })
    answer = pick_response(25, 1, layer)
    assert answer["layer_results"] == [{"layer_id": "p", "info": {"index": "0", "x": "0.25", "y": "0"}}]


def test_snippets_print_each_list_as_given():
    params = {
        "floats": [0.1, 1e20, -0.0, math.nan, math.inf, 2.0],
        "ints": (0, -5, 7),
        "unsigned": [2**64 - 1, 0],
        "mixed": [1, 2.5, -3],
        "far_apart": [-1, 2**64 - 1],
        "nested": [[1, 2], [3.5]],
    }
    text = internal.render_to_script_py(code_format="Json", **layered(("PointLayer", params)))
    printed = json.loads(text)["plot_params"]["layers"][0]["layer_params"]
    assert printed == {
        "floats": [0.1, 1e20, -0.0, None, None, 2.0],
        "ints": [0, -5, 7],
        "unsigned": [2**64 - 1, 0],
        "mixed": [1, 2.5, -3],
        "far_apart": [-1, 2**64 - 1],
        "nested": [[1, 2], [3.5]],
    }
    assert [type(v) for v in printed["mixed"]] == [int, float, int]
    assert "2.0\n" in text and "-0.0," in text and "1e+20," in text
    python = internal.render_to_script_py(code_format="ExpressionPython", **layered(("PointLayer", params)))
    assert "None" in python and "18446744073709551615" in python


LONG = 4 * 2**17 + 5  # long enough to be read in slices side by side


@pytest.mark.parametrize("at", [1, 2**17, 2 * 2**17 + 1, LONG // 2 + 1, 3 * LONG // 4, LONG - 1])
def test_long_lists_read_as_short_ones_wherever_another_item_stands(at):
    values = [0.5] * LONG
    values[at] = "x"
    assert unwrap('invalid type: string \\"x\\", expected f32') in column_failure(values, "Float32")
    values[at] = 7  # an int among floats: read as the numbers they are
    params = {"floats": values}
    text = internal.render_to_script_py(code_format="Json", **layered(("PointLayer", params)))
    printed = json.loads(text)["plot_params"]["layers"][0]["layer_params"]["floats"]
    assert printed[at] == 7 and isinstance(printed[at], int)
    assert printed[:at] == values[:at] and printed[at + 1:] == values[at + 1:]


def test_long_float_lists_keep_every_value():
    values = [i / 7 for i in range(LONG)]
    text = internal.render_to_script_py(code_format="Json", **layered(("PointLayer", {"floats": tuple(values)})))
    assert json.loads(text)["plot_params"]["layers"][0]["layer_params"]["floats"] == values


# numpy scalars of every numeric kind and width, with the Python numbers they stand for.
NUMPY_SCALARS = [
    (np.float16(0.5), 0.5), (np.float32(0.1), 0.10000000149011612), (np.float64(0.1), 0.1),
    (np.longdouble(0.25), 0.25), (np.int8(-3), -3), (np.int16(300), 300), (np.int32(-70000), -70000),
    (np.int64(-2**63), -2**63), (np.uint8(255), 255), (np.uint16(65535), 65535), (np.uint32(2**32 - 1), 2**32 - 1),
    (np.uint64(2**64 - 1), 2**64 - 1), (np.bool_(True), True), (np.bool_(False), False),
]


def printed_params(params, **document):
    text = internal.render_to_script_py(code_format="Json", **layered(("PointLayer", params)), **document)
    return json.loads(text)["plot_params"]["layers"][0]["layer_params"]


@pytest.mark.parametrize("value,number", NUMPY_SCALARS, ids=lambda v: "%s(%s)" % (type(v).__name__, v))
def test_numpy_scalars_read_as_the_python_numbers_they_stand_for(value, number):
    def params(v):
        return {"alone": v, "in_a_list": [v, 1], "in_a_map": {"k": v}, "domain": (0, v)}

    given, python = printed_params(params(value)), printed_params(params(number))
    assert given == python
    assert [type(v) for v in given.values()] == [type(v) for v in python.values()]
    assert type(given["alone"]) is type(number)


def test_a_domain_ending_at_a_float32_maximum_draws_as_its_python_float():
    values = np.array([0.5, 1.0, 2.0], np.float32)

    def drawn(high):
        return render(("PointLayer", {"position_x": col([0.2, 0.5, 0.8]), "position_y": col([0.5] * 3),
                                      "fill_color": {"color_mode": "Quantitative", "color_params": {
                                          "values": col(values.tolist()), "colormap": "Viridis",
                                          "domain": [0, high]}}}), width=40, height=40)

    assert drawn(values.max()) == drawn(float(values.max()))


@pytest.mark.parametrize("document", [
    layered(("PointLayer", {"position_x": {"dtype": "Float32", "values": np.zeros(3, np.float32)}})),
    layered(camera_view=np.eye(4)),
])
def test_numpy_arrays_are_refused_naming_tolist(document):
    with pytest.raises(internal.VarnuError) as info:
        internal.render_to_script_py(code_format="Json", **document)
    assert "ndarray" in str(info.value) and "`.tolist()`" in str(info.value)


def test_numpy_brush_vertices_are_refused_naming_tolist():
    brush = {"brush_mode": "Rect", "brush_units_mode_x": "Data", "brush_units_mode_y": "Data",
             "screen_vertices": np.zeros((2, 2))}
    with pytest.raises(internal.VarnuError) as info:
        internal.brush_py(brush, **layered())
    assert "ndarray" in str(info.value) and "`.tolist()`" in str(info.value)


def test_the_module_reads_documents_without_numpy():
    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # import numpy now fails
        import varnu._internal as vi
        doc = dict(plot_type="LayeredPlot", plot_params={"layers": [{"layer_type": "A", "layer_params": {"x": [0.5]}}]})
        print(vi.render_to_script_py(code_format="Json", **doc).count("0.5"))
        try:
            vi.render_to_script_py(code_format="Json", extra=1j, **doc)
        except vi.VarnuError as e:
            print(e)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(internal.__file__))))
    assert result.stdout.splitlines() == ["1", "argument 'extra' (1j): unsupported type complex"], result.stderr
