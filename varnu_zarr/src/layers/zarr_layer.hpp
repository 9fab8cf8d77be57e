#pragma once
// What every Zarr-backed layer shares: how it resolves its store at construction, and how a
// prepare step runs its loads — all at once, each under the request's load time limit — and
// decides between a complete step, a step whose data is not there yet (the layer is left out of
// this frame and the frame marked incomplete) and a failed request.

#include <docread/docread.hpp>

#include <chrono>
#include <memory>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "layer.hpp"
#include "runtime.hpp"
#include "zarr_array.hpp"

namespace varnu_zarr::layers {

using varnu::PrepareResult;
using varnu::ViewParams;

// Reads a Zarr layer's parameter record; an unreadable record fails the request with the
// reader's message (its path to the failing key named beside it).
template <typename Params>
Params read_layer_params(const varnu::params::Json& json) {
  return docread::read<Params>(json);
}

// The store a Zarr layer reads: its resolved name and the shared handle.
struct LayerStore {
  std::string name;
  StoreHandle handle;

  // Resolves `store_name` against the view's stores map and takes the handle (request failures
  // with the resolution's messages).
  static LayerStore resolve(const std::optional<std::string>& store_name, const ViewParams& view);
};

// One load of a step. It stores its value where its caller asked and throws ArrayReadError when
// the retrieval fails; any other exception fails the request.
using Load = Task<void>;

// A load that stores what `task` gives into `out` (which must outlive it).
template <class T>
Load assign(T& out, Task<T> task) {
  out = co_await std::move(task);
}

// The category codes of the integer array at `color_key` (the low 32 bits of each value); fails
// the request with "Color key" and what to set when the layer names no colour array.
Task<std::vector<int32_t>> load_color_codes(StoreHandle store, std::optional<std::string> color_key);

// The array at `key`, each value rounded to the nearest f32.
Task<std::vector<float>> load_f32(StoreHandle store, std::string key);

// An array a layer reads as one column of values: the parameter that names it, its path, and the
// number of values read (all of them, row after row, whatever the array's shape).
struct ReadColumn {
  std::string_view param;
  std::string path;
  uint64_t len = 0;
};

// Fails the request unless every column has the same length, naming two that differ: a column
// whose array has other than one dimension (with its shape) before any other, then the first
// column of another length, such as
// "x_key \"/obsm/X_umap\" is a 500 x 2 array, read as one flat column of 1000 values, but color_key
// \"/obs/leiden/codes\" has length 500: ...". The arrays are opened again only to say so.
Task<void> check_column_lengths(StoreHandle store, std::vector<ReadColumn> columns);

// Fails the request with "Storage error during {layer_type} prepare: {detail}", or with
// "... prepare ({label}): {detail}" when a label names the load, `failure` giving the detail.
[[noreturn]] void throw_storage_failure(std::string_view layer_type, const std::exception_ptr& failure,
                                        std::string_view label = {});

// Runs the loads together, each under its own time limit of `view.load_timeout()`. True when all
// arrived. False when a time limit passed (the other loads are dropped at once) or when the first
// failed load in list order only found its data not ready; for any other failed retrieval the
// request fails with "Storage error during {layer_type} prepare: {detail}". Failures that are not
// retrievals (an array that cannot be opened, ...) fail the request as they are.
Task<bool> run_loads(std::string_view layer_type, const ViewParams& view, std::vector<Load> loads);

// The Zarr layers that draw and pick through one core layer, which a complete prepare builds from
// the loaded data: until then they draw nothing and pick nothing.
template <class Params, class Inner>
class InnerLayerFrame : public varnu::PreparedAndDraw {
 public:
  // The core layer of the last complete prepare, or null.
  const Inner* inner() const { return inner_.get(); }

  Task<void> draw_svg(varnu::two::SvgContext& svg) override {
    if (inner_) co_await inner_->draw_svg(svg);
  }
  Task<void> draw_raster_gpu(const varnu::GpuContext& ctx, wgpu::RenderPassEncoder& pass) override {
    if (inner_) co_await inner_->draw_raster_gpu(ctx, pass);
  }
  std::optional<varnu::picking::LayerPickingResult> pick(const std::optional<varnu::DataCoord>& data_coord,
                                                         float screen_x, float screen_y) override {
    if (!inner_) return std::nullopt;
    return inner_->pick(data_coord, screen_x, screen_y);
  }

 protected:
  // Copies the view, runs the layer's own check of its parameters (if any), then resolves the
  // store.
  InnerLayerFrame(const ViewParams& view, Params params, void (*check)(const Params&) = nullptr)
      : view_(view.clone()), params_(std::move(params)) {
    if (check) check(params_);
    store_ = LayerStore::resolve(params_.store_name, view_);
  }

  ViewParams view_;
  Params params_;
  LayerStore store_;
  std::unique_ptr<Inner> inner_;
};

}  // namespace varnu_zarr::layers
