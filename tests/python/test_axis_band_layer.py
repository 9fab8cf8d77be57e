"""AxisBandLayer end to end: one tick per category at its band's centre, names as labels."""

import pytest

from conftest import pixel, render, svg, unwrap
from test_axis_linear_layer import parts

import varnu._internal as internal

VIEW = dict(width=300, height=100)


def band_axis(domain, **params):
    params.setdefault("layer_id", "cats")
    return ("AxisBandLayer", {"domain": list(domain), **params})


def test_bottom_axis_ticks_at_band_centres():
    out = svg(band_axis("abc"), **VIEW)
    segments, labels = parts(out)
    # SVG y runs downward: y = 0 is row 100, ticks reach y = -6, labels sit at y = -9.
    assert segments == [(0, 300, 100, 100), (50, 50, 100, 106), (150, 150, 100, 106), (250, 250, 100, 106)]
    assert labels == [("start", 90, 50, 109, "a"), ("start", 90, 150, 109, "b"), ("start", 90, 250, 109, "c")]
    assert 'clipPath id="cats_axis_band_layer_line_sublayer_clip_path"' in out


def test_left_axis_with_margins():
    segments, labels = parts(svg(band_axis("abc", position="Left"), margin_left=20, margin_bottom=10,
                                 margin_top=30, **VIEW))
    # Bands of 20 pixels from y = 10 to 70; ticks from x = 20 to 14, labels at x = 11 aligned End.
    assert segments == [(20, 20, 90, 30), (20, 14, 80, 80), (20, 14, 60, 60), (20, 14, 40, 40)]
    assert [l[:4] for l in labels] == [("end", 0, 11, 80), ("end", 0, 11, 60), ("end", 0, 11, 40)]


def test_thirds_are_single_precision():
    segments, _ = parts(svg(band_axis("abc", position="Right"), **VIEW))
    ys = [100 - s[2] for s in segments[1:]]
    assert ys == pytest.approx([16.666666, 50, 83.333336], abs=1e-4)
    assert segments[1][:2] == (300, 306)


def test_top_axis_and_repeated_names():
    segments, labels = parts(svg(band_axis(["a", "b", "a"], position="Top"), **VIEW))
    assert [s[0] for s in segments[1:]] == [50, 150, 250]  # every entry ticks at its own band
    assert [(l[0], l[1], l[3], l[4]) for l in labels] == [("start", -90, -9, "a"), ("start", -90, -9, "b"),
                                                        ("start", -90, -9, "a")]
    assert segments[1][2:] == (0, -6)


def test_empty_domain_draws_only_the_domain_line():
    out = svg(band_axis([]), **VIEW)
    assert parts(out) == ([(0, 300, 100, 100)], [])
    assert "<text" not in out
    assert parts(svg(("AxisBandLayer", {}), **VIEW)) == ([(0, 300, 100, 100)], [])


def test_gpu_draws_ticks():
    w, h = 60, 40
    raw = render(band_axis("ab", position="Bottom"), width=w, height=h, margin_bottom=19.5, margin_left=0.5,
                 margin_right=0.5)
    black = (0, 0, 0, 255)
    assert [pixel(raw, w, x, 20) for x in (1, 30, 58)] == [black] * 3  # the domain line, row 20 from the top
    assert [pixel(raw, w, 15, y) for y in (21, 25)] == [black] * 2  # tick of "a" at x = 15.25
    assert pixel(raw, w, 15, 19)[3] == 0  # ticks point away from the plot


@pytest.mark.parametrize("params,message", [
    ({"domain": "abc"}, unwrap('invalid type: string \\"abc\\", expected a sequence')),
    ({"domain": [1]}, unwrap("invalid type: integer `1`, expected a string")),
    ({"position": "Middle"}, unwrap("unknown variant `Middle`, expected one of `Top`, `Right`, `Bottom`, `Left`")),
])
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("AxisBandLayer", params))
    assert message in str(info.value)
