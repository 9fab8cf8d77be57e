#pragma once
// The single-channel texture formats that a numeric column is uploaded with.

#include <cstdint>

namespace varnu {

enum class DataTextureFormat : uint8_t {
  R8Uint,
  R16Uint,
  R32Uint,
  R8Sint,
  R16Sint,
  R32Sint,
  R32Float,
};

}  // namespace varnu
