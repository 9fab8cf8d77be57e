#pragma once
// The data behind the AnnData dot plot: the var names (gene identifiers), the codes and category
// names of one obs column, one gene's expression column from the expression matrix, and per gene
// and category the summary that a dot shows (sum of values, cells, cells expressing above a
// cutoff). Every load goes through the worker thread's memo caches unless the cache switch is off.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adata_io.hpp"
#include "numeric_data.hpp"
#include "zarr_array.hpp"

namespace varnu_zarr::dotplot_data {

// One gene over the cells of one category.
struct GeneSummary {
  std::string var_column;  // "index", or the var column the names came from
  std::string var_name;    // the gene as requested
  std::string obs_column;  // the obs column of the categories
  std::string obs_value;   // the category
  float sum = 0.0f;        // over the category's cells, in ascending row order, in f32
  std::size_t n_cells = 0;
  std::size_t n_expressing = 0;  // cells whose value is strictly above the cutoff

  // sum / n_cells and n_expressing / n_cells in f32; both 0 without cells.
  float mean() const;
  float fraction_expressing() const;
};

using Names = std::shared_ptr<const std::vector<std::string>>;

struct ObsCategorical {
  std::shared_ptr<const varnu::NumericData> codes;  // one per cell; negative: no category
  Names categories;                                 // code k names entry k
};

// (gene, column index) in request order.
using GeneColumns = std::vector<std::pair<std::string, uint64_t>>;

// Category name -> ascending rows of the cells whose code names it.
using RowsByCategory = std::map<std::string, std::vector<std::size_t>>;

// The var names: the var column `gene_symbols` ("string-array" or "nullable-string-array"; any
// other encoding fails with "Unsupported var column encoding at \"{}\": {}"), or the index of the
// "/var" dataframe without it. Memoised under ["dotplot_var_names", store_name, column or "index"].
Task<Names> load_var_names(StoreHandle store, std::string store_name, std::optional<std::string> gene_symbols,
                           bool cache_enabled);

// The codes and category names of the categorical "/obs/{groupby}", loaded together; the first
// failure ends the load. Memoised under ["dotplot_obs_codes" / "dotplot_obs_categories",
// store_name, groupby].
Task<ObsCategorical> load_obs_categorical(StoreHandle store, std::string store_name, std::string groupby,
                                          bool cache_enabled);

// What the log says of a requested gene or category that the store lacks: the plot keeps its band.
inline constexpr std::string_view kDrawnEmpty = "; its band is drawn empty, with its label and no dots";

// The column of each requested gene: the last var name equal to it. Genes that are not among the
// var names are logged ("dotplot_data: gene \"{}\" not found in var names" and kDrawnEmpty) and get
// no column.
GeneColumns resolve_gene_columns(const std::vector<std::string>& var_names, const std::vector<std::string>& genes);

// The rows of each selected category. Selected categories that the obs column does not have are
// logged ("dotplot_data: obs category \"{}\" not found" and kDrawnEmpty) and get no entry.
RowsByCategory group_rows_by_category(const varnu::NumericData& codes, const std::vector<std::string>& categories,
                                      const std::vector<std::string>& selected);

// The summary of one gene's values over `rows`. A row past the end of `values` fails the request.
GeneSummary summarize_gene_category(const std::vector<float>& values, const std::vector<std::size_t>& rows,
                                    float cutoff, std::string var_column, std::string var_name,
                                    std::string obs_column, std::string obs_value);

// What identifies one gene's summaries.
struct GeneRequest {
  std::string var_column;           // "index" or the gene_symbols column
  std::string gene;
  uint64_t column = 0;              // in the expression matrix
  std::optional<std::string> layer; // none: "/X", else "/layers/{layer}"
  std::string obs_column;
  float cutoff = 0.0f;
};

// The path of the expression matrix of `layer`.
std::string matrix_path(const std::optional<std::string>& layer);

// The summaries of one gene, one per selected category in order (a category without rows gets
// an empty summary), or none when the gene's column was not ready or timed out. The column is
// memoised under ["dotplot_expr", store_name, matrix path, var_column, gene], each summary under
// ["dotplot_gene_summary", store_name, matrix path, var_column, gene, obs_column, category,
// cutoff text]. Other read failures fail the request.
Task<std::optional<std::vector<GeneSummary>>> load_gene_summaries_for_gene(StoreHandle store, std::string store_name,
                                                                           GeneRequest request,
                                                                           std::vector<std::string> selected,
                                                                           std::shared_ptr<const RowsByCategory> rows,
                                                                           bool cache_enabled);

// The summaries of one gene, or none when its column did not arrive.
using GeneSlot = std::optional<std::vector<GeneSummary>>;

// The summaries of several genes of one expression matrix (every request names the same layer,
// obs column and cutoff), as load_gene_summaries_for_gene gives them, written to `slots[i]` for
// requests[i] as they arrive; `slots` has one entry per request and must outlive the load.
// Remembered columns are used as they are; all others are read from the matrix together
// (read_matrix_columns_f32), each distinct column once. `shape` is the rows (cells of the obs
// column) and columns (var names) the matrix must have: a matrix of another shape, or a
// remembered column of another length, fails the request.
Task<bool> load_gene_summaries(StoreHandle store, std::string store_name, std::vector<GeneRequest> requests,
                               std::vector<std::string> selected, std::shared_ptr<const RowsByCategory> rows,
                               adata::MatrixShape shape, bool cache_enabled, std::vector<GeneSlot>& slots);

}  // namespace varnu_zarr::dotplot_data
