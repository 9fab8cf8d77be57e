/*
 * Draws a point cloud on the GPU as sprites of a fixed pixel size, and picks the point nearest to
 * a 3-D data coordinate. The constructor makes sure the three coordinate columns have one length,
 * which the picking loop and the instance count rely on. Drawing passes through record_gpu_draw,
 * which binds the columns and the colour, fills the uniform record laid out by point_3d_block and
 * records one quad per instance. SVG drawing adds nothing.
 */
#include "layers/point_3d_layer.hpp"

#include "color_mode_gpu.hpp"
#include "embedded.hpp"
#include "key_meanings.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/parameters.hpp"
#include "layers/kit/pick.hpp"
#include "layers/kit/uniform_block.hpp"
#include "positioning.hpp"
#include "shader_modules.hpp"

namespace varnu::layers {
namespace {

const kit::UniformBlock& point_3d_block() {
  // Built once and shared by all layers of this type. The names are those record_gpu_draw writes,
  // so a field added or renamed here needs the matching change there.
  static const kit::UniformBlock block("Point3dLayerUniforms", {{{"layer_size", kit::WgslType::Vec2},
                                                                 {"camera_view", kit::WgslType::Mat4},
                                                                 {"point_radius", kit::WgslType::F32},
                                                                 {"point_shape_mode", kit::WgslType::U32}},
                                                                kit::color_mode_fields("fill_color")});
  return block;
}

}  // namespace

const docread::Record<Point3dLayerParams>& Point3dLayerParams::docread_spec() {
  using P = Point3dLayerParams;
  // Built on the first call and returned by reference afterwards. Unlike the 2-D layers, the
  // fields are listed in full here, without mark_fields and without filtering, selection or
  // background styles.
  static const docread::Record<P> record(
      "Point3dLayerParams",
      {docread::defaulted("layer_id", &P::layer_id).means(varnu::meaning::layer_id),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("point_radius", &P::point_radius)
           .means("Half the side of each point's square sprite, in output pixels"),
       docread::defaulted("point_shape_mode", &P::point_shape_mode)
           .means("\"Square\": the whole sprite; \"Circle\": a disc inscribed in it"),
       docread::defaulted("fill_color", &P::fill_color).means("Colour of each point; null: black"),
       docread::defaulted("position_x", &P::position_x).means("x of each point; its length is the number of points"),
       docread::defaulted("position_y", &P::position_y).means("y of each point"),
       docread::defaulted("position_z", &P::position_z).means("z of each point")});
  return record;
}

Point3dLayer::Point3dLayer(ViewParams view, Point3dLayerParams params)
    : LayerBase(std::move(view), std::move(params)) {
  // Reads the base class's copy, since `params` has been moved from. The length of position_x sets
  // the point count that the other columns are checked against.
  const auto& p = params_;
  const uint64_t n = p.position_x.len();
  if (p.fill_color) p.fill_color->validate_len(n);
  kit::check_matches_position_x("position_y", p.position_y.len(), n);
  kit::check_matches_position_x("position_z", p.position_z.len(), n);
}

// A coroutine that finishes without touching the context, so a caller can treat this layer like
// the others.
runtime::Task<void> Point3dLayer::draw_svg(two::SvgContext&) { co_return; }

runtime::Task<void> Point3dLayer::draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) {
  record_gpu_draw(ctx, pass);
  co_return;
}

std::optional<picking::LayerPickingResult> Point3dLayer::pick(const std::optional<DataCoord>& data_coord, float,
                                                             float) {
  const auto& p = params_;
  // This pick depends on the data coordinate and ignores the screen position, the reverse of the
  // 2-D layers, so without a coordinate there is no answer.
  if (!data_coord) return std::nullopt;
  // Yields null when the coordinate is of another kind than ThreeD, which the test below turns
  // into no result.
  const auto* q = std::get_if<DataCoord::ThreeD>(&data_coord->value);
  const size_t n = p.position_x.len();
  if (q == nullptr || n == 0) return std::nullopt;
  kit::Nearest nearest;
  for (size_t i = 0; i < n; ++i) {
    const float dx = p.position_x.get_f32(i) - q->x;
    const float dy = p.position_y.get_f32(i) - q->y;
    const float dz = p.position_z.get_f32(i) - q->z;
    // The squared distance orders points just as the distance does and saves a square root:
    // offsets 1, 2, 2 give 9 instead of 3. Distances are in data units, so the camera has no
    // influence on which point wins.
    nearest.offer(i, dy * dy + dx * dx + dz * dz);
  }
  // No point with a finite position: none is drawn, so none is picked.
  if (!nearest.index()) return std::nullopt;
  // Dereferencing is valid only because of the test just above.
  const size_t i = *nearest.index();
  picking::LayerPickingResult result;
  result.layer_id = p.layer_id;
  // The result is filled by hand here, including the index as text, where the 2-D layers start
  // from kit::pick_result.
  result.info["index"] = std::to_string(i);
  result.info["x"] = p.position_x.format_element(i);
  result.info["y"] = p.position_y.format_element(i);
  result.info["z"] = p.position_z.format_element(i);
  return result;
}

void Point3dLayer::record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const {
  const auto& p = params_;
  const PlotArea area = plot_area(p.bounds, view_);
  kit::UniformRecord u(ctx, point_3d_block());
  kit::Bindings bindings(u);
  const std::vector<DataTexture> coords =
      kit::bind_columns(ctx, bindings, {{&p.position_x, "x_coords", "X Coordinates Texture"},
                                        {&p.position_y, "y_coords", "Y Coordinates Texture"},
                                        {&p.position_z, "z_coords", "Z Coordinates Texture"}});
  // The slot is taken from bindings.next() after the coordinate columns have been bound, so moving
  // this above them would change the numbering. Only the fragment stage sees the colour.
  const auto fill = bindings.bind(color_mode::prepare_color_mode(ctx.device, ctx.queue, p.fill_color, bindings.next()),
                                  wgpu::ShaderStage::Fragment);

  // The size comes from the plot area after the layer's own bounds are applied, not from the whole
  // view. The fill entry comes from the binding made above, so it can only be written after it.
  u.vec2("layer_size", area.width, area.height)
      .mat4("camera_view", positioning::camera_of(view_))
      .f32("point_radius", p.point_radius)
      .u32("point_shape_mode", p.point_shape_mode)
      .color_mode("fill_color", fill);
  u.upload(ctx);
  // The declarations are generated from the bindings, so all binding must be done by now. No
  // placement code is requested: this layer has no unit modes or model matrix.
  const std::string code = shader_modules::ShaderBuilder(embedded::find("layers/shaders/point_3d_layer.wgsl"))
                               .define("bindings", bindings.wgsl())
                               .define_function("flat_texel_coord")
                               .build();
  // The textures are passed along with the point count to work out how many instances to draw.
  kit::build_draw(ctx, bindings, code, "Point3dLayer")
      .draw_quads(pass, area, view_, kit::drawable_instances(p.position_x.len(), coords));
}

}  // namespace varnu::layers
