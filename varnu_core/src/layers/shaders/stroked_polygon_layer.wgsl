// Polygon outlines: one instance per ring edge src-dst, a quad of four vertices. Each corner is the
// mitre of the edge with its neighbour in pixel space, so adjacent edges meet exactly.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}

struct Uniforms {
  layer_size: vec2<f32>,
  camera_view: mat4x4<f32>,
  data_unit_mode_x: u32,
  data_unit_mode_y: u32,
  stroke_width: f32,
  stroke_width_unit_mode: u32,
  aspect_ratio_mode: u32,
  aspect_ratio_alignment_mode: u32,
  model_matrix: mat4x4<f32>,
  stroke_color_mode: u32,
  stroke_color: vec4<f32>,
  stroke_color_reverse: u32,
  stroke_color_domain: vec2<f32>,
  stroke_opacity: f32,
  background_stroke_color: vec4<f32>,
  background_stroke_opacity: f32,
  background_stroke_width: f32,
  enable_background_stroke_color: u32,
  enable_background_stroke_opacity: u32,
  enable_background_stroke_width: u32,
};

struct SegmentEntry {
  ring_start: u32,
  ring_end: u32,
  local_idx: u32,
  poly_index: u32,
};

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var points: texture_2d<{{points_dtype}}>;
@group(0) @binding(2) var<storage, read> segments: array<SegmentEntry>;

{{flat_texel_coord}}

{{stroke_color_module}}

{{stroke_width_module}}

{{stroke_opacity_module}}

{{filtering_module}}

{{selection_module}}

const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;
const MITER_LIMIT: f32 = 4.0;

struct VSOut {
  @builtin(position) position: vec4<f32>,
  @location(0) @interpolate(flat, either) poly_index: u32,
};

fn load_coord(idx: u32) -> f32 {
  return f32(textureLoad(points, flat_texel_coord(idx, textureDimensions(points).x), 0).x);
}

fn load_point(i: u32) -> vec2<f32> {
  return vec2<f32>(load_coord(2u * i), load_coord(2u * i + 1u));
}

fn data_chain() -> mat4x4<f32> {
  let aspect_mat = get_aspect_ratio_mat(u.layer_size.x / u.layer_size.y, u.aspect_ratio_mode, u.aspect_ratio_alignment_mode);
  let norm_to_ndc = translate(-1.0, -1.0, 0.0) * scale(2.0, 2.0, 1.0);
  let ndc_to_norm = translate(0.5, 0.5, 0.0) * scale(0.5, 0.5, 1.0);
  return ndc_to_norm * (aspect_mat * u.camera_view) * norm_to_ndc;
}

// Pixel position (origin at the bottom-left of the plot area) of a layer point.
fn project_to_px(xy: vec2<f32>) -> vec2<f32> {
  let p = u.model_matrix * vec4<f32>(xy, 0.0, 1.0);
  var screen = p.xy / u.layer_size;
  if (u.data_unit_mode_x == UNIT_NORMALIZED) {
    screen.x = p.x;
  }
  if (u.data_unit_mode_y == UNIT_NORMALIZED) {
    screen.y = p.y;
  }
  var ndc = 2.0 * screen - 1.0;
  if (u.data_unit_mode_x == UNIT_DATA || u.data_unit_mode_y == UNIT_DATA) {
    let data = 2.0 * (data_chain() * p).xy - 1.0;
    if (u.data_unit_mode_x == UNIT_DATA) {
      ndc.x = data.x;
    }
    if (u.data_unit_mode_y == UNIT_DATA) {
      ndc.y = data.y;
    }
  }
  return (ndc + 1.0) * 0.5 * u.layer_size;
}

fn perp(d: vec2<f32>) -> vec2<f32> {
  return vec2<f32>(-d.y, d.x);
}

// The corner at b of the outline through a, b, c on `side` (-1 or 1), h pixels from the path.
fn miter_corner_px(a: vec2<f32>, b: vec2<f32>, c: vec2<f32>, side: f32, h: f32) -> vec2<f32> {
  let la = length(b - a);
  let lb = length(c - b);
  if (la < 0.5 && lb < 0.5) {
    return b;
  }
  if (la < 0.5) {
    return b + side * perp((c - b) / lb) * h;
  }
  if (lb < 0.5) {
    return b + side * perp((b - a) / la) * h;
  }
  let pa = perp((b - a) / la);
  let pb = perp((c - b) / lb);
  let m = pa + pb;
  if (length(m) < 1e-6) {
    return b + side * pb * h;  // the outline reverses here
  }
  let md = m / length(m);
  let s = dot(md, pb);
  let k = min(1.0 / max(s, 1.0 / MITER_LIMIT), MITER_LIMIT);
  return b + side * md * h * k;
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> VSOut {
  let seg = segments[i];
  let size = seg.ring_end - seg.ring_start + 1u;
  let l = seg.local_idx;
  let prev = project_to_px(load_point(seg.ring_start + (l + size - 1u) % size));
  let src = project_to_px(load_point(seg.ring_start + l));
  let dst = project_to_px(load_point(seg.ring_start + (l + 1u) % size));
  let next = project_to_px(load_point(seg.ring_start + (l + 2u) % size));

  var w = get_stroke_width(seg.poly_index);
  if (!is_selected_in(seg.poly_index) && u.enable_background_stroke_width == 1u) {
    w = u.background_stroke_width;
  }
  if (u.stroke_width_unit_mode == UNIT_DATA) {
    w = abs((data_chain() * u.model_matrix * vec4<f32>(w, w, 0.0, 0.0)).y) * u.layer_size.y;
  } else if (u.stroke_width_unit_mode == UNIT_NORMALIZED) {
    w = w * u.layer_size.y;
  }
  let h = w * 0.5;

  var quad = array<vec2<f32>, 4>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0), vec2<f32>(1.0, 1.0));
  let c = quad[v & 3u];
  var corner: vec2<f32>;
  if (c.x < 0.0) {
    corner = miter_corner_px(prev, src, dst, c.y, h);
  } else {
    corner = miter_corner_px(src, dst, next, c.y, h);
  }
  var out: VSOut;
  out.position = vec4<f32>(corner / u.layer_size * 2.0 - 1.0, 0.0, 1.0);
  out.poly_index = seg.poly_index;
  return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  let k = in.poly_index;
  if (!is_filtered_in(k)) {
    discard;
  }
  let selected = is_selected_in(k);
  var color = get_stroke_color(k);
  if (!selected && u.enable_background_stroke_color == 1u) {
    color = u.background_stroke_color.rgb;
  }
  var opacity = get_stroke_opacity(k);
  if (!selected && u.enable_background_stroke_opacity == 1u) {
    opacity = u.background_stroke_opacity;
  }
  return vec4<f32>(color, opacity);
}
