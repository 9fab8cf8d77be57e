// Layer parameters read through docread: a record shaped like a layer's parameters (lists,
// defaults, optional bounds, an enumeration, a tagged colour setting, maps and tuples), read from
// the JSON document in the input. Every list of numbers in the document is also written as a
// number list, which the readers must take exactly like the JSON array it stands for: the same
// values bit for bit, or the same message.

#include <docread/docread.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using docread::Json;

enum class Scale { Linear, Log, Symlog };

struct Domain {
  float low = 0, high = 1;
  static const docread::Record<Domain>& docread_spec() {
    static const docread::Record<Domain> r("Domain",
                                           {docread::required("low", &Domain::low), docread::required("high", &Domain::high)});
    return r;
  }
};

using Color = std::variant<std::array<uint8_t, 3>, std::vector<float>, std::string>;

struct Params {
  std::vector<float> xs;
  std::vector<int32_t> ids;
  float size = 1.0f;
  std::optional<double> min;
  std::optional<Domain> domain;
  Scale scale = Scale::Linear;
  std::map<std::string, uint16_t> counts;
  std::tuple<int8_t, uint64_t, double> triple;
  std::optional<std::vector<std::array<float, 2>>> points;
  Color color = std::array<uint8_t, 3>{0, 0, 0};
  std::string label;
  static const docread::Record<Params>& docread_spec() {
    using P = Params;
    static const docread::Record<P> r(
        "Params", {docread::required("xs", &P::xs), docread::defaulted("ids", &P::ids),
                   docread::defaulted("size", &P::size), docread::optional("min", &P::min),
                   docread::optional("domain", &P::domain), docread::defaulted("scale", &P::scale),
                   docread::defaulted("counts", &P::counts), docread::defaulted("triple", &P::triple),
                   docread::optional("points", &P::points),
                   docread::defaulted("color", &P::color,
                                      [](const Json& v) {
                                        static const auto e = docread::tagged_variant<Color>(
                                            "Color", "type", "value", {"Rgb", "Values", "Named"});
                                        return e.read(v);
                                      }),
                   docread::defaulted("label", &P::label)});
    return r;
  }
};

}  // namespace

template <>
struct docread::EnumNames<Scale> {
  static constexpr std::array<std::string_view, 3> names{"Linear", "Log", "Symlog"};
};

namespace {

// The number list of a JSON array of numbers of one kind; none for other values.
std::optional<Json> as_number_list(const Json& array) {
  if (!array.is_array() || array.empty()) return std::nullopt;
  bool floats = true, integers = true;
  for (const Json& e : array) {
    floats = floats && e.is_number_float();
    integers = integers && e.is_number_integer();
  }
  if (!floats && !integers) return std::nullopt;
  using W = docread::NumberListWriter;
  W writer(floats ? W::Kind::Floats : W::Kind::Integers, array.size());
  for (const Json& e : array) {
    if (floats) writer.push_float(e.get<double>());
    else if (e.is_number_unsigned() ? !writer.push_integer(e.get<uint64_t>()) : !writer.push_integer(e.get<int64_t>()))
      return std::nullopt;  // a mix the list cannot hold stays a JSON array
  }
  return std::move(writer).finish();
}

// `value` with every list of numbers in it turned into a number list.
Json with_number_lists(const Json& value) {
  if (auto list = as_number_list(value)) return *list;
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(with_number_lists(e));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = with_number_lists(it.value());
    return out;
  }
  return value;
}

// The outcome of reading T: its bytes for lists of numbers, "ok" otherwise, or the message.
template <class T>
std::string outcome(const Json& value) {
  try {
    T v = docread::read<T>(value);
    if constexpr (requires { v.data(); v.size(); typename T::value_type; }) {
      return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(typename T::value_type));
    }
    return "ok";
  } catch (const docread::Error& e) {
    return std::string("error: ") + e.what();
  }
}

template <class... T>
void compare_forms(const Json& plain, const Json& listed) {
  (
      [&] {
        std::string a = outcome<T>(plain), b = outcome<T>(listed);
        FUZZ_CHECK(a == b, "a number list reads unlike its array:\n  array: %s\n  list:  %s", a.c_str(), b.c_str());
      }(),
      ...);
}

void walk(const Json& value) {
  if (auto list = as_number_list(value)) {
    compare_forms<std::vector<float>, std::vector<double>, std::vector<int8_t>, std::vector<uint8_t>,
                  std::vector<int16_t>, std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>,
                  std::vector<int64_t>, std::vector<uint64_t>, std::array<float, 2>, std::tuple<uint8_t, double>>(
        value, *list);
    FUZZ_CHECK(docread::expand_number_lists(*list) == value,
               "a number list does not expand to its array");
  }
  if (value.is_structured())
    for (const Json& e : value) walk(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Text that is not JSON never reaches the readers (the JSON parser itself is not ours).
  Json doc = Json::parse(fuzz::text(data, size), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  std::string plain = outcome<Params>(doc);
  std::string listed = outcome<Params>(with_number_lists(doc));
  FUZZ_CHECK(plain == listed, "the record reads differently with number lists:\n  %s\n  %s", plain.c_str(),
             listed.c_str());
  walk(doc);
  return 0;
}
