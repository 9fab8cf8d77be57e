"""HistogramLayer end to end: bin counts through the drawn bar heights, bin labels, colours, errors."""

import numpy as np
import pytest

from conftest import pixel, render, svg, unwrap
from test_axis_linear_layer import parts
from test_bar_plot_layer import bars

import varnu._internal as internal

# Bar heights in data units over y 0..4 on a 200-pixel-high plot: 50 pixels per count.
# The camera shows data y 0..4 over the plot's height.
QUARTER_Y = [1, 0, 0, 0, 0, 0.25, 0, 0, 0, 0, 1, 0, 0, -0.75, 0, 1]
VIEW = dict(width=300, height=200, camera_view=QUARTER_Y, aspect_ratio_mode="Ignore", cache_enabled=False)


def histogram(data, num_bins, **params):
    params.setdefault("layer_id", "hist")
    params.setdefault("orientation", "Vertical")
    return ("HistogramLayer", {"data": list(data), "num_bins": num_bins, **params})


def counts_and_labels(layer, **view):
    """The bar heights in counts and the category labels of a rendered histogram."""
    out = svg(layer, **{**VIEW, **view})
    counts = [b[4] / 50 for b in bars(out)]
    labels = [l[4] for l in parts(out)[1] if "\u2013" in l[4]]
    return counts, labels


@pytest.mark.parametrize("data,num_bins,bounds,counts,labels", [
    # Extent [0, 3]; 3 is clamped into the last bin.
    ([0, 1, 2, 3], 2, {}, [2, 2], ["0.00\u20131.50", "1.50\u20133.00"]),
    ([0, 0.5, 1, 2, 3, 3, 3], 3, {}, [2, 1, 4], ["0.00\u20131.00", "1.00\u20132.00", "2.00\u20133.00"]),
    # Given bounds: values below go to the first bin, values above to the last.
    ([0, 1, 1.2, 1.7, 3], 2, {"data_min": 1, "data_max": 2}, [3, 2], ["1.00\u20131.50", "1.50\u20132.00"]),
    # One bound alone is ignored: the data's extent applies.
    ([0, 1, 1.2, 1.7, 3], 2, {"data_min": 1}, [3, 2], ["0.00\u20131.50", "1.50\u20133.00"]),
    ([0, 1, 1.2, 1.7, 3], 2, {"data_max": 2, "data_min": None}, [3, 2], ["0.00\u20131.50", "1.50\u20133.00"]),
    # A bound that is not a finite number is no bound.
    ([0, 1, 1.2, 1.7, 3], 2, {"data_max": 2, "data_min": float("nan")}, [3, 2], ["0.00\u20131.50", "1.50\u20133.00"]),
    ([0, 1, 1.2, 1.7, 3], 2, {"data_min": 1, "data_max": float("inf")}, [3, 2], ["0.00\u20131.50", "1.50\u20133.00"]),
    # No spread: every value, infinite ones too, in the first bin (numpy would centre a bin on 2).
    ([2, 2, 2], 3, {}, [3, 0, 0], ["2.00\u20132.00"] * 3),
    ([float("inf"), 2, 2, float("-inf")], 3, {}, [4, 0, 0], ["2.00\u20132.00"] * 3),
    # Values that are not numbers are counted nowhere and do not spoil the extent.
    ([float("nan"), 0, 4], 2, {}, [1, 1], ["0.00\u20132.00", "2.00\u20134.00"]),
    # Infinite values do not spoil it either: they are counted in the end bins.
    ([0, 1, 2, 3, float("inf")], 2, {}, [2, 3], ["0.00\u20131.50", "1.50\u20133.00"]),
    ([float("-inf"), 0, 1, 2, 3], 2, {}, [3, 2], ["0.00\u20131.50", "1.50\u20133.00"]),
    ([float("inf"), 0, float("-inf"), 1, 1, 4], 4, {"data_min": 1, "data_max": 2}, [4, 0, 0, 2],
     ["1.00\u20131.25", "1.25\u20131.50", "1.50\u20131.75", "1.75\u20132.00"]),
    # Values single precision cannot tell apart are binned from their own 64-bit values, and their
    # edges (beyond 1e6: in exponent form) take the digits that read them within half a bin.
    ([1e8 + k for k in range(10)], 10, {}, [1] * 10,
     ["1.0000000%02de8\u20131.0000000%02de8" % (9 * k, 9 * k + 9) for k in range(10)]),
    # Edges two decimals would print alike take the digits that tell them apart.
    ([0.001, 0.002, 0.003, 0.004], 4, {}, [1, 1, 1, 1],
     ["0.0010\u20130.0018", "0.0018\u20130.0025", "0.0025\u20130.0033", "0.0033\u20130.0040"]),
])
def test_bin_counts_and_labels(data, num_bins, bounds, counts, labels):
    assert counts_and_labels(histogram(data, num_bins, **bounds)) == (counts, labels)


