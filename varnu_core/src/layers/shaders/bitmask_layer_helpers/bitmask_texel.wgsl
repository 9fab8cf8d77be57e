// The texel of the whole label array (drawn part and halo) that the output pixel centred at
// `screen` (framebuffer pixels) shows: the point taken back through the layer's placement onto the
// mask's pixel grid, then clamped onto the array, so that the array's border is no boundary. A
// pixel's fill and the outline's look at the pixels around it ask this of their pixel centres
// alike, so both agree on what every pixel shows. The grid is counted from its origin whatever part
// of it the layer holds, so that tiles of one larger mask agree on the pixels along their seams.
fn bitmask_texel(screen: vec2<f32>) -> vec2<u32> {
  let d = (screen - u.screen_origin) - u.screen_origin_frac;
  // Column, and row counted downwards from the origin (negative above it).
  let g = floor(vec2<f32>(dot(u.grid_per_screen_x, d), dot(u.grid_per_screen_y, d)));
  let at = vec2<f32>(g.x - u.pixel_offset.x, g.y + u.pixel_offset.y + u.img_size.y) + u.halo_before;
  let last = max(u.data_size - vec2<f32>(1.0, 1.0), vec2<f32>(0.0, 0.0));
  return vec2<u32>(clamp(at, vec2<f32>(0.0, 0.0), last));
}
