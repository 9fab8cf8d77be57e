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

 private:
  void record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const;
  void add_svg(two::SvgContext& svg) const;
};

}  // namespace varnu::layers
