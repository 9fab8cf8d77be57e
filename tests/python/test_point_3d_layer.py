"""The 3-D point cloud: Point3dLayer through the camera and the fixed perspective."""

import pytest

from conftest import col, pick, pixel, render
from conftest import uniform_rgb as uniform

import varnu._internal as internal


def cloud(xs, ys, zs, **params):
    return ("Point3dLayer", {"position_x": col(xs), "position_y": col(ys), "position_z": col(zs), **params})


def lit(px):
    return px[3] > 0


def test_square_sprite_keeps_its_pixel_size_on_a_wide_plot():
    raw = render(cloud([0], [0], [-3], point_radius=5, point_shape_mode="Square", fill_color=uniform(255, 0, 0)),
                 width=80, height=40)
    # The projected centre is the plot's centre (40, 20); the sprite covers 10 x 10 pixels.
    assert pixel(raw, 80, 35, 15) == (255, 0, 0, 255)
    assert pixel(raw, 80, 44, 24) == (255, 0, 0, 255)
    for x, y in [(34, 20), (45, 20), (40, 14), (40, 25)]:
        assert pixel(raw, 80, x, y) == (0, 0, 0, 0)


def test_circle_discards_the_corners_and_fades_at_the_rim():
    raw = render(cloud([0], [0], [-1], point_radius=5, fill_color=uniform(0, 0, 255)), width=40, height=40)
    assert pixel(raw, 40, 20, 20) == (0, 0, 255, 255)
    assert pixel(raw, 40, 15, 15)[3] <= 2  # the corner of the sprite: faded out or discarded
    rim = pixel(raw, 40, 15, 20)
    assert rim[:3] == (0, 0, 255) and 0 < rim[3] < 255


def test_points_composite_in_index_order_and_near_clipping():
    # The second point lies behind the first but is drawn over it: there is no depth test.
    raw = render(cloud([0, 0], [0, 0], [-1, -2], point_radius=3, point_shape_mode="Square",
                       fill_color={"color_mode": "InstancedRgb", "color_params": {
                           "r_values": col([1, 0], "Uint8"), "g_values": col([0, 0], "Uint8"),
                           "b_values": col([0, 1], "Uint8")}}), width=20, height=20)
    assert pixel(raw, 20, 10, 10)[:3] == (0, 0, 1)
    # Just under 0.2 in front of the camera is clipped away; 0.25 is drawn.
    for z, drawn in [(-0.15, False), (-0.25, True), (-99, True), (-101, False)]:
        raw = render(cloud([0], [0], [z], point_radius=2, point_shape_mode="Square"), width=20, height=20)
        assert lit(pixel(raw, 20, 10, 10)) == drawn, z


def test_camera_moves_the_points():
    # A camera that shifts the scene right by half the distance to the point's depth.
    camera = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5, 0, 0, 1]
    raw = render(cloud([0], [0], [-2.414213], point_radius=1, point_shape_mode="Square"), width=40, height=40,
                 camera_view=camera)
    # x_clip = f * 0.5 / 2.414 = 0.5 with f = 1 / tan(22.5 deg): a quarter of the width right of centre.
    assert lit(pixel(raw, 40, 30, 20))
    assert not lit(pixel(raw, 40, 20, 20))


def test_empty_cloud_draws_nothing_and_svg_holds_no_element():
    raw = render(cloud([], [], []), width=10, height=10)
    assert set(raw[:-1]) == {0}
    out = render(cloud([0], [0], [-1], layer_id="c"), format="Vector", svg_include_document=False)[:-1].decode()
    assert "c_clip_path" not in out and "<rect" not in out and "<circle" not in out


def test_two_dimensional_picks_answer_nothing():
    assert pick(50, 50, cloud([0], [0], [0])) == []


CONSTRUCTION = [
    ({"position_x": col([1, 2]), "position_y": col([1, 2, 3]), "position_z": col([1, 2])},
     "assertion `left == right` failed: position_y has length 3 but position_x has length 2\n  left: 3\n right: 2"),
    ({"position_x": col([1, 2]), "position_y": col([1, 2]), "position_z": col([1])},
     "assertion `left == right` failed: position_z has length 1 but position_x has length 2\n  left: 1\n right: 2"),
    ({"position_x": col([1]), "position_y": col([1]), "position_z": col([1]),
      "fill_color": {"color_mode": "Quantitative", "color_params": {"values": col([1, 2]), "colormap": "Viridis"}}},
     "ColorMode values has length 2 but layer has 1 elements"),
    ({"point_shape_mode": "Disc"}, "unknown variant `Disc`, expected `Square` or `Circle`"),
    ({"point_radius": None}, "invalid type: unit value, expected f32"),
    (["id", None, 1.0, "Circle", None, col([]), col([]), col([]), 1], "fewer elements in array"),
    (5, "expected struct Point3dLayerParams"),
]


@pytest.mark.parametrize("params,message", CONSTRUCTION)
def test_construction_errors(params, message):
    with pytest.raises(internal.VarnuRequestError) as info:
        render(("Point3dLayer", params))
    assert message in str(info.value)
