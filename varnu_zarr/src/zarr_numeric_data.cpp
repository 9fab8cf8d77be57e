/*
 * Loads a whole array as a NumericData column in its stored element type, either directly or
 * through a memo keyed by store name and path.
 */
#include "zarr_numeric_data.hpp"

#include <stdexcept>

#include "cache.hpp"

namespace varnu_zarr {
namespace {

// A plain runtime_error, so handlers for ArrayReadError do not catch it.
[[noreturn]] void throw_unsupported_type(const std::string& name) {
  throw std::runtime_error("Unsupported zarr data type for point coordinates: " + name);
}

// Reads the whole array as its own element type; the variant is chosen before anything is read.
Task<varnu::NumericData> read_column(const zarrlib::Array& array) {
  Task<varnu::NumericData> read;
  const bool numeric = visit_numeric_type(array.data_type().name, [&](auto tag) {
    using T = decltype(tag);
    // The array is a parameter, not a capture: the lambda object is gone once this statement ends,
    // while its coroutine may still be suspended.
    read = [](const zarrlib::Array& a) -> Task<varnu::NumericData> {
      co_return varnu::NumericData(co_await read_whole<T>(a));
    }(array);
  });
  if (!numeric) throw_unsupported_type(array.data_type().name);
  return read;
}

}  // namespace

Task<varnu::NumericData> load_arr_as_numeric_data(StoreHandle store, std::string array_path) {
  const zarrlib::Array array = co_await open_array(std::move(store), std::move(array_path));
  // Awaited here because the task refers to `array`, which lives in this coroutine's frame.
  co_return co_await read_column(array);
}

Task<std::shared_ptr<const varnu::NumericData>> load_arr_as_numeric_data_memoized(StoreHandle store,
                                                                                  std::string store_name,
                                                                                  std::string array_path,
                                                                                  bool cache_enabled) {
  varnu::cache::MemoKey key{"zarr_numeric_data_arr", std::move(store_name), array_path};
  // Taken in its own statement: `store` is moved from in the call below, where argument evaluation
  // order is not fixed.
  varnu::cache::MemoSource source = store->stamp();
  co_return co_await varnu::cache::use_memo_numeric_data(
      std::move(key), cache_enabled, load_arr_as_numeric_data(std::move(store), std::move(array_path)),
      std::move(source));
}

}  // namespace varnu_zarr
