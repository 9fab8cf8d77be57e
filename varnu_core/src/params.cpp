/*
 * Turns plain values that were set aside as key/value entries into typed plot and store
 * parameters, and into JSON where the content stays free-form. Each of the two public readers
 * hands its entries to one tagged-value scanner, which finds the variant name and its content and
 * passes the content to a reader for that variant. Those readers describe a record as a table of
 * keys and closures, and one generic routine fills it from a map or a sequence. Reading consumes
 * the input: values are moved out on the way, so an entry list is good for one pass. Failures are
 * thrown as docread errors carrying the key or index they occurred under.
 */
#include "params.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <span>

namespace varnu::params {

std::string_view to_string(GraphicsFormat value) { return docread::enum_name(value); }
std::string_view to_string(ViewMode value) { return docread::enum_name(value); }
std::string_view to_string(RenderBackend value) { return docread::enum_name(value); }
std::string_view to_string(render_traits::AspectRatioMode value) { return docread::enum_name(value); }
std::string_view to_string(render_traits::AspectRatioAlignmentMode value) { return docread::enum_name(value); }
std::string_view to_string(CodeFormat value) { return docread::enum_name(value); }
std::string_view to_string(BrushMode value) { return docread::enum_name(value); }
std::string_view to_string(ZarrStoreExtension value) { return docread::enum_name(value); }

namespace {

using docread::Error;

// Names the kind of a value for error messages. std::visit needs an overload for every
// alternative, so a new PlainValue alternative must be covered here too.
struct Describer {
  std::string operator()(std::monostate) const { return "unit value"; }
  std::string operator()(bool v) const { return docread::describe_bool(v); }
  std::string operator()(int64_t v) const { return docread::describe_signed(v); }
  std::string operator()(uint64_t v) const { return docread::describe_unsigned(v); }
  std::string operator()(double v) const { return docread::describe_float(v); }
  std::string operator()(const std::string& v) const { return docread::describe_string(v); }
  std::string operator()(const PlainValue::Bytes&) const { return "byte array"; }
  std::string operator()(const PlainValue::Sequence&) const { return "sequence"; }
  std::string operator()(const PlainValue::Map&) const { return "map"; }
  // Reads the same as Sequence, so an error message does not reveal which of the two forms held
  // the list.
  std::string operator()(const PlainValue::Numbers&) const { return "sequence"; }
};

// Builds the error without raising it; callers write `throw wrong_type(...)`, which also lets the
// compiler see that the path ends there.
Error wrong_type(const PlainValue& found, std::string_view expected) {
  return docread::invalid_type(describe(found), expected);
}

// Decodes each sequence to its code point, because checking bit patterns alone would let through
// overlong forms, surrogates and values above 0x10ffff. The empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte, so this guards the reads below. A lone
    // C3 at the end of a one-byte string gives 0 + 1 >= 1 and is refused.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with code 0x03, then (0x03 << 6) | 0x29
      // gives 0xe9.
      code = (code << 6) | (cc & 0x3f);
    }
    // Smallest code point that needs 1, 2 or 3 extra bytes, indexed by `extra`; entry 0 is a
    // filler, since single bytes never get here. C0 80 decodes to 0, below 0x80, and is refused as
    // overlong; ED A0 80 decodes to 0xd800, a surrogate.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

PlainValue plain_number(const Json& number) {
  // Must come before the signed test, which holds for unsigned numbers as well:
  // 18446744073709551615 taken as int64_t would turn into -1.
  if (number.is_number_unsigned()) return PlainValue{number.get<uint64_t>()};
  if (number.is_number_integer()) return PlainValue{number.get<int64_t>()};
  return PlainValue{number.get<double>()};
}

// The elements of a sequence in either form, or null when the value is no sequence. A Numbers
// sequence is spelled out into `spelled`: records and layer lists never hold numbers where they
// read well, so only readings that are about to fail come here with a long one.
PlainValue::Sequence* sequence_of(PlainValue& value, PlainValue::Sequence& spelled) {
  // Returns a pointer into `value` itself here, but into the caller's `spelled` for the Numbers
  // form, so `spelled` has to live as long as the result is used.
  if (auto* seq = std::get_if<PlainValue::Sequence>(&value.value)) return seq;
  const auto* numbers = std::get_if<PlainValue::Numbers>(&value.value);
  if (numbers == nullptr) return nullptr;
  spelled.clear();
  if (docread::NumberList::is(numbers->values)) {
    const docread::NumberList list(numbers->values);
    spelled.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) spelled.push_back(plain_number(list.element(i)));
  } else {
    spelled.reserve(numbers->values.size());
    for (const auto& number : numbers->values) spelled.push_back(plain_number(number));
  }
  return &spelled;
}

