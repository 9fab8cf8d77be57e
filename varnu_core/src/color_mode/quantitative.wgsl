// Colour getter over values through a continuous colormap: t = (v - lo) / (hi - lo) clamped to
// 0..1 (lo, hi from u.fill_color_domain), reversed when u.fill_color_reverse is 1.
@group(0) @binding({{fill_color_values_bidx}}) var fill_color_values: texture_2d<{{fill_color_values_dtype}}>;

{{colormap_fn_source}}
fn get_fill_color(instance_index: u32) -> vec3<f32> {
  let at = flat_texel_coord(instance_index, textureDimensions(fill_color_values).x);
  let v = f32(textureLoad(fill_color_values, at, 0).r);
  let lo = u.fill_color_domain.x;
  let hi = u.fill_color_domain.y;
  var t = clamp((v - lo) / max(hi - lo, 1e-20), 0.0, 1.0);
  if (u.fill_color_reverse == 1u) {
    t = 1.0 - t;
  }
  return {{colormap_fn_name}}(t).rgb;
}
