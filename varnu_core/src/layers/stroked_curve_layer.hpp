#pragma once
// The outline of one curve shape (element 0): every flattened subpath as a polyline of constant
// width with round joins and round caps. On the GPU one instanced triangle strip of 38 vertices
// per polyline segment builds half of the join or cap at each end of its segment; in SVG each
// subpath is one path with round joins and caps. Built and owned by the curve layer.
//
// StrokeStyle and its helpers are shared with the stroked polygon layer, which declares the same
// uniform record and binds its styling the same way.

#include <optional>
#include <vector>

#include "color_mode.hpp"
#include "color_mode_gpu.hpp"
#include "curve_and_polygon_utils.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/layer_base.hpp"
#include "layers/kit/gpu.hpp"
#include "layers/kit/placement.hpp"
#include "layers/kit/style_gpu.hpp"
#include "layers/kit/styles.hpp"
#include "layers/kit/uniform_block.hpp"
#include "layers/triangulated_layer.hpp"
#include "scalar_mode.hpp"
#include "shader_modules.hpp"
#include "vocabulary.hpp"

namespace varnu::layers {

// The stroke styling of a path layer, indexed by element.
struct StrokeStyle {
  UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
  std::optional<ColorMode> stroke_color;                        // none: black
  std::optional<SizeMode> stroke_width = SizeMode{1.0f};        // none: 1
  std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};  // none: 1
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  kit::BackgroundStyle background;  // its stroke properties; widths in stroke_width_unit_mode units

  // Column lengths against n elements, in the order colour, width, opacity, selection, filtering.
  void validate_len(uint64_t n) const;

  Rgb cpu_color(size_t i, bool selected) const;
  float cpu_opacity(size_t i, bool selected) const;
  // The width of element i in pixels: data widths by the vertical extent they take on screen.
  float cpu_width_px(size_t i, bool selected, const kit::Placement& place) const;
};

// The uniform record both stroke shaders declare.
const kit::UniformBlock& stroke_uniform_block();

// Finishes the GPU draw of a stroke shader: binds the stroke styling (with the filter and the
// selection) after the layer's own bindings, writes and uploads the record `u`, and builds the
// draw of the template at `path` with the shared functions data_chain, project_px,
// stroke_width_px and stroke_rgba.
kit::LayerDraw stroke_draw(const GpuContext& ctx, kit::UniformRecord& u, kit::Bindings& bindings, const PlotArea& area,
                           const ViewParams& view, const PathPlacement& placement, const StrokeStyle& style,
                           const char* path, const char* name);

struct StrokedCurveLayerParams {
  PathPlacement placement;  // layer_id is "{}_stroked" of the curve layer
  curve_and_polygon_utils::PathCommands commands;
  uint32_t subdivisions = 32;
  StrokeStyle stroke;
};

class StrokedCurveLayer final : public kit::LayerBase<StrokedCurveLayer, StrokedCurveLayerParams> {
 public:
  // Checks the stroke columns for one element, then computes subpaths and polylines.
  StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params);

  const std::vector<curve_and_polygon_utils::Polyline>& polylines() const { return polylines_; }

  runtime::Task<void> draw_svg(two::SvgContext& svg) override;
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The polyline segment nearest to the point: {"subpath_index", "segment_index"}; none unless
  // both axes are in data units and the curve passes its filter.
  std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord, float screen_x,
                                                  float screen_y) override;

 private:
  std::vector<curve_and_polygon_utils::Subpath> subpaths_;
  std::vector<curve_and_polygon_utils::Polyline> polylines_;
};

}  // namespace varnu::layers
