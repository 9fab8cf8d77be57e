// Quantitative criterion with both bounds. NaN fails it (tested on the bits: comparisons with NaN
// are not dependable on every GPU).
@group(0) @binding({{criteria_data_bidx}}) var {{criteria_data_var}}: texture_2d<{{criteria_data_dtype}}>;

fn {{criteria_fn_name}}(instance_index: u32) -> bool {
  let width = textureDimensions({{criteria_data_var}}).x;
  let value = f32(textureLoad({{criteria_data_var}}, flat_texel_coord(instance_index, width), 0).r);
  let not_nan = (bitcast<u32>(value) & 0x7fffffffu) <= 0x7f800000u;
  return not_nan && value {{criteria_min_op}} {{criteria_min_value}} && value {{criteria_max_op}} {{criteria_max_value}};
}
