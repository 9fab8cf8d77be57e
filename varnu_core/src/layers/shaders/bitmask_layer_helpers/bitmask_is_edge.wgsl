// Whether the continuous mask position px lies within `stroke_width` texels of a pixel with another
// label: the eight neighbours at that offset (a square, so diagonals reach farther) are clamped
// onto the mask, so the mask's own border is no boundary. A width that is not a positive finite
// number draws no band.
fn bitmask_is_edge(channel_index: u32, px: vec2<f32>, raw_label: i32, img_w: u32, img_h: u32, stroke_width: f32) -> bool {
  if (!(stroke_width > 0.0) || !(stroke_width <= 3.4028234e38)) {
    return false;
  }
  let off = stroke_width;
  let offsets = array<vec2<f32>, 8>(
      vec2<f32>(off, 0.0), vec2<f32>(-off, 0.0), vec2<f32>(0.0, off), vec2<f32>(0.0, -off),
      vec2<f32>(off, off), vec2<f32>(-off, off), vec2<f32>(off, -off), vec2<f32>(-off, -off));
  let max_texel = vec2<f32>(f32(img_w) - 1.0, f32(img_h) - 1.0);
  for (var i = 0u; i < 8u; i = i + 1u) {
    let n = px + offsets[i];
    let texel = vec2<u32>(clamp(floor(n), vec2<f32>(0.0, 0.0), max(max_texel, vec2<f32>(0.0, 0.0))));
    if (bitmask_sample(channel_index, texel) != raw_label) {
      return true;
    }
  }
  return false;
}
