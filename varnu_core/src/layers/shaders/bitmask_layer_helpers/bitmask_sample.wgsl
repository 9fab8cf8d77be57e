// The label of channel `channel_index` at pixel px of the whole label array (the drawn mask and its
// halo), whole: (low 32 bits, high 32 bits). A column of 64-bit labels that 32 bits do not all hold
// is stored as two texels per label, low bits first; other labels are their i32 (an integer as it
// is, a float truncated toward zero) with no high bits. Elements the label texture does not hold (a column truncated to
// the largest texture) read as 0, no object.
fn bitmask_sample(channel_index: u32, px: vec2<u32>) -> vec2<u32> {
  let idx = px.y * u.y_stride + px.x * u.x_stride + channel_index * u.c_stride;
  let d = textureDimensions(mask_data);
  if (u.label_words == 2u) {
    let low = flat_texel_coord(2u * idx, d.x);
    let high = flat_texel_coord(2u * idx + 1u, d.x);
    if (high.y >= d.y) {
      return vec2<u32>(0u, 0u);
    }
    return vec2<u32>(bitcast<u32>(i32(textureLoad(mask_data, low, 0).r)),
                     bitcast<u32>(i32(textureLoad(mask_data, high, 0).r)));
  }
  let at = flat_texel_coord(idx, d.x);
  if (at.y >= d.y) {
    return vec2<u32>(0u, 0u);
  }
  return vec2<u32>(bitcast<u32>(i32(textureLoad(mask_data, at, 0).r)), 0u);
}

// The object index of a label other than 0: the label minus 1 while that fits 32 bits, else
// 4294967295, which lies beyond every per-object column (the object takes no per-object value).
fn bitmask_object_index(label: vec2<u32>) -> u32 {
  if (label.y == 0u) {
    return label.x - 1u;
  }
  return 4294967295u;
}
