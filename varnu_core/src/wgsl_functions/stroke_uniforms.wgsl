// The uniform record both outline shaders (curve and polygon) declare; written by stroke_uniforms()
// in layers/stroked_curve_layer.cpp, whose offsets follow these fields.
struct Uniforms {
  layer_size: vec2<f32>,
  camera_view: mat4x4<f32>,
  data_unit_mode_x: u32,
  data_unit_mode_y: u32,
  stroke_width: f32,
  stroke_width_unit_mode: u32,
  aspect_ratio_mode: u32,
  aspect_ratio_alignment_mode: u32,
  model_matrix: mat4x4<f32>,
  stroke_color_mode: u32,
  stroke_color: vec4<f32>,
  stroke_color_reverse: u32,
  stroke_color_domain: vec2<f32>,
  stroke_opacity: f32,
  background_stroke_color: vec4<f32>,
  background_stroke_opacity: f32,
  background_stroke_width: f32,
  enable_background_stroke_color: u32,
  enable_background_stroke_opacity: u32,
  enable_background_stroke_width: u32,
};
