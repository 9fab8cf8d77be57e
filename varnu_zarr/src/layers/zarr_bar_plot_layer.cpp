/*
 * Turns two arrays of a store, category names and integer bar lengths, into one inner bar plot
 * that does the drawing. The params are read through the record spec, and prepare then starts both
 * memoised loads and waits for them together. Only when both have delivered does make_bar_plot
 * build the inner layer, which is prepared before it is put in inner_. A prepare that stops early
 * therefore leaves the former inner_ in place, and the layer never shows names without lengths.
 */
#include "layers/zarr_bar_plot_layer.hpp"

#include "cache.hpp"
#include "key_meanings.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::composite_layers::BarPlotLayer;
using Strings = std::shared_ptr<const std::vector<std::string>>;
using Floats = std::shared_ptr<const std::vector<float>>;

// The parameters are taken by value because a coroutine keeps its own copies across suspensions,
// while a reference could dangle once the caller moves on.
Task<std::vector<std::string>> load_strings(StoreHandle store, std::string key) {
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(key));
  co_return co_await read_whole_strings(array);
}

// The int64 array at `key`, each value rounded to the nearest f32.
Task<std::vector<float>> load_int64_as_f32(StoreHandle store, std::string key) {
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(key));
  const std::vector<int64_t> values = co_await read_whole<int64_t>(array);
  // A float holds integers exactly only up to 2^24, so 16777217 becomes 16777216; bar lengths
  // above that lose their lowest digits.
  co_return std::vector<float>(values.begin(), values.end());
}

// Names and lengths arrive as shared pointers to const data, so the bar plot can hold the memoised
// vectors without copying them.
std::unique_ptr<BarPlotLayer> make_bar_plot(const ViewParams& view, const ZarrBarPlotLayerParams& p, Strings names,
                                            Floats quantities) {
  varnu::composite_layers::BarPlotLayerParams bars;
  bars.layer_id = p.layer_id + "_bar_plot_sublayer";
  bars.bounds = p.bounds;
  // Names have no numeric position, so that dimension is laid out in pixels, while lengths stay in
  // data units.
  bars.data_unit_mode_for_identifier_dim = varnu::UnitsMode::Pixels;
  bars.data_unit_mode_for_quantity_dim = varnu::UnitsMode::Data;
  bars.orientation = p.orientation;
  bars.identifier = std::move(names);
  bars.quantity = std::move(quantities);
  bars.fill_color = p.fill_color;
  return std::make_unique<BarPlotLayer>(view.clone(), std::move(bars));
}

}  // namespace

const docread::Record<ZarrBarPlotLayerParams>& ZarrBarPlotLayerParams::docread_spec() {
  using P = ZarrBarPlotLayerParams;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const docread::Record<P> record(
      "ZarrBarPlotLayerParams",
      {docread::defaulted("layer_id", &P::layer_id)
           .means("Identifier of the layer; its bar plot's identifier is made from it"),
       docread::defaulted("bounds", &P::bounds).means(varnu::meaning::chart_bounds),
       docread::defaulted("orientation", &P::orientation).means(varnu::meaning::bar_orientation),
       docread::defaulted("store_name", &P::store_name)
           .means(varnu::meaning::store_name),
       docread::defaulted("identifier_key", &P::identifier_key)
           .means("Path of the array of category names, one bar each"),
       docread::defaulted("quantity_key", &P::quantity_key).means("Path of the array of bar lengths"),
       docread::defaulted("fill_color", &P::fill_color).means("Colour of the bars; null: black")});
  return record;
}

ZarrBarPlotLayer::ZarrBarPlotLayer(const ViewParams& view, ZarrBarPlotLayerParams params)
    : InnerLayerFrame(view, std::move(params)) {}

std::unique_ptr<varnu::PreparedAndDraw> ZarrBarPlotLayer::from_json(varnu::params::Json&& layer_params,
                                                                    const ViewParams& view) {
  return std::make_unique<ZarrBarPlotLayer>(view, read_layer_params<ZarrBarPlotLayerParams>(layer_params));
}

Task<std::size_t> ZarrBarPlotLayer::memory_need() {
  const ZarrBarPlotLayerParams& p = params_;
  std::vector<std::string> keys{p.identifier_key, p.quantity_key};
  co_return co_await arrays_bytes(store_.handle, std::move(keys));
}

Task<PrepareResult> ZarrBarPlotLayer::prepare(const varnu::GpuContext* ctx) {
  const ZarrBarPlotLayerParams& p = params_;
  const bool cache = view_.cache_enabled;
  // Both keys name the arrays beside the layer id, so a changed key never finds the old data.
  varnu::cache::MemoKey names_key{"cat_bytes", store_.name, p.layer_id, p.identifier_key};
  // The leading tag keeps the two entries apart even when both params name the same path, since
  // one holds strings and the other floats.
  varnu::cache::MemoKey quantities_key{"quant_bytes", store_.name, p.layer_id, p.quantity_key};
  Strings names;
  Floats quantities;
  std::vector<Load> loads;
  loads.push_back(assign(names, varnu::cache::use_memo_vec_string(std::move(names_key), cache,
                                                                  load_strings(store_.handle, p.identifier_key),
                                                                  store_.handle->stamp())));
  loads.push_back(assign(quantities, varnu::cache::use_memo_vec_f32(std::move(quantities_key), cache,
                                                                    load_int64_as_f32(store_.handle, p.quantity_key),
                                                                    store_.handle->stamp())));
  // names and quantities may be read only after this succeeds; until then either can still be
  // null.
  if (!co_await run_loads(kLayerType, view_, std::move(loads))) co_return PrepareResult::Incomplete;
  auto bar_plot = make_bar_plot(view_, p, std::move(names), std::move(quantities));
  co_await bar_plot->prepare(ctx);
  // Assigned last, so a failure while preparing the new plot leaves the former one in place.
  inner_ = std::move(bar_plot);
  co_return PrepareResult::Complete;
}

}  // namespace varnu_zarr::layers
