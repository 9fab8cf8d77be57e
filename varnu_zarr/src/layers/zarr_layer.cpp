#include "layers/zarr_layer.hpp"

#include <stdexcept>

namespace varnu_zarr::layers {
namespace {

// A load's retrieval failure as a value, so the step can look at every result in order.
Task<std::exception_ptr> keep_read_error(Load load) {
  try {
    co_await std::move(load);
  } catch (const ArrayReadError&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

const std::string& require_color_key(const std::optional<std::string>& color_key) {
  if (!color_key) {
    throw std::runtime_error(
        "Color key: `color_key` is required: set it to the path of an integer array of category codes, one per "
        "point (an AnnData obs category's codes are at \"/obs/<column>/codes\")");
  }
  return *color_key;
}

}  // namespace

void throw_storage_failure(std::string_view layer_type, const std::exception_ptr& failure, std::string_view label) {
  std::string detail;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    detail = e.what();
  }
  const std::string labelled = label.empty() ? std::string() : " (" + std::string(label) + ")";
  throw std::runtime_error("Storage error during " + std::string(layer_type) + " prepare" + labelled + ": " + detail);
}

Task<std::vector<int32_t>> load_color_codes(StoreHandle store, std::optional<std::string> color_key) {
  std::string key = require_color_key(color_key);
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(key));
  co_return co_await read_codes(array);
}

Task<std::vector<float>> load_f32(StoreHandle store, std::string key) {
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(key));
  co_return co_await read_f32(array);
}

LayerStore LayerStore::resolve(const std::optional<std::string>& store_name, const ViewParams& view) {
  std::string name = varnu::render_traits::resolve_store_name(store_name, view);
  StoreHandle handle = view.get_store(name);
  return {std::move(name), std::move(handle)};
}

Task<bool> run_loads(std::string_view layer_type, const ViewParams& view, std::vector<Load> loads) {
  const auto limit = view.load_timeout();
  std::vector<Task<std::exception_ptr>> timed;
  timed.reserve(loads.size());
  for (auto& load : loads) timed.push_back(varnu::runtime::with_timeout(keep_read_error(std::move(load)), limit));
  std::vector<std::exception_ptr> failures;
  bool timed_out = false;
  try {
    failures = co_await varnu::runtime::when_all(std::move(timed));
  } catch (const varnu::runtime::TimedOut&) {
    timed_out = true;
  }
  if (timed_out) co_return false;
  for (const auto& failure : failures) {
    if (!failure) continue;
    try {
      std::rethrow_exception(failure);
    } catch (const ArrayReadError& e) {
      if (e.timed_out()) co_return false;
    }
    throw_storage_failure(layer_type, failure);
  }
  co_return true;
}

}  // namespace varnu_zarr::layers
