// Whether any pixel the outline looks at in direction `dir` (each component -1, 0 or 1) from
// `screen` shows another label than `label` in channel `channel_index`; `own` is the texel that the
// pixel itself shows (with `label`).
//
// A label is the same over a texel, so the walk reads the label only where the texel changes, from
// the pixel's own texel on. When both grid coordinates that bitmask_texel computes move one way only
// along the direction (each a sum of terms that all grow or all shrink with the distance, and
// rounding keeps that order), the texels met form runs: the walk jumps from the texel at hand to
// where its grid line is crossed, as the grid's rate along the direction foretells, and where that
// lands on another texel, finds the first pixel of the new texel by bisection (the texel at hand
// holds up to it, and never comes back after it). Otherwise (along a diagonal of a turned grid, or
// where texels are under two pixels and nearly every pixel meets a new one) it looks at every pixel
// and reads the label where the texel differs from the previous one.
fn bitmask_edge_along(channel_index: u32, screen: vec2<f32>, label: vec2<u32>, own: vec2<u32>, reach: vec2<f32>,
                      dir: vec2<f32>, m: f32, samples: f32) -> bool {
  let gx = u.grid_per_screen_x * dir;
  let gy = u.grid_per_screen_y * dir;
  let one_way = gx.x * gx.y >= 0.0 && gy.x * gy.y >= 0.0;
  // Texels per pixel looked at, at most: from half a texel on, nearly every pixel meets a new one.
  let steps = max(m - 1.0, 1.0) / max(samples - 1.0, 1.0);
  let per_step = max(abs(gx.x) + abs(gx.y), abs(gy.x) + abs(gy.y)) * steps;
  var at = own;
  if (!one_way || !(per_step < 0.5)) {
    for (var k = 1.0; k <= samples; k = k + 1.0) {
      let next = bitmask_texel(bitmask_outline_point(screen, dir, reach, k, m, samples));
      if (any(next != at)) {
        at = next;
        if (any(bitmask_sample(channel_index, at) != label)) {
          return true;
        }
      }
    }
    return false;
  }
  // The grid column (row) where bitmask_texel's clamped column (row) becomes c is c minus `shift`.
  let shift = vec2<f32>(u.halo_before.x - u.pixel_offset.x, u.halo_before.y + u.pixel_offset.y + u.img_size.y);
  let last = max(u.data_size - vec2<f32>(1.0, 1.0), vec2<f32>(0.0, 0.0));
  // k = 0 stands for the pixel itself.
  var k = 0.0;
  loop {
    if (k >= samples) {
      break;
    }
    // The distance along the direction (in t) to the next grid line where the texel's column or
    // row changes, at the rate of the axes still moving there.
    let t = select(bitmask_outline_t(k, m, samples), 0.0, k == 0.0);
    let moving = select(vec2<f32>(0.0, 0.0), dir, vec2<f32>(t, t) < reach);
    let rate = vec2<f32>(dot(u.grid_per_screen_x, moving), dot(u.grid_per_screen_y, moving));
    let d = (screen + dir * min(vec2<f32>(t, t), reach) - u.screen_origin) - u.screen_origin_frac;
    let g = vec2<f32>(dot(u.grid_per_screen_x, d), dot(u.grid_per_screen_y, d));
    let c = vec2<f32>(at);
    let up = (rate > vec2<f32>(0.0, 0.0)) & (c < last);
    let down = (rate < vec2<f32>(0.0, 0.0)) & (c > vec2<f32>(0.0, 0.0));
    var ahead = vec2<f32>(3.4e38, 3.4e38);
    ahead = select(ahead, (g - (c - shift)) / -rate, down);
    ahead = select(ahead, ((c + vec2<f32>(1.0, 1.0) - shift) - g) / rate, up);
    let to = 1.0 + ceil((t + min(ahead.x, ahead.y) - 1.0) / steps);
    // Never behind the next pixel (a NaN foretelling too), never beyond the last.
    var next_k = k + 1.0;
    if (to > next_k) {
      next_k = min(to, samples);
    }
    let next = bitmask_texel(bitmask_outline_point(screen, dir, reach, next_k, m, samples));
    if (all(next == at)) {
      k = next_k;
      continue;
    }
    var lo = k;
    var hi = next_k;
    var found = next;
    if (hi - 1.0 > lo) {
      let before = bitmask_texel(bitmask_outline_point(screen, dir, reach, hi - 1.0, m, samples));
      if (all(before == at)) {
        lo = hi - 1.0;
      } else {
        hi = hi - 1.0;
        found = before;
      }
    }
    while (hi - lo > 1.0) {
      let mid = floor((lo + hi) * 0.5);
      let there = bitmask_texel(bitmask_outline_point(screen, dir, reach, mid, m, samples));
      if (all(there == at)) {
        lo = mid;
      } else {
        hi = mid;
        found = there;
      }
    }
    k = hi;
    at = found;
    if (any(bitmask_sample(channel_index, at) != label)) {
      return true;
    }
  }
  return false;
}

