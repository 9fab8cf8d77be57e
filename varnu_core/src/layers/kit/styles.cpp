/*
 * Describes and writes the uniform values that restyle unselected elements on the GPU, and chooses
 * element colours on the CPU by the matching rule. The field list, the switch names and the writer
 * each take a set of property bits, and a layer must pass the same set to all of them, or the
 * entries written will not be the entries declared. Both sides build names from the same property
 * stems with the prefixes background_ and enable_background_.
 */
#include "layers/kit/styles.hpp"

#include "color_mode_gpu.hpp"

namespace varnu::layers::kit {

// Dividing by 255 maps the byte range onto 0 to 1, so the default grey 200 becomes about 0.784.
std::array<float, 4> rgba(const Rgb& c) { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f}; }

namespace {

// The properties in their order: the colours, then the values.
struct Property {
  unsigned bit;
  const char* name;
};
constexpr Property kColors[] = {{Background::FillColor, "fill_color"}, {Background::StrokeColor, "stroke_color"}};
constexpr Property kValues[] = {{Background::FillOpacity, "fill_opacity"},
                                {Background::StrokeOpacity, "stroke_opacity"},
                                {Background::PointRadius, "point_radius"},
                                {Background::StrokeWidth, "stroke_width"}};

}  // namespace

UniformFields background_uniform_fields(unsigned which) {
  UniformFields fields;
  // Separate passes keep the groups together: for Fill (1 | 4 = 5) the result is
  // background_fill_color, background_fill_opacity, enable_background_fill_color,
  // enable_background_fill_opacity. An empty set gives no fields.
  for (const Property& p : kColors) {
    if (which & p.bit) fields.push_back({std::string("background_") + p.name, WgslType::Vec4});
  }
  for (const Property& p : kValues) {
    if (which & p.bit) fields.push_back({std::string("background_") + p.name, WgslType::F32});
  }
  for (const Property& p : kColors) {
    if (which & p.bit) fields.push_back({std::string("enable_background_") + p.name, WgslType::U32});
  }
  for (const Property& p : kValues) {
    if (which & p.bit) fields.push_back({std::string("enable_background_") + p.name, WgslType::U32});
  }
  return fields;
}

std::vector<std::string> background_switches(unsigned which) {
  std::vector<std::string> names;
  for (const UniformField& f : background_uniform_fields(which)) {
    // The type alone tells a switch apart, as colours are Vec4 and values F32; a value property of
    // type U32 would be listed here by mistake.
    if (f.type == WgslType::U32) names.push_back(f.name);
  }
  return names;
}

void write_background(RecordWriter& u, const BackgroundStyle& s, unsigned which) {
  const auto color = [&](unsigned bit, const char* name, const std::optional<Rgb>& c, bool enabled) {
    if (!(which & bit)) return;
    // A missing colour falls back to the grey, so the flag below can follow `enabled` alone.
    u.vec4(std::string("background_") + name, rgba(c.value_or(kDefaultBackground)));
    u.flag(std::string("enable_background_") + name, enabled);
  };
  const auto value = [&](unsigned bit, const char* name, const std::optional<float>& v, bool enabled) {
    if (!(which & bit)) return;
    // The 0 only fills the entry when no value is given; the flag is then off.
    u.f32(std::string("background_") + name, v.value_or(0.0f));
    // A flag is set only when the value is given as well.
    u.flag(std::string("enable_background_") + name, enabled && v);
  };
  color(Background::FillColor, "fill_color", s.fill_color, s.enable_fill_color);
  color(Background::StrokeColor, "stroke_color", s.stroke_color, s.enable_stroke_color);
  value(Background::FillOpacity, "fill_opacity", s.fill_opacity, s.enable_fill_opacity);
  value(Background::StrokeOpacity, "stroke_opacity", s.stroke_opacity, s.enable_stroke_opacity);
  value(Background::PointRadius, "point_radius", s.point_radius, s.enable_point_radius);
  value(Background::StrokeWidth, "stroke_width", s.stroke_width, s.enable_stroke_width);
}

// The colour domain is computed once here instead of for each element, so the mode must not change
// afterwards, and both referenced optionals must outlive this object.
ElementColors::ElementColors(const std::optional<ColorMode>& mode, bool enable_background,
                             const std::optional<Rgb>& background)
    : mode_(mode), enable_background_(enable_background), background_(background),
      domain_(color_mode::color_domain(mode)) {}

Rgb ElementColors::operator()(size_t i, bool selected) const {
  // Both conditions are needed: with the background disabled, an unselected element keeps its own
  // colour even if a background colour is given.
  if (!selected && enable_background_) return background_.value_or(kDefaultBackground);
  return color_mode::cpu_fill_color(mode_, i, domain_[0], domain_[1]);
}

}  // namespace varnu::layers::kit
