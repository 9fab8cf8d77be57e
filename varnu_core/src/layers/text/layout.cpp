#include "layers/text/layout.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "cache.hpp"

namespace varnu::text {
namespace {

// The next code point of UTF-8 text at `pos` (advanced past it); a byte that does not start a
// well-formed sequence reads as U+FFFD and is skipped alone.
char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  bool ok = len != 0 && pos + len <= text.size();
  for (size_t i = 1; ok && i < len; ++i) {
    ok = (byte(pos + i) & 0xC0) == 0x80;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// One distinct glyph of the font at px: metrics and coverage.
struct GlyphShape {
  double advance = 0;     // unrounded, pixels
  int64_t left = 0;       // floor of the outline's left edge, pixels from the pen
  int64_t bottom = 0;     // floor of the outline's bottom edge, pixels above the baseline
  uint32_t width = 0;     // coverage bitmap size; 0 x 0 for an empty glyph
  uint32_t height = 0;
  std::vector<uint8_t> coverage;  // width x height, rows top to bottom
};

// Whole pixels from an unrounded measure, held within a range that no atlas could hold and that
// keeps packing arithmetic far from overflow (sizes that large come only from absurd text sizes).
constexpr double kMaxMeasure = double(1u << 28);
double held(double v) { return std::isnan(v) ? kMaxMeasure : std::clamp(v, -kMaxMeasure, kMaxMeasure); }

GlyphShape make_shape(const FontAtlasCache& font, FT_UInt glyph_index, double scale, uint32_t max_side) {
  FT_Face face = font.face;
  if (FT_Error error = FT_Load_Glyph(face, glyph_index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) {
    throw std::runtime_error("load font: glyph " + std::to_string(glyph_index) + " does not load (FreeType error " +
                             std::to_string(error) + ")");
  }
  FT_GlyphSlot slot = face->glyph;
  GlyphShape shape;
  shape.advance = static_cast<double>(slot->metrics.horiAdvance) * scale;
  FT_Outline& outline = slot->outline;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || outline.n_points == 0) return shape;

  FT_BBox box;
  FT_Outline_Get_BBox(&outline, &box);  // exact bounds of the curves, font units
  const double x0 = std::floor(static_cast<double>(box.xMin) * scale);
  const double y0 = std::floor(static_cast<double>(box.yMin) * scale);
  const double x1 = std::ceil(static_cast<double>(box.xMax) * scale);
  const double y1 = std::ceil(static_cast<double>(box.yMax) * scale);
  shape.left = static_cast<int64_t>(held(x0));
  shape.bottom = static_cast<int64_t>(held(y0));
  shape.width = static_cast<uint32_t>(std::max(held(x1 - x0), 0.0));
  shape.height = static_cast<uint32_t>(std::max(held(y1 - y0), 0.0));
  if (shape.width == 0 || shape.height == 0) return shape;
  // A cell (the bitmap plus 2 each way) larger than a page is packed but never drawn, so its
  // bitmap is not made.
  if (shape.width + 2 > max_side || shape.height + 2 > max_side) return shape;

  // Scale the outline to 26.6 pixels with its bitmap's bottom-left corner at the origin.
  for (int i = 0; i < outline.n_points; ++i) {
    FT_Vector& p = outline.points[i];
    p.x = static_cast<FT_Pos>(std::llround((static_cast<double>(p.x) * scale - x0) * 64.0));
    p.y = static_cast<FT_Pos>(std::llround((static_cast<double>(p.y) * scale - y0) * 64.0));
  }
  shape.coverage.assign(static_cast<size_t>(shape.width) * shape.height, 0);
  FT_Bitmap target{};
  target.rows = shape.height;
  target.width = shape.width;
  target.pitch = static_cast<int>(shape.width);
  target.buffer = shape.coverage.data();
  target.num_grays = 256;
  target.pixel_mode = FT_PIXEL_MODE_GRAY;
  if (FT_Error error = FT_Outline_Get_Bitmap(font.library, &outline, &target)) {
    throw std::runtime_error("load font: glyph " + std::to_string(glyph_index) +
                             " does not rasterise (FreeType error " + std::to_string(error) + ")");
  }
  return shape;
}

// Where a label's baseline lies relative to its anchor, in em, y up. Each mode means what the SVG
// keyword the layer writes for it means to a browser given the same font (Chromium, measured with
// the URW files: the same lines to within its rounding to whole pixels):
// - Alphabetic ("alphabetic"): the baseline on the anchor.
// - Top ("text-before-edge"): the ascent line on the anchor, the baseline one ascent below it.
// - Bottom ("text-after-edge"): the descent line on the anchor, the baseline one descent above it.
// - Middle ("middle"): CSS's middle baseline, half the x-height above the alphabetic one, on the
//   anchor (not the centre between ascent and descent, which CSS calls "central").
// The lines are the family's (FontSource::family_metrics, its regular face's) where the family is
// built in, not each face's own. A browser measures each face by its own file, and the URW italics
// state ascents of their own (Nimbus Sans Italic 0.9 em against 0.729 for its upright faces, a
// descent of 0.25 against 0.271), so an italic gene name in a row of upright "Top" labels would
// stand 0.17 em below its neighbours. Measured once per family, every face of it stands on the
// same lines in every mode; the browser's italic "Top" and "Bottom" labels are the ones that move.
double baseline_offset_em(TextBaselineMode mode, const LineMetrics& metrics) {
  switch (mode) {
    case TextBaselineMode::Top: return -metrics.ascent;
    case TextBaselineMode::Middle: return -metrics.x_height / 2;
    case TextBaselineMode::Bottom: return metrics.descent;
    case TextBaselineMode::Alphabetic: break;
  }
  return 0.0;
}

std::string quote_label(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Cell {
  uint32_t page = 0;
  uint32_t x = 0;
  uint32_t y = 0;
};

struct FontNotReady {};

runtime::Task<CachedInternalTextLayerData> build_with_fallback(const TextLayoutInput& layout) {
  co_return build_internal_text_layer_data(fallback_font(), layout);
}

runtime::Task<CachedInternalTextLayerData> build_with_requested(const TextLayoutInput& layout,
                                                                FontSelection selection,
                                                                std::chrono::nanoseconds timeout, const zarr::HostStore& store,
                                                                bool cache_enabled) {
  std::optional<FontSource> font = co_await resolve_font(std::move(selection), timeout, store);
  if (!font) throw FontNotReady{};
  font->remembered = cache_enabled;
  co_return build_internal_text_layer_data(*font, layout);
}

}  // namespace

CachedInternalTextLayerData build_internal_text_layer_data(const FontSource& font, const TextLayoutInput& input,
                                                           uint32_t max_atlas_side) {
  const size_t n = input.labels.size();
  if (max_atlas_side < 3) throw std::invalid_argument("glyph atlas pages need a side of at least 3 texels");
  if (!std::isfinite(input.text_size)) {
    throw std::runtime_error("text_size must be a finite number, got " + std::to_string(input.text_size));
  }
  for (std::span<const float> anchors : {input.anchor_x, input.anchor_y}) {
    if (anchors.size() < n) {
      index_out_of_bounds(anchors.size(), anchors.size());
    }
  }
  if (n == 0 || !(input.text_size > 0)) return {};

  const FontLease lease = font_atlas_get(font);
  const FontAtlasCache& parsed = *lease;
  const float px = 2.0f * input.text_size;
  const double scale = static_cast<double>(px) / parsed.units_per_em;
  // The baseline relative to the anchor, drawn pixels, y up.
  const double baseline_offset =
      input.text_size * baseline_offset_em(input.baseline, font.family_metrics.value_or(parsed.metrics));

  // Pass 1: one glyph per character, every label in one run. Shapes are made once per glyph id.
  std::vector<GlyphShape> shapes;
  std::unordered_map<FT_UInt, uint32_t> shape_of_glyph;
  std::vector<uint32_t> glyphs;      // shape index of every glyph occurrence
  std::vector<size_t> label_end(n);  // end of label i's glyphs in `glyphs`
  for (size_t i = 0; i < n; ++i) {
    const std::string& label = input.labels[i];
    for (size_t pos = 0; pos < label.size();) {
      const FT_UInt glyph_index = FT_Get_Char_Index(parsed.face, next_code_point(label, pos));
      auto [it, inserted] = shape_of_glyph.try_emplace(glyph_index, static_cast<uint32_t>(shapes.size()));
      if (inserted) shapes.push_back(make_shape(parsed, glyph_index, scale, max_atlas_side));
      glyphs.push_back(it->second);
    }
    label_end[i] = glyphs.size();
  }
  if (glyphs.empty()) return {};

  // Shelf packing in glyph order; a page is closed when the next cell would pass its bottom. A
  // cell larger than a page stands alone at the start of its row, at the top of its own page.
  CachedInternalTextLayerData out;
  std::vector<Cell> cells(glyphs.size());
  out.pages.emplace_back();
  uint32_t x = 0, y = 0, row_height = 0;
  for (size_t g = 0; g < glyphs.size(); ++g) {
    const GlyphShape& shape = shapes[glyphs[g]];
    const uint32_t cw = std::max<uint32_t>(shape.width, 1) + 2;
    const uint32_t ch = std::max<uint32_t>(shape.height, 1) + 2;
    if (x != 0 && x + cw > max_atlas_side) {
      y += row_height;
      row_height = 0;
      x = 0;
    }
    if ((x != 0 || y != 0) && y + std::max(row_height, ch) > max_atlas_side) {
      out.pages.back().atlas_height = y + row_height;
      out.pages.emplace_back();
      x = y = row_height = 0;
    }
    cells[g] = {static_cast<uint32_t>(out.pages.size() - 1), x, y};
    row_height = std::max(row_height, ch);
    x += cw;
    out.pages.back().atlas_width = std::max(out.pages.back().atlas_width, x);
  }
  out.pages.back().atlas_height = y + row_height;
  for (AtlasPage& page : out.pages) {
    if (page_fits(page, max_atlas_side)) {
      page.atlas_data.assign(static_cast<size_t>(page.atlas_width) * page.atlas_height, 0);
    }
  }

  // Pass 2: place each label's glyphs around its anchor and copy their bitmaps into their cells.
  size_t g = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t first = g;
    double label_width = 0;
    for (size_t j = first; j < label_end[i]; ++j) label_width += shapes[glyphs[j]].advance;
    label_width /= 2;
    const double align_offset = input.align == TextAlignMode::Start    ? 0.0
                                : input.align == TextAlignMode::Middle ? -label_width / 2
                                                                       : -label_width;
    double pen = 0;
    for (; g < label_end[i]; ++g) {
      const GlyphShape& shape = shapes[glyphs[g]];
      const double glyph_x = pen + static_cast<double>(shape.left);
      pen += shape.advance;
      if (shape.width == 0 || shape.height == 0) continue;
      const Cell& cell = cells[g];
      AtlasPage& page = out.pages[cell.page];
      if (!page.atlas_data.empty()) {
        for (uint32_t row = 0; row < shape.height; ++row) {
          std::memcpy(&page.atlas_data[static_cast<size_t>(cell.y + 1 + row) * page.atlas_width + cell.x],
                      &shape.coverage[static_cast<size_t>(row) * shape.width], shape.width);
        }
      }
      if (page.instance_count == 0) page.first_instance = static_cast<uint32_t>(out.instance_data.size());
      ++page.instance_count;
      const float pw = static_cast<float>(page.atlas_width);
      const float ph = static_cast<float>(page.atlas_height);
      out.instance_data.push_back(GlyphInstance{
          input.anchor_x[i],
          input.anchor_y[i],
          static_cast<float>(align_offset + glyph_x / 2),
          static_cast<float>(baseline_offset + static_cast<double>(shape.bottom) / 2),
          static_cast<float>(shape.width) / 2,
          static_cast<float>(shape.height) / 2,
          static_cast<float>(cell.x) / pw,
          static_cast<float>(cell.y + 1) / ph,
          static_cast<float>(cell.x + shape.width) / pw,
          static_cast<float>(cell.y + 1 + shape.height) / ph,
          static_cast<uint32_t>(i),
      });
    }
  }
  return out;
}

bool page_fits(const AtlasPage& page, uint32_t max_side) {
  return page.atlas_width <= max_side && page.atlas_height <= max_side;
}

void check_atlas_fits(const CachedInternalTextLayerData& data, uint32_t max_texture_dimension_2d) {
  for (const AtlasPage& page : data.pages) {
    if (!page_fits(page, max_texture_dimension_2d)) {
      throw std::runtime_error("glyph atlas page of " + std::to_string(page.atlas_width) + "x" +
                               std::to_string(page.atlas_height) +
                               " texels exceeds the device's largest 2-D texture (" +
                               std::to_string(max_texture_dimension_2d) + ")");
    }
  }
}

std::vector<std::string> text_layer_data_key(std::string_view layer_id, std::span<const std::string> labels,
                                             std::string_view position_x_text, std::string_view position_y_text,
                                             float text_size, TextAlignMode align, TextBaselineMode baseline,
                                             std::string_view font_key) {
  std::string label_text = "[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) label_text += ", ";
    label_text += quote_label(labels[i]);
  }
  label_text += "]";
  char size_text[32];
  auto [end, ec] = std::to_chars(size_text, size_text + sizeof size_text, text_size);
  (void)ec;
  return {std::string(layer_id),
          std::move(label_text),
          std::string(position_x_text),
          std::string(position_y_text),
          std::string(size_text, end),
          std::string(docread::enum_name(align)),
          std::string(docread::enum_name(baseline)),
          std::string(font_key)};
}

std::size_t memo_bytes(const CachedInternalTextLayerData& data) {
  std::size_t bytes = sizeof(data) + data.instance_data.capacity() * sizeof(GlyphInstance) +
                      data.pages.capacity() * sizeof(AtlasPage);
  for (const AtlasPage& page : data.pages) bytes += page.atlas_data.capacity();
  return bytes;
}

runtime::Task<std::shared_ptr<const CachedInternalTextLayerData>> use_memo_internal_text_layer_data(
    std::vector<std::string> key, bool cache_enabled, runtime::Task<CachedInternalTextLayerData> loader,
    cache::MemoSource source) {
  co_return co_await cache::use_memo<CachedInternalTextLayerData>(std::move(key), cache_enabled, std::move(loader),
                                                                  std::move(source));
}

runtime::Task<PreparedTextData> prepare_text_layer_data(const TextDataRequest& request, const ViewParams& view,
                                                        const zarr::HostStore& store) {
  const auto key_for = [&](std::string_view font_key) {
    return text_layer_data_key(request.layer_id, request.layout.labels, request.position_x_text,
                               request.position_y_text, request.layout.text_size, request.layout.align,
                               request.layout.baseline, font_key);
  };
  PreparedTextData out;
  if (const auto family = drawn_family(request.font_family, request.font_weight, request.font_style)) {
    FontSelection selection = select_font(*family, request.font_weight, request.font_style);
    std::vector<std::string> key = key_for(selection.font_key);
    // A family that is not built in is laid out with what the "__fonts__" store gives for it.
    cache::MemoSource source;
    if (!selection.builtin) source = store.stamp();
    bool not_ready = false;
    try {
      out.data = co_await use_memo_internal_text_layer_data(
          std::move(key), view.cache_enabled,
          build_with_requested(request.layout, std::move(selection), view.load_timeout(), store, view.cache_enabled),
          std::move(source));
    } catch (const FontNotReady&) {
      not_ready = true;
    }
    if (!not_ready) co_return out;
    out.result = PrepareResult::Incomplete;
  }
  out.data = co_await use_memo_internal_text_layer_data(key_for(kFallbackFontKey), view.cache_enabled,
                                                        build_with_fallback(request.layout), std::nullopt);
  co_return out;
}

}  // namespace varnu::text