// Text where set-aside data must be text: a string, or bytes holding UTF-8.
std::string read_text(const PlainValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.value)) return *s;
  if (const auto* b = std::get_if<PlainValue::Bytes>(&value.value)) {
    // Bytes become text only after this check, so the strings stored in the parameters from byte
    // input are valid UTF-8.
    if (!valid_utf8(b->data)) throw docread::invalid_value("byte array", "a string");
    return b->data;
  }
  throw wrong_type(value, "a string");
}

// Unit means "not given"; an empty string is still a given value.
std::optional<std::string> read_optional_text(const PlainValue& value) {
  if (std::holds_alternative<std::monostate>(value.value)) return std::nullopt;
  return read_text(value);
}

// The text of a key used as a name (field or variant), or null when the key is no text.
const std::string* key_text(const PlainValue& key) {
  if (const auto* s = std::get_if<std::string>(&key.value)) return s;
  // No UTF-8 check is needed, as the bytes are only compared with known names.
  if (const auto* b = std::get_if<PlainValue::Bytes>(&key.value)) return &b->data;
  return nullptr;
}

// A variant name: text, or a map with a single entry keyed by the name whose value is unit.
// A non-negative integer key addresses the variant by position.
std::size_t read_tag(const PlainValue& value, std::span<const std::string_view> names) {
  // Bytes count as a name only when they are the key of the map form; a bare byte array fails
  // below as "string or map".
  if (const auto* s = std::get_if<std::string>(&value.value)) return docread::variant_index(*s, names);
  const auto* map = std::get_if<PlainValue::Map>(&value.value);
  if (map == nullptr) throw wrong_type(value, "string or map");
  if (map->size() != 1) throw docread::invalid_value("map", "map with a single key");
  const auto& [key, content] = map->front();
  std::size_t index = 0;
  if (const auto* name = key_text(key)) {
    index = docread::variant_index(*name, names);
  } else if (const auto* u = std::get_if<uint64_t>(&key.value)) {
    // With three store names, key 1 selects LocalStore and key 3 is refused. Only the unsigned
    // alternative is accepted, so an int64_t key ends as a wrong type even when it is positive.
    if (*u >= names.size()) {
      throw docread::invalid_value(describe(key),
                                   "variant index 0 <= i < " + std::to_string(names.size()));
    }
    index = static_cast<std::size_t>(*u);
  } else {
    throw wrong_type(key, "variant identifier");
  }
  if (!std::holds_alternative<std::monostate>(content.value)) throw wrong_type(content, "unit");
  return index;
}

// One field of a record read from plain data. In the sequence form every field must be given.
struct PlainField {
  std::string_view key;
  bool required;  // in the map form
  // The closures hold references to locals of the function that builds the table, so a table must
  // not outlive that function's record.
  std::function<void(PlainValue&)> read;
};

