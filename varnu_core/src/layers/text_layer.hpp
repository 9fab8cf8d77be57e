#pragma once
// TextLayer: one text label per element, anchored at (position_x[i], position_y[i]).
//
// Family, weight, style, size, alignment, baseline and rotation are shared by every label; the
// fill colour may vary per label, and labels take part in filtering and selection. prepare()
// resolves the font (built-in, or from the "__fonts__" store) and lays the labels out into a
// glyph atlas (layers/text/); the GPU draw places one quad per glyph, the SVG draw writes one
// <text> element per label and leaves the font to the viewer, and a pick answers the label whose
// anchor is nearest.
//
// Axes and legends build text layers directly: start from TextLayerParams{}, set the fields they
// need and construct a TextLayer.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "color_mode.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/styles.hpp"
#include "layers/text/fonts.hpp"
#include "layers/text/layout.hpp"
#include "numeric_data.hpp"
#include "vocabulary.hpp"

namespace varnu::layers {

using text::TextAlignMode;
using text::TextBaselineMode;

// The layer's parameter record; the JSON keys are the field names, in this order.
struct TextLayerParams {
  std::string layer_id;
  // Margins of this layer's plot area; when given they replace the view's margins.
  std::optional<MarginParams> bounds;
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  // Pixels: labels are rasterised at twice this size and drawn at this size.
  float text_size = 12.0f;
  // Checked against the data unit modes and handed to the shader; text_size is always pixels.
  UnitsMode text_size_unit_mode = UnitsMode::Pixels;
  TextAlignMode text_align_mode = TextAlignMode::Start;
  TextBaselineMode text_baseline_mode = TextBaselineMode::Alphabetic;
  // Degrees about each label's anchor, clockwise on screen; none: 0.
  std::optional<float> text_rotation;
  // Column-major, applied to the anchors before the camera; none: identity.
  std::optional<std::array<float, 16>> model_matrix;
  // None: the built-in fallback family (text::drawn_family; "Helvetica" in SVG).
  std::optional<std::string> font_family;
  FontWeight font_weight = FontWeight::Normal;
  FontStyle font_style = FontStyle::Normal;
  // None: black.
  std::optional<ColorMode> fill_color;
  NumericData position_x;
  NumericData position_y;
  std::vector<std::string> text_vec;
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  // Colour of unselected labels; none: (200, 200, 200).
  kit::BackgroundStyle background;  // its fill colour

  static const docread::Record<TextLayerParams>& docread_spec();
};

class TextLayer final : public kit::LayerBase<TextLayer, TextLayerParams> {
 public:
  // Checks, in order: the text size unit against the data units, the fill colour's and then
  // every selection and filtering criterion's length against the labels, then position_x and
  // position_y against the labels. Throws on the first failure.
  TextLayer(ViewParams view, TextLayerParams params);

  // The prepared glyphs; null before the first prepare.
  const std::shared_ptr<const text::CachedInternalTextLayerData>& internal_data() const { return internal_data_; }

  runtime::Task<PrepareResult> prepare(const GpuContext* ctx) override;
  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  std::shared_ptr<const text::CachedInternalTextLayerData> internal_data_;
};

}  // namespace varnu::layers
