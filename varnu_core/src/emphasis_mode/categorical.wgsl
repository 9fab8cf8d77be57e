// Categorical criterion: the element passes when its category code is one of the included codes.
// Codes are 64-bit integers held as vec2<u32>(low, high): integer texels exactly, float texels
// truncated toward zero (saturating, NaN giving 0).
@group(0) @binding({{criteria_data_bidx}}) var {{criteria_data_var}}: texture_2d<{{criteria_data_dtype}}>;

{{criteria_category_code}}

fn {{criteria_fn_name}}(instance_index: u32) -> bool {
  let width = textureDimensions({{criteria_data_var}}).x;
  let texel = textureLoad({{criteria_data_var}}, flat_texel_coord(instance_index, width), 0).r;
  let code = {{criteria_fn_name}}_code_from_{{criteria_data_dtype}}(texel);
  let included = array<vec2<u32>, {{criteria_included_len}}>({{criteria_included_codes}});
  for (var k = 0u; k < {{criteria_included_len}}u; k += 1u) {
    if (all(code == included[k])) {
      return true;
    }
  }
  return false;
}
