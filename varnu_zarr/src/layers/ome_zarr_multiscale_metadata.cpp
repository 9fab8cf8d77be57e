/*
 * Turns the OME attributes of one Zarr group into a record with an entry per resolution level.
 * Control runs from load_metadata: it opens the group, parses and picks one image, derives the
 * axis order and units from it, then opens the arrays of the datasets one after another and
 * appends what each yields. The axis order has to be known before a level is added, because shape,
 * chunk and scale are all indexed through it. Problems become messages that name the failing step,
 * and a failure at one level ends the whole load without a partial record.
 */
#include "layers/ome_zarr_multiscale_metadata.hpp"

#include <cmath>
#include <stdexcept>

namespace varnu_zarr::layers {
namespace {

using varnu::multiscale::ResolutionLevel;
using varnu::runtime::Task;

// ---- the OME-NGFF 0.5 records this reader uses (other keys are skipped) ----

struct OmeAxis {
  std::string name;
  std::optional<std::string> type;
  std::optional<std::string> unit;

  // The record is built on the first call and lives until the program ends, so the returned
  // reference stays valid; the records below follow the same pattern.
  static const docread::Record<OmeAxis>& docread_spec() {
    static const docread::Record<OmeAxis> record(
        "Axis", {docread::required("name", &OmeAxis::name), docread::optional("type", &OmeAxis::type),
                 docread::optional("unit", &OmeAxis::unit)});
    return record;
  }
};

// A coordinate transformation: "identity", "translation" or "scale", the last two given as a
// list of numbers or as the path of an array.
struct OmeTransformation {
  std::string type;
  std::optional<std::vector<float>> scale;
  std::optional<std::vector<float>> translation;
  std::optional<std::string> path;

  static const docread::Record<OmeTransformation>& docread_spec() {
    using T = OmeTransformation;
    static const docread::Record<T> record(
        "CoordinateTransformation",
        {docread::required("type", &T::type), docread::optional("scale", &T::scale),
         docread::optional("translation", &T::translation), docread::optional("path", &T::path)});
    return record;
  }
};

struct OmeDataset {
  std::string path;
  std::vector<OmeTransformation> coordinateTransformations;

  static const docread::Record<OmeDataset>& docread_spec() {
    static const docread::Record<OmeDataset> record(
        "Dataset", {docread::required("path", &OmeDataset::path),
                    docread::required("coordinateTransformations", &OmeDataset::coordinateTransformations)});
    return record;
  }
};

// `axes` has one entry per array dimension, and add_level compares their number with the rank of
// the array; the order of `datasets` becomes the order of the levels, without sorting.
struct OmeMultiscale {
  std::vector<OmeAxis> axes;
  std::vector<OmeDataset> datasets;

  static const docread::Record<OmeMultiscale>& docread_spec() {
    static const docread::Record<OmeMultiscale> record(
        "Multiscale", {docread::required("axes", &OmeMultiscale::axes),
                       docread::required("datasets", &OmeMultiscale::datasets)});
    return record;
  }
};

struct OmeAttributes {
  std::optional<std::string> version;
  std::optional<std::vector<OmeMultiscale>> multiscales;

