// The document value of a render-params document and the printers of JSON values as the source
// text of each front end's language. The snippet formats that wrap them are in
// snippet_formats.cpp.

#include "render_script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "render_script_text.hpp"

namespace varnu::render_script {
namespace {

using params::RenderParams;
using namespace text;

// ---- document value ----------------------------------------------------------------------------

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The helpers here turn an absent optional into an explicit null instead of leaving its key out,
// so the key set of a document does not depend on which settings were given.
template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The float is widened to double before it is printed, so a margin of 0.1f comes out as
// 0.10000000149011612, the shortest text of the widened value, and not as 0.1.
Json optional_float(const std::optional<float>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

template <typename E>
Json optional_name(const std::optional<E>& value) {
  return value ? Json(std::string(params::to_string(*value))) : Json(nullptr);
}

// A deep copy in which non-finite numbers are null, as JSON has no text for them, and number
// lists are spelled out as the arrays they stand for.
Json without_non_finite(const Json& value) {
  // Floats are the one scalar kind that needs a change: NaN and both infinities become null, and
  // finite values pass through.
  if (value.is_number_float()) return finite_or_null(value.get<double>());
  // Expanded here because the printers below walk plain arrays and objects and have no case for a
  // number list. Its elements go through the same function, so a NaN inside the list becomes null
  // too.
  if (docread::NumberList::is(value)) {
    const docread::NumberList list(value);
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) elements.push_back(without_non_finite(list.element(i)));
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    elements.reserve(value.size());
    for (const auto& element : value) elements.push_back(without_non_finite(element));
    return out;
  }
  // Members are assigned in the order they are read, so the copy prints its keys in the order of
  // the source.
  if (value.is_object()) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(value.size());
    for (const auto& [key, member] : value.items()) out[key] = without_non_finite(member);
    return out;
  }
  // Strings, integers, booleans and null have a JSON text as they are.
  return value;
}

// Absent headers are written as null and a present but empty map as {}, so the two stay
// distinguishable in the document.
Json request_init_value(const params::RequestInit& init) {
  Json out = Json::object();
  out["method"] = optional_value(init.method);
  if (init.headers) {
    Json headers = Json::object();
    for (const auto& [name, text] : *init.headers) headers[name] = text;
    out["headers"] = std::move(headers);
  } else {
    out["headers"] = nullptr;
  }
  out["body"] = optional_value(init.body);
  out["mode"] = optional_value(init.mode);
  out["credentials"] = optional_value(init.credentials);
  out["cache"] = optional_value(init.cache);
  out["redirect"] = optional_value(init.redirect);
  out["referrer"] = optional_value(init.referrer);
  out["integrity"] = optional_value(init.integrity);
  return out;
}

// The alternative held by the variant picks both the store_type tag and the members of
// store_params, so the two must be changed together. The last branch takes whatever is neither
// HTTP nor local for a memory store: a further alternative added to the variant would make
// std::get throw std::bad_variant_access there.
Json store_value(const params::ZarrStoreInfo& info) {
  Json out = Json::object();
  Json content = Json::object();
  if (const auto* http = std::get_if<params::HttpStoreParams>(&info.store)) {
    out["store_type"] = "HttpStore";
    content["url"] = http->url;
    content["options"] = http->options ? request_init_value(*http->options) : Json(nullptr);
  } else if (const auto* local = std::get_if<params::LocalStoreParams>(&info.store)) {
    out["store_type"] = "LocalStore";
    content["path"] = local->path;
  } else {
    out["store_type"] = "MemoryStore";
    content["message"] = std::get<params::MemoryStoreParams>(info.store).message;
  }
  out["store_params"] = std::move(content);
  // As with the headers, null means that no list was given, while an empty list stays [].
  if (info.store_extensions) {
    Json names = Json::array();
    for (const auto extension : *info.store_extensions) names.push_back(std::string(params::to_string(extension)));
    out["store_extensions"] = std::move(names);
  } else {
    out["store_extensions"] = nullptr;
  }
  return out;
}

// Removes a member by moving the current last member into its place.
void swap_remove(Json& object, const std::string& key) {
  // The object is taken apart into a vector and rebuilt, which gives control over the member
  // order: removing b from {a, b, c, d} leaves {a, d, c}. A key that is not found leaves the order
  // as it was.
  std::vector<std::pair<std::string, Json>> members;
  for (auto& [k, v] : object.items()) members.emplace_back(k, std::move(v));
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    // When the match is itself the last member, popping it is enough; the test avoids moving an
    // element onto itself.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    break;
  }
  // The values were moved out of the old object above, so it has to be replaced even when nothing
  // was removed.
  object = Json::object();
  for (auto& [k, v] : members) object[k] = std::move(v);
}

