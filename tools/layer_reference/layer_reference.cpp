// Writes the layer reference (docs/layers.md) from the reader declarations: every registered layer
// type's keys in order, with the JSON each takes, its default and its meaning, and the named types
// those keys take, each described once and linked from where it is used.
//
//   varnu_layer_reference                 the reference, on standard output
//   varnu_layer_reference --write FILE    writes it to FILE
//   varnu_layer_reference --check FILE    fails unless FILE holds exactly what it would write
//
// Every run fails, naming the keys, when a key is declared without a meaning or with a type that
// cannot be described.

#include <docread/docread.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "params.hpp"
#include "placement.hpp"
#include "plugins.hpp"
#include "registry.hpp"

namespace {

using docread::FieldDoc;
using docread::Glossary;
using docread::Presence;
using docread::TypeDoc;

// The keys of the render-params document itself, in the order a document is written. Their
// types and defaults come from the document's own record, RenderParams.
struct DocumentKey {
  std::string key;
  std::string (*type)(Glossary&);
  std::optional<std::string> (*value)(const varnu::params::RenderParams&);
  std::string meaning;
};

template <auto Member>
DocumentKey document_key(std::string key, std::string meaning) {
  using M = std::remove_cvref_t<decltype(std::declval<varnu::params::RenderParams>().*Member)>;
  return DocumentKey{std::move(key), &docread::json_type<M>,
                     [](const varnu::params::RenderParams& p) { return docread::json_text(p.*Member); },
                     std::move(meaning)};
}

std::vector<DocumentKey> document_keys() {
  using P = varnu::params::RenderParams;
  return {
      document_key<&P::width>(
          "width", "Output width in pixels; raster output takes 1 to 8192 (the GPU's largest texture side)"),
      document_key<&P::height>(
          "height", "Output height in pixels; raster output takes 1 to 8192 (the GPU's largest texture side)"),
      document_key<&P::format>("format", "\"Raster\": RGBA pixels; \"Vector\": SVG text"),
      document_key<&P::device_pixel_ratio>("device_pixel_ratio",
                                           "Passed to the layers; the output size does not depend on it"),
      document_key<&P::camera_view>(
          "camera_view", "4 x 4 camera matrix, column by column, applied after the layers' placement; null: identity"),
      document_key<&P::aspect_ratio_mode>("aspect_ratio_mode", "How the unit data square is fitted into the plot area"),
      document_key<&P::aspect_ratio_alignment_mode>("aspect_ratio_alignment_mode",
                                                    "Where the fitted data square sits in the plot area"),
      document_key<&P::view_mode>("view_mode", "Carried and written back; rendering does not read it"),
      document_key<&P::plot_id>("plot_id", "Identifier of the plot, passed to the layers"),
      DocumentKey{"stores", [](Glossary&) { return std::string("object of store descriptions (below), or null"); },
                  [](const varnu::params::RenderParams&) -> std::optional<std::string> { return "null"; },
                  "Store name to store description; a Zarr layer whose `store_name` is null takes the only entry"},
      document_key<&P::wait_for_store_gets>(
          "wait_for_store_gets",
          "true: reads wait for store data; false: layers whose data is not ready are left out and the frame is marked "
          "incomplete"),
      document_key<&P::timeout>("timeout", "Time limit of each data load in milliseconds; null: one day"),
      document_key<&P::cache_enabled>("cache_enabled", "false: the memo caches are neither read nor filled"),
      document_key<&P::svg_compression_enabled>("svg_compression_enabled", "Vector output is LZ-String compressed"),
      document_key<&P::svg_include_document>("svg_include_document",
                                             "false: vector output is one group instead of a whole SVG document"),
      document_key<&P::margin_left>("margin_left", "Margin left of the plot area, in pixels; null: 0"),
      document_key<&P::margin_right>("margin_right", "Margin right of the plot area, in pixels; null: 0"),
      document_key<&P::margin_top>("margin_top", "Margin above the plot area, in pixels; null: 0"),
      document_key<&P::margin_bottom>("margin_bottom", "Margin below the plot area, in pixels; null: 0"),
      document_key<&P::pickable>("pickable", "Carried and written back; rendering does not read it"),
      document_key<&P::render_backend>(
          "render_backend", "\"Gpu\" requires a GPU and fails without one; null: the GPU when there is one"),
      document_key<&P::compute_backend>(
          "compute_backend", "\"Gpu\" requires a GPU and fails without one; both backends \"Cpu\": no GPU is used"),
  };
}

// What the shared types are, shown above their tables.
const std::map<std::string, std::string>& introductions() {
  static const std::map<std::string, std::string> all{
      {"NumericData",
       "A column of numbers of one element type: `{\"dtype\": \"Float32\", \"values\": [1, 2.5]}` or "
       "`[\"Float32\", [1, 2.5]]`. Integer types take only integers inside their range. Float types read null "
       "as NaN: JSON has no NaN or infinity, and the snippets write null for both."},
      {"ColorMode",
       "The colour of every element: one colour, per-element channels, category codes through a palette, or "
       "values through a colormap. Example: `{\"color_mode\": \"UniformRgb\", \"color_params\": [31, 119, 180]}`."},
      {"SizeMode",
       "One size for every element, or one per element. Example: "
       "`{\"size_mode\": \"UniformSize\", \"size_params\": 3}`."},
      {"OpacityMode",
       "One opacity (0 to 1) for every element, or one per element. Example: "
       "`{\"opacity_mode\": \"UniformOpacity\", \"opacity_params\": 0.5}`."},
      {"EmphasisCriteria",
       "A test of each element: its category code is among `included_codes`, or its value lies within the "
       "bounds. An element passes a list when it passes every criterion; an empty list passes every element."},
      {"ZarrEmphasisCriteria",
       "An `EmphasisCriteria` whose column is an array of the layer's store, named by its path."},
      {"MarginParams",
       "Margins in pixels, as an object or as an array [left, right, top, bottom]. A layer's marks are clipped "
       "to its plot area, so a layer that draws in the document's margins (a legend of your own) needs `bounds` "
       "of its own: with [0, 0, 0, 0] its plot area is the whole output, and its \"Pixels\" positions count "
       "from the output's bottom-left corner."},
  };
  return all;
}

// The units of positions and lengths, described once and linked from every key that takes them.
const std::string kUnitsSection =
    "### UnitsMode\n\n"
    "| Value | Meaning |\n|---|---|\n"
    "| `\"Pixels\"` | Output pixels, from the bottom-left corner of the layer's plot area, y upwards |\n"
    "| `\"Data\"` | Data coordinates: the unit square [0, 1] x [0, 1] fills the plot area (fitted as "
    "`aspect_ratio_mode` says), moved by the layer's `model_matrix` and the document's `camera_view` |\n"
    "| `\"Normalized\"` | Positions: fractions (0 to 1) of the plot area's width (x) and height (y), from its "
    "bottom-left corner. Radii and stroke widths: fractions of the plot area's height, whatever its width (0.1 is "
    "16 pixels on a plot area 160 pixels high) |\n\n";

// The anchor of a heading: lower case, spaces as hyphens, other punctuation but hyphens dropped.
std::string anchor(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(std::tolower(c)));
    } else if (c == ' ' || c == '-') {
      out.push_back('-');
    }
  }
  return out;
}

