#pragma once
// Fonts of the text layer: which file a family, weight and style select (a built-in URW base35
// file, or a file fetched from the reserved "__fonts__" store), the fetch itself under the
// request's time-out, and FONT_ATLAS, the process's bounded cache of parsed fonts.

#include <docread/docread.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "layers/text/builtin_fonts.hpp"
#include "zarr.hpp"
#include "runtime.hpp"
#include "vocabulary.hpp"

struct FT_FaceRec_;
struct FT_LibraryRec_;

namespace varnu::text {

// The store that serves fonts of families that are not built in.
inline constexpr std::string_view kFontStoreId = "__fonts__";
// The built-in family of the fallback font: SVG names it for a layer without a family, and a bold
// or slanted label without a family is drawn with this family's face for it.
inline constexpr std::string_view kFallbackFamily = "Helvetica";
// The key the fallback font (the regular face of kFallbackFamily) is parsed and cached under.
inline constexpr std::string_view kFallbackFontKey = "_default";

// "Normal" / "Bold" and "Normal" / "Italic" / "Oblique": the words of font keys and SVG attributes.
inline std::string_view weight_word(FontWeight weight) { return docread::enum_name(weight); }
inline std::string_view style_word(FontStyle style) { return docread::enum_name(style); }

// The vertical measures of a face that place a label's baseline, in em, y up from the baseline.
// ascent and descent are the face's line metrics (hhea, as FreeType and the SVG viewers of this
// platform read them; the outline bounds when a font has none), x_height its OS/2 x-height (the
// top of its "x" when it states none).
struct LineMetrics {
  double ascent = 0.8;    // the ascent line ("text-before-edge") above the baseline
  double descent = 0.2;   // the descent line ("text-after-edge") below the baseline, positive
  double x_height = 0.5;  // the middle line ("middle") lies half this above the baseline
};

// Which font a family, weight and style name.
struct FontSelection {
  // "{family}/{style}/{weight}", the family byte for byte ("Helvetica/Italic/Bold").
  std::string font_key;
  // The embedded file when the family is built in ("Helvetica", "Times", "Times-Roman",
  // "Courier", "Symbol", "ZapfDingbats", matched case-sensitively).
  std::optional<BuiltinFontFile> builtin;
  // The regular face of a built-in family, whose line metrics every face of the family is placed by.
  std::optional<BuiltinFontFile> family_regular;
  // "{font_key}.ttf", the key in the "__fonts__" store; empty for built-in families.
  std::string store_key;
};

FontSelection select_font(std::string_view family, FontWeight weight, FontStyle style);

// The line metrics of a built-in file, measured once for the process.
const LineMetrics& builtin_line_metrics(BuiltinFontFile file);

// The family a layer's labels are drawn in: its own, or for a layer without one that asks for a
// bold or slanted face, kFallbackFamily (whose built-in faces have both); none for the fallback
// font itself.
std::optional<std::string> drawn_family(const std::optional<std::string>& family, FontWeight weight, FontStyle style);

// Font bytes and the FONT_ATLAS key to parse them under.
struct FontSource {
  std::string key;
  std::span<const uint8_t> bytes;
  // Owns `bytes` when they were fetched (null for embedded files).
  std::shared_ptr<const zarr::Bytes> owned;
  // The "__fonts__" store when it chose the bytes (fetched, or the fallback font for a file it does
  // not have); none for built-in families.
  std::optional<zarr::StoreStamp> source = std::nullopt;
  // False for a request with the memo cache off: a file from the store is parsed afresh and not
  // kept, so a rewritten file is drawn as it now is.
  bool remembered = true;
  // The line metrics that place the labels' baselines: the family's for a built-in family (its
  // faces' own differ: Nimbus Sans Italic states an ascent of 0.9 em where its upright faces
  // state 0.729), none for a font that places them by its own.
  std::optional<LineMetrics> family_metrics = std::nullopt;
};

// Nimbus Sans Regular under "_default".
FontSource fallback_font();

// The font a text layer draws with, or none when it is not available yet (the caller then draws
// with the fallback font under "_default" and reports its frame incomplete):
// - built-in family: its embedded file;
// - otherwise the status of `store_key` in `store` (the "__fonts__" store) is peeked: 1 fetches
//   the file under `timeout`;
//   2 (absent), or a fetch that finds no value, gives the fallback font's bytes under the
//   requested key; 0 (not ready) and a fetch that runs past `timeout` give none, so that a later
//   request asks again instead of keeping the fallback font for the family.
// A failing peek or fetch fails the request.
runtime::Task<std::optional<FontSource>> resolve_font(FontSelection selection, std::chrono::nanoseconds timeout,
                                                      const zarr::HostStore& store);

// A parsed font of FONT_ATLAS, with a FreeType instance of its own, so that fonts in use on
// different threads share nothing.
struct FontAtlasCache {
  FT_LibraryRec_* library = nullptr;
  FT_FaceRec_* face = nullptr;
  double units_per_em = 0;
  // The face's own line metrics.
  LineMetrics metrics;
  // Keeps fetched bytes alive as long as the face reads them.
  std::shared_ptr<const zarr::Bytes> owned;
  // Held by whoever uses the face: a face serves one caller at a time.
  std::mutex in_use;

  FontAtlasCache() = default;
  FontAtlasCache(const FontAtlasCache&) = delete;
  FontAtlasCache& operator=(const FontAtlasCache&) = delete;
  ~FontAtlasCache();
};

// A parsed font lent to one caller, who holds it (and so the font) without awaiting.
class FontLease {
 public:
  explicit FontLease(std::shared_ptr<FontAtlasCache> font) : font_(std::move(font)), lock_(font_->in_use) {}
  const FontAtlasCache& operator*() const { return *font_; }
  const FontAtlasCache* operator->() const { return font_.get(); }

 private:
  std::shared_ptr<FontAtlasCache> font_;
  std::unique_lock<std::mutex> lock_;
};

// FONT_ATLAS holds at most this many parsed fonts, and fetched font files of at most this many
// bytes in all; past either, the least recently used fonts are dropped (a font still lent stays
// until its lease ends).
inline constexpr std::size_t kFontAtlasFonts = 32;
inline constexpr std::size_t kFontAtlasBytes = std::size_t(64) << 20;

// The parsed font under `source.key` in FONT_ATLAS, one map for the process. On the key's first
// use (or first use since it was dropped) the bytes are parsed (a failure throws
// std::runtime_error "load font: {reason}"); later calls with the key ignore the bytes. A font
// whose store is no longer at the registration it was read under is lent but not kept. Waits
// while another caller holds the same font.
FontLease font_atlas_get(const FontSource& source);

// Drops from FONT_ATLAS every font that the store `name` chose (a font still lent stays until its
// lease ends).
void font_atlas_forget_store(const std::string& name);

}  // namespace varnu::text
