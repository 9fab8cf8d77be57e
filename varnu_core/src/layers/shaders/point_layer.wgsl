// One instanced quad per point: a circle (smoothed edge) or a square, stroked inwards. The unit
// modes, the shape and the background switches are constants of the draw (`k`), so only the
// branches they select are compiled.

{{bindings}}

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
{{flat_texel_coord}}

// What is the same over a point travels in one flat location: its index and the bits of its
// radius and stroke width in pixels (each location costs the one thread that sets up triangles).
struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) corner: vec2<f32>,
  @location(1) @interpolate(flat, either) point: vec3<u32>,
};

struct FSOut {
  @location(0) color: vec4<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32, @builtin(instance_index) instance_index: u32,
           {{instance_columns}}) -> VSOut {
  let i = instance_index;

  let selected = is_selected_in(i);
  var radius = get_point_radius(i);
  if (!selected && k.enable_background_point_radius == 1u) {
    radius = u.background_point_radius;
  }
  // A negative radius draws nothing: the quad collapses onto the point (a NaN one already does).
  radius = max(radius, 0.0);

  // The corners (-1, -1), (1, -1), (-1, 1), (1, 1) of the strip, computed rather than indexed.
  let corner = vec2<f32>(f32(vertex_index & 1u), f32((vertex_index >> 1u) & 1u)) * 2.0 - 1.0;
  let w = u.layer_size.x;
  let h = u.layer_size.y;
  let n2d = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);

  let ndc_px = vec2<f32>(radius / w * 2.0, radius / h * 2.0);
  let d = u.plot_model_matrix * vec4<f32>(radius, radius, 0.0, 0.0);
  let ndc_data = vec2<f32>(abs(d.x) * 2.0, abs(d.y) * 2.0);
  let px_data = (abs(d.x) * w + abs(d.y) * h) * 0.5;
  let px_norm = radius * h;
  let ndc_norm = vec2<f32>(px_norm / w * 2.0, px_norm / h * 2.0);

  var sw = get_stroke_width(i);
  if (!selected && k.enable_background_stroke_width == 1u) {
    sw = u.background_stroke_width;
  }
  var sw_px = sw;
  if (k.stroke_width_unit_mode == 1u) {
    let e = u.plot_model_matrix * vec4<f32>(sw, sw, 0.0, 0.0);
    sw_px = (abs(e.x) * w + abs(e.y) * h) * 0.5;
  } else if (k.stroke_width_unit_mode == 2u) {
    sw_px = sw * h;
  }

  var ndc_radius = ndc_px;
  var r_px = radius;
  if (k.point_radius_unit_mode_x == 1u) {
    ndc_radius.x = ndc_data.x;
    r_px = px_data;
  } else if (k.point_radius_unit_mode_x == 2u) {
    ndc_radius.x = ndc_norm.x;
    r_px = px_norm;
  }
  if (k.point_radius_unit_mode_y == 1u) {
    ndc_radius.y = ndc_data.y;
    r_px = px_data;
  } else if (k.point_radius_unit_mode_y == 2u) {
    ndc_radius.y = ndc_norm.y;
    r_px = px_norm;
  }

  var out: VSOut;
  var pos_px = vec4<f32>(0.0, 0.0, 0.0, 1.0);
  if (k.data_unit_mode_x != 1u || k.data_unit_mode_y != 1u) {
    var p = (u.model_matrix * vec4<f32>(x, y, 0.0, 1.0)).xy;
    if (k.data_unit_mode_x != 2u) { p.x = p.x / w; }
    if (k.data_unit_mode_y != 2u) { p.y = p.y / h; }
    let p_ndc = n2d * vec4<f32>(p, 0.0, 1.0);
    pos_px = vec4<f32>(p_ndc.x + corner.x * ndc_radius.x, p_ndc.y + corner.y * ndc_radius.y, 0.0, 1.0);
  }
  var position = pos_px;
  if (k.data_unit_mode_x == 1u || k.data_unit_mode_y == 1u) {
    let q = u.plot_model_matrix * vec4<f32>(x, y, 0.0, 1.0);
    let p_ndc = n2d * vec4<f32>(q.x, q.y, 0.0, 1.0);
    position = vec4<f32>(p_ndc.x + corner.x * ndc_radius.x, p_ndc.y + corner.y * ndc_radius.y, 0.0, 1.0);
    if (k.data_unit_mode_x != 1u) { position.x = pos_px.x; }
    if (k.data_unit_mode_y != 1u) { position.y = pos_px.y; }
  }
  out.position = position;
  out.corner = corner;
  out.point = vec3<u32>(i, bitcast<u32>(r_px), bitcast<u32>(sw_px));
  return out;
}

@fragment
fn fs_main(in: VSOut) -> FSOut {
  let i = in.point.x;
  if (!is_filtered_in(i)) {
    discard;
  }
  let selected = is_selected_in(i);
  var fill = get_fill_color(i);
  var fill_a = get_fill_opacity(i);
  var stroke = get_stroke_color(i);
  var stroke_a = get_stroke_opacity(i);
  if (!selected) {
    if (k.enable_background_fill_color == 1u) { fill = u.background_fill_color.rgb; }
    if (k.enable_background_fill_opacity == 1u) { fill_a = u.background_fill_opacity; }
    if (k.enable_background_stroke_color == 1u) { stroke = u.background_stroke_color.rgb; }
    if (k.enable_background_stroke_opacity == 1u) { stroke_a = u.background_stroke_opacity; }
  }
  let r_px = bitcast<f32>(in.point.y);
  let sw_px = bitcast<f32>(in.point.z);
  let inner = r_px - sw_px;
  var out: FSOut;
  if (k.point_shape_mode == 1u) {
    let dist = length(in.corner) * r_px;
    let coverage = clamp(r_px - dist + 0.475, 0.0, 1.0);
    if (coverage < 0.001) {
      discard;
    }
    if (sw_px > 0.0 && dist > inner) {
      out.color = vec4<f32>(stroke, coverage * stroke_a);
    } else {
      out.color = vec4<f32>(fill, coverage * fill_a);
    }
  } else {
    let px = abs(in.corner.x) * r_px;
    let py = abs(in.corner.y) * r_px;
    if (sw_px > 0.0 && (px > inner || py > inner)) {
      out.color = vec4<f32>(stroke, stroke_a);
    } else {
      out.color = vec4<f32>(fill, fill_a);
    }
  }
  return out;
}
