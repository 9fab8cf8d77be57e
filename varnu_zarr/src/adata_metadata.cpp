/*
 * Turns a node's attribute object into an AnnDataEncoding, and an encoding back into diagnostic
 * text. Reading goes from the tag to a variant index, from the index to a default-built
 * alternative, and from that to a list of field rules that write straight into it. The attribute
 * members are then run through the rules, and missing fields are looked for last. The variant
 * index is the shared key of the type names, the printed names and the version split, so the
 * alternatives, both name tables and kFirstV020 have to change together.
 */
#include "adata_metadata.hpp"

#include <functional>

namespace varnu_zarr::adata {
namespace {

using docread::Json;

// Merges several lambdas into one visitor. An arm naming the exact type wins over the generic auto
// arm, so an alternative without its own arm still compiles and simply yields no fields.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Indexed by the variant's position in debug_text, so the order must match AnnDataEncoding::Value.
constexpr std::array<std::string_view, 16> kVariantNames{
    "AnnData",  "Raw",         "Dict",      "NullableInteger", "NullableBoolean", "NullableStringArray",
    "AwkwardArray", "CsrMatrix", "CscMatrix", "Array", "StringArray", "String", "NumericScalar", "RecArray",
    "Categorical", "DataFrame"};

// Variants below this index carry version "0.1.0", the others "0.2.0".
constexpr std::size_t kFirstV020 = 9;

// One attribute of a variant: its JSON key, whether it must be present, and how its value is
// read into the variant.
struct FieldRule {
  // A view, not a copy: the key text must outlive the rule, which holds for the literals used
  // here.
  std::string_view key;
  bool required;
  // Writes through a captured reference or throws; it returns nothing.
  std::function<void(const Json&)> read;
};

// The returned rule keeps a reference to `member`, so the encoding it belongs to must neither move
// nor change its alternative while the rule is in use.
template <class T, class M>
FieldRule field(std::string_view key, bool required, M& member) {
  return {key, required, [&member](const Json& value) { member = docread::read<T>(value); }};
}

// The variant's own attributes in field order (the version comes after them).
std::vector<FieldRule> extra_fields(AnnDataEncoding::Value& value) {
  return std::visit(
      Overloaded{
          [](NullableStringArray& v) {
            return std::vector<FieldRule>{field<std::optional<std::string>>("na-value", false, v.na_value)};
          },
          [](AwkwardArray& v) {
            return std::vector<FieldRule>{field<std::string>("form", true, v.form),
                                          field<uint64_t>("length", true, v.length)};
          },
          [](CsrMatrix& v) { return std::vector<FieldRule>{field<std::vector<uint64_t>>("shape", true, v.shape)}; },
          [](CscMatrix& v) { return std::vector<FieldRule>{field<std::vector<uint64_t>>("shape", true, v.shape)}; },
          [](Categorical& v) { return std::vector<FieldRule>{field<bool>("ordered", true, v.ordered)}; },
          [](DataFrame& v) {
            return std::vector<FieldRule>{field<std::vector<std::string>>("column-order", true, v.column_order),
                                          field<std::string>("_index", true, v.index)};
          },
          [](auto&) { return std::vector<FieldRule>{}; },
      },
      value);
}

// Compares the exact text, with no notion of a newer or older version: a csr_matrix (index 7,
// below 9) marked "0.2.0" is refused just as "abc" would be.
void check_version(const Json& value, std::string_view expected) {
  const std::string text = docread::read<std::string>(value);
  if (text != expected) {
    throw docread::Error("expected literal \"" + std::string(expected) + "\", got \"" + text + "\"");
  }
}

// A variant whose alternative is chosen at run time, default-constructed.
AnnDataEncoding::Value make_variant(std::size_t index) {
  AnnDataEncoding::Value out;
  // emplace needs its index at compile time, so the fold walks through all the indices and acts
  // only on the one equal to `index`. An index past the last alternative would leave the first
  // one, AnnData, in place.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (void)out.emplace<I>() : (void)0), ...);
  }(std::make_index_sequence<std::variant_size_v<AnnDataEncoding::Value>>{});
  return out;
}

// Uses the same threshold as encoding_version(), so text and check agree: index 8 gives V0_1_0,
// index 9 gives V0_2_0.
std::string version_marker(std::size_t index) { return index < kFirstV020 ? "V0_1_0" : "V0_2_0"; }

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

}  // namespace

