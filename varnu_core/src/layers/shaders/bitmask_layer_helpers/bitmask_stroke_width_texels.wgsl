// An outline width in the unit of the layer's stroke width unit mode as numbers of mask texels
// along X and along Y, each axis converted with its own texel size so that the band is as wide on
// every side of an object.
fn bitmask_stroke_width_texels(stroke_width: f32) -> vec2<f32> {
  return stroke_width * u.stroke_texels_per_unit;
}
