/*
 * Runs a prepare step's loads side by side and turns their failures into either an incomplete step
 * or a failed request. run_loads wraps each load so that a failed retrieval comes back as a value,
 * waits for the whole list, then walks the results in list order and lets the first failure
 * decide. load_color_codes and load_f32 are bodies for such loads, and LayerStore::resolve gives
 * the handle they read through. check_column_lengths belongs after a successful run_loads, since
 * it compares the counts of values that arrived.
 */
#include "layers/zarr_layer.hpp"

#include <algorithm>
#include <stdexcept>

namespace varnu_zarr::layers {
namespace {

// A load's retrieval failure as a value, so the step can look at every result in order.
Task<std::exception_ptr> keep_read_error(Load load) {
  // Other exceptions, such as the one for a missing color key, pass through here and through
  // run_loads to the caller with their own message.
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
  // `failure` must hold an exception, because rethrowing a null pointer is undefined.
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

Task<void> check_column_lengths(StoreHandle store, std::vector<ReadColumn> columns) {
  const auto first_len = [&](const ReadColumn& c) { return c.len == columns.front().len; };
  if (columns.empty() || std::all_of(columns.begin(), columns.end(), first_len)) co_return;
  std::vector<std::vector<uint64_t>> shapes;
  for (const ReadColumn& c : columns) shapes.push_back((co_await open_array(store, c.path)).shape());
  const auto not_1d = [&](size_t i) { return shapes[i].size() != 1; };
  // The column to blame: one that is not 1-D, else the first whose length is not the first's.
  size_t a = 0;
  while (a < columns.size() && !not_1d(a)) ++a;
  // Reached when the arrays are all 1-D. The early return has ruled out equal lengths, so the
  // search finds a column: lengths 500, 500, 400 give a = 2, and b then stops at 0.
  if (a == columns.size()) a = std::find_if_not(columns.begin(), columns.end(), first_len) - columns.begin();
  // Needs no bound, because the lengths are known to differ and so some column differs from a's.
  size_t b = 0;
  while (columns[b].len == columns[a].len) ++b;
  const auto said = [&](size_t i) {
    const ReadColumn& c = columns[i];
    const std::string named = std::string(c.param) + " \"" + c.path + "\" ";
    if (!not_1d(i)) return named + "has length " + std::to_string(c.len);
    std::string shape;
    // An array without dimensions leaves `shape` empty, which selects "0-D" below.
    for (const uint64_t d : shapes[i]) shape += (shape.empty() ? "" : " x ") + std::to_string(d);
    return named + "is a " + (shape.empty() ? "0-D" : shape) + " array, read as one flat column of " +
           std::to_string(c.len) + " values";
  };
  std::string message = said(a) + ", but " + said(b);
  if (not_1d(a) || not_1d(b)) {
    message += ": a Zarr column is one-dimensional; store each column of the array as a 1-D array of its own";
  }
  throw std::runtime_error(message);
}

LayerStore LayerStore::resolve(const std::optional<std::string>& store_name, const ViewParams& view) {
  std::string name = varnu::render_traits::resolve_store_name(store_name, view);
  // Looked up before `name` is moved into the result; layers use the name in their memo keys.
  StoreHandle handle = view.get_store(name);
  return {std::move(name), std::move(handle)};
}

Task<bool> run_loads(std::string_view layer_type, const ViewParams& view, std::vector<Load> loads) {
  const auto limit = view.load_timeout();
  std::vector<Task<std::exception_ptr>> timed;
  timed.reserve(loads.size());
  // The limit goes around keep_read_error, so TimedOut is not kept as a value and reaches the
  // catch below.
  for (auto& load : loads) timed.push_back(varnu::runtime::with_timeout(keep_read_error(std::move(load)), limit));
  std::vector<std::exception_ptr> failures;
  bool timed_out = false;
  try {
    failures = co_await varnu::runtime::when_all(std::move(timed));
  } catch (const varnu::runtime::TimedOut&) {
    timed_out = true;
  }
  if (timed_out) co_return false;
  // List order matters: data not ready in x followed by a broken y gives an incomplete step, while
  // the same two failures swapped fail the request.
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
