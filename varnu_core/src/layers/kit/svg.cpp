#include "layers/kit/svg.hpp"

#include <utility>
#include <vector>

namespace varnu::layers::kit {

two::Group layer_group(const PlotArea& area, const std::string& layer_id) {
  two::Group group;
  group.translation = std::make_pair(double(area.margins.left), double(area.margins.top));
  group.clip_rect = two::ClipRect{0.0, 0.0, double(area.width), double(area.height)};
  group.clip_name = layer_id;
  return group;
}

void append_group(two::SvgContext& svg, two::Group group) {
  std::vector<two::TwoElement> elements;
  elements.emplace_back(std::move(group));
  two::update_svg(svg, elements);
}

void add_placed_image(two::Group& group, two::Image image, double x, double top, double sw, double sh, double w,
                      double h) {
  if (sw == w && sh == h) {
    image.x = x;
    image.y = top;
    image.width = sw;
    image.height = sh;
    group.children.emplace_back(std::move(image));
    return;
  }
  image.width = w;
  image.height = h;
  two::Group scaled;
  scaled.translation = std::make_pair(x, top);
  scaled.scaling = std::make_pair(sw / w, sh / h);
  scaled.children.emplace_back(std::move(image));
  group.children.emplace_back(std::move(scaled));
}

}  // namespace varnu::layers::kit
