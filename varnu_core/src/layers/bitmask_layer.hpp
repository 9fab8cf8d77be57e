#pragma once
// "BitmaskLayer": a label mask. Every pixel value of a channel is an object label (0 = no object,
// L = object index L - 1); each channel fills its objects, outlines them with a band along their
// boundary, or both, with per-object colours, opacities and widths, leaves out objects that fail
// its filter and draws objects outside its selection with background styling. The labels arrive
// as one flat column described by a shape and a dimension order.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/svg.hpp"
#include "layers/dimension_order.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"
#include "vocabulary.hpp"

namespace varnu::layers {

// The styling of one channel. Object i of the channel reads element i of every per-object column.
struct BitmaskChannelSettings {
  bool stroked = false;
  bool filled = true;
  std::optional<ColorMode> stroke_color = ColorMode{Rgb{0, 0, 0}};
  std::optional<SizeMode> stroke_width = SizeMode{1.0f};
  std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};
  std::optional<ColorMode> fill_color = ColorMode{Rgb{0, 0, 0}};
  std::optional<OpacityMode> fill_opacity = OpacityMode{1.0f};
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  std::optional<Rgb> background_fill_color;
  std::optional<Rgb> background_stroke_color;
  std::optional<float> background_fill_opacity;
  std::optional<float> background_stroke_opacity;
  std::optional<float> background_stroke_width;
  bool enable_background_fill_color = true;
  bool enable_background_stroke_color = true;
  bool enable_background_fill_opacity = false;
  bool enable_background_stroke_opacity = false;
  bool enable_background_stroke_width = false;

  static const docread::Record<BitmaskChannelSettings>& docread_spec();
};

// Texels of a layer's label array around the part it draws: labels that outlines see and nothing
// draws. A tile of a larger mask carries its neighbours' labels this way, so that an object edge on
// the tile's edge is outlined as it is in the whole mask. Columns on the left and right of the X
// axis, rows above (towards row 0) and below on the Y axis.
struct MaskHalo {
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

struct BitmaskLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<std::array<uint32_t, 2>> pixel_offset;  // mask pixels; absent = (0, 0)
  std::optional<std::array<float, 16>> model_matrix;    // column by column; absent = identity
  DimensionOrder dimension_order = DimensionOrder::CYX;
  std::vector<uint32_t> shape;
  std::vector<BitmaskChannelSettings> channel_settings;
  float opacity = 1.0f;
  NumericData data = NumericData(std::vector<uint8_t>{});
  // Set in code only, no document key: `shape` and `data` then hold the halo too, and
  // `pixel_offset` places the drawn part.
  MaskHalo halo;
  // Set in code only, no document key: the drawn part is drawn only as far as its first shown[0]
  // columns and shown[1] rows from the top (fractions allowed); absent: whole.
  std::optional<std::array<double, 2>> shown;

  static const docread::Record<BitmaskLayerParams>& docread_spec();
};

class BitmaskLayer final : public kit::LayerBase<BitmaskLayer, BitmaskLayerParams> {
 public:
  // Runs the construction checks; throws with the request's failure message.
  BitmaskLayer(ViewParams view, BitmaskLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

  // How far the outlines of a layer with these parameters reach from a texel, in texels along X
  // and along Y, in raster and SVG output alike: the widest outline of any stroked channel and
  // object. A part of a larger mask sees its outlines drawn as the whole mask's when its halo is
  // at least this wide (rounded up). 0 without outlines. Reads neither `shape` nor `data`.
  static std::array<float, 2> outline_reach(const ViewParams& view, const BitmaskLayerParams& params);

  // The picture of the SVG output and where it goes; none when the mask has no pixels or lies
  // outside the plot area. The SVG draw adds it in the layer's group (kit::append_picture_group); a
  // tile of a larger mask may be drawn grown under its neighbours instead
  // (kit::extend_under_neighbours).
  std::optional<kit::PlacedPicture> svg_picture() const;

 private:
  void record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const;
  void add_svg(two::SvgContext& svg) const;
};

}  // namespace varnu::layers
