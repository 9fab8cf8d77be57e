#pragma once
// The informational log records of the Zarr readers and layers: info level, on the target that
// the Python module forwards to the logger "varnu_core.bindings.python".

#include <string_view>

#include "log.hpp"

namespace varnu_zarr {

inline void log_info(std::string_view message) { varnu::log::info("varnu_core::bindings::python", message); }

}  // namespace varnu_zarr
