#pragma once
// One-line meanings of keys that many parameter records share, for the layer reference
// (docs/layers.md). A key whose meaning differs from layer to layer keeps its own text beside
// its declaration.

#include <string>

namespace varnu::meaning {

inline constexpr const char* layer_id = "Identifier of the layer, reported with its pick results";
inline constexpr const char* composite_layer_id = "Identifier of the layer; its parts' identifiers are made from it";
inline constexpr const char* bounds =
    "Margins of this layer's plot area in pixels, in place of the document's; null: the document's";
inline constexpr const char* chart_bounds =
    "Margins of the chart's plot area in pixels, in place of the document's: its bands and bars lie in it, "
    "its axes in the margins around it; null: the document's";
inline constexpr const char* store_name = "Store to read from; null: the only entry of the document's `stores`";
inline constexpr const char* zarr_color_key =
    "Path of the array of category codes that colour the points (palette Category10). Required: a layer without "
    "it reads, but its request fails with \"Color key: `color_key` is required ...\"";
inline constexpr const char* model_matrix =
    "4 x 4 matrix, column by column, applied to the positions before the camera; null: identity";
inline constexpr const char* layer_opacity = "Opacity of the whole layer";
inline constexpr const char* stroke_opacity = "Stroke opacity, 0 to 1; null: 1";
inline constexpr const char* fill_opacity = "Fill opacity, 0 to 1; null: 1";
inline constexpr const char* category_codes = "Category code of each element";
inline constexpr const char* included_codes =
    "Codes that pass, integers of up to 64 bits, signed or not; over an integer column the codes and these "
    "alike are taken as their low 32 bits read as a signed 32-bit integer (4294967295 and -1 are one code), "
    "over a float column values are truncated toward zero; an empty list lets no element pass";
inline constexpr const char* no_effect = "Accepted; has no effect";
inline constexpr const char* selection_criteria =
    "Elements failing any criterion are drawn with the background styling below";
inline constexpr const char* filtering_criteria = "Elements failing any criterion are neither drawn nor picked";
inline constexpr const char* enable_background_fill_color = "Unselected elements take `background_fill_color`";
inline constexpr const char* enable_background_stroke_color = "Unselected elements take `background_stroke_color`";
inline constexpr const char* enable_background_fill_opacity =
    "Unselected elements take `background_fill_opacity` (when it is given)";
inline constexpr const char* enable_background_stroke_opacity =
    "Unselected elements take `background_stroke_opacity` (when it is given)";
inline constexpr const char* enable_background_stroke_width =
    "Unselected elements take `background_stroke_width` (when it is given)";

// What a pick in the chart's plot area over bars that cannot be picked (horizontal ones, or bands
// not in pixels) fails the whole pick request with: the bar plot layer throws it, the reference quotes it.
inline constexpr const char* bar_pick_failure = "not yet implemented: Not yet implemented";
inline const std::string bar_orientation =
    std::string("\"Vertical\": categories along x, bars grow upwards; \"Horizontal\": along y, bars grow "
                "rightwards, and a pick in the chart's plot area then fails the whole pick request (\"") +
    bar_pick_failure + "\") when there are bars: the other layers' answers go with it";

}  // namespace varnu::meaning
