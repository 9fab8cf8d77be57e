#pragma once
// Glyph layout and the glyph atlas of the text layer.
//
// Labels are laid out one glyph per character (the font's character map, the missing glyph for
// unmapped characters; no shaping, no kerning, one line) at px = 2 x text_size, with unrounded
// advances and exact outline bounds. Every glyph occurrence gets its own cell in a single-channel
// coverage atlas, shelf-packed in glyph order; each glyph with a non-empty bitmap gets one
// GlyphInstance, whose pixel measures are halved, so glyphs draw at text_size with doubled
// sampling resolution.
//
// The atlas is split into pages of at most kMaxAtlasSide x kMaxAtlasSide texels (the largest 2-D
// texture every WebGPU device accepts). Pages follow glyph order, so the instances that sample a
// page are one contiguous range: the GPU draw binds each page in turn and draws its range. A
// glyph whose cell is larger than a page gets a page of its own, larger than kMaxAtlasSide and
// never filled: only the GPU draw needs the atlas, and it fails on such a page (check_atlas_fits).

#include <docread/docread.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache.hpp"
#include "layer.hpp"
#include "layers/text/fonts.hpp"
#include "runtime.hpp"

namespace varnu::text {

enum class TextAlignMode : uint8_t { Start, Middle, End };
enum class TextBaselineMode : uint8_t { Top, Middle, Bottom, Alphabetic };

}  // namespace varnu::text

template <>
struct docread::EnumNames<varnu::text::TextAlignMode> {
  static constexpr std::array<std::string_view, 3> names{"Start", "Middle", "End"};
};
template <>
struct docread::EnumNames<varnu::text::TextBaselineMode> {
  static constexpr std::array<std::string_view, 4> names{"Top", "Middle", "Bottom", "Alphabetic"};
};

namespace varnu::text {

// Largest side of one atlas page.
inline constexpr uint32_t kMaxAtlasSide = 8192;

// One glyph quad; the 44-byte vertex-buffer element of the GPU draw (attributes at offsets 0, 8,
// 16, 24, 32 as float32x2 and 40 as uint32).
struct GlyphInstance {
  float anchor_x;  // the label's anchor, in the layer's x unit
  float anchor_y;  // ... and y unit
  float left;      // quad's left edge relative to the anchor, pixels, x to the right
  float bottom;    // quad's bottom edge relative to the anchor, pixels, y up
  float width;     // pixels
  float height;    // pixels
  float u0;        // atlas rectangle: left, top, right, bottom edges as fractions of the page's
  float v0;        //   width and height (v grows downwards, row 0 is the top row)
  float u1;
  float v1;
  uint32_t label_index;  // index of the label in the layer's labels, exact
};
static_assert(sizeof(GlyphInstance) == 44, "GlyphInstance is a packed 44-byte vertex element");

// One atlas texture: R8 coverage, 0 empty to 255 covered, rows top to bottom, no padding. A page
// larger than kMaxAtlasSide holds no coverage bytes.
struct AtlasPage {
  std::vector<uint8_t> atlas_data;
  uint32_t atlas_width = 0;
  uint32_t atlas_height = 0;
  // The instances that sample this page: instance_data[first_instance, first_instance + count).
  uint32_t first_instance = 0;
  uint32_t instance_count = 0;
};

// The prepared data of a text layer; shared read-only by the memo cache and the layers.
struct CachedInternalTextLayerData {
  // In label order, glyphs of a label in character order.
  std::vector<GlyphInstance> instance_data;
  // In instance order; empty when there are no glyphs at all.
  std::vector<AtlasPage> pages;

  // Nothing to draw: the GPU draw records no draw call.
  bool empty() const { return instance_data.empty(); }
};

// What the memo counts for it against its budget.
std::size_t memo_bytes(const CachedInternalTextLayerData& data);

// The labels of one layer and how they are placed.
struct TextLayoutInput {
  std::span<const std::string> labels;  // UTF-8 (invalid bytes read as U+FFFD)
  std::span<const float> anchor_x;      // at least one value per label
  std::span<const float> anchor_y;
  float text_size = 12.0f;
  TextAlignMode align = TextAlignMode::Start;
  TextBaselineMode baseline = TextBaselineMode::Alphabetic;
};

// Lays out and rasterises the labels with the font of `font` (parsed through FONT_ATLAS).
// Synchronous, no I/O. Labels without glyphs, and a text_size of 0 or less, give no instances
// (no glyphs at all: the empty result). Fails (std::runtime_error) on a font that does not parse
// and a non-finite text_size, and (std::out_of_range) on too few anchors.
CachedInternalTextLayerData build_internal_text_layer_data(const FontSource& font, const TextLayoutInput& input,
                                                           uint32_t max_atlas_side = kMaxAtlasSide);

// Whether the page is at most `max_side` texels each way.
bool page_fits(const AtlasPage& page, uint32_t max_side);

// Throws std::runtime_error naming both sizes when a page is larger than the device's largest 2-D
// texture: a page made for a glyph too large for any page, or any page on a device below the
// WebGPU default limit.
void check_atlas_fits(const CachedInternalTextLayerData& data, uint32_t max_texture_dimension_2d);

// The memo key of a layer's prepared data: layer id, the labels (each quoted and escaped), the
// anchor columns' texts (NumericData::to_string), text_size (shortest form), align and baseline
// names, and the font key ("_default" for the fallback font).
std::vector<std::string> text_layer_data_key(std::string_view layer_id, std::span<const std::string> labels,
                                             std::string_view position_x_text, std::string_view position_y_text,
                                             float text_size, TextAlignMode align, TextBaselineMode baseline,
                                             std::string_view font_key);

// What a text layer's prepare needs. Referenced spans must outlive the prepare.
struct TextDataRequest {
  std::string layer_id;
  TextLayoutInput layout;
  std::string position_x_text;  // NumericData::to_string of position_x
  std::string position_y_text;
  std::optional<std::string> font_family;  // none: the fallback family (drawn_family)
  FontWeight font_weight = FontWeight::Normal;
  FontStyle font_style = FontStyle::Normal;
};

struct PreparedTextData {
  std::shared_ptr<const CachedInternalTextLayerData> data;  // never null
  PrepareResult result = PrepareResult::Complete;
};

// The text layer's prepare: the memoised prepared data for the requested font, else (the font
// is not ready, or its fetch ran past the view's time-out) the data drawn with the fallback font
// under "_default" and an incomplete result; nothing is then cached under the requested font's
// key, so a later request asks the store again.
runtime::Task<PreparedTextData> prepare_text_layer_data(const TextDataRequest& request, const ViewParams& view,
                                                        const zarr::HostStore& store);

// The memo of prepared text data (cache::use_memo over CachedInternalTextLayerData):
// a hit drops `loader` unstarted; a loader that throws stores nothing. `source` is the "__fonts__"
// store when the font is one it serves.
runtime::Task<std::shared_ptr<const CachedInternalTextLayerData>> use_memo_internal_text_layer_data(
    std::vector<std::string> key, bool cache_enabled, runtime::Task<CachedInternalTextLayerData> loader,
    cache::MemoSource source);

}  // namespace varnu::text
