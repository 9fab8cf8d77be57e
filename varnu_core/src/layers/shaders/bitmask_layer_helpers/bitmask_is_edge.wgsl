// Whether the continuous position px (texels of the whole label array) lies within `stroke_width`
// texels (along X and along Y) of a pixel with another label: the eight neighbours at that offset
// (a rectangle, so diagonals reach farther) are clamped onto the label array, so the array's own
// border is no boundary. A width that is not a positive finite number on both axes draws no band.
fn bitmask_is_edge(channel_index: u32, px: vec2<f32>, raw_label: i32, stroke_width: vec2<f32>) -> bool {
  if (!all(stroke_width > vec2<f32>(0.0, 0.0)) || !all(stroke_width <= vec2<f32>(3.4028234e38, 3.4028234e38))) {
    return false;
  }
  let off = stroke_width;
  let offsets = array<vec2<f32>, 8>(
      vec2<f32>(off.x, 0.0), vec2<f32>(-off.x, 0.0), vec2<f32>(0.0, off.y), vec2<f32>(0.0, -off.y),
      vec2<f32>(off.x, off.y), vec2<f32>(-off.x, off.y), vec2<f32>(off.x, -off.y), vec2<f32>(-off.x, -off.y));
  let max_texel = max(u.data_size - vec2<f32>(1.0, 1.0), vec2<f32>(0.0, 0.0));
  for (var i = 0u; i < 8u; i = i + 1u) {
    let n = px + offsets[i];
    let texel = vec2<u32>(clamp(floor(n), vec2<f32>(0.0, 0.0), max_texel));
    if (bitmask_sample(channel_index, texel) != raw_label) {
      return true;
    }
  }
  return false;
}