// Fills a record from a map keyed by field name or position, or from a sequence in table order.
// The order of `fields` is therefore part of the accepted input: moving an entry changes what
// integer keys and sequence positions mean.
void read_plain_record(PlainValue& value, std::string_view name, std::span<const PlainField> fields) {
  if (auto* map = std::get_if<PlainValue::Map>(&value.value)) {
    std::vector<bool> seen(fields.size(), false);
    for (auto& [key, content] : *map) {
      // fields.size() stands for "no such field" and leads to the skip below.
      std::size_t i = fields.size();
      if (const auto* text = key_text(key)) {
        i = 0;
        while (i < fields.size() && fields[i].key != *text) ++i;
      } else if (const auto* u = std::get_if<uint64_t>(&key.value)) {
        // An integer key addresses a field by position; others are skipped like unknown keys.
        if (*u < fields.size()) i = static_cast<std::size_t>(*u);
      } else {
        throw wrong_type(key, "field identifier");
      }
      if (i == fields.size()) continue;
      // Checked before reading, since a reader may move its content out or overwrite what the
      // first one stored. A name and its position count as the same field, so "url" together with
      // key 0 is a duplicate.
      if (seen[i]) throw docread::duplicate_field(fields[i].key);
      seen[i] = true;
      docread::under_key(fields[i].key, [&field = fields[i], &content = content] { field.read(content); });
    }
    // Optional fields that were not seen keep the defaults of the record under construction.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) throw docread::missing_field(fields[i].key);
    }
    return;
  }
  PlainValue::Sequence spelled;
  if (auto* seq = sequence_of(value, spelled)) {
    const std::size_t n = seq->size();
    // Optional fields count too: HttpStoreParams as a one-element sequence fails, and the options
    // must be given as unit to be left out.
    if (n < fields.size()) throw docread::invalid_length(n, docread::struct_with_elements(name, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      docread::under_key(fields[i].key, [&] { fields[i].read((*seq)[i]); });
    }
    // Surplus elements are reported only after the fields were read, so a bad field is the error
    // the user sees first.
    if (n > fields.size()) {
      throw docread::invalid_length(n, std::to_string(fields.size()) +
                                           (fields.size() == 1 ? " element in sequence" : " elements in sequence"));
    }
    return;
  }
  throw wrong_type(value, "struct " + std::string(name));
}

// An adjacently tagged value spread over set-aside entries: the tag and the content may come in
// either order; other entries are not looked at.
void read_flat_tagged(PlainEntries& entries, std::string_view tag_key, std::string_view content_key,
                      std::span<const std::string_view> names,
                      const std::function<void(std::size_t, PlainValue&)>& read_content) {
  // Shared by the lambdas below. next() stops on a match without stepping past it, so every search
  // after the first needs a ++pos before it or it would find the same entry again.
  std::size_t pos = 0;
  const auto next = [&]() -> int {  // 1: tag, 2: content, 0: none left
    for (; pos < entries.size(); ++pos) {
      if (entries[pos].first == tag_key) return 1;
      if (entries[pos].first == content_key) return 2;
    }
    return 0;
  };
  // Runs after the content was read and looks through the remaining entries, so a repeated tag or
  // content key fails even at the very end.
  const auto finish = [&] {
    ++pos;
    switch (next()) {
      case 1: throw docread::duplicate_field(tag_key);
      case 2: throw docread::duplicate_field(content_key);
      default: return;
    }
  };
  // Failures of the tag and of the content are named by their keys.
  const auto tag = [&](const PlainValue& value) {
    return docread::under_key(tag_key, [&] { return read_tag(value, names); });
  };
  const auto content = [&](std::size_t variant, PlainValue& value) {
    docread::under_key(content_key, [&] { read_content(variant, value); });
  };
  switch (next()) {
    case 1: {
      const std::size_t variant = tag(entries[pos].second);
      ++pos;
      switch (next()) {
        case 1: throw docread::duplicate_field(tag_key);
        case 2: content(variant, entries[pos].second); return finish();
        default: throw docread::missing_field(content_key);
      }
    }
    case 2: {
      // The content cannot be read until the variant is known, so only a reference is kept while
      // the search goes on. The entries are not resized meanwhile, which keeps it valid.
      PlainValue& given = entries[pos].second;
      ++pos;
      switch (next()) {
        case 1: content(tag(entries[pos].second), given); return finish();
        case 2: throw docread::duplicate_field(content_key);
        default: throw docread::missing_field(tag_key);
      }
    }
    default: throw docread::missing_field(tag_key);
  }
}

