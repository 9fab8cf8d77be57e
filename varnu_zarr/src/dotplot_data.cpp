/*
 * Loads names, categories and expression columns from an AnnData store and reduces them to one
 * summary per gene and selected category. Gene names are resolved to matrix columns and obs codes
 * to lists of rows; the summaries then combine one column with those row lists. Loads and
 * summaries can go through a memo keyed by store name and request, together with the stamp of the
 * store they were read from. A column read that timed out leaves its result empty, while other
 * read errors fail with the gene's name.
 */
#include "dotplot_data.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "adata_io.hpp"
#include "cache.hpp"
#include "info_log.hpp"
#include "zarr_numeric_data.hpp"

namespace varnu_zarr::dotplot_data {
namespace {

using varnu::cache::MemoKey;

// With `gene_symbols` the names come from that column of /var, otherwise from the index of /var;
// either way a name's position is its column in the matrix.
Task<std::vector<std::string>> read_var_names(StoreHandle store, std::optional<std::string> gene_symbols) {
  if (gene_symbols) return adata::read_string_column(std::move(store), "/var/" + *gene_symbols, "var column encoding");
  return adata::read_dataframe_index(std::move(store), "/var");
}

// A category code from its f32 value: the fraction dropped, saturating, NaN giving 0.
uint32_t code_of(float v) {
  // Written as a negated comparison so that NaN, which compares false with everything, gives 0
  // along with zero and the negatives.
  if (!(v > 0.0f)) return 0;
  // Must come before the cast, since converting a float of 2^32 or more to uint32_t is undefined.
  // Below it the cast truncates: 2.7 gives 2.
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

[[noreturn]] void fail_row(std::size_t len, std::size_t row) {
  throw std::out_of_range("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                          std::to_string(row));
}

// Rethrows the stored exception only to get at its text. What leaves here is a plain
// std::runtime_error, so callers can no longer catch it as an ArrayReadError.
[[noreturn]] void fail_gene(const std::string& gene, const std::string& path, const std::exception_ptr& error) {
  std::string detail;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    detail = e.what();
  }
  throw std::runtime_error("Failed to read the expression column of gene \"" + gene + "\" from \"" + path +
                           "\": " + detail);
}

// The summary of one category from the memo (when the switch is on and it holds one) or computed;
// `source` is the store the values were read from.
GeneSummary summary_of(const std::string& store_name, const varnu::cache::MemoSource& source, const std::string& path,
                       const GeneRequest& r, const std::string& category, const std::vector<float>& values,
                       const std::vector<std::size_t>& rows, bool cache_enabled) {
  if (!cache_enabled) {
    return summarize_gene_category(values, rows, r.cutoff, r.var_column, r.gene, r.obs_column, category);
  }
  // Everything that changes the figures has to be in the key: the layer is there through `path`,
  // and the cutoff as text because n_expressing depends on it. The rows are not in it; obs column
  // and category stand for them.
  MemoKey key{"dotplot_gene_summary", store_name, path,     r.var_column,
              r.gene,                 r.obs_column, category, varnu::format_f32(r.cutoff)};
  if (auto remembered = varnu::cache::lookup<GeneSummary>(key, source)) return *remembered;
  auto summary = std::make_shared<const GeneSummary>(
      summarize_gene_category(values, rows, r.cutoff, r.var_column, r.gene, r.obs_column, category));
  // Figures from data that arrived after the load's time limit are not kept for later requests.
  if (!varnu::runtime::load_time_passed()) varnu::cache::remember(key, summary, source);
  return *summary;
}

// The memo key of a gene's expression column.
MemoKey column_key(const std::string& store_name, const std::string& path, const GeneRequest& r) {
  // Leaves out the cutoff and the obs column, so a new cutoff or grouping reuses the remembered
  // column. Both summary loaders build their key here, which lets each find columns the other
  // remembered.
  return MemoKey{"dotplot_expr", store_name, path, r.var_column, r.gene};
}

// The expression column of `key` remembered from `source`, or none.
std::shared_ptr<const std::vector<float>> remembered_column(const MemoKey& key,
                                                            const varnu::cache::MemoSource& source) {
  return varnu::cache::lookup<std::vector<float>>(key, source);
}

// A load that has its value already.
Task<std::vector<float>> ready(std::vector<float> column) { co_return column; }

// The summaries of one gene over every selected category, in order, from its column.
std::vector<GeneSummary> summaries_of(const std::string& store_name, const varnu::cache::MemoSource& source,
                                      const std::string& path, const GeneRequest& r,
                                      const std::vector<std::string>& selected, const RowsByCategory& rows,
                                      const std::vector<float>& column, bool cache_enabled) {
  // One lasting empty list, so that the conditional below yields a reference in both cases and
  // copies no row list.
  static const std::vector<std::size_t> kNoRows;
  std::vector<GeneSummary> out;
  out.reserve(selected.size());
  for (const std::string& category : selected) {
    // A category without an entry still gets a summary, with zero cells, so the result lines up
    // with `selected` position by position.
    const auto it = rows.find(category);
    out.push_back(summary_of(store_name, source, path, r, category, column, it == rows.end() ? kNoRows : it->second,
                             cache_enabled));
  }
  return out;
}

}  // namespace

// The mean is over all cells of the category, including those at or below the cutoff: a sum of 6
// over 4 cells gives 1.5. No cells give 0 instead of a division by zero.
float GeneSummary::mean() const { return n_cells == 0 ? 0.0f : sum / static_cast<float>(n_cells); }

float GeneSummary::fraction_expressing() const {
  return n_cells == 0 ? 0.0f : static_cast<float>(n_expressing) / static_cast<float>(n_cells);
}

Task<Names> load_var_names(StoreHandle store, std::string store_name, std::optional<std::string> gene_symbols,
                           bool cache_enabled) {
  MemoKey key{"dotplot_var_names", std::move(store_name), gene_symbols.value_or("index")};
  // Taken in a statement of its own because `store` is moved from in the call below, where the
  // order of evaluating the arguments is not fixed.
  varnu::cache::MemoSource source = store->stamp();
  co_return co_await varnu::cache::use_memo_vec_string(
      std::move(key), cache_enabled, read_var_names(std::move(store), std::move(gene_symbols)), std::move(source));
}

Task<ObsCategorical> load_obs_categorical(StoreHandle store, std::string store_name, std::string groupby,
                                          bool cache_enabled) {
  const std::string group = "/obs/" + groupby;
  ObsCategorical out;
  MemoKey categories_key{"dotplot_obs_categories", store_name, groupby};
  MemoKey codes_key{"dotplot_obs_codes", store_name, groupby};
  // The two loads write into separate members of `out`, which lives in this coroutine until both
  // have been awaited.
  std::vector<Task<bool>> loads;
  loads.push_back(fill(out.categories, varnu::cache::use_memo_vec_string(
                                           std::move(categories_key), cache_enabled,
                                           adata::read_categories(store, group), store->stamp())));
  loads.push_back(fill(out.codes, varnu::cache::use_memo_numeric_data(std::move(codes_key), cache_enabled,
                                                                      load_arr_as_numeric_data(store, group + "/codes"),
                                                                      store->stamp())));
  try {
    co_await varnu::runtime::when_all(std::move(loads));
  } catch (const ArrayMissingError& e) {
    // A numeric or string obs column is an array, not a group of codes and categories.
    throw ArrayMissingError(std::string(e.what()) +
                         ": `groupby` must name a categorical obs column (a group with \"codes\" and \"categories\"), "
                         "and \"" + groupby + "\" is not one");
  }
  co_return out;
}

GeneColumns resolve_gene_columns(const std::vector<std::string>& var_names, const std::vector<std::string>& genes) {
  std::unordered_map<std::string, uint64_t> last;
  // A repeated name keeps its last position: for A, B, A the gene A resolves to column 2.
  for (std::size_t i = 0; i < var_names.size(); ++i) last[var_names[i]] = i;
  GeneColumns out;
  // Keeps the order of the request, and a gene asked for twice gives two entries. Unknown genes
  // are logged and left out, so the result can be shorter than `genes`; callers must go by the
  // name in each pair, not by position.
  for (const std::string& gene : genes) {
    if (auto it = last.find(gene); it != last.end()) {
      out.emplace_back(gene, it->second);
    } else {
      log_info("dotplot_data: gene \"" + gene + "\" not found in var names" + std::string(kDrawnEmpty));
    }
  }
  return out;
}

RowsByCategory group_rows_by_category(const varnu::NumericData& codes, const std::vector<std::string>& categories,
                                      const std::vector<std::string>& selected) {
  std::unordered_map<std::string, uint32_t> code_of_name;
  // As with gene names, the last of several equal category names decides the code.
  for (std::size_t i = 0; i < categories.size(); ++i) code_of_name[categories[i]] = static_cast<uint32_t>(i);
  RowsByCategory out;
  std::unordered_map<uint32_t, std::string> name_of_code;
  for (const std::string& name : selected) {
    if (auto it = code_of_name.find(name); it != code_of_name.end()) {
      name_of_code[it->second] = name;
      // Creates the entry even if no row follows, so a known category without cells is present
      // with an empty list while an unknown one is absent. A name selected twice changes nothing.
      out.try_emplace(name);
    } else {
      log_info("dotplot_data: obs category \"" + name + "\" not found" + std::string(kDrawnEmpty));
    }
  }
  // Nothing to look for, so the codes are not converted.
  if (name_of_code.empty()) return out;
  const std::vector<float> values = codes.as_f32();
  for (std::size_t row = 0; row < values.size(); ++row) {
    // A negative code marks a cell without a category. It has to be skipped before code_of, which
    // would turn -1 into 0 and count the cell in the first category.
    if (values[row] < 0.0f) continue;
    // Rows are visited in order, so each list is ascending: codes 0, 1, -1, 0 with only the first
    // category selected give rows 0 and 3.
    if (auto it = name_of_code.find(code_of(values[row])); it != name_of_code.end()) out[it->second].push_back(row);
  }
  return out;
}

// Values 0, 2, 5 over rows 0, 1, 2 with cutoff 2 give a sum of 7, one expressing cell and three
// cells.
GeneSummary summarize_gene_category(const std::vector<float>& values, const std::vector<std::size_t>& rows,
                                    float cutoff, std::string var_column, std::string var_name,
                                    std::string obs_column, std::string obs_value) {
  GeneSummary s{std::move(var_column), std::move(var_name), std::move(obs_column), std::move(obs_value)};
  for (const std::size_t row : rows) {
    // The rows come from the obs codes and the values from the matrix, so nothing here guarantees
    // that they fit; a row past the end throws instead of reading beyond the column.
    if (row >= values.size()) fail_row(values.size(), row);
    const float v = values[row];
    s.sum += v;
    // Strictly greater: a value equal to the cutoff does not count. NaN does not count either, but
    // it makes the sum NaN.
    if (v > cutoff) ++s.n_expressing;
  }
  s.n_cells = rows.size();
  return s;
}

std::string matrix_path(const std::optional<std::string>& layer) { return layer ? "/layers/" + *layer : "/X"; }

// Summarizes one gene on its own. An empty optional means the column read timed out and may
// succeed later; other ArrayReadErrors are rethrown with gene and path, and other exceptions pass
// through unchanged.
Task<std::optional<std::vector<GeneSummary>>> load_gene_summaries_for_gene(StoreHandle store, std::string store_name,
                                                                           GeneRequest request,
                                                                           std::vector<std::string> selected,
                                                                           std::shared_ptr<const RowsByCategory> rows,
                                                                           bool cache_enabled) {
  const std::string path = matrix_path(request.layer);
  const varnu::cache::MemoSource source = store->stamp();
  MemoKey key = column_key(store_name, path, request);
  std::shared_ptr<const std::vector<float>> column;
  std::exception_ptr failure;
  bool not_ready = false;
  try {
    column = co_await varnu::cache::use_memo_vec_f32(
        std::move(key), cache_enabled, adata::read_matrix_column_f32(store, path, request.column), source);
  } catch (const ArrayReadError& e) {
    not_ready = e.timed_out();
    failure = std::current_exception();
  }
  // Has to be tested before `failure`, which is set for a timeout as well.
  if (not_ready) co_return std::nullopt;
  if (failure) fail_gene(request.gene, path, failure);

  co_return summaries_of(store_name, source, path, request, selected, *rows, *column, cache_enabled);
}

// Fills slots[i] for requests[i], so `slots` needs at least as many entries as `requests` and must
// outlive the task. The result is true even after a timeout; what did not arrive shows only as
// slots left untouched.
Task<bool> load_gene_summaries(StoreHandle store, std::string store_name, std::vector<GeneRequest> requests,
                               std::vector<std::string> selected, std::shared_ptr<const RowsByCategory> rows,
                               adata::MatrixShape shape, bool cache_enabled, std::vector<GeneSlot>& slots) {
  if (requests.empty()) co_return true;
  // The first request's layer decides the matrix for the whole list, so all requests must name the
  // same layer.
  const std::string path = matrix_path(requests.front().layer);
  const varnu::cache::MemoSource source = store->stamp();
  // The genes whose columns are remembered are summed up at once; the others' distinct columns
  // are read together, each with the requests it serves.
  std::vector<uint64_t> wanted;
  // served[j] holds the positions of the requests that need column wanted[j]. Requests for columns
  // 7, 3, 7 give wanted 7, 3 and served (0, 2), (1), so column 7 is read once.
  std::vector<std::vector<std::size_t>> served;
  std::unordered_map<uint64_t, std::size_t> wanted_at;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (cache_enabled) {
      if (const auto column = remembered_column(column_key(store_name, path, requests[i]), source)) {
        // A remembered column bypasses the shape check of the joint read, so its length is
        // compared with the number of cells here.
        adata::check_matrix_rows(path, column->size(), shape.rows);
        slots[i] = summaries_of(store_name, source, path, requests[i], selected, *rows, *column, cache_enabled);
        continue;
      }
    }
    // Offers the next free position in `wanted`; a column already listed keeps its earlier one and
    // `fresh` is false.
    const auto [it, fresh] = wanted_at.try_emplace(requests[i].column, wanted.size());
    if (fresh) {
      wanted.push_back(requests[i].column);
      served.emplace_back();
    }
    served[it->second].push_back(i);
  }
  if (wanted.empty()) co_return true;

