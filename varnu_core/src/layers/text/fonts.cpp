/*
 * Turns a family, weight and style into font bytes, and those bytes into a parsed FreeType face
 * that threads take turns using. select_font chooses an embedded file or a store key, resolve_font
 * turns that choice into a FontSource, and font_atlas_get finds or parses the face and lends it as
 * a FontLease. The atlas keeps a recency list and an index in step under one mutex. Parsing runs
 * outside that mutex, so two threads may parse the same font at once, and the atlas then keeps the
 * first one added.
 */
#include "layers/text/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <array>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "log.hpp"

namespace varnu::text {
namespace {

constexpr std::string_view kLogTarget = "varnu_core::layers::text";

// FreeType's error texts (the library is built without FT_Error_String's table).
std::string freetype_error_text(FT_Error error) {
#undef FTERRORS_H_
// FreeType's error header is a list of macro calls: with these definitions, including it writes a
// switch with one case per error code. Undefining its guard first lets it be included again.
#define FT_ERRORDEF(e, v, s) \
  case v:                    \
    return s;
#define FT_ERROR_START_LIST switch (error) {
#define FT_ERROR_END_LIST }
#include FT_ERRORS_H
  // Reached only for a code without a case in the list.
  return "FreeType error " + std::to_string(error);
}

// Built-in files of a family, indexed [bold][italic or oblique].
struct BuiltinFamily {
  std::string_view name;
  BuiltinFontFile files[2][2];
};

using F = BuiltinFontFile;
// Families with a single face repeat it in all four slots, so select_font can index any weight and
// style without a special case. The two Times names share their files but get separate font keys.
constexpr BuiltinFamily kBuiltinFamilies[] = {
    {"Helvetica", {{F::NimbusSansRegular, F::NimbusSansItalic}, {F::NimbusSansBold, F::NimbusSansBoldItalic}}},
    {"Times", {{F::NimbusRomanRegular, F::NimbusRomanItalic}, {F::NimbusRomanBold, F::NimbusRomanBoldItalic}}},
    {"Times-Roman",
     {{F::NimbusRomanRegular, F::NimbusRomanItalic}, {F::NimbusRomanBold, F::NimbusRomanBoldItalic}}},
    {"Courier",
     {{F::NimbusMonoPsRegular, F::NimbusMonoPsItalic}, {F::NimbusMonoPsBold, F::NimbusMonoPsBoldItalic}}},
    {"Symbol", {{F::StandardSymbolsPs, F::StandardSymbolsPs}, {F::StandardSymbolsPs, F::StandardSymbolsPs}}},
    {"ZapfDingbats", {{F::D050000L, F::D050000L}, {F::D050000L, F::D050000L}}},
};

// Needs a non-zero units_per_EM, which parse_font checks first. A measure the face does not give
// keeps its LineMetrics default. With 1000 units per em, an ascender of 729 and a descender of
// -271 give 0.729 and 0.271.
LineMetrics measure_line_metrics(FT_Face face) {
  const double em = face->units_per_EM;
  LineMetrics metrics;
  double ascent = face->ascender;
  // FreeType counts the descender as negative below the baseline; descent is kept positive.
  double descent = -face->descender;
  if (ascent == 0 && descent == 0) {
    ascent = static_cast<double>(face->bbox.yMax);
    descent = -static_cast<double>(face->bbox.yMin);
  }
  if (ascent + descent > 0) {
    metrics.ascent = ascent / em;
    metrics.descent = descent / em;
  }
  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // sxHeight exists from table version 2 on, and FreeType marks a missing table with version
  // 0xFFFF.
  if (os2 && os2->version >= 2 && os2->version != 0xFFFF && os2->sxHeight > 0) {
    metrics.x_height = os2->sxHeight / em;
  } else if (const FT_UInt x = FT_Get_Char_Index(face, 'x');
             x != 0 && FT_Load_Glyph(face, x, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
             face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0) {
    // The glyph was loaded unscaled, so the box is in font units and divides by em like the other
    // measures. Index 0, the missing-glyph shape, was ruled out above so that it is not measured
    // as an "x".
    FT_BBox box;
    FT_Outline_Get_BBox(&face->glyph->outline, &box);
    if (box.yMax > 0) metrics.x_height = static_cast<double>(box.yMax) / em;
  }
  return metrics;
}

// Takes no lock and does not touch the atlas. The library and face are stored in `font` as soon as
// they exist, so its destructor releases them when a later step throws.
std::unique_ptr<FontAtlasCache> parse_font(const FontSource& source) {
  auto font = std::make_unique<FontAtlasCache>();
  if (FT_Error error = FT_Init_FreeType(&font->library)) {
    throw std::runtime_error("load font: cannot start FreeType: " + freetype_error_text(error));
  }
  // FreeType reads the face from this memory without copying it, so fetched bytes must live as
  // long as the face.
  font->owned = source.owned;
  FT_Face face = nullptr;
  if (FT_Error error = FT_New_Memory_Face(font->library, source.bytes.data(),
                                          static_cast<FT_Long>(source.bytes.size()), 0, &face)) {
    throw std::runtime_error("load font: " + freetype_error_text(error));
  }
  font->face = face;
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0) {
    throw std::runtime_error("load font: the font has no scalable outlines");
  }
  font->units_per_em = face->units_per_EM;
  font->metrics = measure_line_metrics(face);
  return font;
}

// FONT_ATLAS: the parsed fonts of the process, most recently used first. Every worker reads the
// same map, so a font file is parsed and held once however many threads draw with it.
class FontAtlas {
 public:
  static FontAtlas& instance() {
    // Never deleted, so threads still drawing at process exit do not meet a destroyed atlas.
    static FontAtlas* atlas = new FontAtlas();
    return *atlas;
  }

