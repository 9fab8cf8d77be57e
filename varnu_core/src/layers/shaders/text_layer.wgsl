// Text labels: one quad per glyph, sampling its rectangle of the glyph atlas. Glyph offsets are
// pixels around the label's anchor, turned by text_rotation about the anchor; the anchor itself
// follows the layer's unit modes, model matrix, camera and aspect-ratio handling.

{{bindings}}

{{rotate_z}}
{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
{{flat_texel_coord}}

const UNITS_PIXELS: u32 = 0u;
const UNITS_DATA: u32 = 1u;

struct VertexInput {
  @location(0) elem_pos: vec2<f32>,
  @location(1) glyph_px: vec4<f32>,  // offset x, offset y (bottom edge), width, height
  @location(2) uv_rect: vec4<f32>,   // u0, v0 (top), u1, v1 (bottom)
  @location(3) elem_index: u32,
};

struct VertexOutput {
  @builtin(position) position: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) @interpolate(flat, either) elem_index: u32,
};

// The label's anchor in the unit square of the plot area (y up).
fn anchor_in_plot(elem_pos: vec2<f32>) -> vec2<f32> {
  let p = u.model_matrix * vec4<f32>(elem_pos, 0.0, 1.0);
  var anchor = p.xy;
  if (u.data_unit_mode_x == UNITS_PIXELS) {
    anchor.x = p.x / u.layer_size.x;
  }
  if (u.data_unit_mode_y == UNITS_PIXELS) {
    anchor.y = p.y / u.layer_size.y;
  }
  if (u.data_unit_mode_x == UNITS_DATA || u.data_unit_mode_y == UNITS_DATA) {
    let aspect = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode,
                                      u.aspect_ratio_alignment_mode);
    let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
    let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
    let q = ndc_to_norm * (aspect * u.camera_view) * norm_to_ndc * p;
    if (u.data_unit_mode_x == UNITS_DATA) {
      anchor.x = q.x;
    }
    if (u.data_unit_mode_y == UNITS_DATA) {
      anchor.y = q.y;
    }
  }
  return anchor;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32, in: VertexInput) -> VertexOutput {
  let rotation = rotate_z(u.text_rotation);
  let half_size = in.glyph_px.zw * 0.5;
  let centre_px = (rotation * vec4<f32>(in.glyph_px.xy + half_size, 0.0, 0.0)).xy;
  let centre = (anchor_in_plot(in.elem_pos) + centre_px / u.layer_size) * 2.0 - 1.0;

  let cx = vertex_index & 1u;
  let cy = (vertex_index >> 1u) & 1u;
  let corner = vec2<f32>(f32(cx) * 2.0 - 1.0, f32(cy) * 2.0 - 1.0);
  let corner_px = (rotation * vec4<f32>(corner * half_size, 0.0, 0.0)).xy;

  var out: VertexOutput;
  out.position = vec4<f32>(centre + corner_px / u.layer_size * 2.0, 0.0, 1.0);
  out.uv = vec2<f32>(mix(in.uv_rect.x, in.uv_rect.z, f32(cx)), mix(in.uv_rect.w, in.uv_rect.y, f32(cy)));
  out.elem_index = in.elem_index;
  return out;
}

@fragment
fn fs_main(in: VertexOutput) -> @location(0) vec4<f32> {
  // Sampled before any discard, so the sample stays in uniform control flow.
  let coverage = textureSample(text_atlas, text_sampler, in.uv).r;
  if (!is_filtered_in(in.elem_index)) {
    discard;
  }
  var color = get_fill_color(in.elem_index);
  if (!is_selected_in(in.elem_index) && u.enable_background_fill_color == 1u) {
    color = u.background_fill_color.rgb;
  }
  return vec4<f32>(color, coverage);
}
