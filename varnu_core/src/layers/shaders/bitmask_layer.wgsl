// A label mask drawn as one quad. The fragment shader reads the label that the fragment's pixel
// shows in every channel, decides between the object's outline band and its interior, styles that part by the
// object's index and mixes the channels in order.

{{bindings}}

{{scale}}
{{translate}}
{{get_aspect_ratio_mat}}
{{flat_texel_coord}}
{{bitmask_sample}}
{{bitmask_texel}}
{{bitmask_is_edge}}
{{colormap_functions}}
{{channel_functions}}
{{channel_dispatchers}}

struct VSOut {
  @builtin(position) position: vec4<f32>,
};

{{image_quad}}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> VSOut {
  let k = vertex_index & 3u;
  var out: VSOut;
  out.position = image_quad_position(QUAD[k]);
  return out;
}

@fragment
fn fs_main(in: VSOut) -> @location(0) vec4<f32> {
  // What this pixel shows, looked up from its centre as the outline looks up its neighbours.
  let screen = in.position.xy;
  let px = bitmask_texel(screen);

  var out_rgb = vec3<f32>(0.0, 0.0, 0.0);
  var out_a = 0.0;
  var any_on = false;
  for (var c = 0u; c < u.num_channels; c = c + 1u) {
    let ch = u.channels[c];
    if (ch.filled == 0u && ch.stroked == 0u) {
      continue;
    }
    let label = bitmask_sample(c, px);
    if (all(label == vec2<u32>(0u, 0u))) {
      continue;
    }
    let label_index = bitmask_object_index(label);
    if (!get_channel_is_filtered_in(c, label_index)) {
      continue;
    }
    let selected = get_channel_is_selected_in(c, label_index);
    var stroke_width = get_channel_stroke_width(c, label_index);
    if (!selected && ch.enable_background_stroke_width == 1u) {
      stroke_width = ch.background_stroke_width;
    }
    var color: vec3<f32>;
    var alpha: f32;
    if (ch.stroked == 1u && bitmask_is_edge(c, screen, label, bitmask_stroke_reach(stroke_width))) {
      color = get_channel_stroke_color(c, label_index);
      if (!selected && ch.enable_background_stroke_color == 1u) {
        color = ch.background_stroke_color.rgb;
      }
      alpha = get_channel_stroke_opacity(c, label_index);
      if (!selected && ch.enable_background_stroke_opacity == 1u) {
        alpha = ch.background_stroke_opacity;
      }
    } else if (ch.filled == 1u) {
      color = get_channel_fill_color(c, label_index);
      if (!selected && ch.enable_background_fill_color == 1u) {
        color = ch.background_fill_color.rgb;
      }
      alpha = get_channel_fill_opacity(c, label_index);
      if (!selected && ch.enable_background_fill_opacity == 1u) {
        alpha = ch.background_fill_opacity;
      }
    } else {
      continue;
    }
    // The first channel drawn here keeps its colour at its opacity; later ones mix over it.
    if (any_on) {
      out_rgb = mix(out_rgb, color, alpha);
    } else {
      out_rgb = color;
    }
    out_a = max(out_a, alpha);
    any_on = true;
  }
  if (!any_on) {
    discard;
  }
  return vec4<f32>(out_rgb, out_a * u.opacity);
}
