#pragma once
// The interface every layer type implements, and the view context each layer owns a copy of.

#include <webgpu/webgpu_cpp.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gpu_context.hpp"
#include "params.hpp"
#include "placement.hpp"
#include "render_traits.hpp"
#include "runtime.hpp"
#include "two/svg.hpp"
#include "zarr.hpp"

namespace varnu {

enum class PrepareResult : uint8_t { Complete = 0, Incomplete = 1 };

struct DataCoord {
  struct TwoD {
    float x, y;
  };
  struct ThreeD {
    float x, y, z;
  };
  std::variant<TwoD, ThreeD> value;
};

struct ScreenCoord {
  float x = 0, y = 0;
};

struct BrushParams {
  std::vector<ScreenCoord> screen_vertices;
  UnitsMode brush_units_mode_x = UnitsMode::Data;
  UnitsMode brush_units_mode_y = UnitsMode::Data;
  params::BrushMode brush_mode = params::BrushMode::Rect;
};

namespace picking {
struct LayerPickingResult {
  std::string layer_id;
  std::map<std::string, std::string> info;
};
}  // namespace picking

namespace brushing {
struct LayerBrushingResult {
  std::string layer_id;
  std::map<std::string, std::string> info;
  std::map<std::string, std::vector<std::string>> element_info;
};
}  // namespace brushing

using StoreHandle = zarr::StoreHandle;
using StoreHandles = std::vector<std::pair<std::string, StoreHandle>>;

// The handles a request took from the process-wide registry, shared by the views of all its
// layers: once a request has taken a handle for a name, each of its layers reads that handle's
// store, whatever the host registers meanwhile.
struct TakenStores {
  std::mutex mutex;
  StoreHandles handles;
  // The request's place among the devices of requests that read no store
  // (gpu_storeless_device_places()), given back when it takes its first store.
  runtime::Places::Held storeless_place;
};

// The per-request view context. Copies are independent values; store handles are shared.
struct ViewParams {
  uint32_t width = 100;
  uint32_t height = 100;
  float device_pixel_ratio = 1.0f;
  std::optional<std::array<float, 16>> camera_view;
  render_traits::AspectRatioMode aspect_ratio_mode = render_traits::AspectRatioMode::Contain;
  render_traits::AspectRatioAlignmentMode aspect_ratio_alignment_mode =
      render_traits::AspectRatioAlignmentMode::Center;
  std::optional<MarginParams> margins;
  std::string plot_id = "default_plot";
  std::optional<params::StoreMap> stores;
  std::optional<StoreHandles> store_handles;
  std::shared_ptr<TakenStores> taken_stores;  // none: each lookup asks the registry
  bool wait_for_store_gets = true;
  std::optional<uint32_t> timeout;  // milliseconds
  bool cache_enabled = true;
  // When the request began building its layers: the work they do then (filling rings) shares one
  // deadline, this plus the time-out. None outside a request: each layer counts from its own build.
  std::optional<std::chrono::steady_clock::time_point> building_started;

  // Builds the view of a request; every margin side is present (0 when unset).
  static ViewParams from_params(const params::RenderParams& params, std::optional<StoreHandles> handles);

  ViewParams clone() const { return *this; }

  // The time limit of each load made on the request's behalf (86400 s when unset).
  std::chrono::nanoseconds load_timeout() const;

  // The request's handle for `name`: from its `stores` map, else the one it took before, else the
  // process-wide one for `name` and this view's `wait_for_store_gets` (made on first use and after
  // every registration of the name), which the request then keeps.
  StoreHandle get_store(const std::string& name) const;
};

// The host serves something else under the store name `name` from now on (a new store when
// `served`: it registered the name again; none: it unregistered it): everything remembered from
// the name is forgotten, and loads begun under the earlier registration are not remembered.
// Requests already running keep what they hold and their handles; later requests make new ones.
// Returns the new registration of the name (0 when nothing is served).
uint64_t forget_store(const std::string& name, bool served);

namespace render_traits {
// Which store a Zarr-backed layer reads, from its optional `store_name` and the view's map.
std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view);
}  // namespace render_traits

// The interface of every layer of a plot (the name is the established one: a layer is prepared,
// then drawn, picked or brushed). Implementations are heap objects owned by the request, usable
// from any worker thread. The awaitables borrow the layer and their reference arguments.
class PreparedAndDraw {
 public:
  virtual ~PreparedAndDraw() = default;

  // The bytes of data the layer will load from stores, as their metadata tell before the load (the
  // request is admitted by it, request_memory.hpp); 0 for a layer whose data is in the document.
  // A store that cannot be read here counts nothing: prepare meets and reports it.
  virtual runtime::Task<std::size_t> memory_need() { co_return 0; }

  // Loads and builds what the layer draws; `ctx` is null when the request runs without a GPU.
  virtual runtime::Task<PrepareResult> prepare(const GpuContext* ctx) = 0;
  virtual runtime::Task<void> draw_svg(two::SvgContext& svg) = 0;
  virtual runtime::Task<void> draw_raster_gpu(const GpuContext& ctx, wgpu::RenderPassEncoder& pass) = 0;
  virtual std::optional<picking::LayerPickingResult> pick(const std::optional<DataCoord>& data_coord,
                                                          float screen_x, float screen_y) {
    (void)data_coord;
    (void)screen_x;
    (void)screen_y;
    return std::nullopt;
  }
  virtual std::optional<brushing::LayerBrushingResult> brush(BrushParams params,
                                                             std::optional<std::vector<DataCoord>> data_vertices) {
    (void)params;
    (void)data_vertices;
    return std::nullopt;
  }
};

using LayerList = std::vector<std::unique_ptr<PreparedAndDraw>>;

}  // namespace varnu
