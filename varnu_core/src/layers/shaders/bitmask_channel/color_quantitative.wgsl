// Channel colour from per-object values through a continuous colormap over the channel's domain,
// reversed when the channel record says so.
@group(0) @binding({{values_bidx}}) var channel_{{stroke_or_fill_property}}_values_{{c_idx}}: texture_2d<{{values_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
  let d = textureDimensions(channel_{{stroke_or_fill_property}}_values_{{c_idx}});
  let at = flat_texel_coord(label_index, d.x);
  if (at.y >= d.y) {
    return vec3<f32>(0.0, 0.0, 0.0);
  }
  var x = f32(textureLoad(channel_{{stroke_or_fill_property}}_values_{{c_idx}}, at, 0).r);
  let domain = u.channels[{{c_idx}}u].{{stroke_or_fill_property}}_domain;
  x = clamp((x - domain.x) / max(domain.y - domain.x, 1e-20), 0.0, 1.0);
  if (u.channels[{{c_idx}}u].{{stroke_or_fill_property}}_reverse == 1u) {
    x = 1.0 - x;
  }
  return {{colormap_fn_name}}(x).rgb;
}
