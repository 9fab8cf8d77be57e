// The outline's look at the pixels around the output pixel centred at `screen`: along the row, the
// column and both diagonals (the eight directions `BITMASK_DIRS`), out to `reach` output pixels
// along x and along y (whole numbers). The k-th pixel looked at in a direction lies min(t_k, reach)
// pixels away along each axis, where t_k = k for k = 1 .. min(m, {{outline_samples}}), m the larger
// reach; beyond {{outline_samples}} pixels the t_k are spread over the reach, the nearest and the
// farthest among them. Each pixel looked at is looked up as its own fill looks it up (bitmask_texel).
const BITMASK_DIRS = array<vec2<f32>, 8>(
    vec2<f32>(1.0, 0.0), vec2<f32>(-1.0, 0.0), vec2<f32>(0.0, 1.0), vec2<f32>(0.0, -1.0),
    vec2<f32>(1.0, 1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, -1.0));

fn bitmask_outline_t(k: f32, m: f32, samples: f32) -> f32 {
  if (samples < m) {
    return 1.0 + floor((k - 1.0) * (m - 1.0) / (samples - 1.0));
  }
  return k;
}

fn bitmask_outline_point(screen: vec2<f32>, dir: vec2<f32>, reach: vec2<f32>, k: f32, m: f32, samples: f32) -> vec2<f32> {
  let t = bitmask_outline_t(k, m, samples);
  return screen + dir * min(vec2<f32>(t, t), reach);
}

// Whether a pixel looked at shows another label than `label` in channel `channel_index`, the
// nearest pixels of all eight directions first.
fn bitmask_is_edge_by_rings(channel_index: u32, screen: vec2<f32>, label: vec2<u32>, reach: vec2<f32>, m: f32,
                            samples: f32) -> bool {
  for (var k = 1.0; k <= samples; k = k + 1.0) {
    for (var i = 0u; i < 8u; i = i + 1u) {
      let at = bitmask_texel(bitmask_outline_point(screen, BITMASK_DIRS[i], reach, k, m, samples));
      if (any(bitmask_sample(channel_index, at) != label)) {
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
