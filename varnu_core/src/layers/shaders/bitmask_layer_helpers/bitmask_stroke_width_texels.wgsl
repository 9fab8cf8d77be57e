// An outline width in the unit of stroke_width_unit_mode (0 Pixels, 1 Data, 2 Normalized) as a
// number of mask texels, measured along the vertical axis; 0 when a texel has no height.
fn bitmask_stroke_width_texels(stroke_width: f32) -> f32 {
  let texel_world = u.model_matrix * vec4<f32>(1.0, 1.0, 0.0, 0.0);
  let world_per_texel = abs(texel_world.y);
  if (u.stroke_width_unit_mode == 1u) {
    if (world_per_texel == 0.0) {
      return 0.0;
    }
    return stroke_width / world_per_texel;
  }
  let h = u.layer_size.y;
  var px_per_texel = world_per_texel;
  if (u.data_unit_mode_y == 1u) {
    let aspect = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
    let n = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let m = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let t = (m * aspect * u.camera_view * n) * vec4<f32>(texel_world.x, texel_world.y, 0.0, 0.0);
    px_per_texel = abs(t.y) * h;
  } else if (u.data_unit_mode_y == 2u) {
    px_per_texel = world_per_texel * h;
  }
  var width_px = stroke_width;
  if (u.stroke_width_unit_mode == 2u) {
    width_px = stroke_width * h;
  }
  if (px_per_texel == 0.0) {
    return 0.0;
  }
  return width_px / px_per_texel;
}
