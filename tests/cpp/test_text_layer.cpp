// What Python cannot reach of the text layer: the operations called out of order, as the axes and
// legends that build text layers directly could call them.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <exception>
#include <string>

#include "gpu_test_util.hpp"
#include "layers/text_layer.hpp"
#include "run_test_util.hpp"

using namespace varnu;

namespace {

using varnu::testing::run_here;

varnu::layers::TextLayerParams one_label() {
  varnu::layers::TextLayerParams params;
  params.text_vec = {"I"};
  params.position_x = NumericData(std::vector<float>{0.5f});
  params.position_y = NumericData(std::vector<float>{0.5f});
  return params;
}

}  // namespace

TEST(TextLayer, GpuDrawWithoutPrepareFailsAndRecordsNothing) {
  GpuContext ctx = varnu::testing::require_gpu();
  ViewParams view;
  varnu::layers::TextLayer layer(view, one_label());
  EXPECT_EQ(layer.internal_data(), nullptr);
  const wgpu::Texture target = varnu::testing::render_target(ctx, wgpu::TextureFormat::RGBA8Unorm, 16, 16);
  varnu::testing::draw_into(ctx, target, [&](wgpu::RenderPassEncoder& pass) {
    try {
      run_here(layer.draw_raster_gpu(ctx, pass));
      FAIL() << "a draw before prepare must fail";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Internal data was not prepared. Call prepare() first.");
    }
  });
  EXPECT_NO_THROW(ctx.check_errors());
}