// ---- scalar texts ------------------------------------------------------------------------------

std::string scalar_text(const Json& value, std::string_view null_text, std::string_view true_text,
                        std::string_view false_text) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return std::string(value.get<bool>() ? true_text : false_text);
    // Integers are printed without a decimal point, while number_text gives floats one or an
    // exponent, so the two kinds stay apart in the source text.
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    // Read as unsigned, because a value above the int64_t maximum would come out negative through
    // the case above.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Tested before number_text is called, since that function answers "null" for a non-finite
      // value, which is not the null of every target language (R writes NULL).
      return std::isfinite(d) ? number_text(d) : std::string(null_text);
    }
    case Json::value_t::string:
      return render_script::quoted(value.get_ref<const std::string&>());
    // Null ends up here. Callers handle arrays and objects before they call this function.
    default:
      return std::string(null_text);
  }
}

bool is_container(const Json& value) { return value.is_array() || value.is_object(); }

// The text between two `delimiter`s with the escapes of a JSON string literal: the delimiter,
// backslash and control characters below U+0020 are escaped; everything else is unchanged.
std::string delimited(std::string_view text, char delimiter) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(1, delimiter);
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Just the delimiter in use is escaped: a double quote inside a backtick name stays bare,
        // and so does a backtick inside a double-quoted string.
        if (c == delimiter) {
          out += '\\';
          out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 15];
        } else {
          out += c;
        }
    }
  }
  out += delimiter;
  return out;
}

// Appends to `out` at the current position: the caller has already written the indentation and any
// key, and `level` is the depth of the line that holds the closing bracket.
void write_json(std::string& out, const Json& value, bool pretty, std::size_t level) {
  // Empty containers are closed on the spot, so that pretty output does not spread them over two
  // lines.
  if (!is_container(value) || value.empty()) {
    out += value.is_array() ? "[]" : value.is_object() ? "{}" : scalar_text(value, "null", "true", "false");
    return;
  }
  const bool object = value.is_object();
  out += object ? '{' : '[';
  bool first = true;
  // For an array, items() yields the index as the key; it is ignored below, which lets one loop
  // serve both kinds.
  for (const auto& [key, member] : value.items()) {
    if (!first) out += ',';
    first = false;
    if (pretty) {
      out += '\n';
      out.append(2 * (level + 1), ' ');
    }
    if (object) {
      out += render_script::quoted(key);
      out += pretty ? ": " : ":";
    }
    write_json(out, member, pretty, level + 1);
  }
  if (pretty) {
    out += '\n';
    out.append(2 * level, ' ');
  }
  out += object ? '}' : ']';
}

// Decides whether a key can stand unquoted. Only ASCII is accepted, so a key with an accented
// letter gets quotes, as do `1st` and `data-id`. Reserved words pass, because an object literal
// allows them as member names.
bool is_identifier(std::string_view key) {
  if (key.empty() || is_ascii_digit(key[0])) return false;
  for (const char c : key) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '$') return false;
  }
  return true;
}

std::string curly_key(const std::string& key, const CurlyStyle& style) {
  if (style.quote_keys) return render_script::quoted(key);
  // In an object literal `__proto__: v` (quoted or not) sets the prototype instead of adding a
  // member; the computed form adds the member.
  if (key == "__proto__") return "[\"__proto__\"]";
  return is_identifier(key) ? key : render_script::quoted(key);
}