// `Name` of a described type becomes a link to its section, and so does the list of units.
std::string linked(std::string text, const Glossary& glossary) {
  static Glossary none;
  static const std::string units = docread::json_type<varnu::UnitsMode>(none);
  for (std::size_t at = text.find(units); at != std::string::npos; at = text.find(units, at + 1)) {
    text.replace(at, units.size(), "[`UnitsMode`](#unitsmode)");
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find('`', pos);
    const std::size_t close = open == std::string::npos ? std::string::npos : text.find('`', open + 1);
    if (close == std::string::npos) {
      out += text.substr(pos);
      break;
    }
    const std::string name = text.substr(open + 1, close - open - 1);
    out += text.substr(pos, open - pos);
    if (glossary.count(name)) {
      out += "[`" + name + "`](#" + anchor(name) + ")";
    } else {
      out += text.substr(open, close - open + 1);
    }
    pos = close + 1;
  }
  return out;
}

std::string default_cell(const FieldDoc& field) {
  if (field.presence == Presence::Required) return "required";
  if (!field.default_value) return "see meaning";
  return "`" + *field.default_value + "`";
}

void field_table(std::ostream& out, const std::vector<FieldDoc>& fields, const Glossary& glossary) {
  out << "| Key | JSON | Default | Meaning |\n|---|---|---|---|\n";
  for (const auto& f : fields) {
    out << "| `" << f.key << "` | " << linked(f.type, glossary) << " | " << default_cell(f) << " | " << f.meaning
        << " |\n";
  }
}

