// Channel colour from one interleaved per-object column (r, g, b at 3i, 3i + 1, 3i + 2) on a
// 0..255 scale (not clamped).
@group(0) @binding({{rgb_bidx}}) var channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}: texture_2d<{{rgb_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
  let d = textureDimensions(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}});
  var rgb = vec3<f32>(0.0, 0.0, 0.0);
  for (var k = 0u; k < 3u; k = k + 1u) {
    let at = flat_texel_coord(3u * label_index + k, d.x);
    if (at.y < d.y) {
      rgb[k] = f32(textureLoad(channel_{{stroke_or_fill_property}}_rgb_{{c_idx}}, at, 0).r);
    }
  }
  return rgb / 255.0;
}
