// Colour getter of a slot without per-element data: every element takes the uniform colour.
fn get_fill_color(instance_index: u32) -> vec3<f32> {
  return u.fill_color.rgb;
}
