#pragma once
// "BitmapLayer": one multichannel image. The pixels arrive as one flat column read through a
// shape and a dimension order; every channel is windowed to a value range, tinted with its own
// colour and added to the others. The GPU draws one quad that reads every channel per fragment;
// SVG output embeds the CPU composite as a PNG data URI; a pick reports the pixel's channels.
//
// Built from documents and directly in code (colour-bar legend, OME-Zarr tiles): fill a
// BitmapLayerParams, construct the layer, then call its operations.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/svg.hpp"
#include "layers/dimension_order.hpp"
#include "numeric_data.hpp"
#include "placement.hpp"

namespace varnu::layers {

// Styling of one channel: values at or below window[0] contribute nothing, values at or above
// window[1] the full colour (components 0 to 1).
struct ChannelSettings {
  std::array<float, 2> window{0.0f, 0.0f};
  std::array<float, 3> color{0.0f, 0.0f, 0.0f};

  static const docread::Record<ChannelSettings>& docread_spec();
};

// Fails the request when the colour of channel `index` has a component outside 0 to 1 (or NaN).
void check_channel_color(size_t index, const std::array<float, 3>& color);

struct BitmapLayerParams {
  std::string layer_id;
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  // Bottom-left corner of the image in image-pixel units, before the model matrix; (0, 0) when absent.
  std::optional<std::array<uint32_t, 2>> pixel_offset;
  std::optional<std::array<float, 16>> model_matrix;  // column by column; identity when absent
  DimensionOrder dimension_order = DimensionOrder::CYX;
  std::vector<uint32_t> shape;
  std::vector<ChannelSettings> channel_settings;
  float opacity = 1.0f;
  NumericData data = NumericData(std::vector<uint8_t>{});
  // Set in code only, no document key: the image is drawn only as far as its first shown[0]
  // columns and shown[1] rows from the top (fractions allowed); absent: whole.
  std::optional<std::array<double, 2>> shown;

  static const docread::Record<BitmapLayerParams>& docread_spec();
};

class BitmapLayer final : public kit::LayerBase<BitmapLayer, BitmapLayerParams> {
 public:
  // Runs the construction checks; throws with the request's failure message.
  BitmapLayer(ViewParams view, BitmapLayerParams params);

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

  // The RGBA picture of the SVG output: W x H pixels, top row first, alpha 255.
  std::vector<uint8_t> composite_rgba() const;

  // The picture of the SVG output and where it goes; none for an image without pixels. The SVG
  // draw adds it, pixelated, in the layer's group (kit::append_picture_group); a tile of a larger
  // image may be drawn grown under its neighbours instead (kit::extend_under_neighbours).
  std::optional<kit::PlacedPicture> svg_picture() const;

 private:
  void record_gpu_draw(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) const;
  void add_svg(two::SvgContext& svg) const;
};

}  // namespace varnu::layers