# One count per pixel over the 200-pixel-high plot.
COUNT_PIXELS = [1, 0, 0, 0, 0, 1 / 200, 0, 0, 0, 0, 1, 0, 0, 1 / 200 - 1, 0, 1]


@pytest.mark.parametrize("seed,num_bins", [(1, 16), (2, 7), (3, 50)])
def test_counts_of_values_beyond_single_precision_agree_with_numpy(seed, num_bins):
    rng = np.random.default_rng(seed)
    data = np.concatenate([rng.normal(2.5e8, 40, 150), np.round(rng.normal(1.7e9, 300, 50)) - 1.45e9])
    heights, labels = counts_and_labels(histogram(data.tolist(), num_bins), camera_view=COUNT_PIXELS)
    assert [round(h * 50) for h in heights] == np.histogram(data, num_bins)[0].tolist()
    assert len(set(labels)) == num_bins


def test_bars_geometry_and_default_colour():
    out = svg(histogram([0, 1, 2, 3], 2), **VIEW)
    assert bars(out) == [("rgb(76, 120, 168)", 2, 100, 146, 100), ("rgb(76, 120, 168)", 152, 100, 146, 100)]
    segments = parts(out)[0]
    assert [s[0] for s in segments if s[2:] == (200, 206)] == [75, 225]  # category ticks at band centres
    # Bins that print the same label still take a band each.
    out = svg(histogram([2, 2, 2], 3), **VIEW)
    assert [b[1:] for b in bars(out)] == [(2, 50, 96, 150), (102, 200, 96, 0), (202, 200, 96, 0)]
    segments, labels = parts(out)
    assert [s[0] for s in segments if s[2:] == (200, 206)] == [50, 150, 250]
    assert [(l[2], l[4]) for l in labels if "\u2013" in l[4]] == [(50, "2.00\u20132.00"), (150, "2.00\u20132.00"),
                                                                 (250, "2.00\u20132.00")]


def test_horizontal_histogram():
    quarter_x = [0.25, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.75, 0, 0, 1]
    out = svg(histogram([0, 1, 2, 3, 3], 2, orientation="Horizontal"), **dict(VIEW, camera_view=quarter_x))
    # Bands up the plot; lengths along x at 75 pixels per count.
    assert [b[1:] for b in bars(out)] == [(0, 102, 150, 96), (0, 2, 225, 96)]


def edge_values(label):
    """The two numbers a bin label reads."""
    lo, hi = label.split("\u2013")
    return float(lo), float(hi)


@pytest.mark.parametrize("data,num_bins,longest", [
    ([0, 1e-25], 3, 17), ([1e-20, 1.3e-20], 3, 17), ([0, 1e30], 3, 15), ([1e300, 4e300], 3, 17),
    ([-1e300, -4e300], 3, 19), ([-3e-30, -1e-30], 4, 19), ([-5, 5], 4, 11), ([0, 1], 3, 9), ([0, 1], 7, 9),
    # Edges a bin width apart far from zero take the digits that tell them apart.
    ([2 ** 40 + k for k in range(4)], 4, 37), ([-(2 ** 40) - k for k in range(4)], 4, 39),
])
def test_bin_labels_read_their_edges_at_any_magnitude(data, num_bins, longest):
    # The edges numpy bins by; every label reads its two within half a bin, distinct bins read
    # differently, and labels stay short.
    edges = np.histogram_bin_edges(data, num_bins)
    counts, labels = counts_and_labels(histogram(data, num_bins))
    assert len(labels) == num_bins and len(set(labels)) == num_bins
    half = (edges[1] - edges[0]) / 2
    read = [edge_values(label) for label in labels]
    assert np.allclose(read, np.c_[edges[:-1], edges[1:]], rtol=0, atol=half)
    assert max(len(label) for label in labels) <= longest


