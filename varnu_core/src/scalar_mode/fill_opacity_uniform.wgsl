// The layer's one fill_opacity for every element, from its uniform block.
fn get_fill_opacity(color_index: u32) -> f32 {
  return u.fill_opacity;
}
