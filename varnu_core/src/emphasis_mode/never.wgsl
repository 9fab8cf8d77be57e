// A criterion that no element passes (no included codes, a bound that is not a number, or an
// exclusive bound at the far infinity).
fn {{criteria_fn_name}}(instance_index: u32) -> bool {
  return false;
}
