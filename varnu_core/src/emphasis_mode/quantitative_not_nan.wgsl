// Quantitative criterion whose bounds every number meets (infinite bounds that include the
// infinities): only NaN fails it.
@group(0) @binding({{criteria_data_bidx}}) var {{criteria_data_var}}: texture_2d<{{criteria_data_dtype}}>;

fn {{criteria_fn_name}}(instance_index: u32) -> bool {
  let width = textureDimensions({{criteria_data_var}}).x;
  let value = f32(textureLoad({{criteria_data_var}}, flat_texel_coord(instance_index, width), 0).r);
  return (bitcast<u32>(value) & 0x7fffffffu) <= 0x7f800000u;
}
