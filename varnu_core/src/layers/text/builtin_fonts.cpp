// The 14 URW base35 files are assembled into the library's read-only data with .incbin; the
// build passes their directory as VARNU_URW_FONT_DIR and rebuilds this file when one changes.
#include "layers/text/builtin_fonts.hpp"

#include <cstddef>
#include <iterator>

#ifndef VARNU_URW_FONT_DIR
#error "VARNU_URW_FONT_DIR must name the directory of the URW base35 OpenType files"
#endif

// Defines the hidden symbols `sym` (the file's bytes) and `sym_size` (its length, 8 bytes).
#define VARNU_EMBED_FONT(sym, file)                                  \
  asm(".pushsection .rodata\n"                                       \
      ".balign 16\n"                                                 \
      ".globl " #sym "\n.hidden " #sym "\n"                          \
      #sym ":\n"                                                     \
      ".incbin \"" VARNU_URW_FONT_DIR "/" file "\"\n"                \
      #sym "_end:\n"                                                 \
      ".balign 8\n"                                                  \
      ".globl " #sym "_size\n.hidden " #sym "_size\n"                \
      #sym "_size:\n"                                                \
      ".quad " #sym "_end - " #sym "\n"                              \
      ".popsection\n");                                              \
  extern "C" __attribute__((visibility("hidden"))) const unsigned char sym[]; \
  extern "C" __attribute__((visibility("hidden"))) const unsigned long long sym##_size;

// Each use must stand at file scope, outside any function, because it expands to a top-level asm
// block and two extern "C" declarations. The file argument has to be a string literal: it is
// joined to the directory by literal concatenation, and a name that is not there stops the build
// at .incbin. The length is computed by the assembler as end label minus start label, so nothing
// is opened or measured at run time.
VARNU_EMBED_FONT(varnu_font_nimbus_sans_regular, "NimbusSans-Regular.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_sans_italic, "NimbusSans-Italic.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_sans_bold, "NimbusSans-Bold.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_sans_bold_italic, "NimbusSans-BoldItalic.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_roman_regular, "NimbusRoman-Regular.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_roman_italic, "NimbusRoman-Italic.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_roman_bold, "NimbusRoman-Bold.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_roman_bold_italic, "NimbusRoman-BoldItalic.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_mono_regular, "NimbusMonoPS-Regular.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_mono_italic, "NimbusMonoPS-Italic.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_mono_bold, "NimbusMonoPS-Bold.otf")
VARNU_EMBED_FONT(varnu_font_nimbus_mono_bold_italic, "NimbusMonoPS-BoldItalic.otf")
VARNU_EMBED_FONT(varnu_font_standard_symbols, "StandardSymbolsPS.otf")
VARNU_EMBED_FONT(varnu_font_d050000l, "D050000L.otf")

namespace varnu::text {
namespace {

// One row of the table that both lookups index. The length is held by address because its value is
// fixed only when the asm is assembled and C++ cannot use it as a constant; an address can be put
// into the table without start-up code.
struct Entry {
  // Views a string literal, so the view handed to callers stays valid for the whole process.
  std::string_view name;
  // Borrowed from read-only data and without a terminator, so it is usable only together with the
  // length.
  const unsigned char* data;
  const unsigned long long* size;
};

// In the order of BuiltinFontFile.
const Entry kFiles[] = {
    {"NimbusSans-Regular.otf", varnu_font_nimbus_sans_regular, &varnu_font_nimbus_sans_regular_size},
    {"NimbusSans-Italic.otf", varnu_font_nimbus_sans_italic, &varnu_font_nimbus_sans_italic_size},
    {"NimbusSans-Bold.otf", varnu_font_nimbus_sans_bold, &varnu_font_nimbus_sans_bold_size},
    {"NimbusSans-BoldItalic.otf", varnu_font_nimbus_sans_bold_italic, &varnu_font_nimbus_sans_bold_italic_size},
    {"NimbusRoman-Regular.otf", varnu_font_nimbus_roman_regular, &varnu_font_nimbus_roman_regular_size},
    {"NimbusRoman-Italic.otf", varnu_font_nimbus_roman_italic, &varnu_font_nimbus_roman_italic_size},
    {"NimbusRoman-Bold.otf", varnu_font_nimbus_roman_bold, &varnu_font_nimbus_roman_bold_size},
    {"NimbusRoman-BoldItalic.otf", varnu_font_nimbus_roman_bold_italic, &varnu_font_nimbus_roman_bold_italic_size},
    {"NimbusMonoPS-Regular.otf", varnu_font_nimbus_mono_regular, &varnu_font_nimbus_mono_regular_size},
    {"NimbusMonoPS-Italic.otf", varnu_font_nimbus_mono_italic, &varnu_font_nimbus_mono_italic_size},
    {"NimbusMonoPS-Bold.otf", varnu_font_nimbus_mono_bold, &varnu_font_nimbus_mono_bold_size},
    {"NimbusMonoPS-BoldItalic.otf", varnu_font_nimbus_mono_bold_italic, &varnu_font_nimbus_mono_bold_italic_size},
    {"StandardSymbolsPS.otf", varnu_font_standard_symbols, &varnu_font_standard_symbols_size},
    {"D050000L.otf", varnu_font_d050000l, &varnu_font_d050000l_size},
};
// Compares the number of rows with the last enumerator's value plus one, here 13 + 1 = 14. It does
// not see the order: two swapped rows compile and serve the wrong font. An enumerator added after
// D050000L would not raise the count.
static_assert(std::size(kFiles) == kBuiltinFontFiles, "one entry per built-in file");

}  // namespace

// Indexes the table without a range check, so the argument must be a declared enumerator;
// NimbusRomanRegular has the value 4 and reads the fifth row. The span points into the embedded
// data and copies nothing.
std::span<const uint8_t> builtin_font_bytes(BuiltinFontFile file) {
  const Entry& e = kFiles[static_cast<size_t>(file)];
  // The length is read through its pointer here, at each call.
  return {reinterpret_cast<const uint8_t*>(e.data), static_cast<size_t>(*e.size)};
}

// Relies on the same row order as builtin_font_bytes, so name and bytes agree for a given value.
std::string_view builtin_font_file_name(BuiltinFontFile file) { return kFiles[static_cast<size_t>(file)].name; }

}  // namespace varnu::text
