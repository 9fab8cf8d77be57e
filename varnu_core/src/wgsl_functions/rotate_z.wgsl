// Rotation about z by minus angle_deg degrees (clockwise on screen for a positive angle).
fn rotate_z(angle_deg: f32) -> mat4x4<f32> {
  let a = -angle_deg * 3.14159265359 / 180.0;
  let c = cos(a);
  let s = sin(a);
  return mat4x4<f32>(
    vec4<f32>(c, s, 0.0, 0.0),
    vec4<f32>(-s, c, 0.0, 0.0),
    vec4<f32>(0.0, 0.0, 1.0, 0.0),
    vec4<f32>(0.0, 0.0, 0.0, 1.0),
  );
}
