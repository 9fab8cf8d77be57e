// Whether the output pixel centred at `screen`, showing `label`, lies within `reach` output pixels
// (along x and along y, whole numbers) of a pixel that shows another label in the same channel:
// the pixels along its row, its column and both diagonals out to that reach, each looked up as its
// own fill looks it up (bitmask_texel). Beyond {{outline_samples}} pixels a direction is sampled at
// that many pixels spread over the reach, the nearest and the farthest among them. A reach below 1
// draws no band.
fn bitmask_is_edge(channel_index: u32, screen: vec2<f32>, label: vec2<u32>, reach: vec2<f32>) -> bool {
  if (!all(reach >= vec2<f32>(1.0, 1.0))) {
    return false;
  }
  let m = max(reach.x, reach.y);
  let samples = min(m, {{outline_samples}});
  for (var j = 1.0; j <= samples; j = j + 1.0) {
    var t = j;
    if (samples < m) {
      t = 1.0 + floor((j - 1.0) * (m - 1.0) / (samples - 1.0));
    }
    let o = min(vec2<f32>(t, t), reach);
    let offsets = array<vec2<f32>, 8>(
        vec2<f32>(o.x, 0.0), vec2<f32>(-o.x, 0.0), vec2<f32>(0.0, o.y), vec2<f32>(0.0, -o.y),
        o, vec2<f32>(-o.x, o.y), vec2<f32>(o.x, -o.y), -o);
    for (var i = 0u; i < 8u; i = i + 1u) {
      if (any(bitmask_sample(channel_index, bitmask_texel(screen + offsets[i])) != label)) {
        return true;
      }
    }
  }
  return false;
}

// An outline width in the layer's stroke width unit as the reach of its band in output pixels along
// x and along y: rounded to whole pixels, at least 1; 0 (no band) unless it is a positive finite
// number on both axes.
fn bitmask_stroke_reach(stroke_width: f32) -> vec2<f32> {
  let px = stroke_width * u.stroke_pixels_per_unit;
  if (!(all(px > vec2<f32>(0.0, 0.0)) && all(px <= vec2<f32>(3.4028234e38, 3.4028234e38)))) {
    return vec2<f32>(0.0, 0.0);
  }
  return max(floor(px + vec2<f32>(0.5, 0.5)), vec2<f32>(1.0, 1.0));
}
