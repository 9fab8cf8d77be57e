// The texel that holds flat element idx of a data texture `width` texels wide (filled row by row).
fn flat_texel_coord(idx: u32, width: u32) -> vec2<u32> {
  return vec2<u32>(idx % width, idx / width);
}
