#pragma once
// The font files of the built-in families, carried inside the library.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace varnu::text {

enum class BuiltinFontFile : uint8_t {
  NimbusSansRegular,
  NimbusSansItalic,
  NimbusSansBold,
  NimbusSansBoldItalic,
  NimbusRomanRegular,
  NimbusRomanItalic,
  NimbusRomanBold,
  NimbusRomanBoldItalic,
  NimbusMonoPsRegular,
  NimbusMonoPsItalic,
  NimbusMonoPsBold,
  NimbusMonoPsBoldItalic,
  StandardSymbolsPs,
  D050000L,
};
inline constexpr std::size_t kBuiltinFontFiles = static_cast<std::size_t>(BuiltinFontFile::D050000L) + 1;

// The whole file (OpenType with CFF outlines), valid for the life of the process.
std::span<const uint8_t> builtin_font_bytes(BuiltinFontFile file);

// The file's name in the URW base35 set, such as "NimbusSans-Regular.otf".
std::string_view builtin_font_file_name(BuiltinFontFile file);

}  // namespace varnu::text
