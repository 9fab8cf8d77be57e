// The stroke_opacity of each element, read from its column. Needs flat_texel_coord in the same shader.
@group(0) @binding({{stroke_opacity_values_bidx}}) var stroke_opacity_values: texture_2d<{{stroke_opacity_values_dtype}}>;

fn get_stroke_opacity(poly_index: u32) -> f32 {
  let width = textureDimensions(stroke_opacity_values).x;
  return f32(textureLoad(stroke_opacity_values, flat_texel_coord(poly_index, width), 0).r);
}