// Names that R reads as a plain symbol; anything else is written between backticks.
bool is_r_name(std::string_view key) {
  // Compared with the whole key further down, so `iffy` is still a plain name although it begins
  // with `if`.
  static constexpr std::string_view reserved[] = {
      "if",  "else", "repeat", "while", "function",   "for",      "next",          "break",       "TRUE",
      "FALSE", "NULL", "Inf",  "NaN",   "NA",         "NA_integer_", "NA_real_", "NA_character_", "NA_complex_",
      "in",  "..."};
  if (key.empty()) return false;
  if (!is_ascii_letter(key[0]) && key[0] != '.') return false;
  // A dot followed by a digit would be read as the start of a number, as in `.5x`.
  if (key[0] == '.' && key.size() > 1 && is_ascii_digit(key[1])) return false;
  for (const char c : key) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '.' && c != '_') return false;
  }
  for (const auto word : reserved) {
    if (key == word) return false;
  }
  // ..1, ..2, ... refer to arguments of the enclosing call.
  if (key.size() > 2 && key.substr(0, 2) == "..") {
    // The size test above keeps `..` itself out of this check, as its empty rest would count as
    // all digits. `..12` is refused, while `..1a` remains a name.
    bool digits = true;
    for (const char c : key.substr(2)) digits = digits && is_ascii_digit(c);
    if (digits) return false;
  }
  return true;
}

// A backtick name takes the escapes of a string literal.
std::string r_key(const std::string& key) { return is_r_name(key) ? key : delimited(key, '`'); }

}  // namespace

// Returns a copy, so callers may remove plot_params from the document afterwards. A missing or
// non-object plot_params, or one without layers, gives an empty array.
Json text::layer_list(const Json& document) {
  const auto plot = document.find("plot_params");
  if (plot != document.end() && plot->is_object() && plot->contains("layers")) return plot->at("layers");
  return Json::array();
}

// ---- document ----------------------------------------------------------------------------------

Json document_value(const RenderParams& document) {
  // The assignments below fix the order in which keys are printed; ergonomic_render_params and
  // jsx_props_value also start from the order they find.
  Json out = Json::object();
  out["schema_version"] = optional_value(document.schema_version);
  out["width"] = document.width;
  out["height"] = document.height;
  out["format"] = std::string(params::to_string(document.format));
  out["device_pixel_ratio"] = finite_or_null(document.device_pixel_ratio);
  if (document.camera_view) {
    Json camera = Json::array();
    for (const float entry : *document.camera_view) camera.push_back(finite_or_null(entry));
    out["camera_view"] = std::move(camera);
  } else {
    out["camera_view"] = nullptr;
  }
  out["aspect_ratio_mode"] = std::string(params::to_string(document.aspect_ratio_mode));
  out["aspect_ratio_alignment_mode"] = std::string(params::to_string(document.aspect_ratio_alignment_mode));
  out["view_mode"] = std::string(params::to_string(document.view_mode));
  out["plot_type"] = "LayeredPlot";
  Json layers = Json::array();
  for (const auto& layer : document.plot.layered_plot.layers) {
    Json entry = Json::object();
    entry["layer_type"] = layer.layer_type;
    // Layer parameters are free-form JSON, so the whole tree is cleaned; the typed float fields
    // are checked one by one with finite_or_null.
    entry["layer_params"] = without_non_finite(layer.layer_params);
    layers.push_back(std::move(entry));
  }
  Json plot = Json::object();
  plot["layers"] = std::move(layers);
  out["plot_params"] = std::move(plot);
  out["plot_id"] = document.plot_id;
  if (document.stores) {
    Json stores = Json::object();
    for (const auto& [name, info] : *document.stores) stores[name] = store_value(info);
    out["stores"] = std::move(stores);
  } else {
    out["stores"] = nullptr;
  }
  out["wait_for_store_gets"] = document.wait_for_store_gets;
  out["timeout"] = optional_value(document.timeout);
  out["cache_enabled"] = document.cache_enabled;
  out["svg_compression_enabled"] = document.svg_compression_enabled;
  out["svg_include_document"] = document.svg_include_document;
  out["margin_left"] = optional_float(document.margin_left);
  out["margin_right"] = optional_float(document.margin_right);
  out["margin_top"] = optional_float(document.margin_top);
  out["margin_bottom"] = optional_float(document.margin_bottom);
  out["pickable"] = document.pickable;
  out["render_backend"] = optional_name(document.render_backend);
  out["compute_backend"] = optional_name(document.compute_backend);
  return out;
}

