// Colour getter over one interleaved column (r, g, b of element i at 3i, 3i + 1, 3i + 2) on a
// 0..255 scale. The result is not clamped.
@group(0) @binding({{fill_color_rgb_bidx}}) var fill_color_rgb: texture_2d<{{fill_color_rgb_dtype}}>;

fn get_fill_color(instance_index: u32) -> vec3<f32> {
  let w = textureDimensions(fill_color_rgb).x;
  let first = 3u * instance_index;
  let r = f32(textureLoad(fill_color_rgb, flat_texel_coord(first, w), 0).r);
  let g = f32(textureLoad(fill_color_rgb, flat_texel_coord(first + 1u, w), 0).r);
  let b = f32(textureLoad(fill_color_rgb, flat_texel_coord(first + 2u, w), 0).r);
  return vec3<f32>(r, g, b) / 255.0;
}
