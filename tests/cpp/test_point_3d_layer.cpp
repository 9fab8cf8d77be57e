// Picks of the 3-D point layer need a 3-D data coordinate, which only code that builds the layer
// directly (the Zarr 3-D point layer) hands it; the request path maps picks to 2-D.
#include "layers/point_3d_layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace varnu::layers {
namespace {

Point3dLayer cloud(std::vector<float> xs, std::vector<float> ys, std::vector<double> zs) {
  Point3dLayerParams p;
  p.layer_id = "cloud";
  p.position_x = NumericData(std::move(xs));
  p.position_y = NumericData(std::move(ys));
  p.position_z = NumericData(std::move(zs));
  return Point3dLayer(ViewParams{}, std::move(p));
}

DataCoord at(float x, float y, float z) { return DataCoord{DataCoord::ThreeD{x, y, z}}; }

TEST(Point3dLayerPick, ReportsTheNearestPointFirstOfTies) {
  auto layer = cloud({0, 1, 5}, {0, 0, 5}, {0, 0, 5.25});
  const auto tie = layer.pick(at(0.5f, 0, 0), 0, 0);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->layer_id, "cloud");
  EXPECT_EQ(tie->info, (std::map<std::string, std::string>{{"index", "0"}, {"x", "0"}, {"y", "0"}, {"z", "0"}}));
  const auto far = layer.pick(at(4, 4, 4), 0, 0);
  ASSERT_TRUE(far);  // no distance limit
  EXPECT_EQ(far->info.at("index"), "2");
  EXPECT_EQ(far->info.at("z"), "5.25");
}

TEST(Point3dLayerPick, AnswersNothingWithoutA3dCoordinateOrPoints) {
  auto layer = cloud({1}, {1}, {1});
  EXPECT_FALSE(layer.pick(std::nullopt, 0, 0));
  EXPECT_FALSE(layer.pick(DataCoord{DataCoord::TwoD{1, 1}}, 0, 0));
  EXPECT_FALSE(cloud({}, {}, {}).pick(at(0, 0, 0), 0, 0));
  // Points that are not drawn (a coordinate not finite) are never picked, however near.
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(cloud({nan, nan}, {0, 0}, {0, 0}).pick(at(0, 0, 0), 0, 0));
  EXPECT_FALSE(cloud({0, inf}, {inf, 0}, {0, 0}).pick(at(0, 0, 0), 0, 0));
  const auto r = cloud({nan, 0, 1e10f}, {0, 0, 0}, {0, -inf, 0}).pick(at(0, 0, 0), 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info.at("index"), "2");
}

}  // namespace
}  // namespace varnu::layers
