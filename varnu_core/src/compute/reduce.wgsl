// Reductions of one column for background (filter passed) and foreground (filter and selection
// passed) elements in one dispatch. One dispatch covers one chunk of the column: thread g reads
// flat element base_offset + g. NaN values are skipped by every mode, infinite values by the
// extent (the histogram counts them in its end bins).
//
// main_scalar writes one result per workgroup w:
//   Min, Max, Sum, Count: output[2w] background, output[2w + 1] foreground;
//   Extent: output[4w..4w+3] = background min, background max, foreground min, foreground max
//           (+inf, -inf where no element passed);
//   Mean: output[4w..4w+3] = background sum, background count, foreground sum, foreground count.
// main_histogram adds counts into output_hist: background bins 0 .. num_bins - 1, foreground bins
// num_bins .. 2 num_bins - 1 (num_bins at most MAX_HISTOGRAM_BINS).

const WORKGROUP_SIZE: u32 = 64u;
const MAX_HISTOGRAM_BINS: u32 = 256u;

const MODE_MIN: u32 = 0u;
const MODE_MAX: u32 = 1u;
const MODE_SUM: u32 = 2u;
const MODE_EXTENT: u32 = 3u;
const MODE_HISTOGRAM: u32 = 4u;
const MODE_COUNT: u32 = 5u;
const MODE_MEAN: u32 = 6u;

struct ReduceUniforms {
  mode: u32,
  num_elements: u32,
  num_bins: u32,
  data_min: f32,
  data_max: f32,
  base_offset: u32,
}

@group(0) @binding(0) var<uniform> uniforms: ReduceUniforms;
@group(0) @binding(1) var input: texture_2d<{{input_dtype}}>;
@group(0) @binding(2) var<storage, read_write> output: array<f32>;
@group(0) @binding(3) var<storage, read_write> output_hist: array<atomic<u32>>;

{{flat_texel_coord}}

{{filtering_wgsl}}

{{selection_wgsl}}

