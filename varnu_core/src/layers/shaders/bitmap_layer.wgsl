// One quad per image: each fragment reads every channel of the texel under it through the
// per-axis strides, windows it, tints it and adds the channels up.

{{bindings}}

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
{{flat_texel_coord}}

struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) tex_coord: vec2<f32>,
};

{{image_quad}}

fn is_nan_f32(v: f32) -> bool {
  return (bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VSOut {
  let k = vertex_index & 3u;
  var out: VSOut;
  out.position = image_quad_position(QUAD[k]);
  out.tex_coord = image_quad_tex_coord(QUAD[k]);
  return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  let size = vec2<u32>(u.img_size);
  let t = min(vec2<u32>(floor(in.tex_coord * u.img_size)), size - vec2<u32>(1u, 1u));
  let dims = textureDimensions(img_data);
  // Elements beyond the texture (a column truncated to the largest texture) contribute nothing.
  let stored = dims.x * dims.y;
  var color = vec3<f32>(0.0, 0.0, 0.0);
  for (var c = 0u; c < u.num_channels; c = c + 1u) {
    let idx = t.y * u.y_stride + t.x * u.x_stride + c * u.c_stride;
    if (idx >= stored) {
      continue;
    }
    let value = f32(textureLoad(img_data, flat_texel_coord(idx, dims.x), 0).x);
    let channel = u.channels[c];
    let windowed = clamp((value - channel.window.x) / max(0.0005, channel.window.y - channel.window.x), 0.0, 1.0);
    // A NaN value or window contributes nothing.
    if (is_nan_f32(windowed) || is_nan_f32(value)) {
      continue;
    }
    color = color + channel.color * windowed;
  }
  return vec4<f32>(color, u.opacity);
}
