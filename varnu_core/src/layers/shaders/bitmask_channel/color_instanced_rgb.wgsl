// Channel colour from three per-object columns on a 0..255 scale (not clamped).
@group(0) @binding({{r_bidx}}) var channel_{{stroke_or_fill_property}}_r_{{c_idx}}: texture_2d<{{r_dtype}}>;
@group(0) @binding({{g_bidx}}) var channel_{{stroke_or_fill_property}}_g_{{c_idx}}: texture_2d<{{g_dtype}}>;
@group(0) @binding({{b_bidx}}) var channel_{{stroke_or_fill_property}}_b_{{c_idx}}: texture_2d<{{b_dtype}}>;

fn get_channel_{{stroke_or_fill_property}}_{{c_idx}}(label_index: u32) -> vec3<f32> {
  var rgb = vec3<f32>(0.0, 0.0, 0.0);
  let dr = textureDimensions(channel_{{stroke_or_fill_property}}_r_{{c_idx}});
  let ar = flat_texel_coord(label_index, dr.x);
  if (ar.y < dr.y) {
    rgb.r = f32(textureLoad(channel_{{stroke_or_fill_property}}_r_{{c_idx}}, ar, 0).r);
  }
  let dg = textureDimensions(channel_{{stroke_or_fill_property}}_g_{{c_idx}});
  let ag = flat_texel_coord(label_index, dg.x);
  if (ag.y < dg.y) {
    rgb.g = f32(textureLoad(channel_{{stroke_or_fill_property}}_g_{{c_idx}}, ag, 0).r);
  }
  let db = textureDimensions(channel_{{stroke_or_fill_property}}_b_{{c_idx}});
  let ab = flat_texel_coord(label_index, db.x);
  if (ab.y < db.y) {
    rgb.b = f32(textureLoad(channel_{{stroke_or_fill_property}}_b_{{c_idx}}, ab, 0).r);
  }
  return rgb / 255.0;
}