// The problems of a described record or enumeration: keys without a meaning or a type.
void check(const TypeDoc& doc, const std::string& owner, std::vector<std::string>& problems) {
  for (const auto& f : doc.fields) {
    if (f.meaning.empty()) problems.push_back(owner + ": key `" + f.key + "` has no meaning");
    if (f.type.empty()) problems.push_back(owner + ": key `" + f.key + "` has a type that cannot be described");
  }
  for (const auto& v : doc.variants) {
    if (v.content.empty()) problems.push_back(owner + ": variant `" + v.name + "` has a content that cannot be described");
  }
}

struct Family {
  std::string title;
  std::string prefix;  // layer type names starting with it; empty: the rest
  std::string summary;
};

const std::vector<Family>& families() {
  static const std::vector<Family> all{
      {"Layers drawn from the document", "",
       "Marks, charts, axes and legends whose values are given in the layer's own parameters."},
      {"Zarr column layers", "Zarr", "Columns read from Zarr arrays of a store, named by their paths in the store."},
      {"AnnData layers", "Adata", "Read an AnnData store as anndata's `write_zarr` writes it."},
      {"OME-Zarr layers", "Ome",
       "Images and label masks of OME-Zarr arrays and OME-NGFF pyramids. The multiscale layers place "
       "pixels at their physical size in metres: a camera frames the image in metres, not pixels. Array row 0 "
       "is drawn at the top: of an array `rows` high with pixel size s (1 for the one-array layers, before their "
       "`model_matrix`), row r spans data y from (rows - r - 1) x s to (rows - r) x s."},
  };
  return all;
}

const Family& family_of(const std::string& layer_type) {
  for (const auto& f : families()) {
    if (!f.prefix.empty() && layer_type.rfind(f.prefix, 0) == 0) return f;
  }
  return families().front();
}

struct Reference {
  std::string text;
  std::vector<std::string> problems;
};