  std::shared_ptr<FontAtlasCache> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    // Splicing relinks the node without invalidating its iterator, so index_ needs no update.
    order_.splice(order_.begin(), order_, found->second);
    return found->second->font;
  }

  // Keeps `font` under `key`, unless a font parsed meanwhile is kept there already: that one is
  // returned, so that every caller uses the one kept. A font from a store that has been
  // registered again since is returned unkept.
  std::shared_ptr<FontAtlasCache> add(const std::string& key, std::shared_ptr<FontAtlasCache> font,
                                      const std::optional<zarr::StoreStamp>& source) {
    // Locals are destroyed in reverse order, so this has to be declared before the lock for its
    // fonts to outlive it.
    std::vector<std::shared_ptr<FontAtlasCache>> dropped;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      return found->second->font;
    }
    // Checked under the mutex that forget takes, so a font that passes is already listed when a
    // waiting forget gets its turn.
    if (source && !zarr::is_current(*source)) return font;
    std::optional<std::string> store;
    if (source) store = source->name;
    // Embedded fonts count as 0 bytes, so they weigh on the font limit but not on the byte limit.
    order_.push_front({key, font, font->owned ? font->owned->size() : 0, std::move(store)});
    index_.emplace(key, order_.begin());
    bytes_ += order_.front().bytes;
    // Drops from the least recently used end but spares the newcomer at the front: a 33rd font
    // pushes out one, while a single 70 MiB file pushes out all others and stays.
    while (order_.size() > 1 && (order_.size() > kFontAtlasFonts || bytes_ > kFontAtlasBytes)) {
      dropped.push_back(erase_locked(std::prev(order_.end())));
    }
    return font;
  }

  void forget(const std::string& store) {
    std::vector<std::shared_ptr<FontAtlasCache>> dropped;  // freed after the lock is let go
    std::lock_guard lock(mutex_);
    for (auto it = order_.begin(); it != order_.end();) {
      const auto next = std::next(it);
      // An entry without a store equals no name, so built-in fonts and the plain fallback stay.
      if (it->store == store) dropped.push_back(erase_locked(it));
      it = next;
    }
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<FontAtlasCache> font;
    std::size_t bytes;  // of the fetched file it keeps (embedded files are the library's own)
    std::optional<std::string> store;  // the store that chose the font, if one did
  };

  // The caller must hold mutex_. The font is returned rather than released here, so the caller
  // decides when FreeType tears it down. The index entry goes first because its key is read from
  // the node that is erased next.
  std::shared_ptr<FontAtlasCache> erase_locked(std::list<Entry>::iterator it) {
    std::shared_ptr<FontAtlasCache> font = std::move(it->font);
    bytes_ -= it->bytes;
    index_.erase(it->key);
    order_.erase(it);
    return font;
  }