  // Without the cache each column is summed up as it arrives and dropped; with it, the columns
  // are remembered once all have arrived.
  std::vector<std::vector<float>> arrived(cache_enabled ? wanted.size() : 0);
  // A plain function that cannot co_await, so with the cache on it only parks the column, and the
  // memo is filled after the read. The captures by reference hold because the read is awaited
  // within this scope.
  const auto sink = [&](std::size_t j, std::vector<float> column) {
    if (cache_enabled) {
      arrived[j] = std::move(column);
      return;
    }
    for (const std::size_t i : served[j]) {
      slots[i] = summaries_of(store_name, source, path, requests[i], selected, *rows, column, cache_enabled);
    }
  };
  std::exception_ptr failure;
  bool not_ready = false;
  try {
    // Passing `shape` makes a matrix of the wrong size fail before any column is read.
    co_await adata::for_each_matrix_column_f32(store, path, wanted, shape, sink);
  } catch (const ArrayReadError& e) {
    not_ready = e.timed_out();
    failure = std::current_exception();
  }
  // Slots filled before the timeout, from remembered columns or by the sink, keep their summaries.
  // Tested first because `failure` is set here too.
  if (not_ready) co_return true;
  // All columns share one read, so the error is reported under the first gene that was waiting for
  // it.
  if (failure) fail_gene(requests[served.front().front()].gene, path, failure);

  // Without the cache `arrived` is empty and this loop does not run, as the sink has already done
  // the summing.
  for (std::size_t j = 0; j < arrived.size(); ++j) {
    const GeneRequest& first = requests[served[j].front()];
    // The memo takes a load, not a value, so the finished column is wrapped in a task that returns
    // it at once. It is moved out of `arrived` and used through the shared pointer from here on.
    const std::shared_ptr<const std::vector<float>> column = co_await varnu::cache::use_memo_vec_f32(
        column_key(store_name, path, first), cache_enabled, ready(std::move(arrived[j])), source);
    for (const std::size_t i : served[j]) {
      slots[i] = summaries_of(store_name, source, path, requests[i], selected, *rows, *column, cache_enabled);
    }
  }
  co_return true;
}

}  // namespace varnu_zarr::dotplot_data
