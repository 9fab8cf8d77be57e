// Channel colour from per-object category codes and a palette (one texel per colour): the palette
// entry at the object's code modulo the palette width, made non-negative.
@group(0) @binding({{labels_bidx}}) var channel_{{stroke_or_fill_property}}_labels_{{c_idx}}: texture_2d<{{labels_dtype}}>;
@group(0) @binding({{palette_bidx}}) var channel_{{stroke_or_fill_property}}_palette_{{c_idx}}: texture_2d<f32>;

{{category_code}}

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
  let d = textureDimensions(channel_{{stroke_or_fill_property}}_labels_{{c_idx}});
  let at = flat_texel_coord(label_index, d.x);
  if (at.y >= d.y) {
    return vec3<f32>(0.0, 0.0, 0.0);
  }
  let texel = textureLoad(channel_{{stroke_or_fill_property}}_labels_{{c_idx}}, at, 0).r;
  let code = channel_{{stroke_or_fill_property}}_{{c_idx}}_code_from_{{labels_dtype}}(texel);
  let n = textureDimensions(channel_{{stroke_or_fill_property}}_palette_{{c_idx}}).x;
  let idx = channel_{{stroke_or_fill_property}}_{{c_idx}}_code_mod(code, n);
  return textureLoad(channel_{{stroke_or_fill_property}}_palette_{{c_idx}}, vec2<u32>(idx, 0u), 0).rgb;
}