  // Guards the three members below, not the faces themselves; those are guarded by
  // FontAtlasCache::in_use.
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace

FontSelection select_font(std::string_view family, FontWeight weight, FontStyle style) {
  FontSelection selection;
  selection.font_key =
      std::string(family) + "/" + std::string(style_word(style)) + "/" + std::string(weight_word(weight));
  for (const auto& builtin : kBuiltinFamilies) {
    if (builtin.name == family) {
      // Italic and Oblique choose the same file but differ in font_key, so each is parsed and
      // cached on its own. "Times" in bold italic has the key "Times/Italic/Bold" and reads
      // files[1][1].
      selection.builtin = builtin.files[weight == FontWeight::Bold][style != FontStyle::Normal];
      selection.family_regular = builtin.files[0][0];
      return selection;
    }
  }
  selection.store_key = selection.font_key + ".ttf";
  return selection;
}

std::optional<std::string> drawn_family(const std::optional<std::string>& family, FontWeight weight, FontStyle style) {
  if (family || (weight == FontWeight::Normal && style == FontStyle::Normal)) return family;
  return std::string(kFallbackFamily);
}

const LineMetrics& builtin_line_metrics(BuiltinFontFile file) {
  // The first call parses every built-in file; concurrent callers wait for it, and if it throws,
  // the next call starts again.
  static const auto measured = [] {
    std::array<LineMetrics, kBuiltinFontFiles> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto f = static_cast<BuiltinFontFile>(i);
      // Parsed directly rather than through the atlas, so measuring takes none of its places; each
      // face is freed once its metrics are copied.
      out[i] = parse_font({std::string(builtin_font_file_name(f)), builtin_font_bytes(f), nullptr})->metrics;
    }
    return out;
  }();
  return measured[static_cast<std::size_t>(file)];
}

FontSource fallback_font() {
  return {std::string(kFallbackFontKey), builtin_font_bytes(BuiltinFontFile::NimbusSansRegular), nullptr};
}

runtime::Task<std::optional<FontSource>> resolve_font(FontSelection selection, std::chrono::nanoseconds timeout,
                                                      const zarr::HostStore& store) {
  // Completes without touching the store. select_font sets builtin and family_regular together, so
  // both can be read here.
  if (selection.builtin) {
    FontSource font{selection.font_key, builtin_font_bytes(*selection.builtin), nullptr};
    font.family_metrics = builtin_line_metrics(*selection.family_regular);
    co_return font;
  }
  const zarr::ZarrPeekResult status = store.peek(selection.store_key);
  if (status == zarr::ZarrPeekResult::NotReady) co_return std::nullopt;
  // Starts as the fallback font and is overwritten only if a file arrives. The requested key and
  // the store's stamp are set either way, so a fallback kept for an absent file is also dropped
  // when the store is forgotten.
  FontSource font = fallback_font();
  font.key = selection.font_key;
  font.source = store.stamp();
  if (status == zarr::ZarrPeekResult::Absent) co_return font;

  std::optional<zarr::Bytes> bytes;
  bool timed_out = false;
  try {
    bytes = co_await runtime::with_timeout(store.get(selection.store_key), timeout);
  } catch (const runtime::TimedOut&) {
    timed_out = true;
  }
  if (timed_out) {
    log::debug(kLogTarget, "font " + selection.store_key + " did not arrive in time; drawing with the fallback font");
    co_return std::nullopt;
  }
  if (bytes) {
    auto owned = std::make_shared<const zarr::Bytes>(std::move(*bytes));
    // The span is taken after the bytes have reached their final place; moving the shared pointer
    // afterwards does not move them.
    font.bytes = *owned;
    font.owned = std::move(owned);
  }
  co_return font;
}

FontAtlasCache::~FontAtlasCache() {
  // The face goes before its library, since closing the library also frees its faces. Fetched
  // bytes are released only after this body, when the members are destroyed.
  if (face) FT_Done_Face(face);
  if (library) FT_Done_FreeType(library);
}

FontLease font_atlas_get(const FontSource& source) {
  // The lease is then the sole owner. Fonts without a store go through the atlas even when
  // `remembered` is false.
  if (source.source && !source.remembered) return FontLease(parse_font(source));
  // A font the store chose is kept under the registration it was read under as well: a request
  // whose store handle is of another registration never finds it.
  std::string key = source.key;
  // Key "K" from store "s" at registration 3 becomes "K\ns\n3".
  if (source.source) key += "\n" + source.source->name + "\n" + std::to_string(source.source->registration);
  FontAtlas& atlas = FontAtlas::instance();
  std::shared_ptr<FontAtlasCache> font = atlas.find(key);
  // A parse that throws leaves the atlas unchanged.
  if (!font) font = atlas.add(key, parse_font(source), source.source);
  // Taking the lease may block on in_use, but the atlas mutex is free by now, so other lookups go
  // on.
  return FontLease(std::move(font));
}

void font_atlas_forget_store(const std::string& name) { FontAtlas::instance().forget(name); }

}  // namespace varnu::text