// Accepts any text as layer_type and converts the parameters to JSON without looking at their
// meaning.
LayerParams read_layer(PlainValue& value) {
  LayerParams layer;
  const PlainField fields[] = {
      {"layer_type", true, [&](PlainValue& v) { layer.layer_type = read_text(v); }},
      {"layer_params", true, [&](PlainValue& v) { layer.layer_params = plain_to_json(std::move(v)); }},
  };
  read_plain_record(value, "LayerParams", fields);
  return layer;
}

LayeredPlotRenderParams read_layered_plot(PlainValue& value) {
  LayeredPlotRenderParams plot;
  const PlainField fields[] = {
      {"layers", true,
       [&](PlainValue& v) {
         PlainValue::Sequence spelled;
         auto* seq = sequence_of(v, spelled);
         if (seq == nullptr) throw wrong_type(v, "a sequence");
         plot.layers.reserve(seq->size());
         for (auto& element : *seq) {
           // The size before the push is the index of the element being read, so an error in the
           // third layer is reported under index 2.
           plot.layers.push_back(docread::under_index(plot.layers.size(), [&] { return read_layer(element); }));
         }
       }},
  };
  read_plain_record(value, "LayeredPlotRenderParams", fields);
  return plot;
}

std::vector<std::pair<std::string, std::string>> read_headers(const PlainValue& value) {
  const auto* map = std::get_if<PlainValue::Map>(&value.value);
  if (map == nullptr) throw wrong_type(value, "a map");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [key, content] : *map) {
    std::string name = read_text(key);
    std::string text = read_text(content);
    // A repeated name keeps its first position and takes the last value: a=1, b=2, a=3 gives a=3,
    // b=2. Names are compared exactly, so "Accept" and "accept" stay two headers.
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != headers.end()) {
      it->second = std::move(text);
    } else {
      headers.emplace_back(std::move(name), std::move(text));
    }
  }
  return headers;
}

RequestInit read_request_init(PlainValue& value) {
  RequestInit init;
  // Makes a reader for one optional text member; it refers to the member inside `init`, not to a
  // copy.
  const auto text = [](std::optional<std::string>& field) {
    return [&field](PlainValue& v) { field = read_optional_text(v); };
  };
  const PlainField fields[] = {
      {"method", false, text(init.method)},
      {"headers", false,
       [&](PlainValue& v) {
         // Unit leaves the headers unset, while an empty map gives a set but empty list.
         if (std::holds_alternative<std::monostate>(v.value)) {
           init.headers.reset();
         } else {
           init.headers = read_headers(v);
         }
       }},
      {"body", false, text(init.body)},
      {"mode", false, text(init.mode)},
      {"credentials", false, text(init.credentials)},
      {"cache", false, text(init.cache)},
      {"redirect", false, text(init.redirect)},
      {"referrer", false, text(init.referrer)},
      {"integrity", false, text(init.integrity)},
  };
  read_plain_record(value, "RequestInit", fields);
  return init;
}

// The case numbers are positions in kStoreTypes of read_store_params; the two must be changed
// together, and the default branch serves the last name.
ZarrStoreParams read_store_content(std::size_t variant, PlainValue& value) {
  switch (variant) {
    case 0: {
      HttpStoreParams http;
      const PlainField fields[] = {
          {"url", true, [&](PlainValue& v) { http.url = read_text(v); }},
          {"options", false,
           [&](PlainValue& v) {
             if (std::holds_alternative<std::monostate>(v.value)) {
               http.options.reset();
             } else {
               http.options = read_request_init(v);
             }
           }},
      };
      read_plain_record(value, "HttpStoreParams", fields);
      return http;
    }
    case 1: {
      LocalStoreParams local;
      const PlainField fields[] = {{"path", true, [&](PlainValue& v) { local.path = read_text(v); }}};
      read_plain_record(value, "LocalStoreParams", fields);
      return local;
    }
    default: {
      MemoryStoreParams memory;
      const PlainField fields[] = {
          {"message", true, [&](PlainValue& v) { memory.message = read_text(v); }}};
      read_plain_record(value, "MemoryStoreParams", fields);
      return memory;
    }
  }
}

}  // namespace

