/*
 * Encodes RGBA pixels as a PNG in memory with libpng and turns the bytes into base64 text for a
 * data URI. libpng calls back into on_write for output and on_error for failures, and both reach
 * the local WriteState through pointers registered with the encoder. An encoder failure comes back
 * as a long jump, which encode_png_rgba turns into an exception after freeing the libpng structs.
 */
#include "layers/png_data_uri.hpp"

#include <png.h>

#include <stdexcept>

namespace varnu::layers {
namespace {

// PNG's own limit on each side.
constexpr uint32_t kMaxPngSide = 0x7fffffffu;

// Does not own `out`; both the state and the vector must outlive the encoder.
struct WriteState {
  std::vector<uint8_t>* out;
  std::string error;
};

// libpng delivers the file in pieces, so each call appends to what is already there.
void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

// Memory output needs no flushing, but without a function here libpng would use its default, which
// expects a FILE.
void on_flush(png_structp) {}

// libpng requires that an error handler does not return. The message is saved first because the
// jump carries only an integer.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  state->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

std::vector<uint8_t> encode_png_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) {
    throw std::runtime_error("PNG encode error: image width (" + std::to_string(width) + ") and height (" +
                             std::to_string(height) + ") must be at least 1");
  }
  if (width > kMaxPngSide || height > kMaxPngSide) {
    throw std::runtime_error("PNG encode error: image of " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels exceeds the PNG size limit");
  }
  // The product is taken in 64 bits and cannot overflow: with both sides at the limit it is still
  // just below 2^64. A 2x3 picture needs exactly 24 bytes.
  if (uint64_t(width) * uint64_t(height) * 4 != rgba.size()) {
    throw std::runtime_error("PNG encode error: buffer of " + std::to_string(rgba.size()) + " bytes does not hold " +
                             std::to_string(width) + "x" + std::to_string(height) + " RGBA pixels");
  }

  std::vector<uint8_t> out;
  WriteState state{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (png == nullptr) throw std::runtime_error("PNG encode error: cannot create the encoder");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG encode error: cannot create the encoder");
  }
  // Row pointers live outside the setjmp scope so that a long jump leaks nothing.
  std::vector<png_const_bytep> rows(height);
  // Widening y first keeps the offset out of 32-bit arithmetic. Row 2 of a picture 3 wide starts
  // at byte 24.
  for (uint32_t y = 0; y < height; ++y) rows[y] = rgba.data() + size_t(y) * width * 4;

  // Returns 0 when set up and nonzero after on_error jumps back. Throwing here, not in the
  // callback, keeps the exception from unwinding through C frames.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encode error: " + state.error);
  }
  png_set_write_fn(png, &state, on_write, on_flush);
  // Replaces libpng's lower default limits, and must come before png_set_IHDR, which checks them.
  png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows[y]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them as four 6-bit indices. Bytes 77, 97, 110 give
    // 19, 22, 5, 46, which is "TWFu".
    const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes remain, and the missing low bits are zero. Byte 77 alone gives "TQ=="; 77, 97
  // gives "TWE=".
  if (rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string png_data_uri(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  return "data:image/png;base64," + base64_encode(encode_png_rgba(rgba, width, height));
}

}  // namespace varnu::layers
