// The matrix from a model-transformed layer position to the plot area's normalized position (0 to 1)
// on data-unit axes: the camera and the aspect correction between the NDC conversions. Reads
// u.layer_size, u.camera_view, u.aspect_ratio_mode and u.aspect_ratio_alignment_mode; needs
// get_aspect_ratio_mat, translate and scale.
fn data_chain() -> mat4x4<f32> {
  let aspect_mat = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
  let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
  let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
  return ndc_to_norm * (aspect_mat * u.camera_view) * norm_to_ndc;
}
