#pragma once
// Background styling of unselected elements, read and prepared in one place. An element left out
// by the selection takes the background styling: each background property replaces the
// element's own when it is enabled; opacities, widths and radii only when their value is given
// as well. A background colour left out is the default grey.
//
// A layer has some of the six properties (`which`, a set of Background bits). Its parameter
// record reads them under the keys background_<property> and enable_background_<property>, in
// the order fill colour, stroke colour, fill opacity, stroke opacity, point radius, stroke width;
// its uniform record holds them in the same order: the colours, the values, then the flags.

#include <docread/docread.hpp>

#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "key_meanings.hpp"
#include "layers/kit/uniform_block.hpp"
#include "vocabulary.hpp"

namespace varnu::layers::kit {

inline constexpr Rgb kDefaultBackground{200, 200, 200};

// RGB bytes as a shader colour with alpha 1.
std::array<float, 4> rgba(const Rgb& c);

// The background value that replaces an unselected element's own: present when enabled and given.
inline std::optional<float> background_value(bool selected, bool enabled, const std::optional<float>& value) {
  return !selected && enabled ? value : std::nullopt;
}

// The background properties, as bits of a set; Fill and Stroke are the usual sets.
struct Background {
  static constexpr unsigned FillColor = 1, StrokeColor = 2, FillOpacity = 4, StrokeOpacity = 8, PointRadius = 16,
                            StrokeWidth = 32;
  static constexpr unsigned Fill = FillColor | FillOpacity, Stroke = StrokeColor | StrokeOpacity | StrokeWidth;
};

struct BackgroundStyle {
  std::optional<Rgb> fill_color;    // none: kDefaultBackground
  std::optional<Rgb> stroke_color;  // none: kDefaultBackground
  std::optional<float> fill_opacity;
  std::optional<float> stroke_opacity;
  std::optional<float> point_radius;
  std::optional<float> stroke_width;  // in the layer's stroke width unit
  bool enable_fill_color = true;
  bool enable_stroke_color = true;
  bool enable_fill_opacity = false;    // applies only with fill_opacity
  bool enable_stroke_opacity = false;  // applies only with stroke_opacity
  bool enable_point_radius = false;    // applies only with point_radius
  bool enable_stroke_width = false;    // applies only with stroke_width

