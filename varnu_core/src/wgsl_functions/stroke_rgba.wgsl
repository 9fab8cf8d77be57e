// Stroke colour and opacity of element k: the background colour and opacity, each where enabled,
// when it is not selected. Needs get_stroke_color, get_stroke_opacity and is_selected_in.
fn stroke_rgba(k: u32) -> vec4<f32> {
  let selected = is_selected_in(k);
  var color = get_stroke_color(k);
  if (!selected && u.enable_background_stroke_color == 1u) {
    color = u.background_stroke_color.rgb;
  }
  var opacity = get_stroke_opacity(k);
  if (!selected && u.enable_background_stroke_opacity == 1u) {
    opacity = u.background_stroke_opacity;
  }
  return vec4<f32>(color, opacity);
}
