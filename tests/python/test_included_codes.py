"""Included codes meet a column's codes by the column's own rule: over an integer column of any
width both are taken as their low 32 bits read as a signed 32-bit integer, so that a code is
written as the column stores it (4294967295 in a Uint32 column) or as its i32 (-1). Every layer
family filters, draws, writes and picks exactly the elements that numpy's isin keeps of those
32-bit codes."""

import numpy as np
import pytest
import zarr

from conftest import col, pick, render, svg, uniform_rgb, unwrap

import varnu._internal as internal
import varnu.zarr as vz

RED = uniform_rgb(255, 0, 0)

# (dtype, codes of six elements, included codes): each keeps some elements and drops others.
CASES = {
    "Uint32 as stored": ("Uint32", [0, 1, 4294967295, 2147483648, 7, 4294967294], [4294967295, 2147483648, 1]),
    "Uint32 as i32": ("Uint32", [0, 1, 4294967295, 2147483648, 7, 4294967294], [-1, -2147483648]),
    "Uint64 above 2^63": ("Uint64", [2**64 - 1, 2**32 + 1, 5, 4294967295, 0, 2**63],
                          [2**64 - 1, 1, 2**63 - 1 - 2**32]),
    "Int64 beyond 32 bits": ("Int64", [-1, 4294967295, -2**63, 2**32 + 3, 3, 7], [4294967295, 0, 3]),
    "Int32 beside wide codes": ("Int32", [-1, 5, 0, -2**31, 2**31 - 1, 6], [4294967295, 2**32 + 5, 2**31]),
    "Int8 beside wide codes": ("Int8", [-1, 5, 0, -128, 127, 6], [4294967295, 255, 2**64 - 128]),
}
N = 6
XS = [(k + 0.5) / N for k in range(N)]  # element k is drawn around output pixel (100 * XS[k], 50)


def low32(values):
    """The i32 of the low 32 bits of each integer."""
    return np.array([v & 0xFFFFFFFF for v in values], np.uint32).view(np.int32)


def kept(codes, included):
    keep = np.isin(low32(codes), low32(included))
    assert keep.any() and not keep.all()
    return keep


def categorical(codes, included):
    return {"criteria_mode": "Categorical", "criteria_params": {"codes": codes, "included_codes": included}}


def keep_mask(keep):
    """The criterion that keeps exactly the elements `keep` marks, as 0/1 codes."""
    return categorical(col(keep.astype(int).tolist(), "Uint8"), [1])


def points(criteria):
    return ("PointLayer", {"layer_id": "m", "position_x": col(XS), "position_y": col([0.5] * N),
                           "point_radius": {"size_mode": "UniformSize", "size_params": 4}, "fill_color": RED,
                           "filtering_criteria": criteria})


def lines(criteria):
    return ("LineLayer", {"layer_id": "m", "source_position_x": col(XS), "source_position_y": col([0.4] * N),
                          "target_position_x": col(XS), "target_position_y": col([0.6] * N), "stroke_color": RED,
                          "stroke_width": {"size_mode": "UniformSize", "size_params": 3},
                          "filtering_criteria": criteria})


def rects(criteria):
    return ("RectLayer", {"layer_id": "m", "position_x0": col([x - 0.04 for x in XS]),
                          "position_y0": col([0.4] * N), "position_x1": col([x + 0.04 for x in XS]),
                          "position_y1": col([0.6] * N), "fill_color": RED, "filtering_criteria": criteria})


def texts(criteria):
    return ("TextLayer", {"layer_id": "m", "text_vec": ["T"] * N, "position_x": col(XS), "position_y": col([0.5] * N),
                          "filtering_criteria": criteria})


def expect_same_marks(layer, by_codes, by_mask, unfiltered, keep):
    """The layer filtered by the codes draws, writes and picks what it does filtered by the kept
    elements' mask; and something differs from the unfiltered layer."""
    assert render(layer(by_codes)) == render(layer(by_mask))
    assert render(layer(by_codes)) != render(layer(unfiltered))
    assert svg(layer(by_codes)) == svg(layer(by_mask))
    for k in range(N):
        got = pick(round(100 * XS[k]), 50, layer(by_codes))
        assert got == pick(round(100 * XS[k]), 50, layer(by_mask)), k
        if keep[k]:
            assert got[0]["info"]["index"] == str(k), k


@pytest.mark.parametrize("layer", [points, lines, rects, texts], ids=lambda f: f.__name__)
@pytest.mark.parametrize("dtype,codes,included", CASES.values(), ids=CASES.keys())
def test_mark_layers_keep_what_isin_keeps_of_the_32_bit_codes(layer, dtype, codes, included):
    keep = kept(codes, included)
    expect_same_marks(layer, [categorical(col(codes, dtype), included)], [keep_mask(keep)], [], keep)


