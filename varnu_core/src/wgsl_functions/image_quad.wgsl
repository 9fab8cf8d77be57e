// The quad of an image layer, drawn as a four-vertex triangle strip: corner k of QUAD, bottom-left,
// bottom-right, top-left, top-right. The quad spans u.quad_min to u.quad_max in image pixels from
// the image's bottom-left corner: the whole image (0 to u.img_size) or the part of it drawn.
const QUAD = array<vec2<f32>, 4>(vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 0.0), vec2<f32>(0.0, 1.0), vec2<f32>(1.0, 1.0));

// Texture coordinate of quad corner q, the top edge reading image row 0.
fn image_quad_tex_coord(q: vec2<f32>) -> vec2<f32> {
  let at = mix(u.quad_min, u.quad_max, q);
  return vec2<f32>(at.x / u.img_size.x, 1.0 - at.y / u.img_size.y);
}

// Clip-space position of quad corner q: the image is u.img_size pixels, shifted by u.pixel_offset
// and moved by u.model_matrix, each axis placed in its unit mode (0 pixels, 1 data, 2 normalized).
// Reads u.model_matrix, u.quad_min, u.quad_max, u.pixel_offset, u.layer_size, u.camera_view, the
// unit modes and the aspect-ratio modes; needs get_aspect_ratio_mat, translate and scale.
fn image_quad_position(q: vec2<f32>) -> vec4<f32> {
  let at = mix(u.quad_min, u.quad_max, q);
  let p = u.model_matrix * vec4<f32>(at.x + u.pixel_offset.x, at.y + u.pixel_offset.y, 0.0, 1.0);

  let aspect = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
  let n = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
  let m = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);

  var rx = p.x / u.layer_size.x;
  if (u.data_unit_mode_x == 2u) {
    rx = p.x;
  }
  var ry = p.y / u.layer_size.y;
  if (u.data_unit_mode_y == 2u) {
    ry = p.y;
  }
  let r = n * vec4<f32>(rx, ry, 0.0, 1.0);
  var position = r;
  if (u.data_unit_mode_x == 1u || u.data_unit_mode_y == 1u) {
    let s = (m * aspect * u.camera_view * n) * p;
    position = n * vec4<f32>(s.x, s.y, 0.0, 1.0);
    if (u.data_unit_mode_x != 1u) {
      position.x = r.x;
    }
    if (u.data_unit_mode_y != 1u) {
      position.y = r.y;
    }
  }
  return position;
}
