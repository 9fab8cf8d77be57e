/*
 * Decodes the encoder's output with libpng and compares the pixels, and holds the base64 text to
 * fixed strings. The data URI is then compared with a prefix joined to those two results, so it
 * adds only the joining. Pictures that cannot be encoded must throw std::runtime_error, told apart
 * by the start of its message.
 */
#include "layers/png_data_uri.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

namespace varnu::layers {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes_of(in)), out);
  // The bits regroup into sextets 62, 63, 62, 63, the two symbols where the standard and URL-safe
  // alphabets differ.
  const std::vector<uint8_t> high{0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(PngEncode, RoundTripsRgbaPixelsTopRowFirst) {
  // Each pixel has its own red value, so swapped rows or columns would show.
  const std::vector<uint8_t> rgba{0,   0, 0, 255, 85,  0, 0, 255,  // top row
                                  170, 0, 0, 255, 255, 0, 0, 128};
  const auto png_bytes = encode_png_rgba(rgba, 2, 2);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size()));
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 2u);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  // Set after the file's own format is checked and before PNG_IMAGE_SIZE, which computes 2 * 2 * 4
  // = 16 bytes from it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
  EXPECT_EQ(decoded, rgba);

  const std::string uri = png_data_uri(rgba, 2, 2);
  EXPECT_EQ(uri, "data:image/png;base64," + base64_encode(png_bytes));
}

TEST(PngEncode, RejectsEmptyAndMismatchedPictures) {
  const std::vector<uint8_t> four(4, 0);
  const auto message_of = [&](uint32_t w, uint32_t h) -> std::string {
    try {
      encode_png_rgba(four, w, h);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_EQ(message_of(0, 1).rfind("PNG encode", 0), 0u);
  EXPECT_EQ(message_of(1, 0).rfind("PNG encode", 0), 0u);
  EXPECT_EQ(message_of(2, 1).rfind("PNG encode", 0), 0u);  // 4 bytes cannot hold 2 pixels
  EXPECT_EQ(message_of(1, 1), "<no error>");
}

}  // namespace
}  // namespace varnu::layers
