// The layer's one point_radius for every element, from its uniform block.
fn get_point_radius(instance_index: u32) -> f32 {
  return u.point_radius;
}
