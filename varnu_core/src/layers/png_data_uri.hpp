#pragma once
// Raster pictures embedded in SVG output: an RGBA picture encoded as PNG and wrapped in a base64
// data URI ("data:image/png;base64,...").

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace varnu::layers {

// Encodes a width x height RGBA8 picture (rows top first, 4 bytes per pixel) as a PNG: colour
// type 6, bit depth 8, no interlacing. Throws std::runtime_error with a message beginning
// "PNG encode" when the picture cannot be encoded (zero width or height, a buffer of the wrong
// size, or a picture beyond the format's limits).
std::vector<uint8_t> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

// Standard base64 (A-Z, a-z, 0-9, '+', '/'), '=' padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);

// "data:image/png;base64," followed by the base64 of the PNG of the picture.
std::string png_data_uri(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace varnu::layers
