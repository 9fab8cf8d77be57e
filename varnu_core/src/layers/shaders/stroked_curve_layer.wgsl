// Curve outlines: one instance per polyline segment B-C, a triangle strip of 38 vertices. The
// first 19 build the half at B (join with the previous segment, or a round cap), the other 19 the
// mirrored half at C. Even fan vertices lie on the outer arc around the half's end point, odd ones
// at the end point itself, and fan index 17 is the inner corner that fills the concave side.

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}

struct SegmentEntry {
  poly_start: u32,
  poly_end: u32,
  local_b: u32,
};

{{bindings}}

{{flat_texel_coord}}

{{data_chain}}

{{project_px}}

{{stroke_width_px}}

{{stroke_rgba}}

const UNIT_DATA: u32 = 1u;
const UNIT_NORMALIZED: u32 = 2u;
const VERTS_PER_HALF: u32 = 19u;
const VERTS_PER_INSTANCE: u32 = 38u;
const INNER_CORNER: i32 = 17;
const ARC_STEPS: f32 = 16.0;
const PI: f32 = 3.141592653589793;

struct VSOut {
  @builtin(position) position: vec4<f32>,
};

fn unit_or_zero(v: vec2<f32>, len: f32) -> vec2<f32> {
  if (len > 1e-6) {
    return v / len;
  }
  return v;
}

@vertex
fn vs_main(@builtin(vertex_index) v: u32, @builtin(instance_index) s: u32) -> VSOut {
  let seg = segments[s];
  let start = i32(seg.poly_start);
  let end = i32(seg.poly_end);
  let b_index = start + i32(seg.local_b);
  var a_valid = b_index - 1 >= start;
  var d_valid = b_index + 2 <= end;
  var A = project_px(points[clamp(b_index - 1, start, end)]);
  var B = project_px(points[clamp(b_index, start, end)]);
  var C = project_px(points[clamp(b_index + 1, start, end)]);
  var D = project_px(points[clamp(b_index + 2, start, end)]);

  let h = stroke_width_px(0u) * 0.5;

  // The half at C is the half at B of the reversed segment.
  let mirrored = v >= VERTS_PER_HALF;
  var mirror_sign = 1.0;
  if (mirrored) {
    let b = B;
    B = C;
    C = b;
    let a = A;
    A = D;
    D = a;
    let av = a_valid;
    a_valid = d_valid;
    d_valid = av;
    mirror_sign = -1.0;
  }
  // Without a previous point the join is a cap: the incoming direction reverses the segment.
  let is_cap = !a_valid;
  if (is_cap) {
    A = C;
  }

  let l_bc = length(C - B);
  let t_bc = unit_or_zero(C - B, l_bc);
  let n_bc = vec2<f32>(-t_bc.y, t_bc.x);
  let l_ab = length(B - A);
  let t_ab = unit_or_zero(B - A, l_ab);
  let n_ab = vec2<f32>(-t_ab.y, t_ab.x);
  let cos_b = clamp(dot(t_ab, t_bc), -1.0, 1.0);

  let d = -dot(t_bc, n_ab);
  let collinear = abs(d) < 1e-4;
  let hairpin = collinear && cos_b < 0.0;
  var dir_b = sign(d);
  if (collinear) {
    dir_b = -mirror_sign;
  }
  var m = 0.5 * (n_ab + n_bc) * dir_b;
  if (hairpin) {
    m = -t_bc;
  }

  var i = i32(v);
  if (mirrored) {
    i = i32(VERTS_PER_INSTANCE) - i32(v);
  }
  if (dir_b < 0.0) {
    i = i - 1;
  }
  if (mirrored) {
    i = i - 1;
  }
  i = max(i, 0);

  var x_axis = t_bc;
  var y_axis = n_bc * dir_b;
  var offset = vec2<f32>(0.0, 0.0);
  if (i == INNER_CORNER) {
    let cross = t_ab.x * t_bc.y - t_ab.y * t_bc.x;
    var q = 0.0;
    if (cos_b > -0.9999) {
      q = cross / (1.0 + cos_b);
    }
    var limit = 1e9;
    if (h >= 1e-6) {
      limit = min(l_bc, l_ab) / max(h, 1e-6);
    }
    offset = vec2<f32>(min(abs(q), limit), -1.0);
  } else {
    let lm = length(m);
    if (lm > 1e-6) {
      y_axis = m / lm;
      x_axis = dir_b * vec2<f32>(y_axis.y, -y_axis.x);
    }
    if (i % 2 == 0) {
      let t = clamp(f32(i), 0.0, ARC_STEPS) / ARC_STEPS;
      var span = 1.0;
      if (is_cap) {
        span = 2.0;
      }
      let theta = -0.5 * (acos(cos_b) * t - PI) * span;
      offset = vec2<f32>(cos(theta), sin(theta));
    }
  }

  let px = B + h * (x_axis * offset.x + y_axis * offset.y);
  var out: VSOut;
  out.position = vec4<f32>(px / u.layer_size * 2.0 - 1.0, 0.0, 1.0);
  return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  if (!is_filtered_in(0u)) {
    discard;
  }
  return stroke_rgba(0u);
}
