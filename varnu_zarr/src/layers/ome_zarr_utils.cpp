/*
 * Checks and converts small pieces of image metadata and settings: axis letters to a dimension
 * order, unit names to a factor in metres, and JSON channel settings to structs. An order string
 * is cut into UTF-8 characters, mapped to dimensions and then tested for length, duplicates and
 * the presence of X and Y. The same tests exist twice, throwing in the constructor and returning
 * the error text in try_from, which the JSON reader turns into a docread error. The bitmask
 * channel reader and its documentation both build on the core styling record and put `c_index`
 * first.
 */
#include "layers/ome_zarr_utils.hpp"

#include <stdexcept>

namespace varnu_zarr::layers {
namespace {

using varnu::layers::BitmaskChannelSettings;

constexpr std::size_t kMaxDims = 5;
constexpr std::string_view kMissingX = "OmeDimensionOrder must contain X";
constexpr std::string_view kMissingY = "OmeDimensionOrder must contain Y";

std::optional<OmeDim> dim_of_letter(char32_t c) {
  switch (c) {
    case 'T': case 't': return OmeDim::T;
    case 'Z': case 'z': return OmeDim::Z;
    case 'C': case 'c': return OmeDim::C;
    case 'Y': case 'y': return OmeDim::Y;
    case 'X': case 'x': return OmeDim::X;
    default: return std::nullopt;
  }
}

// The bytes of the code point that starts at `text[i]` (a malformed sequence counts byte by byte).
std::size_t code_point_length(std::string_view text, std::size_t i) {
  // The lead byte announces the length, and the bytes after it must confirm it. 0xC3 0xA9 counts
  // as 2; a lone 0xC3 at the end of the text, a stray continuation byte or a lead from 0xF8 up
  // counts as 1, so a caller that steps by the result moves forward. `i` has to be below
  // text.size().
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t n = 1;
  if (lead >= 0xF0 && lead < 0xF8) n = 4;
  else if (lead >= 0xE0) n = lead < 0xF0 ? 3 : 1;
  else if (lead >= 0xC0) n = 2;
  if (i + n > text.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// The first pair of equal entries (i < j, i ascending, then j), as the index of the first.
std::optional<std::size_t> first_duplicate(const std::vector<OmeDim>& dims) {
  // For Z, Y, X, Y, Z the result is 0, since the search starts from Z, although the second Y comes
  // before the second Z.
  for (std::size_t i = 0; i < dims.size(); ++i) {
    for (std::size_t j = i + 1; j < dims.size(); ++j) {
      if (dims[i] == dims[j]) return i;
    }
  }
  return std::nullopt;
}

bool contains(const std::vector<OmeDim>& dims, OmeDim dim) {
  for (OmeDim d : dims) {
    if (d == dim) return true;
  }
  return false;
}

std::string duplicate_message(OmeDim dim) { return std::string("Duplicate dimension '") + ome_dim_letter(dim) + "'"; }

// One unit is coefficient * 10^exponent metres: an inch is 2.54 * 10^-2 = 0.0254 m.
struct SpaceUnit {
  std::string_view name;
  double coefficient;
  int32_t exponent;
};

constexpr std::array<SpaceUnit, 26> kSpaceUnits{{
    {"angstrom", 1.0, -10},  {"attometer", 1.0, -18}, {"centimeter", 1.0, -2}, {"decimeter", 1.0, -1},
    {"exameter", 1.0, 18},   {"femtometer", 1.0, -15}, {"foot", 3.048, -1},    {"gigameter", 1.0, 9},
    {"hectometer", 1.0, 2},  {"inch", 2.54, -2},       {"kilometer", 1.0, 3},  {"megameter", 1.0, 6},
    {"meter", 1.0, 0},       {"micrometer", 1.0, -6},  {"mile", 1.609344, 3},  {"millimeter", 1.0, -3},
    {"nanometer", 1.0, -9},  {"parsec", 3.0857, 16},   {"petameter", 1.0, 15}, {"picometer", 1.0, -12},
    {"terameter", 1.0, 12},  {"yard", 9.144, -1},      {"yoctometer", 1.0, -24}, {"yottameter", 1.0, 24},
    {"zeptometer", 1.0, -21}, {"zettameter", 1.0, 21},
}};

}  // namespace

char ome_dim_letter(OmeDim dim) {
  // Indexed by the numeric value of the enumerator, so this order has to follow the declaration of
  // OmeDim.
  static constexpr std::array<char, 5> kLetters{'T', 'Z', 'C', 'Y', 'X'};
  return kLetters[static_cast<std::size_t>(dim)];
}

OmeDimensionOrder::OmeDimensionOrder(std::vector<OmeDim> dims) : dims_(std::move(dims)) {
  // The tests read `dims_`, since `dims` has been moved from.
  if (dims_.size() > kMaxDims) throw std::runtime_error("OmeDimensionOrder cannot have more than 5 dimensions");
  if (const auto i = first_duplicate(dims_)) {
    const char letter = ome_dim_letter(dims_[*i]);
    throw std::runtime_error("assertion `left != right` failed: " + duplicate_message(dims_[*i]) + "\n  left: " +
                             letter + "\n right: " + letter);
  }
  if (!contains(dims_, OmeDim::X)) throw std::runtime_error(std::string(kMissingX));
  if (!contains(dims_, OmeDim::Y)) throw std::runtime_error(std::string(kMissingY));
}

std::variant<OmeDimensionOrder, std::string> OmeDimensionOrder::try_from(std::string_view text) {
  std::vector<OmeDim> dims;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = code_point_length(text, i);
    // The known letters are single bytes, so a longer character is refused without a lookup, and
    // the message quotes it whole. The cast keeps a byte above 0x7F from turning negative before
    // it widens to char32_t.
    const auto dim = n == 1 ? dim_of_letter(static_cast<unsigned char>(text[i])) : std::nullopt;
    if (!dim) return "Invalid dimension character '" + std::string(text.substr(i, n)) + "'";
    dims.push_back(*dim);
    i += n;
  }
  // Length comes before duplicates: "tzcyxx" reports 6 dimensions and not the repeated X.
  if (dims.size() > kMaxDims) return "Too many dimensions: " + std::to_string(dims.size());
  if (const auto i = first_duplicate(dims)) return duplicate_message(dims[*i]);
  if (!contains(dims, OmeDim::X)) return std::string(kMissingX);
  if (!contains(dims, OmeDim::Y)) return std::string(kMissingY);
  return OmeDimensionOrder(std::move(dims), Checked{});
}

std::optional<std::size_t> OmeDimensionOrder::position(OmeDim dim) const {
  for (std::size_t i = 0; i < dims_.size(); ++i) {
    if (dims_[i] == dim) return i;
  }
  return std::nullopt;
}

std::string OmeDimensionOrder::letters() const {
  std::string out;
  for (OmeDim d : dims_) out += ome_dim_letter(d);
  return out;
}

std::string list_text(const std::vector<uint64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// The result is a view into `text`, so it must be copied before that storage goes away; an empty
// text gives an empty view.
std::string_view first_character(std::string_view text) {
  return text.empty() ? text : text.substr(0, code_point_length(text, 0));
}

// Names match exactly, in lower case and singular: "Meter" or "meters" finds nothing.
std::optional<std::pair<double, int32_t>> axis_unit_space_to_coefficient_and_exponent(std::string_view unit) {
  for (const auto& u : kSpaceUnits) {
    if (u.name == unit) return std::pair{u.coefficient, u.exponent};
  }
  return std::nullopt;
}

const docread::Record<OmeZarrChannelSetting>& OmeZarrChannelSetting::docread_spec() {
  using S = OmeZarrChannelSetting;
  static const docread::Record<S> record(
      "OmeZarrChannelSetting", {docread::required("c_index", &S::c_index)
                                    .means("Index of the channel on the C axis of the array"),
                                docread::required("window", &S::window)
                                    .means("Values [min, max]: at min or below no colour, at max or above the full colour"),
                                docread::required("color", &S::color)
                                    .means("Colour [r, g, b] of the channel, each 0 to 1")});
  return record;
}

// Callers such as space_unit end with this call and no return value, so it must not return.
void fail_request(const std::string& message) { throw std::runtime_error(message); }

}  // namespace varnu_zarr::layers

// The label-mask styling keys are those of the core channel settings, read by their own record, so
// the two lists cannot drift apart; this reader adds `c_index` in front.
varnu_zarr::layers::OmeZarrBitmaskChannelSetting docread::Reader<varnu_zarr::layers::OmeZarrBitmaskChannelSetting>::read(
    const Json& json) {
  using varnu::layers::BitmaskChannelSettings;
  static constexpr std::string_view kName = "OmeZarrBitmaskChannelSetting";
  static constexpr std::string_view kIndexKey = "c_index";
  const auto& styling = BitmaskChannelSettings::docread_spec();
  const std::size_t keys = 1 + styling.size();
  varnu_zarr::layers::OmeZarrBitmaskChannelSetting out;
  // An array of numbers alone (only `c_index` given) may arrive as a number list.
  Json storage;
  const Json& value = as_array(json, storage);
  if (value.is_object()) {
    bool seen = false;
    // Walking the entries instead of looking the key up lets a second `c_index` be noticed and
    // refused.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() != kIndexKey) continue;
      if (seen) throw duplicate_field(kIndexKey);
      seen = true;
      out.c_index = under_key(kIndexKey, [&] { return docread::read<uint32_t>(it.value()); });
    }
    if (!seen) throw missing_field(kIndexKey);
    styling.read_into(out.settings, value);
  } else if (value.is_array()) {
    if (value.empty()) throw invalid_length(0, struct_with_elements(kName, keys));
    if (value.size() > keys) throw invalid_length(value.size(), kFewerElements);
    out.c_index = under_key(kIndexKey, [&] { return docread::read<uint32_t>(value[0]); });
    // The first element is the index and the rest goes to the styling record: [2, a, b] gives
    // c_index 2 and passes on [a, b]. A short array is not refused at this point; [2] passes on an
    // empty one.
    styling.read_into(out.settings, Json(value.begin() + 1, value.end()));
  } else {
    throw invalid_type_of(value, "struct " + std::string(kName));
  }
  return out;
}

varnu_zarr::layers::OmeDimensionOrder docread::Reader<varnu_zarr::layers::OmeDimensionOrder>::read(const Json& value) {
  if (!value.is_string()) throw invalid_type_of(value, "a string");
  auto parsed = varnu_zarr::layers::OmeDimensionOrder::try_from(value.get_ref<const std::string&>());
  if (auto* error = std::get_if<std::string>(&parsed)) throw Error(*error);
  return std::get<varnu_zarr::layers::OmeDimensionOrder>(std::move(parsed));
}

// The record documented as read above: `c_index`, then the label-mask styling keys.
std::string docread::Reader<varnu_zarr::layers::OmeZarrBitmaskChannelSetting>::json_type(Glossary& glossary) {
  static const std::string kName = "OmeZarrBitmaskChannelSetting";
  // The name is entered before the fields are described, so a later mention, or one met while
  // describing them, returns the reference alone.
  if (!glossary.try_emplace(kName).second) return "`" + kName + "`";
  const std::string styling = varnu::layers::BitmaskChannelSettings::docread_spec().describe(glossary);
  TypeDoc doc{.name = kName};
  doc.fields.push_back({"c_index", Presence::Required, docread::json_type<uint32_t>(glossary), std::nullopt,
                        "Index of the channel on the C axis of the array"});
  // The styling fields are copied in behind `c_index`, matching the array form, where the index is
  // element 0.
  const auto& keys = glossary.at(styling).fields;
  doc.fields.insert(doc.fields.end(), keys.begin(), keys.end());
  glossary[kName] = std::move(doc);
  return "`" + kName + "`";
}
