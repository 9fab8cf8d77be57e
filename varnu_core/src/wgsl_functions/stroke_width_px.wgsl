// Stroke width in pixels of element k: its background width when it is not selected and that is
// enabled, converted from u.stroke_width_unit_mode (a data size counts by its vertical extent).
// Needs get_stroke_width, is_selected_in, data_chain and the constants UNIT_DATA and UNIT_NORMALIZED.
fn stroke_width_px(k: u32) -> f32 {
  var w = get_stroke_width(k);
  if (!is_selected_in(k) && u.enable_background_stroke_width == 1u) {
    w = u.background_stroke_width;
  }
  if (u.stroke_width_unit_mode == UNIT_DATA) {
    // A size: translations drop out, only the vertical extent counts.
    return abs((data_chain() * u.model_matrix * vec4<f32>(w, w, 0.0, 0.0)).y) * u.layer_size.y;
  }
  if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
    return w * u.layer_size.y;
  }
  return w;
}