def test_exponent_form_of_tiny_and_huge_bins():
    assert counts_and_labels(histogram([0, 1e-25], 3))[1] == [
        "0.00\u20133.33e-26", "3.33e-26\u20136.67e-26", "6.67e-26\u20131.00e-25"]
    assert counts_and_labels(histogram([0, 1e30], 2))[1] == ["0.00\u20135.00e29", "5.00e29\u20131.00e30"]


@pytest.mark.parametrize("data", [[], [float("nan")] * 3], ids=["no values", "only NaN"])
def test_no_finite_value_draws_empty_bars_without_labels(data):
    out = svg(histogram(data, 4), **VIEW)
    assert [b[4] for b in bars(out)] == [0] * 4
    segments, labels = parts(out)
    assert [l[4] for l in labels if "NaN" in l[4] or "\u2013" in l[4]] == []
    assert [s for s in segments if s[2:] == (200, 206)] == []  # no category ticks either
    assert (0, 0, 200, 0) in segments  # the quantity axis stays


def test_no_bins():
    assert counts_and_labels(histogram([1, 2], 0)) == ([], [])


@pytest.mark.parametrize("colour,expected", [(None, (76, 120, 168, 255)), ([255, 0, 0], (255, 0, 0, 255))])
def test_gpu_bar_colours_and_heights(colour, expected):
    w, h = 40, 20
    raw = render(histogram([0, 1, 1, 1], 2, fill_color=colour), width=w, height=h, camera_view=QUARTER_Y,
                 aspect_ratio_mode="Ignore", cache_enabled=False)
    # Counts 1 and 3: bars 5 and 15 pixels high over x 2..18 and 22..38.
    assert [pixel(raw, w, 10, y) for y in (16, 18)] == [expected] * 2  # row 19 holds the category axis
    assert pixel(raw, w, 10, 12)[3] == 0
    assert [pixel(raw, w, 30, y) for y in (6, 18)] == [expected] * 2
    assert pixel(raw, w, 30, 3)[3] == 0


def test_without_cache_new_data_is_counted():
    first = counts_and_labels(histogram([0, 0, 1], 2, layer_id="fresh"))
    second = counts_and_labels(histogram([0, 1, 1], 2, layer_id="fresh"))
    assert first[0] == [2, 1] and second[0] == [1, 2]


@pytest.mark.parametrize("bins_again", [10, 12])
def test_new_data_under_the_same_id_is_counted_afresh(bins_again):
    # A notebook cell run again with new values under the same id, with the memo cache on.
    rng = np.random.default_rng(bins_again)
    first, second = rng.normal(0, 1, 500), rng.normal(5, 2, 700)
    layer_id = "again_%d" % bins_again

    def drawn(values, bins, cache):
        heights, labels = counts_and_labels(histogram(values.tolist(), bins, layer_id=layer_id),
                                            camera_view=COUNT_PIXELS, cache_enabled=cache)
        return [round(h * 50) for h in heights], labels

    for values, bins in [(first, 10), (second, bins_again), (first, 10)]:
        cached = drawn(values, bins, True)
        assert cached == drawn(values, bins, False)
        assert cached[0] == np.histogram(values, bins)[0].tolist()


@pytest.mark.parametrize("layer_params,message", [
    ({"orientation": "Vertical"}, unwrap("missing field `layer_id`")),
    ({"layer_id": "h", "data": []}, unwrap("missing field `orientation`")),
    ({"layer_id": "h", "orientation": "Vertical", "num_bins": 2}, unwrap("missing field `data`")),
    ({"layer_id": "h", "orientation": "Vertical", "data": []}, unwrap("missing field `num_bins`")),
    (histogram([1], -1)[1], unwrap("invalid value: integer `-1`, expected u32")),
    (histogram([1], float("nan"))[1], unwrap("invalid type: unit value, expected u32")),
    (histogram([1], 2, orientation="Up")[1], unwrap("unknown variant `Up`, expected `Vertical` or `Horizontal`")),
    (histogram([1], 2, fill_color=[0, 0, 256])[1], unwrap("invalid value: integer `256`, expected u8")),
    (["h", None, "Vertical"], unwrap("invalid length 3, expected struct HistogramLayerParams with 8 elements")),
])
def test_construction_errors(layer_params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("HistogramLayer", layer_params))
    assert message in str(info.value)


def test_positional_form():
    positional = ["hist", None, "Vertical", [0, 1, 2, 3], 2, None, None, None]
    assert svg(("HistogramLayer", positional), **VIEW) == svg(histogram([0, 1, 2, 3], 2), **VIEW)
