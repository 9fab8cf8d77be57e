#pragma once
// WGSL sources compiled into the library, looked up by their path below varnu_core/src
// ("layers/shaders/unpremultiply.wgsl").

#include <string_view>

namespace varnu::embedded {

// The file's text; empty when no such file was embedded.
std::string_view find(std::string_view name);

}  // namespace varnu::embedded
