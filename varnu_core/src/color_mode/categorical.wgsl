// Colour getter over category codes and a palette texture (one texel per colour, row 0).
//
// The code of an element is its value truncated toward zero, saturating at the signed 64-bit
// range (NaN counts as 0); the colour is the palette entry at the code modulo the palette width,
// made non-negative. This is the CPU colour's rule, so both sides agree for every code. The label
// texture holds only values that f32 represents exactly, so f32 of the texel is the code's value.
@group(0) @binding({{fill_color_labels_bidx}}) var fill_color_labels: texture_2d<{{fill_color_labels_dtype}}>;
@group(0) @binding({{fill_color_palette_bidx}}) var fill_color_palette: texture_2d<f32>;

// 2^k modulo n.
fn fill_color_pow2_mod(k: u32, n: u32) -> u32 {
  var r = 1u % n;
  for (var j = 0u; j < k; j = j + 1u) {
    r = (r * 2u) % n;
  }
  return r;
}

// The palette index of a code given as f32, for a palette of n colours (n below 2^16, so the
// products below fit in u32). Codes below 2^31 in magnitude take the plain integer remainder;
// larger ones are whole numbers m * 2^e whose remainder is assembled from those of m and 2^e.
fn fill_color_palette_index(code: f32, n: u32) -> u32 {
  let bits = bitcast<u32>(code);
  let magnitude = bits & 0x7fffffffu;
  if (magnitude > 0x7f800000u) {
    return 0u;
  }
  if (magnitude < 0x4f000000u) {
    let ni = i32(n);
    return u32(((i32(code) % ni) + ni) % ni);
  }
  var r: u32;
  if (magnitude >= 0x5f000000u) {
    // At least 2^63: the code saturates to 2^63 - 1, or to -2^63 for negative values.
    r = fill_color_pow2_mod(63u, n);
    if ((bits >> 31u) == 0u) {
      return (r + n - 1u) % n;
    }
  } else {
    let m = (magnitude & 0x007fffffu) | 0x00800000u;
    let e = (magnitude >> 23u) - 150u;
    r = ((m % n) * fill_color_pow2_mod(e, n)) % n;
  }
  if ((bits >> 31u) == 1u) {
    r = (n - r) % n;
  }
  return r;
}

fn get_fill_color(instance_index: u32) -> vec3<f32> {
  let at = flat_texel_coord(instance_index, textureDimensions(fill_color_labels).x);
  let code = f32(textureLoad(fill_color_labels, at, 0).r);
  let n = textureDimensions(fill_color_palette).x;
  return textureLoad(fill_color_palette, vec2<u32>(fill_color_palette_index(code, n), 0u), 0).rgb;
}