void fill_schema_version(Json& document) {
  // contains() comes before the subscript because operator[] on a mutable object would insert the
  // missing key. A document without the key is left without it, and a version that is set is kept.
  if (document.is_object() && document.contains("schema_version") && document["schema_version"].is_null()) {
    document["schema_version"] = std::string(DEFAULT_SCHEMA_VERSION);
  }
}

// Anything but the exact string "Vector" resolves to "Raster": a missing or null format, another
// spelling such as "vector", or a document that is not an object.
std::string resolved_format(const Json& document) {
  if (document.is_object()) {
    const auto it = document.find("format");
    if (it != document.end() && it->is_string() && it->get_ref<const std::string&>() == "Vector") return "Vector";
  }
  return "Raster";
}

Json with_resolved_format(const Json& document) {
  Json copy = document;
  // An object without a format gains one here; a value that is not an object is returned
  // unchanged.
  if (copy.is_object()) copy["format"] = resolved_format(document);
  return copy;
}

Json ergonomic_render_params(const Json& document) {
  Json out = with_resolved_format(document);
  if (!out.is_object()) return out;
  // The layers must be copied out before plot_params is removed. For a document from
  // document_value, the first removal puts compute_backend in the place of plot_type, the second
  // puts render_backend in the place of plot_params, and layers is then appended at the end.
  Json layers = layer_list(out);
  swap_remove(out, "plot_type");
  swap_remove(out, "plot_params");
  out["layers"] = std::move(layers);
  return out;
}

Json jsx_props_value(const Json& document) {
  // Doubles as the list of what is passed on: a document key without an entry here, such as
  // timeout or pickable, is dropped from the props.
  static constexpr std::pair<std::string_view, std::string_view> props[] = {
      {"schema_version", "schemaVersion"},
      {"width", "width"},
      {"height", "height"},
      {"format", "format"},
      {"camera_view", "cameraMatrix"},
      {"aspect_ratio_mode", "aspectRatioMode"},
      {"aspect_ratio_alignment_mode", "aspectRatioAlignmentMode"},
      {"view_mode", "viewMode"},
      {"plot_type", "plotType"},
      {"plot_params", "plotParams"},
      {"plot_id", "plotId"},
      {"stores", "stores"},
      {"margin_left", "marginLeft"},
      {"margin_right", "marginRight"},
      {"margin_top", "marginTop"},
      {"margin_bottom", "marginBottom"},
  };
  require_object(document, kNotObject);
  Json out = Json::object();
  for (const auto& [key, value] : document.items()) {
    for (const auto& [document_key, prop] : props) {
      if (key != document_key) continue;
      // Handled before the null test, so a null format still yields a prop, "Raster". A format key
      // that is absent yields none, since the loop runs over the keys of the document and follows
      // their order.
      if (key == "format") {
        out[std::string(prop)] = resolved_format(document);
      } else if (!value.is_null()) {
        out[std::string(prop)] = value;
      }
    }
  }
  return out;
}

// ---- printers ----------------------------------------------------------------------------------

