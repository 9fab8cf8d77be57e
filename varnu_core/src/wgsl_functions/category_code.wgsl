// Category codes as signed 64-bit integers, held as vec2<u32>(low 32 bits, high 32 bits) in two's
// complement, so that every code compares and wraps exactly. An integer texel's code is the i32 of
// its 32 bits: an i32 texel its signed value, a u32 texel its bits read as i32 (4294967295 is -1;
// 8- and 16-bit texels are their own value). A float texel is truncated toward
// zero, saturating at the ends of the 64-bit range, and NaN is 0. Call the getter named after the
// texel type: {{code_prefix}}code_from_u32, _i32 or _f32. Every name carries the module's prefix,
// so that several modules of one shader can hold their own copy.

fn {{code_prefix}}code_negate(code: vec2<u32>) -> vec2<u32> {
  let lo = ~code.x + 1u;
  return vec2<u32>(lo, ~code.y + select(0u, 1u, lo == 0u));
}

fn {{code_prefix}}code_from_u32(v: u32) -> vec2<u32> {
  return {{code_prefix}}code_from_i32(bitcast<i32>(v));
}

fn {{code_prefix}}code_from_i32(v: i32) -> vec2<u32> {
  return vec2<u32>(bitcast<u32>(v), select(0u, 0xffffffffu, v < 0));
}

fn {{code_prefix}}code_from_f32(v: f32) -> vec2<u32> {
  let bits = bitcast<u32>(v);
  let magnitude = bits & 0x7fffffffu;
  let negative = (bits >> 31u) == 1u;
  if (magnitude > 0x7f800000u) {
    return vec2<u32>(0u, 0u);
  }
  if (magnitude >= 0x5f000000u) {
    // At least 2^63 in magnitude: the largest or the smallest code.
    return select(vec2<u32>(0xffffffffu, 0x7fffffffu), vec2<u32>(0u, 0x80000000u), negative);
  }
  if (magnitude < 0x4f000000u) {
    // Below 2^31 in magnitude, where the conversion to i32 truncates exactly.
    return {{code_prefix}}code_from_i32(i32(v));
  }
  // A whole number m * 2^e with a 24-bit mantissa m and 8 <= e <= 39.
  let m = (magnitude & 0x007fffffu) | 0x00800000u;
  let e = (magnitude >> 23u) - 150u;
  var code: vec2<u32>;
  if (e < 32u) {
    code = vec2<u32>(m << e, m >> (32u - e));
  } else {
    code = vec2<u32>(0u, m << (e - 32u));
  }
  if (negative) {
    return {{code_prefix}}code_negate(code);
  }
  return code;
}

// The code modulo n for 1 <= n <= 65536, made non-negative (so that the products below stay
// within u32).
fn {{code_prefix}}code_mod(code: vec2<u32>, n: u32) -> u32 {
  let negative = (code.y >> 31u) == 1u;
  var magnitude = code;
  if (negative) {
    magnitude = {{code_prefix}}code_negate(code);
  }
  let two32 = (0xffffffffu % n + 1u) % n;
  let r = ((magnitude.y % n) * two32 + magnitude.x % n) % n;
  return select(r, (n - r) % n, negative);
}
