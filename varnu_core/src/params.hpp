#pragma once
// The render-params document: output size and format, view, backends, stores and the layered plot.

#include <docread/docread.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "render_traits.hpp"

namespace varnu::params {

using Json = nlohmann::ordered_json;

enum class GraphicsFormat { Raster, Vector };
enum class ViewMode { TwoD, ThreeD };  // "2d", "3d"
enum class RenderBackend { Gpu, Cpu };
enum class CodeFormat {
  ExpressionRust, ScriptRust, ExpressionPython, ScriptPython, ExpressionR, ScriptR, ExpressionJs,
  ScriptJs, ExpressionJsx, ScriptReact, ScriptHtml, ScriptHtmlReact, Json, ScriptBash,
};
enum class BrushMode { Rect, RangeX, RangeY, Polygon };

// One layer entry: the registered type name and its raw parameter object, parsed only by that
// type's constructor.
struct LayerParams {
  std::string layer_type;
  Json layer_params;
};

struct LayeredPlotRenderParams {
  std::vector<LayerParams> layers;
};

// The plot part; "LayeredPlot" is its only variant.
struct PlotParams {
  LayeredPlotRenderParams layered_plot;
};

struct RequestInit {
  std::optional<std::string> method;
  // Insertion order is kept so written-back documents are deterministic; a repeated name
  // replaces the earlier value in place.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;
  std::optional<std::string> body;
  std::optional<std::string> mode;
  std::optional<std::string> credentials;
  std::optional<std::string> cache;
  std::optional<std::string> redirect;
  std::optional<std::string> referrer;
  std::optional<std::string> integrity;
};

struct HttpStoreParams {
  std::string url;
  std::optional<RequestInit> options;
};
struct LocalStoreParams {
  std::string path;
};
struct MemoryStoreParams {
  std::string message;
};

enum class ZarrStoreExtension {
  TiffAsVirtualZarr, OmeTiffAsVirtualZarr, Hdf5AsVirtualZarr, ParquetAsVirtualZarr, ZipAsVirtualZarr,
};

// store_type / store_params
using ZarrStoreParams = std::variant<HttpStoreParams, LocalStoreParams, MemoryStoreParams>;

struct ZarrStoreInfo {
  ZarrStoreParams store;
  std::optional<std::vector<ZarrStoreExtension>> store_extensions;
};

// Store name -> description, in the order the caller gave them (a repeated name keeps the last
// value at the position of its first appearance).
using StoreMap = std::vector<std::pair<std::string, ZarrStoreInfo>>;

struct RenderParams {
  std::optional<std::string> schema_version = std::string("0.1.18");
  uint32_t width = 100;
  uint32_t height = 100;
  GraphicsFormat format = GraphicsFormat::Raster;
  float device_pixel_ratio = 1.0f;
  std::optional<std::array<float, 16>> camera_view;
  render_traits::AspectRatioMode aspect_ratio_mode = render_traits::AspectRatioMode::Contain;
  render_traits::AspectRatioAlignmentMode aspect_ratio_alignment_mode =
      render_traits::AspectRatioAlignmentMode::Center;
  ViewMode view_mode = ViewMode::TwoD;
  PlotParams plot;  // plot_type, plot_params
  std::string plot_id = "default_plot";
  std::optional<StoreMap> stores;
  bool wait_for_store_gets = true;
  std::optional<uint32_t> timeout;  // milliseconds
  bool cache_enabled = true;
  bool svg_compression_enabled = false;
  bool svg_include_document = true;
  std::optional<float> margin_left;
  std::optional<float> margin_right;
  std::optional<float> margin_top;
  std::optional<float> margin_bottom;
  bool pickable = false;
  std::optional<RenderBackend> render_backend;
  std::optional<RenderBackend> compute_backend;
};

// Names of the enumerations, as documents spell them.
std::string_view to_string(GraphicsFormat value);
std::string_view to_string(ViewMode value);
std::string_view to_string(RenderBackend value);
std::string_view to_string(render_traits::AspectRatioMode value);
std::string_view to_string(render_traits::AspectRatioAlignmentMode value);
std::string_view to_string(CodeFormat value);
std::string_view to_string(BrushMode value);
std::string_view to_string(ZarrStoreExtension value);

// Plain data: a value taken over from the host as it is, before anything interprets it.
// Integers keep their sign class apart from floats; map keys are plain data themselves and
// entries keep their order (repeated keys included).
struct PlainValue {
  struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
  };
  using Sequence = std::vector<PlainValue>;
  // A key and its value; not a std::pair, which clang 14 instantiates while PlainValue is still
  // incomplete.
  struct Entry;
  using Map = std::vector<Entry>;
  // A non-empty sequence whose elements are all numbers, held as the JSON value it becomes in a
  // layer's parameters: a number list (docread::NumberList, 8 bytes an element) when the elements
  // are all floats or all integers, else the JSON array of them (negative integers as signed,
  // other integers as unsigned, floats as they are). It moves into the parameters without being
  // rebuilt. Readers treat it as a sequence.
  struct Numbers {
    Json values;
    bool operator==(const Numbers&) const = default;
  };
  using Value =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Sequence, Map, Numbers>;