std::string_view AnnDataEncoding::encoding_version() const {
  return value.index() < kFirstV020 ? "0.1.0" : "0.2.0";
}

AnnDataEncoding AnnDataEncoding::read(const Json& attributes) {
  if (!attributes.is_object()) throw docread::invalid_type_of(attributes, "internally tagged enum AnnDataEncoding");
  const auto tag = attributes.find("encoding-type");
  if (tag == attributes.end()) throw docread::missing_field("encoding-type");
  if (!tag->is_string()) throw docread::invalid_type_of(*tag, "variant identifier");
  const std::size_t index = docread::variant_index(tag->get_ref<const std::string&>(), kTypeNames);

  AnnDataEncoding out{make_variant(index)};
  // The rules point into out.value, so `out` has to stay where it is until the members have been
  // read.
  std::vector<FieldRule> fields = extra_fields(out.value);
  const std::string_view version = out.encoding_version();
  // Added last, so that a missing version is reported only after the variant's own missing fields.
  fields.push_back({"encoding-version", true, [version](const Json& v) { check_version(v, version); }});

  std::vector<bool> seen(fields.size(), false);
  // The members drive the outer loop, so a wrong value is reported before a missing field: a
  // csr_matrix with no shape and version "0.2.0" fails on the version, not on the shape.
  for (auto it = attributes.begin(); it != attributes.end(); ++it) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != it.key()) continue;
      fields[i].read(it.value());
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // An optional field that was not seen keeps its default, so a missing "na-value" stays an
    // empty optional.
    if (!seen[i] && fields[i].required) throw docread::missing_field(fields[i].key);
  }
  return out;
}

std::string debug_text(const AnnDataEncoding& encoding) {
  const auto shape_text = [](const std::vector<uint64_t>& shape) {
    std::vector<std::string> items;
    for (uint64_t n : shape) items.push_back(std::to_string(n));
    return "shape: " + list_text(items);
  };
  const std::vector<std::string> fields = std::visit(
      Overloaded{
          [](const NullableStringArray& v) {
            return std::vector<std::string>{"na_value: " +
                                            (v.na_value ? "Some(" + docread::quote_string(*v.na_value) + ")" : "None")};
          },
          [](const AwkwardArray& v) {
            return std::vector<std::string>{"form: " + docread::quote_string(v.form), "length: " + std::to_string(v.length)};
          },
          [&](const CsrMatrix& v) { return std::vector<std::string>{shape_text(v.shape)}; },
          [&](const CscMatrix& v) { return std::vector<std::string>{shape_text(v.shape)}; },
          [](const Categorical& v) {
            return std::vector<std::string>{std::string("ordered: ") + (v.ordered ? "true" : "false")};
          },
          [](const DataFrame& v) {
            std::vector<std::string> names;
            for (const auto& name : v.column_order) names.push_back(docread::quote_string(name));
            return std::vector<std::string>{"column_order: " + list_text(names), "index: " + docread::quote_string(v.index)};
          },
          [](const auto&) { return std::vector<std::string>{}; },
      },
      encoding.value);
  std::string out = std::string(kVariantNames[encoding.value.index()]) + " { ";
  // Each field can end in a comma because the version always follows; a variant without fields
  // gives Dict { encoding_version: V0_1_0 }.
  for (const auto& f : fields) out += f + ", ";
  return out + "encoding_version: " + version_marker(encoding.value.index()) + " }";
}

}  // namespace varnu_zarr::adata
