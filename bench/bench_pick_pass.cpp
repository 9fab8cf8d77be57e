// The nearest-point pass of a pick over N points (default 10^6), without the document: the point
// layer's pass measuring on screen through the layer's placement, interleaved with the pass that
// measured raw data-unit distances before (the same loop with dx * dx + dy * dy), in the view of
// a quality-control scatter (x 0..5000 against y 0..20 on 400 x 400, aspect "Ignore").
//   bench_pick_pass [N]
// Prints the median of 21 passes of each and how many of the picks the two answered differently.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "layers/kit/pick.hpp"

using namespace varnu;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<float> xs(n), ys(n);
  for (size_t i = 0; i < n; ++i) {
    xs[i] = unit(rng) * 5000;
    ys[i] = unit(rng) * 20;
  }
  const NumericData x(xs), y(ys);
  const CriteriaList no_filter;

  ViewParams view;
  view.width = view.height = 400;
  view.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
  const float sx = 1.0f / 5000, sy = 1.0f / 20;
  view.camera_view = positioning::Mat4{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx - 1, sy - 1, 0, 1};
  const PlotArea area = plot_area(std::nullopt, view);
  const layers::kit::Placement place(view, area, UnitsMode::Data, UnitsMode::Data, std::nullopt);

  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> on_screen, data_units;
  int differ = 0;
  for (int rep = 0; rep < 21; ++rep) {
    const float u = unit(rng) * 400, v = unit(rng) * 400;
    auto t0 = clock::now();
    const layers::kit::ScreenDistance distance(place, u, v);
    const auto a = layers::kit::nearest_point(x, y, n, no_filter, distance);
    on_screen.push_back(ms(clock::now() - t0));

    t0 = clock::now();
    const float qx = u / 400 * 5000, qy = v / 400 * 20;
    layers::kit::Nearest nearest;
    for (size_t i = 0; i < n; ++i) {
      if (!passes_all(no_filter, i)) continue;
      const float dx = x.get_f32(i) - qx, dy = y.get_f32(i) - qy;
      nearest.offer(i, dy * dy + dx * dx);
    }
    data_units.push_back(ms(clock::now() - t0));
    if (a != nearest.index()) ++differ;
  }
  std::printf("nearest-point pass over %zu points: on screen %.1f ms, in data units (before) %.1f ms (medians of 21);"
              " %d of 21 picks answered differently\n",
              n, median(on_screen), median(data_units), differ);
  return 0;
}
