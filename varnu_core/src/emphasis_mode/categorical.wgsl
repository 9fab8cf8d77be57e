// Categorical criterion: the element's code is its value truncated toward zero (as f32, so that
// codes beyond the i32 range compare exactly). The host lists the included codes that an f32 can
// hold; the saturating ends of the i64 code range and the NaN -> 0 rule are tested separately.
@group(0) @binding({{criteria_data_bidx}}) var {{criteria_data_var}}: texture_2d<{{criteria_data_dtype}}>;

fn {{criteria_fn_name}}(instance_index: u32) -> bool {
  let width = textureDimensions({{criteria_data_var}}).x;
  let value = f32(textureLoad({{criteria_data_var}}, flat_texel_coord(instance_index, width), 0).r);
  let is_nan = (bitcast<u32>(value) & 0x7fffffffu) > 0x7f800000u;
  let code = trunc(value);
  let included = array<f32, {{criteria_included_len}}>({{criteria_included_codes}});
  for (var k = 0u; k < {{criteria_included_len}}u; k += 1u) {
    if (code == included[k]) {
      return true;
    }
  }
  return {{criteria_saturated_test}};
}
