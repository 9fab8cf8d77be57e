#pragma once
// The fill drawer of the path layers: pre-computed triangles, three vertices each, drawn in one
// call. Coordinates and a per-vertex element index travel as data textures; the element index
// selects the vertex's colour, opacity, filtering and selection. Not a layer type of its own:
// the filled curve and filled polygon layers build one on every GPU draw.

#include <array>
#include <optional>
#include <string>

#include "color_mode.hpp"
#include "emphasis_criteria.hpp"
#include "layer.hpp"
#include "layers/kit/styles.hpp"
#include "numeric_data.hpp"
#include "vocabulary.hpp"

namespace varnu::layers {

// The fill styling of a path layer, indexed by element (a curve is element 0, polygon k is k).
struct FillStyle {
  std::optional<ColorMode> fill_color;      // none: black
  std::optional<OpacityMode> fill_opacity;  // none: 1
  CriteriaList selection_criteria;
  CriteriaList filtering_criteria;
  kit::BackgroundStyle background;  // its fill properties

  // The CPU colour and opacity of element i, for SVG output.
  Rgb cpu_color(size_t i, bool selected) const;
  float cpu_opacity(size_t i, bool selected) const;
};

// Where a path layer draws: its id, margins, units and model matrix.
struct PathPlacement {
  std::string layer_id;
  std::optional<MarginParams> bounds;  // replaces the view's margins when given
  UnitsMode data_unit_mode_x = UnitsMode::Data;
  UnitsMode data_unit_mode_y = UnitsMode::Data;
  std::optional<std::array<float, 16>> model_matrix;  // column-major; none: identity
};

struct TriangulatedLayerParams {
  PathPlacement placement;
  NumericData vertices;            // x, y per vertex; vertices 3k..3k+2 form triangle k
  NumericData vertex_color_index;  // the element index of each vertex
  FillStyle fill;
};

class TriangulatedLayer {
 public:
  TriangulatedLayer(ViewParams view, TriangulatedLayerParams params)
      : view_(std::move(view)), params_(std::move(params)) {}

  // Records the triangles into the pass; nothing without vertices.
  runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass);

 private:
  ViewParams view_;
  TriangulatedLayerParams params_;
};

}  // namespace varnu::layers