  Value value;

  bool operator==(const PlainValue&) const = default;
};

struct PlainValue::Entry {
  PlainValue first;
  PlainValue second;
  bool operator==(const Entry&) const = default;
};

// Entries of a record that its reader did not recognise, kept for a later reading.
using PlainEntries = std::vector<std::pair<std::string, PlainValue>>;

// "integer `5`", "floating point `2.5`", "string \"a\"", "byte array", "sequence", "map", "unit value".
std::string describe(const PlainValue& value);

// The plot part (`plot_type` / `plot_params`) out of the set-aside entries of a document, which it
// consumes (the layers' parameters are moved out of them). Throws docread::Error.
PlotParams read_plot_part(PlainEntries&& set_aside);

// `store_type` / `store_params` out of the set-aside entries of a store description, which it
// consumes. Throws docread::Error.
ZarrStoreParams read_store_params(PlainEntries&& set_aside);

// A layer's parameter object as JSON; pass an rvalue to move the value's texts and number arrays
// instead of copying them. A NaN or infinite float is null where it is a value of its own (the
// whole object, or the value of a key) and stays a float where it is an element of a list.
// Throws docread::Error for bytes and non-text keys.
Json plain_to_json(PlainValue value);

}  // namespace varnu::params

template <>
struct docread::EnumNames<varnu::params::GraphicsFormat> {
  static constexpr std::array<std::string_view, 2> names{"Raster", "Vector"};
};
template <>
struct docread::EnumNames<varnu::params::ViewMode> {
  static constexpr std::array<std::string_view, 2> names{"2d", "3d"};
};
template <>
struct docread::EnumNames<varnu::params::RenderBackend> {
  static constexpr std::array<std::string_view, 2> names{"Gpu", "Cpu"};
};
template <>
struct docread::EnumNames<varnu::render_traits::AspectRatioMode> {
  static constexpr std::array<std::string_view, 3> names{"Ignore", "Contain", "Cover"};
};
template <>
struct docread::EnumNames<varnu::render_traits::AspectRatioAlignmentMode> {
  static constexpr std::array<std::string_view, 3> names{"Center", "Start", "End"};
};
template <>
struct docread::EnumNames<varnu::params::CodeFormat> {
  static constexpr std::array<std::string_view, 14> names{
      "ExpressionRust", "ScriptRust", "ExpressionPython", "ScriptPython", "ExpressionR",
      "ScriptR",        "ExpressionJs", "ScriptJs",       "ExpressionJsx", "ScriptReact",
      "ScriptHtml",     "ScriptHtmlReact", "Json",       "ScriptBash"};
};
template <>
struct docread::EnumNames<varnu::params::BrushMode> {
  static constexpr std::array<std::string_view, 4> names{"Rect", "RangeX", "RangeY", "Polygon"};
};
template <>
struct docread::EnumNames<varnu::params::ZarrStoreExtension> {
  static constexpr std::array<std::string_view, 5> names{
      "TiffAsVirtualZarr", "OmeTiffAsVirtualZarr", "Hdf5AsVirtualZarr", "ParquetAsVirtualZarr",
      "ZipAsVirtualZarr"};
};
