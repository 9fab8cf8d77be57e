// Line segments: one instance per segment, a quad of four vertices extruded around the segment
// to its stroke width, flat-coloured.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}

{{bindings}}

{{flat_texel_coord}}

{{data_chain}}

{{stroke_rgba}}

struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) @interpolate(flat, either) instance_index: u32,
};

struct FSOut {
  @location(0) color: vec4<f32>,
};

const UNIT_PIXELS: u32 = 0u;
const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;

// The band around p0-p1 (NDC) at one quad corner: corner.x picks the end, corner.y the side.
// `aspect` is the plot area's width over its height, so the band is `width` NDC-y units thick in
// screen proportions.
fn extrude_line(p0: vec2<f32>, p1: vec2<f32>, corner: vec2<f32>, width: f32, aspect: f32) -> vec2<f32> {
  var d = p1 - p0;
  d.y = d.y / aspect;
  let len = length(d);
  // A segment without direction has no band: all four corners meet at its end point, so it
  // covers no pixel.
  if (!(len > 0.0)) {
    return p0;
  }
  d = d / len;
  let normal = vec2<f32>(-d.y, d.x);
  let e = vec2<f32>(normal.x / aspect, normal.y) * width * 0.5;
  let base = mix(p0, p1, (corner.x + 1.0) * 0.5);
  return base + corner.y * e;
}

// A position in pixel or normalized units as NDC of the plot area, per axis.
fn screen_point(p: vec2<f32>) -> vec2<f32> {
  var n = p / u.layer_size;
  if (u.data_unit_mode_x == UNIT_NORMALIZED) {
    n.x = p.x;
  }
  if (u.data_unit_mode_y == UNIT_NORMALIZED) {
    n.y = p.y;
  }
  return 2.0 * n - 1.0;
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VSOut {
  let sx = f32(textureLoad(source_x_coords, flat_texel_coord(i, textureDimensions(source_x_coords).x), 0).x);
  let sy = f32(textureLoad(source_y_coords, flat_texel_coord(i, textureDimensions(source_y_coords).x), 0).x);
  let tx = f32(textureLoad(target_x_coords, flat_texel_coord(i, textureDimensions(target_x_coords).x), 0).x);
  let ty = f32(textureLoad(target_y_coords, flat_texel_coord(i, textureDimensions(target_y_coords).x), 0).x);
  let src_pos = u.model_matrix * vec4<f32>(sx, sy, 0.0, 1.0);
  let dst_pos = u.model_matrix * vec4<f32>(tx, ty, 0.0, 1.0);

  var w = get_stroke_width(i);
  if (!is_selected_in(i) && u.enable_background_stroke_width == 1u) {
    w = u.background_stroke_width;
  }

  var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
  let corner = quad[v & 3u];
  let H = u.layer_size.y;
  let aspect = u.layer_size.x / H;

  let screen_s = screen_point(src_pos.xy);
  let screen_t = screen_point(dst_pos.xy);
  var width = w / H * 2.0;
  if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
    width = w * 2.0;
  }

  var pos: vec2<f32>;
  if (u.data_unit_mode_x != UNIT_DATA && u.data_unit_mode_y != UNIT_DATA) {
    pos = extrude_line(screen_s, screen_t, corner, width, aspect);
  } else {
    let x = data_chain();
    var s = 2.0 * (x * src_pos).xy - 1.0;
    var t = 2.0 * (x * dst_pos).xy - 1.0;
    if (u.stroke_width_unit_mode == UNIT_DATA) {
      width = abs((x * u.model_matrix * vec4<f32>(w, w, 0.0, 0.0)).y) * 2.0;
    }
    if (u.data_unit_mode_x != UNIT_DATA) {
      s.x = screen_s.x;
      t.x = screen_t.x;
    }
    if (u.data_unit_mode_y != UNIT_DATA) {
      s.y = screen_s.y;
      t.y = screen_t.y;
    }
    pos = extrude_line(s, t, corner, width, aspect);
  }

  var out: VSOut;
  out.position = vec4<f32>(pos, 0.0, 1.0);
  out.instance_index = i;
  return out;
}

@fragment
fn fs_main(in: VSOut) -> FSOut {
  let i = in.instance_index;
  if (!is_filtered_in(i)) {
    discard;
  }
  var out: FSOut;
  out.color = stroke_rgba(i);
  return out;
}