Reference write_reference() {
  varnu::plugins::register_all_layers();
  Glossary glossary;
  std::vector<std::string> problems;

  // Layers by name, grouped by family.
  const auto registrations = varnu::registry::registrations();
  struct Layer {
    std::string type;
    std::string record;
  };
  std::vector<Layer> layers;
  for (const auto* r : registrations) {
    if (r->describe == nullptr) {
      problems.push_back(std::string(r->name) + ": registered without a description of its parameters");
      continue;
    }
    layers.push_back({r->name, r->describe(glossary)});
  }
  std::sort(layers.begin(), layers.end(), [](const Layer& a, const Layer& b) { return a.type < b.type; });
  const auto keys = document_keys();
  std::vector<FieldDoc> document_fields;
  const varnu::params::RenderParams defaults{};
  for (const auto& k : keys) {
    document_fields.push_back({k.key, Presence::Defaulted, k.type(glossary), k.value(defaults), k.meaning});
  }
  check(TypeDoc{.name = "RenderParams", .fields = document_fields}, "render-params document", problems);

  std::set<std::string> layer_records;
  for (const auto& l : layers) layer_records.insert(l.record);

  std::ostringstream out;
  out << "# Layer reference\n\n"
         "<!-- Written by tools/layer_reference from the reader declarations in the code; `make docs` "
         "rewrites it. Do not edit by hand. -->\n\n"
         "A render-params document lists its layers under `layers`, in drawing order, each as\n"
         "`{\"layer_type\": \"PointLayer\", \"layer_params\": {...}}`. The tables below give every layer "
         "type's keys, in their order, with the JSON each takes, its default, and its meaning.\n\n"
         "- Keys may come in any order. **Unknown keys are ignored without a word**: a misspelt key "
         "leaves the default in place, so check spellings against these tables.\n"
         "- A key marked *required* must be given. A key whose default is `null` may be left out or "
         "given as null.\n"
         "- Instead of an object, a parameter record may be an array of its values in key order; "
         "trailing keys with a default may be left out.\n"
         "- From Python, lists of numbers are Python lists or tuples: pass a numpy array as `array.tolist()`.\n"
         "- Types in backticks are shared types, described once under [Shared types](#shared-types).\n\n";

  out << "## Contents\n\n- [Render-params document](#render-params-document)\n";
  for (const auto& family : families()) {
    out << "- [" << family.title << "](#" << anchor(family.title) << "):";
    bool first = true;
    for (const auto& l : layers) {
      if (&family_of(l.type) != &family) continue;
      out << (first ? " " : ", ") << "[`" << l.type << "`](#" << anchor(l.type) << ")";
      first = false;
    }
    out << "\n";
  }
  out << "- [Shared types](#shared-types)\n\n";

  out << "## Render-params document\n\n"
         "The keyword arguments of `render_py` (and of the pick, brush and snippet requests). "
         "`plot_type` is \"LayeredPlot\" and `plot_params` is `{\"layers\": [...]}`. A document without "
         "`stores` reads each Zarr layer's store by its `store_name` from the stores registered with "
         "`varnu.zarr.register_store`.\n\n";
  field_table(out, document_fields, glossary);
  out << "\nA store description names where the store lives; the library itself uses only the store's name: "
         "every read goes to the Python store registered under it.\n\n"
         "| Key | JSON | Meaning |\n|---|---|---|\n"
         "| `store_type` | one of \"HttpStore\", \"LocalStore\", \"MemoryStore\" | Kind of store |\n"
         "| `store_params` | object | `{\"url\": ..., \"options\": ...}`, `{\"path\": ...}` or "
         "`{\"message\": ...}`, after the kind |\n"
         "| `store_extensions` | array of string, or null | Virtual-Zarr extensions that apply to the store |\n\n";

  for (const auto& family : families()) {
    out << "## " << family.title << "\n\n" << family.summary << "\n\n";
    for (const auto& l : layers) {
      if (&family_of(l.type) != &family) continue;
      const TypeDoc& doc = glossary.at(l.record);
      check(doc, l.type, problems);
      out << "### " << l.type << "\n\n";
      field_table(out, doc.fields, glossary);
      out << "\n";
    }
  }

  out << "## Shared types\n\n"
         "A tagged type is an object `{\"<tag key>\": \"<variant>\", \"<content key>\": <content>}` (the "
         "two keys in either order) or an array `[\"<variant>\", <content>]`. A record is an object of its "
         "keys or an array of their values in key order.\n\n"
      << kUnitsSection;
  for (const auto& [name, doc] : glossary) {
    if (layer_records.count(name)) continue;
    check(doc, name, problems);
    out << "### " << name << "\n\n";
    if (const auto it = introductions().find(name); it != introductions().end()) out << it->second << "\n\n";
    if (!doc.variants.empty() && doc.content_key.empty()) {
      out << "Tagged: an object whose `" << doc.tag_key << "` names the variant beside its keys, or an array of "
          << "the variant's name and then its values in key order.\n\n"
          << "| Variant | Keys (numbers unless marked) |\n|---|---|\n";
      for (const auto& v : doc.variants) out << "| `" << v.name << "` | " << v.content << " |\n";
    } else if (!doc.variants.empty()) {
      out << "Tagged: variant under `" << doc.tag_key << "`, content under `" << doc.content_key << "`.\n\n"
          << "| Variant | Content |\n|---|---|\n";
      for (const auto& v : doc.variants) out << "| `" << v.name << "` | " << linked(v.content, glossary) << " |\n";
    } else {
      field_table(out, doc.fields, glossary);
    }
    out << "\n";
  }
  std::string text = out.str();
  while (text.size() >= 2 && text.ends_with("\n\n")) text.pop_back();
  return {text, problems};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!(args.empty() || (args.size() == 2 && (args[0] == "--write" || args[0] == "--check")))) {
    std::cerr << "usage: varnu_layer_reference [--write FILE | --check FILE]\n";
    return 2;
  }
  const Reference reference = write_reference();
  if (!reference.problems.empty()) {
    for (const auto& p : reference.problems) std::cerr << p << "\n";
    std::cerr << "Every key needs a one-line meaning beside its declaration: .means(\"...\").\n";
    return 1;
  }
  if (args.empty()) {
    std::cout << reference.text;
    return 0;
  }
  if (args[0] == "--write") {
    std::ofstream file(args[1], std::ios::binary);
    file << reference.text;
    return file ? 0 : 1;
  }
  std::ifstream file(args[1], std::ios::binary);
  std::stringstream current;
  current << file.rdbuf();
  if (!file || current.str() != reference.text) {
    std::cerr << args[1] << " is not what the reader declarations give now: run `make docs` to rewrite it.\n";
    return 1;
  }
  return 0;
}
