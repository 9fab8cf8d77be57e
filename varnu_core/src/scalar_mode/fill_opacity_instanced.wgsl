// The fill_opacity of each element, read from its column. Needs flat_texel_coord in the same shader.
@group(0) @binding({{fill_opacity_values_bidx}}) var fill_opacity_values: texture_2d<{{fill_opacity_values_dtype}}>;

fn get_fill_opacity(color_index: u32) -> f32 {
  let width = textureDimensions(fill_opacity_values).x;
  return f32(textureLoad(fill_opacity_values, flat_texel_coord(color_index, width), 0).r);
}
