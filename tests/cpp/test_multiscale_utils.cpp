#include "multiscale_utils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "positioning.hpp"
#include "viewport.hpp"

namespace varnu::multiscale {
namespace {

struct Visible {
  double x0, x1, y0, y1;  // data region the plot area shows
};

// A view of w x h pixels showing `region` across its plot area.
ViewParams view_of(Visible region, uint32_t w = 100, uint32_t h = 100, float dpr = 1.0f,
                   std::optional<MarginParams> margins = std::nullopt) {
  ViewParams view;
  view.width = w;
  view.height = h;
  view.device_pixel_ratio = dpr;
  view.margins = margins;
  view.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
  const double sx = 1 / (region.x1 - region.x0), sy = 1 / (region.y1 - region.y0);
  view.camera_view = std::array<float, 16>{float(sx), 0, 0, 0, 0, float(sy), 0, 0, 0, 0, 1, 0,
                                           float(sx - 1 - 2 * region.x0 * sx), float(sy - 1 - 2 * region.y0 * sy),
                                           0, 1};
  return view;
}

// What the plot area of view_of(region) shows.
PlotView shown(Visible region) { return plot_view(view_of(region), std::nullopt); }

std::array<float, 16> diagonal(double sx, double sy) {
  return {float(sx), 0, 0, 0, 0, float(sy), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

ResolutionLevel level(double pixel_size, uint64_t size, uint64_t tile) {
  return {pixel_size, pixel_size, size, size, tile, tile};
}

std::vector<ResolutionLevel> pyramid(std::vector<double> pixel_sizes) {
  std::vector<ResolutionLevel> out;
  for (double s : pixel_sizes) out.push_back(level(s, 1000, 256));
  return out;
}

VisibleTile tile(int32_t row, int32_t col, uint64_t x_start, uint64_t x_end, uint64_t y_start, uint64_t y_end,
                 double pixel_size = 1) {
  return {pixel_size * double(x_start), pixel_size * double(y_start), pixel_size * double(x_end),
          pixel_size * double(y_end), x_start, x_end, y_start, y_end, col, row};
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(MultiscaleUtils, LevelTileAndPickTables) {
  // Level selection: the coarsest level whose pixels cover at most one device pixel in at least
  // one direction.
  struct Select {
    std::string name;
    std::vector<ResolutionLevel> levels;
    ViewParams view;
    std::size_t expected;
  };
  const MarginParams half{50.0f, std::nullopt, std::nullopt, std::nullopt};
  const std::vector<Select> selections{
      {"one level, a degenerate view", pyramid({1}), view_of({0, 300, 0, 300}, 0, 0), 0},
      {"no level", {}, view_of({0, 300, 0, 300}), 0},
      {"t = 8/3, 4/3, 2/3: level 1", pyramid({1, 2, 4, 8}), view_of({0, 300, 0, 300}), 1},
      {"strongly zoomed in", pyramid({1, 2, 4, 8}), view_of({0, 10, 0, 10}), 0},
      {"t = min(0.5, 4) qualifies", {level(1, 1000, 256), {12, 1.5, 1000, 1000, 256, 256}},
       view_of({0, 300, 0, 300}), 1},
      {"just past a level boundary at ratio 1", pyramid({1, 2, 4}), view_of({0, 201, 0, 201}), 1},
      {"the same at ratio 2", pyramid({1, 2, 4}), view_of({0, 201, 0, 201}, 100, 100, 2.0f), 0},
      {"margins shrink the plot", pyramid({1, 2, 4}), view_of({0, 201, 0, 201}, 100, 100, 1.0f, half), 2},
      {"zero plot size", pyramid({1, 2, 4}), view_of({0, 200, 0, 200}, 50, 100, 1.0f, half), 2},
  };
  for (const auto& c : selections) {
    EXPECT_EQ(select_resolution_level(plot_view(c.view, std::nullopt), c.levels), c.expected) << c.name;
  }

  // Visible tiles of a 1000 x 1000 level with 256-pixel tiles.
  struct Tiles {
    std::string name;
    ResolutionLevel lvl;
    std::array<float, 16> model;
    Visible region;
    std::size_t count;
    std::vector<std::pair<std::size_t, VisibleTile>> checked;  // index, tile
  };
  const auto lvl = level(1, 1000, 256);
  const std::vector<Tiles> tiles{
      {"the whole image", lvl, diagonal(1, 1), {0, 1000, 0, 1000}, 16,
       {{0, tile(0, 0, 0, 256, 744, 1000)},
        {3, tile(0, 3, 768, 1000, 744, 1000)},
        {12, tile(3, 0, 0, 256, 0, 232)},
        {15, tile(3, 3, 768, 1000, 0, 232)}}},
      {"left of the image", lvl, diagonal(1, 1), {-500, -10, 0, 1000}, 0, {}},
      {"below the image", lvl, diagonal(1, 1), {0, 1000, -300, -1}, 0, {}},
      {"a strip across two columns", lvl, diagonal(1, 1), {300, 600, 0, 100}, 2,
       {{0, tile(0, 1, 256, 512, 744, 1000)}, {1, tile(0, 2, 512, 768, 744, 1000)}}},
      {"larger than the image", lvl, diagonal(1, 1), {-5000, 5000, -5000, 5000}, 16, {}},
      {"pixel size 2", level(2, 1000, 256), diagonal(2, 2), {0, 1000, 0, 600}, 4,
       {{3, tile(1, 1, 256, 512, 488, 744, 2)}}},
      {"translated away", lvl,
       {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 256, 0, 0, 1},
       {0, 256, 0, 256},
       0,
       {}},
  };
  for (const auto& c : tiles) {
    const auto got = get_visible_tiles(shown(c.region), c.lvl, c.model);
    ASSERT_EQ(got.size(), c.count) << c.name;
    EXPECT_EQ(visible_tile_range(shown(c.region), c.lvl, c.model).count(), c.count) << c.name;
    for (const auto& [i, expected] : c.checked) EXPECT_EQ(got.at(i), expected) << c.name << " tile " << i;
  }

  // Picks: the first listed tile that contains the point, edges included.
  const auto all = get_visible_tiles(shown({0, 1000, 0, 1000}), lvl, diagonal(1, 1));
  const auto strip = get_visible_tiles(shown({300, 600, 0, 100}), lvl, diagonal(1, 1));
  const auto coarse = get_visible_tiles(shown({0, 2000, 0, 2000}), level(2, 1000, 256), diagonal(2, 2));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Pick {
    std::string name;
    const std::vector<VisibleTile>* tiles;
    double pixel_size, x, y;
    std::optional<std::size_t> expected;
  };
  const std::vector<Pick> picks{
      {"lower-left tile", &all, 1, 10, 10, 0},
      {"between columns 0 and 1", &all, 1, 256, 10, 0},
      {"second column", &all, 1, 300, 10, 1},
      {"second row", &all, 1, 10, 300, 4},
      {"the top row's short tiles", &all, 1, 999, 999, 15},
      {"inside the image, in no listed tile", &strip, 1, 10, 10, std::nullopt},
      {"outside the image", &all, 1, 1001, 10, std::nullopt},
      {"NaN", &all, 1, nan, 10, std::nullopt},
      {"pixel size 2", &coarse, 2, 600, 10, 1},
  };
  for (const auto& c : picks) {
    EXPECT_EQ(pick_visible_tile(1000, *c.tiles, diagonal(c.pixel_size, c.pixel_size), c.x, c.y), c.expected)
        << c.name;
  }

  // A singular placement fails the request.
  const auto flat = diagonal(0, 1);
  EXPECT_EQ(error_of([&] { get_visible_tiles(shown({0, 1, 0, 1}), lvl, flat); }),
            "model_matrix must be invertible to compute visible tiles");
  EXPECT_EQ(error_of([&] { pick_visible_tile(1000, all, flat, 1, 1); }), "model_matrix must be invertible to pick tiles");
  EXPECT_FALSE(invert_mat4(diagonal(1e-50, 1)));
  const auto inverse = invert_mat4(diagonal(4, 0.5));
  ASSERT_TRUE(inverse);
  EXPECT_DOUBLE_EQ((*inverse)[0], 0.25);
  EXPECT_DOUBLE_EQ((*inverse)[5], 2.0);
}

// The view turned by `theta` about the data point (cx, cy) before its camera (which acts on
// 2 * data - 1).
ViewParams rotated(ViewParams view, double theta, double cx, double cy) {
  const float c = float(std::cos(theta)), s = float(std::sin(theta));
  const float qx = float(2 * cx - 1), qy = float(2 * cy - 1);
  const std::array<float, 16> turn{c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0,
                                   qx - c * qx + s * qy, qy - s * qx - c * qy, 0, 1};
  view.camera_view = positioning::multiply(*view.camera_view, turn);
  return view;
}

TEST(MultiscaleUtils, TilesCoverWhatTheLayersPlotAreaShows) {
  // Every point of the layer's plot area, taken back into data space by the request's own inverse
  // (the full camera), lies in a listed tile whenever it lies on the image; a rotated camera and a
  // layer area other than the view's included.
  const auto lvl = level(1, 1000, 64);
  const MarginParams wide{500.0f, 0.0f, 0.0f, 0.0f}, own{0.0f, 0.0f, 0.0f, 0.0f}, inset{10.0f, 30.0f, 20.0f, 5.0f};
  struct Case {
    std::string name;
    ViewParams view;
    std::optional<MarginParams> bounds;
  };
  std::vector<Case> cases;
  for (const double theta : {0.0, 0.01, 0.3, 1.2, -2.5}) {
    const std::string turn = " turned " + std::to_string(theta);
    cases.push_back({"the view's area" + turn, rotated(view_of({200, 700, 300, 800}), theta, 450, 550), std::nullopt});
    cases.push_back({"own bounds wider than the view's area" + turn,
                     rotated(view_of({400, 600, 400, 600}, 600, 200, 1.0f, wide), theta, 500, 500), own});
    ViewParams contain = rotated(view_of({100, 900, 100, 900}, 300, 120), theta, 500, 500);
    contain.aspect_ratio_mode = render_traits::AspectRatioMode::Contain;
    cases.push_back({"Contain, inset bounds" + turn, contain, inset});
  }
  for (const auto& c : cases) {
    const auto tiles = get_visible_tiles(plot_view(c.view, c.bounds), lvl, diagonal(1, 1));
    const PlotArea area = plot_area(c.bounds, c.view);
    int on_image = 0, missed = 0;
    for (int i = 0; i <= 40; ++i) {
      for (int j = 0; j <= 40; ++j) {
        const float sx = area.margins.left + area.width * float(i) / 40;
        const float sy = area.margins.bottom + area.height * float(j) / 40;
        const auto p = viewport::unproject(c.view, c.bounds, sx, sy);
        ASSERT_TRUE(p) << c.name;
        const auto d = std::get<DataCoord::TwoD>(p->value);
        // Leave out points within rounding of the image's edge.
        if (!(d.x > 0.01 && d.x < 999.99 && d.y > 0.01 && d.y < 999.99)) continue;
        ++on_image;
        if (!pick_visible_tile(1000, tiles, diagonal(1, 1), d.x, d.y)) ++missed;
      }
    }
    EXPECT_GT(on_image, 0) << c.name;
    EXPECT_EQ(missed, 0) << c.name << ": " << tiles.size() << " tiles";
  }
  // Without rotation the tiles are those of the visible rectangle, no more: columns 3..10, rows 4..12.
  EXPECT_EQ(get_visible_tiles(plot_view(view_of({200, 700, 300, 800}), std::nullopt), lvl, diagonal(1, 1)).size(),
            8u * 9u);
}

TEST(MultiscaleUtils, LevelFollowsTheLayersPlotArea) {
  // A layer area of 300 x 240 chooses as a view of that size does, whatever the view's margins
  // leave; a turned camera leaves the pixels' size on screen, and so the level, as it is.
  const auto levels = pyramid({1, 2, 4, 8});
  const auto level_of = [&](const ViewParams& view, const std::optional<MarginParams>& bounds) {
    return select_resolution_level(plot_view(view, bounds), levels);
  };
  const MarginParams small{250.0f, 0.0f, 0.0f, 200.0f}, none{0.0f, 0.0f, 0.0f, 0.0f};
  const ViewParams whole = view_of({0, 600, 0, 600}, 300, 240);
  const ViewParams squeezed = view_of({0, 600, 0, 600}, 300, 240, 1.0f, small);
  EXPECT_EQ(level_of(whole, std::nullopt), 1u);
  EXPECT_EQ(level_of(squeezed, std::nullopt), 3u);
  EXPECT_EQ(level_of(squeezed, none), 1u);
  for (const double theta : {0.01, 0.3, 1.0}) {
    EXPECT_EQ(level_of(rotated(whole, theta, 300, 300), std::nullopt), 1u) << theta;
    EXPECT_EQ(level_of(rotated(squeezed, theta, 300, 300), none), 1u) << theta;
  }
  // A camera that flattens the plane shows nothing: no tile, and the coarsest level.
  ViewParams flat = whole;
  flat.camera_view = std::array<float, 16>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_EQ(get_visible_tiles(plot_view(flat, std::nullopt), level(1, 1000, 64), diagonal(1, 1)).size(), 0u);
  EXPECT_EQ(level_of(flat, std::nullopt), 3u);
}

}  // namespace
}  // namespace varnu::multiscale
