// Pixel position (origin at the bottom-left of the plot area) of a layer point, per axis in the
// axis's unit mode. Reads u.model_matrix, u.layer_size, u.data_unit_mode_x and u.data_unit_mode_y;
// needs data_chain and the constants UNIT_DATA and UNIT_NORMALIZED.
fn project_px(xy: vec2<f32>) -> vec2<f32> {
  let p = u.model_matrix * vec4<f32>(xy, 0.0, 1.0);
  var screen = p.xy / u.layer_size;
  if (u.data_unit_mode_x == UNIT_NORMALIZED) {
    screen.x = p.x;
  }
  if (u.data_unit_mode_y == UNIT_NORMALIZED) {
    screen.y = p.y;
  }
  var ndc = 2.0 * screen - 1.0;
  if (u.data_unit_mode_x == UNIT_DATA || u.data_unit_mode_y == UNIT_DATA) {
    let data = 2.0 * (data_chain() * p).xy - 1.0;
    if (u.data_unit_mode_x == UNIT_DATA) {
      ndc.x = data.x;
    }
    if (u.data_unit_mode_y == UNIT_DATA) {
      ndc.y = data.y;
    }
  }
  return (ndc + 1.0) * 0.5 * u.layer_size;
}