def bitmask(criteria):
    """Objects 1..N side by side, one texel each, scaled onto the unit data square."""
    model = [1 / N, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    return ("BitmaskLayer", {"layer_id": "m", "shape": [1, 1, N], "data": col(range(1, N + 1), "Uint8"),
                             "channel_settings": [{"fill_color": RED, "filtering_criteria": criteria}],
                             "data_unit_mode_x": "Data", "data_unit_mode_y": "Data", "model_matrix": model})


@pytest.mark.parametrize("dtype,codes,included", CASES.values(), ids=CASES.keys())
def test_bitmask_objects_keep_what_isin_keeps_of_the_32_bit_codes(dtype, codes, included):
    keep = kept(codes, included)
    by_codes, by_mask = [categorical(col(codes, dtype), included)], [keep_mask(keep)]
    assert render(bitmask(by_codes)) == render(bitmask(by_mask)) != render(bitmask([]))
    assert svg(bitmask(by_codes)) == svg(bitmask(by_mask))
    for k in range(N):
        got = pick(round(100 * XS[k]), 50, bitmask(by_codes))
        assert got == pick(round(100 * XS[k]), 50, bitmask(by_mask)), k
        assert got[0]["info"]["channel_0"] == (str(k + 1) if keep[k] else "0"), k


ZARR_DTYPES = {"Uint32": np.uint32, "Uint64": np.uint64, "Int64": np.int64, "Int32": np.int32, "Int8": np.int8}


@pytest.fixture(scope="module")
def code_store(tmp_path_factory):
    """Each case's codes as an array written by zarr (named by its case number), the kept mask of
    each beside it, and the point positions."""
    root = str(tmp_path_factory.mktemp("zarr") / "codes.zarr")
    group = zarr.open_group(root, mode="w")
    group.create_dataset("x", data=np.array(XS, np.float32))
    group.create_dataset("y", data=np.full(N, 0.5, np.float32))
    group.create_dataset("v", data=np.arange(N, dtype=np.float32))
    for i, (dtype, codes, included) in enumerate(CASES.values()):
        group.create_dataset(f"codes_{i}", data=np.array(codes, ZARR_DTYPES[dtype]))
        group.create_dataset(f"kept_{i}", data=kept(codes, included).astype(np.uint8))
    vz.register_store("included_codes", vz.DirectoryStore(root))
    yield root
    vz.unregister_store("included_codes")


def zarr_categorical(key, included):
    return {"criteria_mode": "Categorical", "criteria_params": {"codes_key": key, "included_codes": included}}


def zarr_points(criteria):
    return ("ZarrPointLayer", {"layer_id": "m", "store_name": "included_codes", "x_key": "/x", "y_key": "/y",
                               "color_key": "/codes_0", "point_radius": 4, "filtering_criteria": criteria})


def zarr_histogram(criteria):
    return ("ZarrHistogramLayer", {"layer_id": "m", "store_name": "included_codes", "data_key": "/v", "num_bins": N,
                                   "filtering_criteria": criteria})


@pytest.mark.parametrize("case", range(len(CASES)), ids=CASES.keys())
def test_zarr_layers_keep_what_isin_keeps_of_the_32_bit_codes(code_store, case):
    dtype, codes, included = list(CASES.values())[case]
    keep = kept(codes, included)
    by_codes, by_mask = [zarr_categorical(f"/codes_{case}", included)], [zarr_categorical(f"/kept_{case}", [1])]
    expect_same_marks(zarr_points, by_codes, by_mask, [], keep)
    # One bin per element: the kept elements' bins hold one value each, the others none.
    assert render(zarr_histogram(by_codes), cache_enabled=False) == render(zarr_histogram(by_mask), cache_enabled=False)
    assert svg(zarr_histogram(by_codes), cache_enabled=False) == svg(zarr_histogram(by_mask), cache_enabled=False)


@pytest.mark.parametrize("value, message", [
    # Python integers beyond 64 bits are refused as the document is read, as anywhere in it.
    (2**64, "invalid type: integer `18446744073709551616` as u128, expected any value"),
    (-2**63 - 1, "invalid type: integer `-9223372036854775809` as i128, expected any value"),
    (1.0, unwrap("invalid type: floating point `1.0`, expected i64 or u64")),
    ("1", unwrap('invalid type: string \\"1\\", expected i64 or u64')),
    (None, unwrap("invalid type: unit value, expected i64 or u64")),
])
def test_included_codes_beyond_64_bits_or_not_integers_fail(value, message):
    with pytest.raises((internal.VarnuError, internal.VarnuRequestError)) as info:
        render(points([categorical(col([1] * N, "Uint32"), [1, value])]))
    assert message in str(info.value)
