#pragma once
// Whole Zarr arrays as numeric columns. The column's element type follows the array's data type
// (the ten numeric Zarr types); values are taken as stored, without conversion.

#include <memory>
#include <string>

#include "numeric_data.hpp"
#include "zarr_array.hpp"

namespace varnu_zarr {

// Opens the array at `array_path` and reads every element, row after row. An array that cannot
// be opened, or whose data type is not one of the ten numeric types ("Unsupported zarr data type
// for point coordinates: {}"), fails the request (std::runtime_error); a failed retrieval is an
// ArrayReadError.
Task<varnu::NumericData> load_arr_as_numeric_data(StoreHandle store, std::string array_path);

// The same through the worker thread's numeric-column memo, under
// ["zarr_numeric_data_arr", store_name, array_path]; with `cache_enabled` false the memo is
// neither read nor written. Only columns are remembered, never failures.
Task<std::shared_ptr<const varnu::NumericData>> load_arr_as_numeric_data_memoized(StoreHandle store,
                                                                                  std::string store_name,
                                                                                  std::string array_path,
                                                                                  bool cache_enabled);

}  // namespace varnu_zarr
