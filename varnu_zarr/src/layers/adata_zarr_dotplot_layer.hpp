#pragma once
// "AdataZarrDotPlotLayer": the dot plot of gene expression per category of an AnnData store. One
// dot per requested gene and selected category on a grid of gene and category bands; its radius
// follows the fraction of the category's cells expressing the gene above the cutoff, its colour
// the mean expression. Around the dots: a band axis for the genes, one for the categories, a
// colour bar "Mean expression" and a point-size legend "Fraction expressing". Five sub-layers
// draw, rebuilt by every prepare also when data is missing: without the var names or categories
// only the axes and legends, without some genes' columns the dots of the genes that arrived.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "colormaps.hpp"
#include "dotplot_data.hpp"
#include "layers/zarr_layer.hpp"

namespace varnu_zarr::layers {

struct AdataZarrDotPlotLayerParams {
  std::string layer_id;
  std::optional<varnu::MarginParams> bounds;  // of the dots and legends; none: the view's margins
  bool swap_axes = false;                     // true: categories along x, genes along y
  varnu::colormaps::QuantitativeColormap cmap = varnu::colormaps::QuantitativeColormap::Viridis;
  std::optional<std::string> title;  // accepted; not drawn
  float expression_cutoff = 0.0f;    // a cell expresses a gene when its value is strictly greater
  std::optional<std::string> store_name;
  std::string layer = "X";  // "X": "/X"; any other v: "/layers/{v}"
  std::string groupby = "bulk_labels";
  std::optional<std::vector<std::string>> categories;  // none: every category in stored order
  std::vector<std::string> var_names;                  // the genes, in order
  std::optional<std::string> gene_symbols;             // var column the genes name; none: the index
  bool cache_data = true;                              // accepted; loads follow the view's cache switch

  static const docread::Record<AdataZarrDotPlotLayerParams>& docread_spec();
};

class AdataZarrDotPlotLayer final : public varnu::PreparedAndDraw {
 public:
  // The layer type this class is registered under.
  static constexpr const char* kLayerType = "AdataZarrDotPlotLayer";
  AdataZarrDotPlotLayer(const ViewParams& view, AdataZarrDotPlotLayerParams params);

  static std::unique_ptr<varnu::PreparedAndDraw> from_json(varnu::params::Json&& layer_params, const ViewParams& view);

  // Points, x axis, y axis, colour bar, point-size legend; empty before the first prepare.
  const varnu::LayerList& sub_layers() const { return sub_layers_; }
  // One per dot, gene by gene, each gene's in the order of the selected categories.
  const std::vector<dotplot_data::GeneSummary>& summaries() const { return summaries_; }

  // The genes' columns as 32-bit floats, a value for every cell, and the cells' group codes; the
  // cells counted from the stored shape of the obs column's codes.
  Task<std::size_t> memory_need() override;
  Task<PrepareResult> prepare(const varnu::GpuContext* ctx) override;
  Task<void> draw_svg(varnu::two::SvgContext& svg) override;
  Task<void> draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) override;
  // The dot nearest to the point inside the plot: its gene, category, mean expression and
  // fraction expressing.
  std::optional<varnu::picking::LayerPickingResult> pick(const std::optional<varnu::DataCoord>& data_coord,
                                                         float screen_x, float screen_y) override;

 private:
  // Appends the summaries of the found genes, loaded together under one time limit, to `out`;
  // false when some did not arrive.
  Task<bool> load_summaries(const dotplot_data::Names& var_names, const dotplot_data::ObsCategorical& obs,
                            const std::vector<std::string>& selected, std::vector<dotplot_data::GeneSummary>& out);

  ViewParams view_;
  AdataZarrDotPlotLayerParams params_;
  LayerStore store_;
  varnu::LayerList sub_layers_;
  std::vector<dotplot_data::GeneSummary> summaries_;
};

}  // namespace varnu_zarr::layers