  static const docread::Record<OmeAttributes>& docread_spec() {
    static const docread::Record<OmeAttributes> record(
        "OmeAttributes", {docread::optional("version", &OmeAttributes::version),
                          docread::optional("multiscales", &OmeAttributes::multiscales)});
    return record;
  }
};

// Every transformation names a known type and carries what that type needs.
void check_transformations(const std::vector<OmeTransformation>& list) {
  for (const auto& t : list) {
    // The `!=` on two has_value() results is an exclusive or: a scale with both a list and a path
    // fails, and so does one with neither. An identity passes whatever else it carries.
    const bool ok = t.type == "identity" || (t.type == "scale" && (t.scale.has_value() != t.path.has_value())) ||
                    (t.type == "translation" && (t.translation.has_value() != t.path.has_value()));
    if (!ok) throw docread::Error("invalid coordinate transformation of type \"" + t.type + "\"");
  }
}

OmeAttributes parse_attributes(const zarrlib::Json& value) {
  try {
    OmeAttributes attributes = docread::read<OmeAttributes>(value);
    // An absent list counts as empty here. All images are checked, not just the one asked for, so
    // a bad transformation in image 1 also fails a request for image 0.
    for (const auto& image : attributes.multiscales.value_or(std::vector<OmeMultiscale>{})) {
      for (const auto& dataset : image.datasets) check_transformations(dataset.coordinateTransformations);
    }
    return attributes;
  } catch (const docread::Error& e) {
    fail_request(std::string("Failed to parse OME attributes: ") + e.what());
  }
}

// A string of the stored metadata as a message shows it: quoted, cut to the whole characters of its
// first 40 bytes.
std::string quoted(const std::string& text) {
  if (text.size() <= 40) return "\"" + text + "\"";
  // A byte of the form 10xxxxxx continues a character, so the cut moves back until it stands
  // before a first byte. With a three-byte character at bytes 39 to 41, text[40] is a
  // continuation, `end` drops to 39 and the 39 bytes before the character are kept.
  std::size_t end = 40;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return "\"" + text.substr(0, end) + "...\"";
}

// The failure of a group without the "ome" attribute: what its attributes hold instead (an older
// layout's "multiscales" at their top and the version it names) and where the metadata read is kept.
[[noreturn]] void fail_without_ome(const zarrlib::Group& group) {
  const zarrlib::Json& attributes = group.attributes();
  std::string found;
  const std::string where =
      "the group at " + quoted(group.path()) + " (Zarr v" + std::to_string(group.zarr_format()) + ")";
  if (attributes.is_object() && attributes.contains("multiscales")) {
    // OME-NGFF 0.4 and older name their version in each image of the list.
    const zarrlib::Json& images = attributes["multiscales"];
    const zarrlib::Json* version = nullptr;
    if (images.is_array() && !images.empty() && images[0].is_object() && images[0].contains("version")) {
      version = &images[0]["version"];
    }
    found = where + " has \"multiscales\" at the top of its attributes, the layout of OME-NGFF 0.4 and older (" +
            (version && version->is_string() ? "version " + quoted(version->get<std::string>()) : "no version named") +
            ")";
  } else if (attributes.is_object()) {
    std::string names;
    // Counts the names written and also decides the comma: with 10 attributes, 8 are listed and "
    // and 2 more" follows.
    std::size_t listed = 0;
    for (auto it = attributes.begin(); it != attributes.end() && listed < 8; ++it, ++listed) {
      names += (listed ? ", " : "") + quoted(it.key());
    }
    if (attributes.size() > listed) names += " and " + std::to_string(attributes.size() - listed) + " more";
    found = where + " has no \"ome\" attribute (its attributes: " + (names.empty() ? "none" : names) + ")";
  } else {
    found = where + " has attributes that are not a JSON object";
  }
  fail_request("OME attribute missing: " + found +
               "; only OME-NGFF 0.5 is read, whose images are kept in a Zarr v3 group under \"ome\" in the "
               "attributes of its zarr.json (attributes.ome.multiscales)");
}

OmeMultiscale select_image(const zarrlib::Group& group, std::size_t index) {
  const zarrlib::Json& attributes = group.attributes();
  if (!attributes.is_object() || !attributes.contains("ome")) fail_without_ome(group);
  OmeAttributes ome = parse_attributes(attributes["ome"]);
  if (!ome.multiscales) fail_request("Expected OME-NGFF multiscales metadata");
  if (index >= ome.multiscales->size()) {
    fail_request("index out of range: multiscale_index " + std::to_string(index) + " but the group has " +
                 std::to_string(ome.multiscales->size()) + " multiscale image(s)");
  }
  OmeMultiscale image = std::move((*ome.multiscales)[index]);
  if (image.datasets.empty()) fail_request("multiscale image " + std::to_string(index) + " has no datasets");
  return image;
}

OmeDimensionOrder axis_order(const OmeMultiscale& image) {
  std::string letters;
  for (const auto& axis : image.axes) {
    // One character goes in per axis, so positions in the order match positions in `image.axes`.
    // Axes named "time", "channel", "y" and "x" give "tcyx"; an empty name gives "?", which
    // try_from rejects, so the axes after it cannot shift unnoticed.
    letters += axis.name.empty() ? std::string("?") : std::string(first_character(axis.name));
  }
  auto parsed = OmeDimensionOrder::try_from(letters);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    fail_request("Invalid OME-Zarr dimension order '" + letters + "': " + *error);
  }
  return std::get<OmeDimensionOrder>(std::move(parsed));
}

// Metres per unit of the X or Y axis: micrometres when the axis has no unit.
std::pair<double, int32_t> space_unit(const OmeAxis& axis, char letter) {
  // The pair is a coefficient and a power of ten, so {1.0, -6} is 1e-6 m. A unit that is present
  // but not in the table, such as "second", fails instead of falling back to this default.
  if (!axis.unit) return {1.0, -6};
  if (const auto unit = axis_unit_space_to_coefficient_and_exponent(*axis.unit)) return *unit;
  fail_request(std::string("Expected space unit for ") + letter + " axis, got non-space unit: \"" + *axis.unit + "\"");
}

Task<zarrlib::Group> open_group(varnu::StoreHandle store, std::string path) {
  std::string message;
  try {
    co_return co_await zarrlib::Group::open(std::move(store), std::move(path));
  } catch (const zarrlib::Error& e) {
    message = e.what();
  }
  fail_request("Failed to open zarr group for OME-Zarr metadata: " + message);
}

Task<zarrlib::Array> open_level_array(varnu::StoreHandle store, std::string path) {
  std::string message;
  try {
    // `path` is copied here, not moved as in open_group, because the failure message below still
    // names it.
    co_return co_await zarrlib::Array::open(std::move(store), path);
  } catch (const zarrlib::Error& e) {
    message = e.what();
  }
  fail_request("Failed to open array at " + path + ": " + message);
}

// Where each axis kind of the image sits and what a level pixel measures on X and Y.
struct ImageAxes {
  std::size_t x = 0, y = 0, rank = 0;
  std::pair<double, int32_t> x_unit, y_unit;
};

ImageAxes image_axes(const OmeMultiscale& image, const OmeDimensionOrder& order) {
  ImageAxes a;
  // Both lookups can be dereferenced because an order without X or Y is refused when it is parsed.
  // The results also index `image.axes`, so `order` has to come from this same image.
  a.x = *order.position(OmeDim::X);
  a.y = *order.position(OmeDim::Y);
  a.rank = order.size();
  a.x_unit = space_unit(image.axes[a.x], 'X');
  a.y_unit = space_unit(image.axes[a.y], 'Y');
  return a;
}

// A negative factor is valid: the level is placed mirrored on that axis.
double checked_scale(float factor, char letter, const std::string& path) {
  if (!(std::isfinite(factor) && factor != 0.0f)) {
    fail_request(std::string("scale factor ") + docread::format_float(factor) + " for axis " + letter + " of dataset " +
                 path + " must be a finite number other than 0");
  }
  return double(factor);
}

double pixel_size(double scale, const std::pair<double, int32_t>& unit) {
  // The power is built by repeated multiplication, then inverted for a negative exponent. A scale
  // of 0.5 in micrometres, {1.0, -6}, gives 0.5 * 1.0 * 1e-6 = 5e-7 m; a scale of 2 in feet,
  // {3.048, -1}, gives 6.096 * 0.1 = 0.6096 m.
  double power = 1.0;
  for (int32_t i = 0; i < std::abs(unit.second); ++i) power *= 10.0;
  if (unit.second < 0) power = 1.0 / power;
  return (scale * unit.first) * power;
}

// Adds one level, read from an opened array, to the record.
void add_level(OmeZarrMultiscaleMetadata& out, const ImageAxes& axes, const OmeDataset& dataset,
               const zarrlib::Array& array) {
  const std::string& path = array.path();
  const std::vector<uint64_t>& shape = array.shape();
  // This test must stay ahead of the indexing below: axes.x and axes.y are less than the rank, so
  // they are valid indices just for a shape of that length.
  if (shape.size() != axes.rank) {
    fail_request("index out of range: the array at " + path + " of shape " + list_text(shape) + " has " +
                 std::to_string(shape.size()) + " dimensions, but the multiscale image names " +
                 std::to_string(axes.rank) + " axes (" + out.axis_order.letters() + ")");
  }
  std::vector<uint64_t> chunk;
  try {
    chunk = array.chunk_shape_at(std::vector<uint64_t>(shape.size(), 0));
  } catch (const zarrlib::Error& e) {
    fail_request(std::string("Failed to get chunk shape for origin chunk: ") + e.what());
  }
  if (chunk.size() != shape.size() || chunk[axes.x] == 0 || chunk[axes.y] == 0) {
    fail_request("the origin chunk " + list_text(chunk) + " of the array at " + path + " has no X or Y extent");
  }
  // Without a scale list in the dataset these values stay, and a pixel then measures one axis
  // unit.
  double sx = 1.0, sy = 1.0;
  for (const auto& t : dataset.coordinateTransformations) {
    if (t.type != "scale" || !t.scale) continue;
    const auto& factors = *t.scale;
    // The list has to reach the larger of the two indices, not the full rank: for "tcyx" that is
    // index 3, so 4 entries, while for "yxc" 2 are enough.
    if (factors.size() <= std::max(axes.x, axes.y)) {
      fail_request("index out of range: the scale of dataset " + path + " has " + std::to_string(factors.size()) +
                   " entries, too few for axes " + out.axis_order.letters());
    }
    sx = checked_scale(factors[axes.x], 'X', path);
    sy = checked_scale(factors[axes.y], 'Y', path);
  }
  ResolutionLevel level;
  level.pixel_size_y = pixel_size(sy, axes.y_unit);
  level.pixel_size_x = pixel_size(sx, axes.x_unit);
  level.height = shape[axes.y];
  level.width = shape[axes.x];
  level.chunk_height = chunk[axes.y];
  level.chunk_width = chunk[axes.x];
  // The five lists are parallel: index i is the same level in all of them, so they have to grow
  // together. `chunk` can be moved because its X and Y extents are already in `level`.
  out.levels.push_back(level);
  out.paths.push_back(path);
  out.shapes.push_back(shape);
  out.chunk_shapes.push_back(std::move(chunk));
  out.level_metadata.push_back(std::make_shared<const zarrlib::Json>(array.metadata()));
}

// Keeps the root from producing a double slash: "/" and "0" give "/0", while "/img" and "0" give
// "/img/0".
std::string level_path(const std::string& group_path, const std::string& dataset_path) {
  return group_path == "/" ? "/" + dataset_path : group_path + "/" + dataset_path;
}

}  // namespace

Task<OmeZarrMultiscaleMetadata> load_metadata(varnu::StoreHandle store, std::string group_path,
                                              std::size_t multiscale_index) {
  const zarrlib::Group group = co_await open_group(store, group_path);
  const OmeMultiscale image = select_image(group, multiscale_index);
  OmeZarrMultiscaleMetadata out;
  // Stored before the loop since add_level quotes these letters in its messages; until then the
  // record holds its default order of Y, X.
  out.axis_order = axis_order(image);
  const ImageAxes axes = image_axes(image, out.axis_order);
  for (const auto& dataset : image.datasets) {
    const zarrlib::Array array = co_await open_level_array(store, level_path(group_path, dataset.path));
    add_level(out, axes, dataset, array);
  }
  co_return out;
}

varnu::cache::MemoKey multiscale_metadata_key(const std::string& store_name, const std::string& group_path,
                                              std::size_t multiscale_index) {
  return {store_name, group_path, "multiscale_" + std::to_string(multiscale_index)};
}

}  // namespace varnu_zarr::layers
