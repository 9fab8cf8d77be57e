// The raw label of channel `channel_index` at pixel px of the whole label array (the drawn mask
// and its halo). Elements the label texture does not hold (a column truncated to the largest
// texture) read as 0, no object.
fn bitmask_sample(channel_index: u32, px: vec2<u32>) -> i32 {
  let idx = px.y * u.y_stride + px.x * u.x_stride + channel_index * u.c_stride;
  let d = textureDimensions(mask_data);
  let at = flat_texel_coord(idx, d.x);
  if (at.y >= d.y) {
    return 0;
  }
  return i32(textureLoad(mask_data, at, 0).r);
}
