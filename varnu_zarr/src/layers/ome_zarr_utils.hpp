#pragma once
// The vocabulary the OME-Zarr image and label-mask layers share: the axis kinds of an OME-Zarr
// array, the order that names every axis of an array, the length of an OME-NGFF space unit in
// metres, and the per-channel settings that the image and the label-mask layers read.
//
// JSON forms: an order is a string of axis letters ("YX", "CYX", "tczyx"); the channel settings
// are records (objects, or arrays of their values in key order).

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "layers/bitmask_layer.hpp"

namespace varnu_zarr::layers {

// One axis kind: time, depth (z planes), channel, rows, columns.
enum class OmeDim : uint8_t { T, Z, C, Y, X };

// The capital letter of a kind ('T', 'Z', 'C', 'Y', 'X').
char ome_dim_letter(OmeDim dim);

// The axis kind of every axis of an array, in array order: at most five entries, no kind twice,
// X and Y present.
class OmeDimensionOrder {
 public:
  // Keeps `dims`; throws std::runtime_error (a failed request) when they break the invariants.
  explicit OmeDimensionOrder(std::vector<OmeDim> dims);

  // The order written by `text`, one letter per axis in either case, or the reason it is none:
  // "Invalid dimension character '{}'", "Too many dimensions: {}", "Duplicate dimension '{}'",
  // "OmeDimensionOrder must contain X", "OmeDimensionOrder must contain Y".
  static std::variant<OmeDimensionOrder, std::string> try_from(std::string_view text);

  const std::vector<OmeDim>& dims() const { return dims_; }
  std::size_t size() const { return dims_.size(); }
  // The index of the axis of kind `dim`, or none when the array has no such axis.
  std::optional<std::size_t> position(OmeDim dim) const;
  // The capital letters in order ("CYX").
  std::string letters() const;

  bool operator==(const OmeDimensionOrder&) const = default;

 private:
  struct Checked {};
  OmeDimensionOrder(std::vector<OmeDim> dims, Checked) : dims_(std::move(dims)) {}

  std::vector<OmeDim> dims_;
};

// A shape in messages: "[2, 40, 60]".
std::string list_text(const std::vector<uint64_t>& values);

// The first character (a whole UTF-8 code point) of `text`; empty for an empty text.
std::string_view first_character(std::string_view text);

// The length of one unit of an OME-NGFF space unit ("micrometer", "inch", ...) in metres, as
// coefficient x 10^exponent; none for any other name (time units, "pixel", ...).
std::optional<std::pair<double, int32_t>> axis_unit_space_to_coefficient_and_exponent(std::string_view unit);

// One drawn channel of an OME-Zarr image: the index it reads on the C axis, its value window and
// its colour (components 0 to 1). All three keys are required.
struct OmeZarrChannelSetting {
  uint32_t c_index = 0;
  std::array<float, 2> window{0.0f, 0.0f};
  std::array<float, 3> color{0.0f, 0.0f, 0.0f};

  static const docread::Record<OmeZarrChannelSetting>& docread_spec();
};

// Fails the request with `message`: metadata of the store, or an index of the layer's parameters
// into it, that cannot be used.
[[noreturn]] void fail_request(const std::string& message);

// One channel of an OME-Zarr label mask: the index it reads on the C axis, then the styling of a
// label-mask channel under the same keys. Only `c_index` is required; every other key absent
// takes the label-mask layer's own default, while an explicit null for an optional key gives none.
struct OmeZarrBitmaskChannelSetting {
  uint32_t c_index = 0;
  varnu::layers::BitmaskChannelSettings settings;
};

}  // namespace varnu_zarr::layers

template <>
struct docread::Reader<varnu_zarr::layers::OmeZarrBitmaskChannelSetting> {
  static varnu_zarr::layers::OmeZarrBitmaskChannelSetting read(const Json& value);
  static std::string json_type(Glossary& glossary);
};

// An order reads from a string; the parse message becomes the read error.
template <>
struct docread::Reader<varnu_zarr::layers::OmeDimensionOrder> {
  static varnu_zarr::layers::OmeDimensionOrder read(const Json& value);
  static std::string json_type(Glossary&) { return "string of axis letters from T, Z, C, Y, X"; }
};
