// Filled triangles: vertex i reads its coordinates (elements 2i and 2i + 1 of `vertices`) and its
// element index from data textures; the element index selects the fill styling.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}

{{bindings}}

{{flat_texel_coord}}

const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;

struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) @interpolate(flat, either) color_index: u32,
};

fn load_coord(idx: u32) -> f32 {
  return f32(textureLoad(vertices, flat_texel_coord(idx, textureDimensions(vertices).x), 0).x);
}

fn load_color_index(idx: u32) -> u32 {
  return u32(textureLoad(vertex_color_index, flat_texel_coord(idx, textureDimensions(vertex_color_index).x), 0).x);
}

// Clip-space position of a layer point; pixel and normalized axes count from the bottom-left
// corner of the plot area.
fn project_point(xy: vec2<f32>) -> vec2<f32> {
  let p = u.model_matrix * vec4<f32>(xy, 0.0, 1.0);
  var screen = p.xy / u.layer_size;
  if (u.data_unit_mode_x == UNIT_NORMALIZED) {
    screen.x = p.x;
  }
  if (u.data_unit_mode_y == UNIT_NORMALIZED) {
    screen.y = p.y;
  }
  screen = 2.0 * screen - 1.0;
  if (u.data_unit_mode_x != UNIT_DATA && u.data_unit_mode_y != UNIT_DATA) {
    return screen;
  }
  let aspect_mat = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
  let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
  let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
  var clip = 2.0 * (ndc_to_norm * aspect_mat * u.camera_view * norm_to_ndc * p).xy - 1.0;
  if (u.data_unit_mode_x != UNIT_DATA) {
    clip.x = screen.x;
  }
  if (u.data_unit_mode_y != UNIT_DATA) {
    clip.y = screen.y;
  }
  return clip;
}

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> VSOut {
  var out: VSOut;
  out.position = vec4<f32>(project_point(vec2<f32>(load_coord(2u * i), load_coord(2u * i + 1u))), 0.0, 1.0);
  out.color_index = load_color_index(i);
  return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  let c = in.color_index;
  if (!is_filtered_in(c)) {
    discard;
  }
  let selected = is_selected_in(c);
  var color = get_fill_color(c);
  if (!selected && u.enable_background_fill_color == 1u) {
    color = u.background_fill_color.rgb;
  }
  var opacity = get_fill_opacity(c);
  if (!selected && u.enable_background_fill_opacity == 1u) {
    opacity = u.background_fill_opacity;
  }
  return vec4<f32>(color, opacity);
}
