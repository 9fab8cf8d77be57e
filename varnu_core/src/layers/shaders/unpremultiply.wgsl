@group(0) @binding(0) var src_tex: texture_2d<f32>;

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
  // One triangle covering the whole target: no seam, no buffers.
  var positions = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(positions[vertex_index], 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
  let texel = textureLoad(src_tex, vec2<i32>(i32(position.x), i32(position.y)), 0);
  if (texel.a > 0.0) {
    return vec4<f32>(texel.rgb / texel.a, texel.a);
  }
  return texel;
}