fn is_nan_f32(v: f32) -> bool {
  return (bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u;
}

fn is_infinite_f32(v: f32) -> bool {
  return (bitcast<u32>(v) & 0x7fffffffu) == 0x7f800000u;
}

fn load_value(idx: u32) -> f32 {
  let width = textureDimensions(input).x;
  return f32(textureLoad(input, flat_texel_coord(idx, width), 0).r);
}

// Whether element g of the chunk counts for the background and the foreground, with its value.
struct Membership {
  background: bool,
  foreground: bool,
  value: f32,
}

fn membership(g: u32) -> Membership {
  var m = Membership(false, false, 0.0);
  if (g < uniforms.num_elements) {
    let idx = uniforms.base_offset + g;
    m.value = load_value(idx);
    m.background = !is_nan_f32(m.value) && is_filtered_in(idx);
    m.foreground = m.background && is_selected_in(idx);
  }
  return m;
}

var<workgroup> primary_bg: array<f32, WORKGROUP_SIZE>;
var<workgroup> secondary_bg: array<f32, WORKGROUP_SIZE>;
var<workgroup> primary_fg: array<f32, WORKGROUP_SIZE>;
var<workgroup> secondary_fg: array<f32, WORKGROUP_SIZE>;

// The infinities, made at run time: WGSL refuses infinite constants.
fn infinity(negative: bool) -> f32 {
  let bits = select(0x7f800000u, 0xff800000u, negative);
  return bitcast<f32>(bits);
}

fn primary_identity(mode: u32) -> f32 {
  if (mode == MODE_MIN || mode == MODE_EXTENT) {
    return infinity(false);
  }
  if (mode == MODE_MAX) {
    return infinity(true);
  }
  return 0.0;
}

fn secondary_identity(mode: u32) -> f32 {
  if (mode == MODE_EXTENT) {
    return infinity(true);
  }
  return 0.0;
}

fn primary_loaded(mode: u32, value: f32) -> f32 {
  if (mode == MODE_COUNT) {
    return 1.0;
  }
  return value;
}

fn secondary_loaded(mode: u32, value: f32) -> f32 {
  if (mode == MODE_MEAN) {
    return 1.0;
  }
  if (mode == MODE_EXTENT) {
    return value;
  }
  return 0.0;
}

fn combine_primary(mode: u32, a: f32, b: f32) -> f32 {
  if (mode == MODE_MIN || mode == MODE_EXTENT) {
    return min(a, b);
  }
  if (mode == MODE_MAX) {
    return max(a, b);
  }
  return a + b;
}

fn combine_secondary(mode: u32, a: f32, b: f32) -> f32 {
  if (mode == MODE_EXTENT) {
    return max(a, b);
  }
  return a + b;
}

@compute @workgroup_size(WORKGROUP_SIZE)
fn main_scalar(@builtin(global_invocation_id) gid: vec3<u32>,
               @builtin(local_invocation_index) lid: u32,
               @builtin(workgroup_id) wid: vec3<u32>) {
  let mode = uniforms.mode;
  let m = membership(gid.x);
  // The extent is that of the finite values.
  let counted = !(mode == MODE_EXTENT && is_infinite_f32(m.value));
  let background = m.background && counted;
  let foreground = m.foreground && counted;
  primary_bg[lid] = select(primary_identity(mode), primary_loaded(mode, m.value), background);
  secondary_bg[lid] = select(secondary_identity(mode), secondary_loaded(mode, m.value), background);
  primary_fg[lid] = select(primary_identity(mode), primary_loaded(mode, m.value), foreground);
  secondary_fg[lid] = select(secondary_identity(mode), secondary_loaded(mode, m.value), foreground);
  workgroupBarrier();
  for (var stride = WORKGROUP_SIZE / 2u; stride > 0u; stride = stride / 2u) {
    if (lid < stride) {
      primary_bg[lid] = combine_primary(mode, primary_bg[lid], primary_bg[lid + stride]);
      secondary_bg[lid] = combine_secondary(mode, secondary_bg[lid], secondary_bg[lid + stride]);
      primary_fg[lid] = combine_primary(mode, primary_fg[lid], primary_fg[lid + stride]);
      secondary_fg[lid] = combine_secondary(mode, secondary_fg[lid], secondary_fg[lid + stride]);
    }
    workgroupBarrier();
  }
  if (lid == 0u) {
    let w = wid.x;
    if (mode == MODE_EXTENT || mode == MODE_MEAN) {
      output[4u * w] = primary_bg[0];
      output[4u * w + 1u] = secondary_bg[0];
      output[4u * w + 2u] = primary_fg[0];
      output[4u * w + 3u] = secondary_fg[0];
    } else {
      output[2u * w] = primary_bg[0];
      output[2u * w + 1u] = primary_fg[0];
    }
  }
}

var<workgroup> bins_bg: array<atomic<u32>, MAX_HISTOGRAM_BINS>;
var<workgroup> bins_fg: array<atomic<u32>, MAX_HISTOGRAM_BINS>;

// The bin of a value: 0 for an empty or reversed range, else its position in the range scaled to
// num_bins, clamped to the bins (a position that is not a number goes to bin 0).
fn bin_of(value: f32) -> u32 {
  let n = min(uniforms.num_bins, MAX_HISTOGRAM_BINS);
  let range = uniforms.data_max - uniforms.data_min;
  if (!(range > 0.0)) {
    return 0u;
  }
  let t = (value - uniforms.data_min) / range * f32(n);
  if (is_nan_f32(t)) {
    return 0u;
  }
  return min(u32(clamp(t, 0.0, f32(n - 1u))), n - 1u);
}

@compute @workgroup_size(WORKGROUP_SIZE)
fn main_histogram(@builtin(global_invocation_id) gid: vec3<u32>,
                  @builtin(local_invocation_index) lid: u32) {
  let m = membership(gid.x);
  if (m.background) {
    let bin = bin_of(m.value);
    atomicAdd(&bins_bg[bin], 1u);
    if (m.foreground) {
      atomicAdd(&bins_fg[bin], 1u);
    }
  }
  workgroupBarrier();
  let n = min(uniforms.num_bins, MAX_HISTOGRAM_BINS);
  for (var bin = lid; bin < n; bin += WORKGROUP_SIZE) {
    let bg = atomicLoad(&bins_bg[bin]);
    if (bg > 0u) {
      atomicAdd(&output_hist[bin], bg);
    }
    let fg = atomicLoad(&bins_fg[bin]);
    if (fg > 0u) {
      atomicAdd(&output_hist[n + bin], fg);
    }
  }
}
