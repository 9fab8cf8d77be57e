// Whether the output pixel centred at `screen`, showing `label`, lies within `reach` output pixels
// of a pixel that shows another label in the same channel (bitmask_outline). A reach below 1 draws
// no band. This form serves layers whose outlines all reach a few pixels only.
fn bitmask_is_edge(channel_index: u32, screen: vec2<f32>, label: vec2<u32>, reach: vec2<f32>) -> bool {
  if (!all(reach >= vec2<f32>(1.0, 1.0))) {
    return false;
  }
  let m = max(reach.x, reach.y);
  return bitmask_is_edge_by_rings(channel_index, screen, label, reach, m, min(m, {{outline_samples}}));
}
