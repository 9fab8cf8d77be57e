#pragma once

namespace varnu::plugins {

// Registers every layer type the module offers: those of varnu_core and the Zarr-backed ones.
void register_all_layers();

}  // namespace varnu::plugins
