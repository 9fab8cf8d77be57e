/*
 * Loads the position and category columns of a 3-D point cloud and hands them to a Point3dLayer,
 * which does the drawing. prepare wraps the four loads in memo lookups, runs them through
 * run_loads, checks that the columns agree in length, then builds and prepares the core layer and
 * keeps it in inner_. Raster drawing and picking reach inner_ through InnerLayerFrame, so they do
 * nothing until one prepare has completed. A later prepare that is incomplete or throws leaves the
 * earlier inner_ in place.
 */
#include "layers/zarr_point_3d_layer.hpp"

#include "cache.hpp"
#include "key_meanings.hpp"

namespace varnu_zarr::layers {
namespace {

using varnu::NumericData;
using Floats = std::shared_ptr<const std::vector<float>>;
using Codes = std::shared_ptr<const std::vector<int32_t>>;

// The Point3dLayer that draws the loaded data (its constructor's checks fail the request).
std::unique_ptr<varnu::layers::Point3dLayer> make_point_3d_layer(const ViewParams& view,
                                                                 const ZarrPoint3dLayerParams& p, Floats x, Floats y,
                                                                 Floats z, Codes codes) {
  varnu::layers::Point3dLayerParams inner;
  inner.layer_id = p.layer_id;
  inner.bounds = p.bounds;
  inner.point_radius = p.point_radius;
  inner.point_shape_mode = p.point_shape_mode;
  inner.position_x = NumericData(x);
  inner.position_y = NumericData(y);
  inner.position_z = NumericData(z);
  inner.fill_color =
      varnu::ColorMode{varnu::CategoricalParams{NumericData(codes), varnu::colormaps::CategoricalColormap::Tableau10}};
  // The core layer gets its own clone, since view_ stays with this layer for later prepares.
  return std::make_unique<varnu::layers::Point3dLayer>(view.clone(), std::move(inner));
}

}  // namespace

const docread::Record<ZarrPoint3dLayerParams>& ZarrPoint3dLayerParams::docread_spec() {
  using P = ZarrPoint3dLayerParams;
  // A function-local static, built on the first call and shared by reference afterwards. color_key
  // is declared like the other keys; load_color_codes is what insists on it.
  static const docread::Record<P> record(
      "ZarrPoint3dLayerParams",
      {docread::defaulted("layer_id", &P::layer_id).means(varnu::meaning::layer_id),
       docread::defaulted("bounds", &P::bounds)
           .means(varnu::meaning::bounds),
       docread::defaulted("point_radius", &P::point_radius)
           .means("Half the side of each point's square sprite, in output pixels"),
       docread::defaulted("point_shape_mode", &P::point_shape_mode)
           .means("\"Square\": the whole sprite; \"Circle\": a disc inscribed in it"),
       docread::defaulted("store_name", &P::store_name)
           .means(varnu::meaning::store_name),
       docread::defaulted("x_key", &P::x_key).means("Path of the array of x positions"),
       docread::defaulted("y_key", &P::y_key).means("Path of the array of y positions"),
       docread::defaulted("z_key", &P::z_key).means("Path of the array of z positions"),
       docread::defaulted("color_key", &P::color_key)
           .means(varnu::meaning::zarr_color_key)});
  return record;
}

// Passes no parameter check, so the base goes straight to resolving the store, and a store name
// that fails to resolve stops construction before a load is made.
ZarrPoint3dLayer::ZarrPoint3dLayer(const ViewParams& view, ZarrPoint3dLayerParams params)
    : InnerLayerFrame(view, std::move(params)) {}

std::unique_ptr<varnu::PreparedAndDraw> ZarrPoint3dLayer::from_json(varnu::params::Json&& layer_params,
                                                                    const ViewParams& view) {
  return std::make_unique<ZarrPoint3dLayer>(view, read_layer_params<ZarrPoint3dLayerParams>(layer_params));
}

Task<std::size_t> ZarrPoint3dLayer::memory_need() {
  // A reference into the layer, held across the await, so the layer must outlive the task.
  const ZarrPoint3dLayerParams& p = params_;
  std::vector<std::string> keys{p.x_key, p.y_key, p.z_key};
  // A missing color_key is left out here so that prepare can report it with its own message.
  if (p.color_key) keys.push_back(*p.color_key);
  co_return co_await arrays_bytes(store_.handle, std::move(keys));
}

Task<PrepareResult> ZarrPoint3dLayer::prepare(const varnu::GpuContext* ctx) {
  const ZarrPoint3dLayerParams& p = params_;
  const bool cache = view_.cache_enabled;
  const std::string& store = store_.name;
  // The keys name the arrays as well as the layer, so that a layer whose keys change never
  // draws the columns of its earlier arrays.
  Floats x, y, z;
  Codes codes;
  // The loads write through references into x, y, z and codes, so those locals must live until
  // run_loads is done.
  std::vector<Load> loads;
  const varnu::zarr::StoreStamp& source = store_.handle->stamp();
  // The first part of the key differs per column, so x, y and z stay apart even when two of them
  // name the same array.
  varnu::cache::MemoKey x_memo{"x_bytes", store, p.layer_id, p.x_key};
  loads.push_back(
      assign(x, varnu::cache::use_memo_vec_f32(std::move(x_memo), cache, load_f32(store_.handle, p.x_key), source)));
  varnu::cache::MemoKey y_memo{"y_bytes", store, p.layer_id, p.y_key};
  loads.push_back(
      assign(y, varnu::cache::use_memo_vec_f32(std::move(y_memo), cache, load_f32(store_.handle, p.y_key), source)));
  varnu::cache::MemoKey z_memo{"z_bytes", store, p.layer_id, p.z_key};
  loads.push_back(
      assign(z, varnu::cache::use_memo_vec_f32(std::move(z_memo), cache, load_f32(store_.handle, p.z_key), source)));
  // value_or lets the key be built when color_key is absent, where a dereference would be
  // undefined; the load itself then throws.
  varnu::cache::MemoKey codes_memo{"l_bytes", store, p.layer_id, p.color_key.value_or("")};
  loads.push_back(assign(codes, varnu::cache::use_memo_vec_i32(std::move(codes_memo), cache,
                                                               load_color_codes(store_.handle, p.color_key), source)));
  if (!co_await run_loads(kLayerType, view_, std::move(loads))) co_return PrepareResult::Incomplete;
  // Reads sizes through the pointers, so it must come after a complete run_loads and before the
  // pointers are moved into the core layer.
  std::vector<ReadColumn> columns{{"x_key", p.x_key, x->size()}, {"y_key", p.y_key, y->size()}};
  columns.push_back({"z_key", p.z_key, z->size()});
  // The dereference relies on load_color_codes having thrown for an absent color_key.
  columns.push_back({"color_key", *p.color_key, codes->size()});
  co_await check_column_lengths(store_.handle, std::move(columns));

  auto layer = make_point_3d_layer(view_, p, std::move(x), std::move(y), std::move(z), std::move(codes));
  // inner_ is replaced only after this succeeds, so an exception here does not leave a
  // half-prepared layer to draw.
  co_await layer->prepare(ctx);
  inner_ = std::move(layer);
  co_return PrepareResult::Complete;
}

// Replaces the base's forwarding to inner_, so SVG output stays empty even after a complete
// prepare.
Task<void> ZarrPoint3dLayer::draw_svg(varnu::two::SvgContext&) { co_return; }

}  // namespace varnu_zarr::layers
