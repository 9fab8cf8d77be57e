// The layer's one stroke_opacity for every element, from its uniform block.
fn get_stroke_opacity(poly_index: u32) -> f32 {
  return u.stroke_opacity;
}
