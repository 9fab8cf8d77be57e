// The point_radius of each element, read from its column. Needs flat_texel_coord in the same shader.
@group(0) @binding({{point_radius_values_bidx}}) var point_radius_values: texture_2d<{{point_radius_values_dtype}}>;

fn get_point_radius(instance_index: u32) -> f32 {
  let width = textureDimensions(point_radius_values).x;
  return f32(textureLoad(point_radius_values, flat_texel_coord(instance_index, width), 0).r);
}
