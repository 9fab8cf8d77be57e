// One instanced screen-aligned sprite per 3-D point, through the camera and a fixed perspective;
// a square, or a disc with a smoothed rim.

{{bindings}}

{{flat_texel_coord}}

struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) corner: vec2<f32>,
  @location(1) @interpolate(flat, either) instance_index: u32,
};

struct FSOut {
  @location(0) color: vec4<f32>,
};

const QUAD = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));

fn perspective(aspect: f32) -> mat4x4<f32> {
  let f = 1.0 / tan(0.785398 / 2.0);
  let near = 0.1;
  let far = 100.0;
  let nf = 1.0 / (near - far);
  return mat4x4<f32>(
    vec4<f32>(f / aspect, 0.0, 0.0, 0.0),
    vec4<f32>(0.0, f, 0.0, 0.0),
    vec4<f32>(0.0, 0.0, (far + near) * nf, -1.0),
    vec4<f32>(0.0, 0.0, 2.0 * far * near * nf, 0.0));
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32, @builtin(instance_index) instance_index: u32) -> VSOut {
  let i = instance_index;
  let x = f32(textureLoad(x_coords, flat_texel_coord(i, textureDimensions(x_coords).x), 0).x);
  let y = f32(textureLoad(y_coords, flat_texel_coord(i, textureDimensions(y_coords).x), 0).x);
  let z = f32(textureLoad(z_coords, flat_texel_coord(i, textureDimensions(z_coords).x), 0).x);

  let aspect = u.layer_size.x / u.layer_size.y;
  let c = perspective(aspect) * u.camera_view * vec4<f32>(x, y, z, 1.0);
  let r = vec2<f32>(u.point_radius * 2.0 / u.layer_size.x, u.point_radius * 2.0 / u.layer_size.y);
  let corner = QUAD[vertex_index & 3u];

  var out: VSOut;
  out.position = vec4<f32>(c.x + corner.x * r.x * c.w, c.y + corner.y * r.y * c.w, c.z, c.w);
  out.corner = corner;
  out.instance_index = i;
  return out;
}

@fragment
fn fs_main(in: VSOut) -> FSOut {
  var alpha = 1.0;
  if (u.point_shape_mode == 1u) {
    let d = length(in.corner);
    let e = fwidth(d);
    alpha = 1.0 - smoothstep(1.0 - e, 1.0 + e, d);
    if (alpha < 0.001) {
      discard;
    }
  }
  var out: FSOut;
  out.color = vec4<f32>(get_fill_color(in.instance_index), alpha);
  return out;
}