std::string number_text(double value) {
  if (!std::isfinite(value)) return "null";
  // Zero is split off because -0.0 compares equal to 0.0 and its sign would be lost without
  // signbit.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double:
  // 1234.5 gives "1.2345e+03". The longest such text has 24 characters, well within the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // The exponent is copied into a string because atoi needs a terminated one; it accepts the sign
  // and leading zero of "+03". For 1234.5 this leaves digits "12345", e = 3 and n = 5.
  const int e = std::atoi(std::string(text.substr(e_at + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  // Plain notation covers magnitudes from 1e-5 to just below 1e16; others get an exponent.
  if (e >= -5 && e <= 15) {
    if (e >= n - 1) {
      // All digits lie before the point: 1200 has digits "12" and e = 3, so two zeros are added
      // and the text is "1200.0". The ".0" keeps it a float in the target language.
      out += digits + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".0";
    } else if (e >= 0) {
      // The point falls inside the digits: with e = 3, "12345" becomes "1234.5". Since e < n - 1
      // here, at least one digit follows the point.
      out += digits.substr(0, static_cast<std::size_t>(e + 1)) + "." + digits.substr(static_cast<std::size_t>(e + 1));
    } else {
      // 0.00012 has digits "12" and e = -4, which puts three zeros after the point.
      out += "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + digits;
    }
  } else {
    // The exponent is written without padding: 1e-7 stays "1e-7", and 1.5e16 becomes "1.5e+16".
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(e));
  }
  return out;
}

std::string json_pretty(const Json& value) {
  std::string out;
  write_json(out, value, true, 0);
  return out;
}

std::string json_compact(const Json& value) {
  std::string out;
  write_json(out, value, false, 0);
  return out;
}

std::string quoted(std::string_view text) { return delimited(text, '"'); }

std::string native_raw_string(std::string_view text) {
  // The text is copied without escapes, so its fence must be longer than any run of # inside it:
  // a##b has a run of two and gets three on both sides. With none inside, one # still lets the
  // text contain double quotes.
  std::size_t longest = 0, run = 0;
  for (const char c : text) {
    run = c == '#' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string hashes(longest + 1, '#');
  return "r" + hashes + "\"" + std::string(text) + "\"" + hashes;
}

// The opening bracket goes where the caller stands, so `depth` indents just the members (one unit
// deeper) and the closing bracket. With a two-space unit and bare keys, {"a":[1]} puts `a: [` at
// two spaces, 1 at four and `]` back at two.
std::string emit_curly(const Json& value, std::size_t depth, const CurlyStyle& style) {
  if (!is_container(value)) return scalar_text(value, style.null_text, style.true_text, style.false_text);
  if (value.empty()) return value.is_array() ? "[]" : "{}";
  const std::string inner = repeat(style.unit, depth + 1);
  const std::string outer = repeat(style.unit, depth);
  std::vector<std::string> pieces;
  for (const auto& [key, member] : value.items()) {
    std::string piece = inner;
    if (value.is_object()) piece += curly_key(key, style) + ": ";
    pieces.push_back(piece + emit_curly(member, depth + 1, style));
  }
  if (value.is_array()) return "[\n" + join(pieces, ",\n") + "\n" + outer + "]";
  return "{\n" + join(pieces, ",\n") + "\n" + outer + "}";
}

std::string emit_r(const Json& value, std::size_t depth) {
  if (!is_container(value)) return scalar_text(value, "NULL", "TRUE", "FALSE");
  // An empty array and an empty object both become list(), so the difference between them does not
  // survive in R.
  if (value.empty()) return "list()";
  const std::string inner = repeat("  ", depth + 1);
  const std::string outer = repeat("  ", depth);
  std::vector<std::string> pieces;
  // Stays true while no member is null or a container. R's c() drops NULL, so c(1, NULL, 3) would
  // have two elements, and it merges nested vectors into one; list() keeps every member in its
  // place.
  bool atomic = true;
  for (const auto& [key, member] : value.items()) {
    atomic = atomic && !member.is_null() && !is_container(member);
    std::string piece = inner;
    if (value.is_object()) piece += r_key(key) + " = ";
    pieces.push_back(piece + emit_r(member, depth + 1));
  }
  // Objects are written as list() even when their members are all scalars, so that c() does not
  // coerce values of different types to one.
  const char* constructor = value.is_array() && atomic ? "c" : "list";
  return std::string(constructor) + "(\n" + join(pieces, ",\n") + "\n" + outer + ")";
}

}  // namespace varnu::render_script