// Whether no pixel the outline looks at from `screen` (out to `reach` pixels along x and y) can show
// another texel than one within the clearance of `own`, the texel the pixel shows: then every pixel
// looked at shows `own`'s label. The pixels looked at lie within `reach` of `screen`, which the
// grid takes to within `span` grid units of the pixel's own grid point on each axis; their texels
// (bitmask_texel, clamped onto the array, which moves them no farther apart) are as many columns and
// rows away from `own` as whole grid lines lie between, give or take `slack`, a bound on what f32
// rounding may move a grid point by.
fn bitmask_within_clearance(channel_index: u32, screen: vec2<f32>, own: vec2<u32>, reach: vec2<f32>) -> bool {
  let idx = own.y * u.y_stride + own.x * u.x_stride + channel_index * u.c_stride;
  let dims = textureDimensions(mask_clearance);
  let at = flat_texel_coord(idx, dims.x);
  if (at.y >= dims.y) {
    return false;
  }
  let clearance = f32(textureLoad(mask_clearance, at, 0).r);
  let d = (screen - u.screen_origin) - u.screen_origin_frac;
  let g = vec2<f32>(dot(u.grid_per_screen_x, d), dot(u.grid_per_screen_y, d));
  let rx = abs(u.grid_per_screen_x);
  let ry = abs(u.grid_per_screen_y);
  let span = vec2<f32>(dot(rx, reach), dot(ry, reach));
  let size = vec2<f32>(dot(rx, abs(d) + reach), dot(ry, abs(d) + reach));
  let slack = (size + span) * 1.5e-5 + vec2<f32>(1.0e-6, 1.0e-6);
  let cell = floor(g);
  let before = cell - floor(g - span - slack);
  let after = floor(g + span + slack) - cell;
  let apart = max(max(before.x, before.y), max(after.x, after.y));
  return apart < clearance;
}

// Whether the output pixel centred at `screen`, showing `label`, lies within `reach` output pixels
// of a pixel that shows another label in the same channel (bitmask_outline). A reach below 1 draws
// no band. Up to {{outline_near}} pixels a direction, all eight are looked at ring by ring. Beyond, a
// pixel whose look stays within its texel's clearance is none (bitmask_within_clearance); else the
// farthest pixel of every direction comes first (across a nearby boundary it most often shows the
// other label already), then each direction is walked texel by texel.
fn bitmask_is_edge(channel_index: u32, screen: vec2<f32>, label: vec2<u32>, reach: vec2<f32>) -> bool {
  if (!all(reach >= vec2<f32>(1.0, 1.0))) {
    return false;
  }
  let m = max(reach.x, reach.y);
  let samples = min(m, {{outline_samples}});
  if (samples <= {{outline_near}}) {
    return bitmask_is_edge_by_rings(channel_index, screen, label, reach, m, samples);
  }
  let own = bitmask_texel(screen);
  if (bitmask_within_clearance(channel_index, screen, own, reach)) {
    return false;
  }
  for (var i = 0u; i < 8u; i = i + 1u) {
    let far = bitmask_texel(bitmask_outline_point(screen, BITMASK_DIRS[i], reach, samples, m, samples));
    if (any(far != own) && any(bitmask_sample(channel_index, far) != label)) {
      return true;
    }
  }
  for (var i = 0u; i < 8u; i = i + 1u) {
    if (bitmask_edge_along(channel_index, screen, label, own, reach, BITMASK_DIRS[i], m, samples)) {
      return true;
    }
  }
  return false;
}
