// Axis-aligned rectangles: one instance per element, a quad covering the rectangle enlarged by
// half the border width on each side. Fragments in the outer band of the border width take the
// stroke styling, the others the fill. Every band boundary is half-open the way the rasterizer's
// own edges are (a pixel centre on a left or top boundary belongs to what lies right of or below
// it), so a border of w pixels is w pixels wide on all four sides.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}

{{bindings}}

{{flat_texel_coord}}

struct VSOut {
  @builtin(position) position: vec4<f32>,
  // The fragment's distance in pixels from the quad's left and top edges.
  @location(0) quad_px: vec2<f32>,
  @location(1) @interpolate(flat, either) instance_index: u32,
  @location(2) @interpolate(flat, either) rect_size_px: vec2<f32>,
  @location(3) @interpolate(flat, either) stroke_width_px: f32,
};

struct FSOut {
  @location(0) color: vec4<f32>,
};

const UNIT_PIXELS: u32 = 0u;
const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;

// Placement of one quad corner from the rectangle's corners s and t in the plot area's unit
// square: the rectangle enlarged by half the border on each side (an axis of zero extent is not
// enlarged, so such a rectangle covers nothing), its size, and where the corner lies across the
// quad as a fraction from the quad's left and top edges (y runs downward on the target).
struct Placed {
  position: vec2<f32>,
  size_px: vec2<f32>,
  from_left_top: vec2<f32>,
};

fn place_rect(s: vec2<f32>, t: vec2<f32>, corner: vec2<f32>, sw: f32) -> Placed {
  let c = (s + t) * 0.5;
  let h = (t - s) * 0.5;
  let e = h + sign(h) * sw / (2.0 * u.layer_size);
  let p = c + e * corner;
  var out: Placed;
  out.position = 2.0 * p - 1.0;
  out.size_px = abs(t - s) * u.layer_size;
  out.from_left_top = (1.0 + vec2<f32>(1.0, -1.0) * sign(e) * corner) * 0.5;
  return out;
}

// A position in pixel or normalized units in the plot area's unit square, per axis.
fn unit_point(p: vec2<f32>) -> vec2<f32> {
  var n = p / u.layer_size;
  if (u.data_unit_mode_x == UNIT_NORMALIZED) {
    n.x = p.x;
  }
  if (u.data_unit_mode_y == UNIT_NORMALIZED) {
    n.y = p.y;
  }
  return n;
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VSOut {
  let x0 = f32(textureLoad(position_x0_coords, flat_texel_coord(i, textureDimensions(position_x0_coords).x), 0).x);
  let y0 = f32(textureLoad(position_y0_coords, flat_texel_coord(i, textureDimensions(position_y0_coords).x), 0).x);
  let x1 = f32(textureLoad(position_x1_coords, flat_texel_coord(i, textureDimensions(position_x1_coords).x), 0).x);
  let y1 = f32(textureLoad(position_y1_coords, flat_texel_coord(i, textureDimensions(position_y1_coords).x), 0).x);
  let src_pos = u.model_matrix * vec4<f32>(x0, y0, 0.0, 1.0);
  let dst_pos = u.model_matrix * vec4<f32>(x1, y1, 0.0, 1.0);

  var w = get_stroke_width(i);
  if (!is_selected_in(i) && u.enable_background_stroke_width == 1u) {
    w = u.background_stroke_width;
  }

  var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
  let corner = quad[v & 3u];
  let H = u.layer_size.y;
  let aspect_mat = get_aspect_ratio_mat(u.layer_size.x / H, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
  let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
  let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
  let data_to_unit = ndc_to_norm * (aspect_mat * u.camera_view) * norm_to_ndc;

  var sw = w;
  if (u.stroke_width_unit_mode == UNIT_DATA) {
    sw = abs((data_to_unit * (u.model_matrix * vec4<f32>(w, w, 0.0, 0.0))).y) * H;
  } else if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
    sw = w * H;
  }

  var placed: Placed;
  if (u.data_unit_mode_x != UNIT_DATA || u.data_unit_mode_y != UNIT_DATA) {
    placed = place_rect(unit_point(src_pos.xy), unit_point(dst_pos.xy), corner, sw);
  }
  if (u.data_unit_mode_x == UNIT_DATA || u.data_unit_mode_y == UNIT_DATA) {
    let data = place_rect((data_to_unit * src_pos).xy, (data_to_unit * dst_pos).xy, corner, sw);
    if (u.data_unit_mode_x == UNIT_DATA) {
      placed.position.x = data.position.x;
      placed.size_px.x = data.size_px.x;
      placed.from_left_top.x = data.from_left_top.x;
    }
    if (u.data_unit_mode_y == UNIT_DATA) {
      placed.position.y = data.position.y;
      placed.size_px.y = data.size_px.y;
      placed.from_left_top.y = data.from_left_top.y;
    }
  }

  var out: VSOut;
  out.position = vec4<f32>(placed.position, 0.0, 1.0);
  out.quad_px = placed.from_left_top * (placed.size_px + sw);
  out.instance_index = i;
  out.rect_size_px = placed.size_px;
  out.stroke_width_px = sw;
  return out;
}

@fragment
fn fs_main(in: VSOut) -> FSOut {
  let i = in.instance_index;
  if (!is_filtered_in(i)) {
    discard;
  }
  // Measured from the quad's left and top edges, the left and top bands span [0, sw), the interior
  // [sw, size) and the right and bottom bands [size, size + sw). The distances are snapped to the
  // 1/256-pixel grid on which the rasterizer places the quad's corners, so that a pixel centre on
  // a boundary lies exactly on it. Without a positive border every fragment is interior.
  let d = round(in.quad_px * 256.0) / 256.0;
  let sw = in.stroke_width_px;
  let size = in.rect_size_px;
  let interior = !(sw > 0.0) || (sw <= d.x && d.x < size.x && sw <= d.y && d.y < size.y);
  let selected = is_selected_in(i);

  var color: vec3<f32>;
  var alpha: f32;
  if (interior) {
    color = get_fill_color(i);
    if (!selected && u.enable_background_fill_color == 1u) {
      color = u.background_fill_color.rgb;
    }
    alpha = get_fill_opacity(i);
    if (!selected && u.enable_background_fill_opacity == 1u) {
      alpha = u.background_fill_opacity;
    }
  } else {
    color = get_stroke_color(i);
    if (!selected && u.enable_background_stroke_color == 1u) {
      color = u.background_stroke_color.rgb;
    }
    alpha = get_stroke_opacity(i);
    if (!selected && u.enable_background_stroke_opacity == 1u) {
      alpha = u.background_stroke_opacity;
    }
  }
  var out: FSOut;
  out.color = vec4<f32>(color, alpha);
  return out;
}
