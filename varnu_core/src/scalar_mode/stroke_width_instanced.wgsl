// The stroke_width of each element, read from its column. Needs flat_texel_coord in the same shader.
@group(0) @binding({{stroke_width_values_bidx}}) var stroke_width_values: texture_2d<{{stroke_width_values_dtype}}>;

fn get_stroke_width(poly_index: u32) -> f32 {
  let width = textureDimensions(stroke_width_values).x;
  return f32(textureLoad(stroke_width_values, flat_texel_coord(poly_index, width), 0).r);
}
