// Colour getter over category codes and a palette texture (one texel per colour, row 0): the
// palette entry at the element's code modulo the palette width, made non-negative. Integer codes
// are taken exactly; float codes are truncated toward zero (the CPU colour's rule).
@group(0) @binding({{fill_color_labels_bidx}}) var fill_color_labels: texture_2d<{{fill_color_labels_dtype}}>;
@group(0) @binding({{fill_color_palette_bidx}}) var fill_color_palette: texture_2d<f32>;

{{fill_color_category_code}}

fn get_fill_color(instance_index: u32) -> vec3<f32> {
  let at = flat_texel_coord(instance_index, {{fill_color_labels_width}}u);
  let code = fill_color_code_from_{{fill_color_labels_dtype}}(textureLoad(fill_color_labels, at, 0).r);
  return textureLoad(fill_color_palette, vec2<u32>(fill_color_code_mod(code, {{fill_color_palette_width}}u), 0u), 0).rgb;
}
