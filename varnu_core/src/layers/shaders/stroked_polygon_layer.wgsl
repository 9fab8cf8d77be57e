// Polygon outlines: one instance per ring edge src-dst, a quad of four vertices. Each corner is the
// mitre of the edge with its neighbour in pixel space, so adjacent edges meet exactly.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}

struct SegmentEntry {
  ring_start: u32,
  ring_end: u32,
  local_idx: u32,
  poly_index: u32,
};

{{bindings}}

{{flat_texel_coord}}

{{data_chain}}

{{project_px}}

{{stroke_width_px}}

{{stroke_rgba}}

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
  let prev = project_px(load_point(seg.ring_start + (l + size - 1u) % size));
  let src = project_px(load_point(seg.ring_start + l));
  let dst = project_px(load_point(seg.ring_start + (l + 1u) % size));
  let next = project_px(load_point(seg.ring_start + (l + 2u) % size));

  let h = stroke_width_px(seg.poly_index) * 0.5;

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
  return stroke_rgba(k);
}