std::string describe(const PlainValue& value) { return std::visit(Describer{}, value.value); }

PlotParams read_plot_part(PlainEntries&& set_aside) {
  static constexpr std::array<std::string_view, 1> kPlotTypes{"LayeredPlot"};
  PlotParams plot;
  // The variant index is ignored because the list has a single name, so a tag that was accepted
  // can only be 0.
  read_flat_tagged(set_aside, "plot_type", "plot_params", kPlotTypes,
                   [&](std::size_t, PlainValue& content) { plot.layered_plot = read_layered_plot(content); });
  return plot;
}

ZarrStoreParams read_store_params(PlainEntries&& set_aside) {
  static constexpr std::array<std::string_view, 3> kStoreTypes{"HttpStore", "LocalStore", "MemoryStore"};
  ZarrStoreParams store;
  read_flat_tagged(set_aside, "store_type", "store_params", kStoreTypes,
                   [&](std::size_t variant, PlainValue& content) { store = read_store_content(variant, content); });
  return store;
}

namespace {

// A list element: a NaN or infinite float stays a number (a column's missing value, say).
Json element_to_json(PlainValue value) {
  // Applies to direct elements only: [1, NaN] keeps its NaN, but in [{"a": NaN}] the number is a
  // map value and becomes null.
  if (const auto* v = std::get_if<double>(&value.value)) return *v;
  return plain_to_json(std::move(value));
}

}  // namespace

// Takes the value by copy or move and empties it while converting; callers pass std::move so that
// large columns are not duplicated. Nested sequences and maps are converted recursively.
Json plain_to_json(PlainValue value) {
  struct Converter {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(bool v) const { return v; }
    Json operator()(int64_t v) const { return v; }
    Json operator()(uint64_t v) const { return v; }
    // A key whose own value is NaN or infinite reads as null: an optional key as absent.
    Json operator()(double v) const { return std::isfinite(v) ? Json(v) : Json(nullptr); }
    Json operator()(std::string& v) const { return std::move(v); }
    Json operator()(PlainValue::Bytes&) const { throw docread::invalid_type("byte array", "any valid JSON value"); }
    Json operator()(PlainValue::Sequence& seq) const {
      Json out = Json::array();
      // Works on the underlying array so that its storage can be reserved once for all elements.
      auto& elements = out.get_ref<Json::array_t&>();
      elements.reserve(seq.size());
      for (auto& element : seq) elements.push_back(element_to_json(std::move(element)));
      return out;
    }
    Json operator()(PlainValue::Map& map) const {
      Json out = Json::object();
      // Room for every member up front: growing would copy the members already in place (the
      // ordered map cannot move them), big columns included.
      out.get_ref<Json::object_t&>().reserve(map.size());
      for (auto& [key, content] : map) {
        const auto* text = std::get_if<std::string>(&key.value);
        // Stricter than key_text: byte and integer keys are refused, since there is no field table
        // to match them against.
        if (text == nullptr) throw wrong_type(key, "a string key");
        // A repeated key is not an error here, unlike in a record; the later value replaces the
        // earlier one.
        out[*text] = plain_to_json(std::move(content));
      }
      return out;
    }
    // Handed over whole without visiting the elements, which keeps long number lists cheap and
    // leaves any NaN among them as it is.
    Json operator()(PlainValue::Numbers& numbers) const { return std::move(numbers.values); }
  };
  return std::visit(Converter{}, value.value);
}

}  // namespace varnu::params
