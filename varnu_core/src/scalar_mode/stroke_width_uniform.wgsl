// The layer's one stroke_width for every element, from its uniform block.
fn get_stroke_width(poly_index: u32) -> f32 {
  return u.stroke_width;
}