  // What replaces an unselected element's own value, if anything.
  std::optional<float> fill_opacity_for(bool selected) const { return background_value(selected, enable_fill_opacity, fill_opacity); }
  std::optional<float> stroke_opacity_for(bool selected) const {
    return background_value(selected, enable_stroke_opacity, stroke_opacity);
  }
  std::optional<float> point_radius_for(bool selected) const { return background_value(selected, enable_point_radius, point_radius); }
  std::optional<float> stroke_width_for(bool selected) const { return background_value(selected, enable_stroke_width, stroke_width); }
};

// The reader fields of the properties in `which` for a record P holding the style at `member`.
template <class P>
std::vector<docread::Field<P>> background_fields(BackgroundStyle P::*member, unsigned which);

// The reader fields of a mark layer's record P, in their order: layer_id, bounds,
// data_unit_mode_x and data_unit_mode_y; the layer's `own` fields; selection_criteria and
// filtering_criteria; then the background properties in `which` of P::background.
template <class P>
std::vector<docread::Field<P>> mark_fields(std::vector<docread::Field<P>> own, unsigned which) {
  std::vector<docread::Field<P>> fields{
      docread::defaulted("layer_id", &P::layer_id).means(varnu::meaning::layer_id),
      docread::defaulted("bounds", &P::bounds)
          .means(varnu::meaning::bounds),
      docread::defaulted("data_unit_mode_x", &P::data_unit_mode_x).means("Unit of the x positions"),
      docread::defaulted("data_unit_mode_y", &P::data_unit_mode_y).means("Unit of the y positions")};
  fields.insert(fields.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  fields.push_back(docread::defaulted("selection_criteria", &P::selection_criteria)
                       .means(varnu::meaning::selection_criteria));
  fields.push_back(docread::defaulted("filtering_criteria", &P::filtering_criteria)
                       .means(varnu::meaning::filtering_criteria));
  std::vector<docread::Field<P>> background = background_fields(&P::background, which);
  fields.insert(fields.end(), std::make_move_iterator(background.begin()), std::make_move_iterator(background.end()));
  return fields;
}

// The uniform fields of the properties in `which`, and their values.
UniformFields background_uniform_fields(unsigned which);
// The names of the switches among them (enable_background_<property>).
std::vector<std::string> background_switches(unsigned which);
void write_background(RecordWriter& u, const BackgroundStyle& style, unsigned which);

// The colours of a layer's elements on the CPU: element i's colour from the mode, or the
// background colour for an unselected element when that is enabled. Keeps references to its
// arguments.
class ElementColors {
 public:
  ElementColors(const std::optional<ColorMode>& mode, bool enable_background, const std::optional<Rgb>& background);
  Rgb operator()(size_t i, bool selected) const;

 private:
  const std::optional<ColorMode>& mode_;
  bool enable_background_;
  const std::optional<Rgb>& background_;
  std::array<float, 2> domain_;
};

// ---- implementation --------------------------------------------------------------------------------

namespace detail {
template <class P, class M>
docread::Field<P> nested_field(std::string key, BackgroundStyle P::*member, M BackgroundStyle::*inner,
                               std::string meaning) {
  return docread::Field<P>{std::move(key), docread::Presence::Defaulted,
                           [member, inner](P& out, const docread::Json& value) {
                             (out.*member).*inner = docread::read<M>(value);
                           },
                           std::move(meaning), &docread::json_type<M>,
                           [member, inner](const P& in) { return docread::json_text((in.*member).*inner); }};
}
}  // namespace detail

template <class P>
std::vector<docread::Field<P>> background_fields(BackgroundStyle P::*member, unsigned which) {
  using S = BackgroundStyle;
  std::vector<docread::Field<P>> fields;
  const auto add = [&](unsigned bit, const char* name, auto value, const char* meaning) {
    if (which & bit) fields.push_back(detail::nested_field(std::string("background_") + name, member, value, meaning));
  };
  const auto add_enable = [&](unsigned bit, const char* name, bool S::*enable) {
    if (which & bit) {
      fields.push_back(detail::nested_field(std::string("enable_background_") + name, member, enable,
                                            std::string("Unselected elements take `background_") + name + "`" +
                                                (bit & (Background::FillColor | Background::StrokeColor)
                                                     ? ""
                                                     : " (when it is given)")));
    }
  };
  add(Background::FillColor, "fill_color", &S::fill_color, "Fill colour of unselected elements; null: (200, 200, 200)");
  add(Background::StrokeColor, "stroke_color", &S::stroke_color,
      "Stroke colour of unselected elements; null: (200, 200, 200)");
  add(Background::FillOpacity, "fill_opacity", &S::fill_opacity, "Fill opacity of unselected elements");
  add(Background::StrokeOpacity, "stroke_opacity", &S::stroke_opacity, "Stroke opacity of unselected elements");
  add(Background::PointRadius, "point_radius", &S::point_radius,
      "Radius of unselected elements, in the layer's radius unit");
  add(Background::StrokeWidth, "stroke_width", &S::stroke_width,
      "Stroke width of unselected elements, in the layer's stroke width unit");
  add_enable(Background::FillColor, "fill_color", &S::enable_fill_color);
  add_enable(Background::StrokeColor, "stroke_color", &S::enable_stroke_color);
  add_enable(Background::FillOpacity, "fill_opacity", &S::enable_fill_opacity);
  add_enable(Background::StrokeOpacity, "stroke_opacity", &S::enable_stroke_opacity);
  add_enable(Background::PointRadius, "point_radius", &S::enable_point_radius);
  add_enable(Background::StrokeWidth, "stroke_width", &S::enable_stroke_width);
  return fields;
}

}  // namespace varnu::layers::kit
