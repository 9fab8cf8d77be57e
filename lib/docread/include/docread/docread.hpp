#pragma once
// Reading typed values out of JSON documents with precise, stable error messages.
//
// Every failure throws docread::Error with one of these messages:
//   "missing field `{}`", "duplicate field `{}`", "unknown variant `{}`, expected {}",
//   "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//   "invalid length {}, expected {}".
// Its path() says where in the value read the failing value stands ("fill_color.color_params[0]").
//
// A type T is readable when one of these holds:
//   * T is an integer, float, bool, std::string, Json, std::optional<U>, std::vector<U>,
//     std::array<U, N>, std::tuple<...>, std::pair<A, B> or std::map<std::string, U> of readable types;
//   * T is an enum with a docread::EnumNames<T> specialisation (read as a plain enum);
//   * T has a static member `docread_spec()` returning an object with `T read(const Json&) const`
//     (a Record<T>, a TaggedEnum<T>, ...);
//   * docread::Reader<T> is specialised with `static T read(const Json&)`.
//
// Declaring a record:
//   struct Params {
//     std::vector<float> xs;
//     float size = 1.0f;                 // default kept when the key is absent
//     std::optional<float> min;          // may be absent from an object, required in array form
//     static const docread::Record<Params>& docread_spec() {
//       static const docread::Record<Params> r("Params", {
//           docread::required("xs", &Params::xs),
//           docread::defaulted("size", &Params::size),
//           docread::optional("min", &Params::min)});
//       return r;
//     }
//   };
//   Params p = docread::read<Params>(json);
//
// Number lists: a list of numbers that arrives in one piece (a column of a document) may be held
// as one JSON value instead of one JSON value per element (see NumberList below). Every reader
// here takes such a value as the array of its numbers, with the same results and messages.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace docread {

using Json = nlohmann::ordered_json;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Error(const std::string& message, std::string path) : std::runtime_error(message), path_(std::move(path)) {}

  // Where the failing value stands inside the value read, from the outside in: keys joined by
  // ".", element indexes as "[i]" ("fill_color.color_params[0]"); empty for the value read itself.
  // Each reader of a record, enumeration or container puts its key or index in front as the error
  // leaves it; the message itself stays as it is.
  const std::string& path() const { return path_; }
  void prepend_key(std::string_view key);
  void prepend_index(std::size_t index);

 private:
  std::string path_;
};

// A path as Error::path() writes it, with `key` (or element `index`) put in front: for readers
// of other kinds that say where their own failures stand in the same way.
std::string path_under_key(std::string_view key, std::string_view path);
std::string path_under_index(std::size_t index, std::string_view path);

// Runs `read` for the value under `key` (or at element `index`); an Error leaving it gets that
// key (or index) in front of its path.
template <class F>
decltype(auto) under_key(std::string_view key, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (Error& e) {
    e.prepend_key(key);
    throw;
  }
}
template <class F>
decltype(auto) under_index(std::size_t index, F&& read) {
  try {
    return std::forward<F>(read)();
  } catch (Error& e) {
    e.prepend_index(index);
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Message pieces

// A float as it appears in messages: shortest round-trip digits in positional notation
// ("0.1", "100000000000000000000", "2"), "NaN", "inf", "-inf".
std::string format_float(double value);
// The text inside double quotes with quotes, backslashes and control characters escaped.
std::string quote_string(std::string_view text);

// Descriptions of a value found where something else was expected.
std::string describe_unsigned(uint64_t value);  // integer `5`
std::string describe_signed(int64_t value);     // integer `-5`
std::string describe_float(double value);       // floating point `2.0`
std::string describe_string(std::string_view text);  // string "abc"
std::string describe_bool(bool value);          // boolean `true`
std::string describe(const Json& value);        // any of the above, "unit value", "sequence", "map"

// The expected part of an unknown-variant message: "there are no variants", "`A`", "`A` or `B`",
// "one of `A`, `B`, `C`".
std::string expected_one_of(std::span<const std::string_view> names);

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_type_of(const Json& found, std::string_view expected);
Error invalid_value_of(const Json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants);
Error unknown_variant(std::string_view name, std::span<const std::string> variants);

// "struct {name} with {count} element(s)"
std::string struct_with_elements(std::string_view name, std::size_t count);

inline constexpr std::string_view kFewerElements = "fewer elements in array";

// ---------------------------------------------------------------------------------------------
// Number lists
//
// A number list is a JSON byte-array value that holds a list of numbers of one kind, in native
// byte order: floats as f64; integers in the narrowest of u8, u16, u32 and u64 that holds them all
// when none is negative, else in the narrowest of i8, i16, i32 and i64. The subtype names the
// element type. The list stands for the JSON array of its numbers (a non-negative integer as an
// unsigned JSON integer, a negative one as a signed JSON integer, a float, NaN and infinities
// included, as a JSON float), in one allocation of 1 to 8 bytes an element instead of a JSON value
// of 16 each, with nothing to walk when it is dropped. JSON has no byte arrays of its own, so a
// byte-array value met by these readers is always a number list.

class NumberList {
 public:
  // True when `value` is a number list.
  static bool is(const Json& value) { return value.is_binary(); }
  // The list `value` holds; `value` must be one.
  explicit NumberList(const Json& value);

  std::size_t size() const { return size_; }
  // Calls f(std::type_identity<S>{}) with the element type S the list stores (double, or one of
  // the eight integer types) and returns what it returns.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_type(type_, std::forward<F>(f));
  }
  // Element i as stored; S must be the list's element type.
  template <class S>
  S stored(std::size_t i) const {
    S v;
    std::memcpy(&v, bytes_ + sizeof(S) * i, sizeof(S));
    return v;
  }
  // Element i as the JSON number it stands for.
  Json element(std::size_t i) const;
  // The JSON array the list stands for.
  Json expanded() const;

  // Subtypes: the element type.
  enum Type : std::uint8_t { kF64 = 1, kU8, kU16, kU32, kU64, kI8, kI16, kI32, kI64 };

  // Calls f(std::type_identity<S>{}) with the element type S of `type`.
  template <class F>
  static decltype(auto) visit_type(Type type, F&& f) {
    switch (type) {
      case kU8: return f(std::type_identity<uint8_t>{});
      case kU16: return f(std::type_identity<uint16_t>{});
      case kU32: return f(std::type_identity<uint32_t>{});
      case kU64: return f(std::type_identity<uint64_t>{});
      case kI8: return f(std::type_identity<int8_t>{});
      case kI16: return f(std::type_identity<int16_t>{});
      case kI32: return f(std::type_identity<int32_t>{});
      case kI64: return f(std::type_identity<int64_t>{});
      default: return f(std::type_identity<double>{});
    }
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  Type type_;
};

// Writes a number list element by element: all floats, or all integers. An integer list starts
// as u8 and widens, rewriting what it holds, when an element does not fit.
class NumberListWriter {
 public:
  enum class Kind { Floats, Integers };
  // Room for `capacity` elements to start with, in `storage` when its capacity is large enough
  // (a buffer an earlier list no longer needs: its memory is in place already); what it holds is
  // written over.
  NumberListWriter(Kind kind, std::size_t capacity, std::vector<std::uint8_t> storage = {});

  void push_float(double value) {
    if (size_ == capacity_) grow();
    std::memcpy(bytes_.data() + 8 * size_++, &value, 8);
  }
  // Room for `count` more floats, for a writer that fills many at once: 8 bytes each, in the
  // machine's byte order, as push_float writes them. Floats lists only.
  std::uint8_t* append_floats(std::size_t count) {
    while (capacity_ - size_ < count) grow();
    std::uint8_t* room = bytes_.data() + 8 * size_;
    size_ += count;
    return room;
  }
  // False, writing nothing, when the list cannot hold the integer beside the others: a negative
  // one beside one above the i64 range, or the other way round.
  bool push_integer(int64_t value) {
    const uint64_t high = value > 0 ? static_cast<uint64_t>(value) : 0;
    if (value < type_low_ || high > type_high_) {
      if (!admit(std::min(low_, value), std::max(high_, high))) return false;
    }
    low_ = std::min(low_, value);
    high_ = std::max(high_, high);
    if (size_ == capacity_) grow();
    switch (type_) {
      case NumberList::kU8: put(static_cast<uint8_t>(value)); break;
      case NumberList::kU16: put(static_cast<uint16_t>(value)); break;
      case NumberList::kU32: put(static_cast<uint32_t>(value)); break;
      case NumberList::kU64: put(static_cast<uint64_t>(value)); break;
      case NumberList::kI8: put(static_cast<int8_t>(value)); break;
      case NumberList::kI16: put(static_cast<int16_t>(value)); break;
      case NumberList::kI32: put(static_cast<int32_t>(value)); break;
      default: put(value); break;
    }
    return true;
  }
  bool push_integer(uint64_t value);
  Json finish() &&;

 private:
  template <class S>
  void put(S value) {
    std::memcpy(bytes_.data() + sizeof(S) * size_++, &value, sizeof(S));
  }
  void grow();
  // Makes the elements so far and every integer in low..high fit, widening the element type (and
  // rewriting the elements) when needed; false when no element type holds that range.
  bool admit(int64_t low, uint64_t high);

  std::vector<std::uint8_t> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_;
  NumberList::Type type_;
  // The range of the elements so far (low_ <= 0 <= high_) and the range the element type holds.
  int64_t low_ = 0;
  uint64_t high_ = 0;
  int64_t type_low_ = 0;
  uint64_t type_high_ = 0;
};

// `value` itself, or, when it is a number list, `storage` filled with the JSON array it stands
// for. For readers that walk arrays element by element.
const Json& as_array(const Json& value, Json& storage);

// `value` with every number list inside it, at any depth, replaced by the JSON array it stands
// for: plain JSON for code that walks values itself instead of through these readers.
Json expand_number_lists(Json value);

// ---------------------------------------------------------------------------------------------
// Readers

template <class T>
struct Reader;

template <class T>
T read(const Json& value) {
  return Reader<T>::read(value);
}

// Names of a plain enumeration, in the order of its values (0, 1, ...). Specialise as
//   template <> struct docread::EnumNames<Mode> {
//     static constexpr std::array<std::string_view, 2> names{"A", "B"};
//   };
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// Reads a variant name given as a string or as an object {"Name": null}; returns its index.
std::size_t read_variant_index(const Json& value, std::span<const std::string_view> names);
std::size_t read_variant_index(const Json& value, std::span<const std::string> names);
// The index of `name` among `names`, or unknown_variant.
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names);
std::size_t variant_index(std::string_view name, std::span<const std::string> names);

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

namespace detail {

template <class T>
inline constexpr bool always_false = false;

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}

template <class I>
I integer_from_unsigned(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<I>::max())) throw invalid_value(describe_unsigned(v), int_name<I>());
  return static_cast<I>(v);
}

template <class I>
I integer_from_signed(int64_t v) {
  if constexpr (std::is_signed_v<I>) {
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      throw invalid_value(describe_signed(v), int_name<I>());
    }
  } else {
    if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      throw invalid_value(describe_signed(v), int_name<I>());
    }
  }
  return static_cast<I>(v);
}

template <class I>
I read_integer(const Json& value) {
  if (value.is_number_unsigned()) return integer_from_unsigned<I>(value.get<uint64_t>());
  if (value.is_number_integer()) return integer_from_signed<I>(value.get<int64_t>());
  throw invalid_type_of(value, int_name<I>());
}

template <class T>
inline constexpr bool is_number_type = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// A stored number list element read as T (an integer or floating-point type), exactly as
// read<T> reads the JSON number it stands for.
template <class T, class S>
T number_as(S v) {
  if constexpr (std::is_floating_point_v<S>) {
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<T>(v);
    } else {
      throw invalid_type(describe_float(v), int_name<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return v >= 0 ? static_cast<T>(static_cast<uint64_t>(v)) : static_cast<T>(static_cast<int64_t>(v));
  } else if constexpr (std::is_unsigned_v<S>) {
    return integer_from_unsigned<T>(v);
  } else {
    return v >= 0 ? integer_from_unsigned<T>(static_cast<uint64_t>(v)) : integer_from_signed<T>(v);
  }
}

// True when every S is a T of the same value: no element can fail and none needs more than a cast.
template <class T, class S>
constexpr bool holds_every_of() {
  if constexpr (std::is_integral_v<T> && std::is_integral_v<S>) {
    return std::in_range<T>(std::numeric_limits<S>::min()) && std::in_range<T>(std::numeric_limits<S>::max());
  } else {
    return false;
  }
}
template <class T, class S>
inline constexpr bool holds_every = holds_every_of<T, S>();

}  // namespace detail

// Every element of a number list read as T into out[0, list.size()), as read<std::vector<T>>
// reads the list (a failing element's index in front of the error's path).
template <class T>
  requires detail::is_number_type<T>
void read_numbers_into(const NumberList& list, T* out) {
  const std::size_t n = list.size();
  list.visit([&]<class S>(std::type_identity<S>) {
    if constexpr (detail::holds_every<T, S>) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(list.stored<S>(i));
    } else {
      std::size_t i = 0;
      try {
        for (; i < n; ++i) out[i] = detail::number_as<T>(list.stored<S>(i));
      } catch (Error& e) {
        e.prepend_index(i);
        throw;
      }
    }
  });
}

namespace detail {

// Every element of a number list read as T.
template <class T, class A>
std::vector<T, A> numbers_as(const NumberList& list) {
  std::vector<T, A> out(list.size());
  read_numbers_into(list, out.data());
  return out;
}

template <class T>
std::string tuple_expected(std::size_t n) {
  return "a tuple of size " + std::to_string(n);
}

// Reads array element i of a fixed-size tuple; too short fails with the tuple's expectation.
template <class T>
T tuple_element(const Json& array, std::size_t i, std::size_t n) {
  if (i >= array.size()) throw invalid_length(i, tuple_expected<T>(n));
  return under_index(i, [&] { return read<T>(array[i]); });
}

inline void check_tuple(const Json& value, std::size_t n) {
  if (!value.is_array()) throw invalid_type_of(value, tuple_expected<void>(n));
}

inline void check_tuple_end(const Json& value, std::size_t n) {
  if (value.size() > n) throw invalid_length(value.size(), kFewerElements);
}

}  // namespace detail

// Types that describe themselves (records, tagged enums) and named enumerations.
template <class T>
struct Reader {
  static T read(const Json& value) {
    if constexpr (NamedEnum<T>) {
      return static_cast<T>(read_variant_index(value, EnumNames<T>::names));
    } else if constexpr (requires { T::docread_spec(); }) {
      return T::docread_spec().read(value);
    } else {
      static_assert(detail::always_false<T>, "no docread reader for this type");
    }
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Reader<T> {
  static T read(const Json& value) { return detail::read_integer<T>(value); }
};

template <>
struct Reader<bool> {
  static bool read(const Json& value) {
    if (!value.is_boolean()) throw invalid_type_of(value, "a boolean");
    return value.get<bool>();
  }
};

template <class T>
  requires std::floating_point<T>
struct Reader<T> {
  static T read(const Json& value) {
    if (!value.is_number()) throw invalid_type_of(value, sizeof(T) == 4 ? "f32" : "f64");
    if (value.is_number_unsigned()) return static_cast<T>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<T>(value.get<int64_t>());
    return static_cast<T>(value.get<double>());
  }
};

template <>
struct Reader<std::string> {
  static std::string read(const Json& value) {
    if (!value.is_string()) throw invalid_type_of(value, "a string");
    return value.get<std::string>();
  }
};

template <>
struct Reader<Json> {
  static Json read(const Json& value) { return expand_number_lists(value); }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<T> read(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return docread::read<T>(value);
  }
};

template <class T, class A>
struct Reader<std::vector<T, A>> {
  static std::vector<T, A> read(const Json& value) {
    if (NumberList::is(value)) {
      const NumberList list(value);
      if constexpr (detail::is_number_type<T>) {
        return detail::numbers_as<T, A>(list);
      } else {
        return read(list.expanded());
      }
    }
    if (!value.is_array()) throw invalid_type_of(value, "a sequence");
    std::vector<T, A> out;
    out.reserve(value.size());
    try {
      for (const auto& element : value) out.push_back(docread::read<T>(element));
    } catch (Error& e) {
      e.prepend_index(out.size());
      throw;
    }
    return out;
  }
};

// A column of floats, read as read<std::vector<T>> reads it except that a null element reads as
// NaN. JSON has no NaN or infinities and its writers put null in their place, so a column written
// out and read back has NaN where it had NaN or an infinity.
template <class T, class A = std::allocator<T>>
  requires std::floating_point<T>
std::vector<T, A> read_float_column(const Json& value) {
  if (!value.is_array()) return read<std::vector<T, A>>(value);
  std::vector<T, A> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_null()) {
      out.push_back(std::numeric_limits<T>::quiet_NaN());
    } else {
      out.push_back(under_index(out.size(), [&] { return docread::read<T>(element); }));
    }
  }
  return out;
}

template <class T>
struct Reader<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Json& value) {
    if (!value.is_object()) throw invalid_type_of(value, "a map");
    std::map<std::string, T> out;
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = under_key(it.key(), [&] { return docread::read<T>(*it); });
    }
    return out;
  }
};

template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
  static std::array<T, N> read(const Json& json) {
    Json storage;
    const Json& value = as_array(json, storage);
    detail::check_tuple(value, N);
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = detail::tuple_element<T>(value, i, N);
    detail::check_tuple_end(value, N);
    return out;
  }
};

template <class... Ts>
struct Reader<std::tuple<Ts...>> {
  static std::tuple<Ts...> read(const Json& json) {
    Json storage;
    const Json& value = as_array(json, storage);
    constexpr std::size_t n = sizeof...(Ts);
    detail::check_tuple(value, n);
    auto out = [&]<std::size_t... I>(std::index_sequence<I...>) {
      // Braced initialisation evaluates the elements left to right.
      return std::tuple<Ts...>{detail::tuple_element<Ts>(value, I, n)...};
    }(std::index_sequence_for<Ts...>{});
    detail::check_tuple_end(value, n);
    return out;
  }
};

template <class A, class B>
struct Reader<std::pair<A, B>> {
  static std::pair<A, B> read(const Json& value) {
    auto [a, b] = Reader<std::tuple<A, B>>::read(value);
    return {std::move(a), std::move(b)};
  }
};

// ---------------------------------------------------------------------------------------------
// Records: read from an object (keys in any order, unknown keys skipped) or from an array of the
// field values in declaration order.

enum class Presence {
  Required,   // must be present in either form
  Defaulted,  // may be absent in either form (trailing positions of the array form)
  Optional,   // may be absent from an object; must be present (null allowed) in the array form
};

// ---------------------------------------------------------------------------------------------
// Documentation: what each reader takes, described from the same declarations that read it, for
// reference pages. Types are described in words ("number", "array of string", `one of "A", "B"`);
// a named type (a record, a tagged enumeration, a spec or reader with `describe`) is written as its
// name in backticks, described once in a Glossary; keys take their meanings from Field::means.

struct FieldDoc {
  std::string key;
  Presence presence;
  std::string type;                          // the JSON the value takes; empty when unknown
  std::optional<std::string> default_value;  // the value a key left out keeps, as JSON text
  std::string meaning;                       // one line; empty when the declaration gives none
};

struct VariantDoc {
  std::string name;
  std::string content;  // the JSON its content takes
};

// A named type: a record (`fields`), or a tagged enumeration (`variants`, named under `tag_key`,
// their content under `content_key`).
struct TypeDoc {
  std::string name = {};
  std::string tag_key = {};
  std::string content_key = {};
  std::vector<FieldDoc> fields = {};
  std::vector<VariantDoc> variants = {};
};

// The named types met while describing others, by name.
using Glossary = std::map<std::string, TypeDoc>;

template <class T>
std::string json_type(Glossary& glossary);

namespace detail {
template <class T>
struct DocTraits {
  static constexpr int kind = 0;
};
template <class U>
struct DocTraits<std::optional<U>> {
  static constexpr int kind = 1;
  using Inner = U;
};
template <class U, class A>
struct DocTraits<std::vector<U, A>> {
  static constexpr int kind = 2;
  using Inner = U;
};
template <class U, std::size_t N>
struct DocTraits<std::array<U, N>> {
  static constexpr int kind = 3;
  using Inner = U;
};
template <class U>
struct DocTraits<std::map<std::string, U>> {
  static constexpr int kind = 4;
  using Inner = U;
};
template <class U>
struct DocTraits<std::shared_ptr<U>> {
  static constexpr int kind = 5;
  using Inner = std::remove_const_t<U>;
};
template <class... Ts>
struct DocTraits<std::tuple<Ts...>> {
  static constexpr int kind = 6;
};
template <class A, class B>
struct DocTraits<std::pair<A, B>> {
  static constexpr int kind = 6;
};

template <class Tuple>
std::string tuple_json_type(Glossary& glossary) {
  std::string out = "[";
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((out += (I == 0 ? "" : ", ") + json_type<std::tuple_element_t<I, Tuple>>(glossary)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  return out + "]";
}

inline std::string join_values(const std::vector<std::optional<std::string>>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i]) return {};
    out += (i == 0 ? "" : ", ") + *values[i];
  }
  return out + "]";
}
}  // namespace detail

// The JSON a reader of T takes, in words; the named types it refers to go into `glossary`.
template <class T>
std::string json_type(Glossary& glossary) {
  using Traits = detail::DocTraits<T>;
  if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? "integer" : "integer ≥ 0";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "any JSON";
  } else if constexpr (NamedEnum<T>) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < EnumNames<T>::names.size(); ++i) {
      out += (i == 0 ? "\"" : ", \"") + std::string(EnumNames<T>::names[i]) + "\"";
    }
    return out;
  } else if constexpr (Traits::kind == 1) {
    return json_type<typename Traits::Inner>(glossary) + " or null";
  } else if constexpr (Traits::kind == 2) {
    return "array of " + json_type<typename Traits::Inner>(glossary);
  } else if constexpr (Traits::kind == 3) {
    return "array of " + std::to_string(std::tuple_size_v<T>) + " × " + json_type<typename Traits::Inner>(glossary);
  } else if constexpr (Traits::kind == 4) {
    return "object of " + json_type<typename Traits::Inner>(glossary);
  } else if constexpr (Traits::kind == 5) {
    return json_type<typename Traits::Inner>(glossary);
  } else if constexpr (Traits::kind == 6) {
    return detail::tuple_json_type<T>(glossary);
  } else if constexpr (requires { T::docread_spec().describe(glossary); }) {
    return "`" + T::docread_spec().describe(glossary) + "`";
  } else if constexpr (requires { Reader<T>::json_type(glossary); }) {
    return Reader<T>::json_type(glossary);
  } else {
    return {};
  }
}

// `value` as JSON text, or none when it has no short form to show.
template <class T>
std::optional<std::string> json_text(const T& value) {
  using Traits = detail::DocTraits<T>;
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return std::nullopt;
    return format_float(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json(value).dump();
  } else if constexpr (std::is_same_v<T, Json>) {
    return value.dump();
  } else if constexpr (NamedEnum<T>) {
    return "\"" + std::string(enum_name(value)) + "\"";
  } else if constexpr (Traits::kind == 1) {
    if (!value) return "null";
    return json_text(*value);
  } else if constexpr (Traits::kind == 2 || Traits::kind == 3) {
    std::vector<std::optional<std::string>> elements;
    for (const auto& element : value) elements.push_back(json_text(element));
    std::string joined = detail::join_values(elements);
    if (joined.empty()) return std::nullopt;
    return joined;
  } else if constexpr (Traits::kind == 4) {
    if (value.empty()) return "{}";
    return std::nullopt;
  } else if constexpr (Traits::kind == 5) {
    if (!value) return "null";
    return json_text(*value);
  } else if constexpr (Traits::kind == 6) {
    std::vector<std::optional<std::string>> elements;
    std::apply([&](const auto&... e) { (elements.push_back(json_text(e)), ...); }, value);
    std::string joined = detail::join_values(elements);
    if (joined.empty()) return std::nullopt;
    return joined;
  } else if constexpr (requires { T::docread_spec().json_text(value); }) {
    return T::docread_spec().json_text(value);
  } else {
    return std::nullopt;
  }
}

template <class T>
struct Field {
  std::string key;
  Presence presence;
  std::function<void(T&, const Json&)> read;
  // For documentation: the key's meaning in one line, the JSON its value takes, and its value in
  // a given T as JSON text.
  std::string meaning = {};
  std::string (*type)(Glossary&) = nullptr;
  std::function<std::optional<std::string>(const T&)> value = {};

  // The field with its meaning, given beside its declaration:
  //   docread::defaulted("size", &Params::size).means("Radius of every point, in pixels")
  Field&& means(std::string text) && {
    meaning = std::move(text);
    return std::move(*this);
  }
};

namespace detail {
template <class T, class M, class F>
Field<T> make_field(std::string key, Presence presence, M T::*member, F reader) {
  return Field<T>{std::move(key), presence,
                  [member, reader = std::move(reader)](T& out, const Json& value) {
                    out.*member = reader(value);
                  },
                  {}, &json_type<M>, [member](const T& in) { return json_text(in.*member); }};
}
template <class M>
M default_reader(const Json& value) {
  return read<M>(value);
}
}  // namespace detail

template <class T, class M>
Field<T> required(std::string key, M T::*member) {
  return detail::make_field(std::move(key), Presence::Required, member, &detail::default_reader<M>);
}
template <class T, class M, class F>
Field<T> required(std::string key, M T::*member, F reader) {
  return detail::make_field(std::move(key), Presence::Required, member, std::move(reader));
}
template <class T, class M>
Field<T> defaulted(std::string key, M T::*member) {
  return detail::make_field(std::move(key), Presence::Defaulted, member, &detail::default_reader<M>);
}
template <class T, class M, class F>
Field<T> defaulted(std::string key, M T::*member, F reader) {
  return detail::make_field(std::move(key), Presence::Defaulted, member, std::move(reader));
}
template <class T, class M>
Field<T> optional(std::string key, std::optional<M> T::*member) {
  return detail::make_field(std::move(key), Presence::Optional, member,
                            &detail::default_reader<std::optional<M>>);
}
template <class T, class M, class F>
Field<T> optional(std::string key, std::optional<M> T::*member, F reader) {
  return detail::make_field(std::move(key), Presence::Optional, member, std::move(reader));
}

namespace detail {
// A value standing for a field on its own (a record field given by position, an enumeration's
// content given as the array's second element) that is a NaN or infinite float reads as null,
// as it does as the value of a key.
inline const Json& own_value(const Json& value) {
  static const Json null_value;
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return null_value;
  return value;
}
}  // namespace detail

template <class T>
class Record {
 public:
  Record(std::string name, std::vector<Field<T>> fields)
      : name_(name),
        expecting_("struct " + name),
        expecting_count_(struct_with_elements(name, fields.size())),
        fields_(std::move(fields)) {}

  // Reads into a value-initialised T; fields that are not given keep T's defaults.
  T read(const Json& value) const {
    T out{};
    read_into(out, value);
    return out;
  }

  void read_into(T& out, const Json& json) const {
    Json storage;
    const Json& value = as_array(json, storage);
    if (value.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::size_t i = find(it.key());
        if (i == fields_.size()) continue;
        if (seen[i]) throw duplicate_field(fields_[i].key);
        seen[i] = true;
        under_key(fields_[i].key, [&] { fields_[i].read(out, it.value()); });
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].presence == Presence::Required) {
          throw missing_field(fields_[i].key);
        }
      }
    } else if (value.is_array()) {
      const std::size_t n = value.size();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i < n) {
          // Named by its key, as in the object form.
          under_key(fields_[i].key, [&] { fields_[i].read(out, detail::own_value(value[i])); });
        } else if (fields_[i].presence != Presence::Defaulted) {
          throw invalid_length(n, expecting_count_);
        }
      }
      if (n > fields_.size()) throw invalid_length(n, kFewerElements);
    } else {
      throw invalid_type_of(value, expecting_);
    }
  }

  const std::string& expecting() const { return expecting_; }
  // The number of keys (the length of the full array form).
  std::size_t size() const { return fields_.size(); }
  const std::string& name() const { return name_; }

  // Enters the record's keys, in their order, into `glossary` (with the types they name) and
  // returns its name. A key's default is its value in a value-initialised T.
  std::string describe(Glossary& glossary) const {
    if (!glossary.try_emplace(name_).second) return name_;
    TypeDoc doc{.name = name_};
    const T defaults{};
    for (const auto& field : fields_) {
      doc.fields.push_back(FieldDoc{field.key, field.presence, field.type ? field.type(glossary) : std::string(),
                                    field.value ? field.value(defaults) : std::nullopt, field.meaning});
    }
    glossary[name_] = std::move(doc);
    return name_;
  }

 private:
  std::size_t find(std::string_view key) const {
    std::size_t i = 0;
    while (i < fields_.size() && fields_[i].key != key) ++i;
    return i;
  }

  std::string name_;
  std::string expecting_;
  std::string expecting_count_;
  std::vector<Field<T>> fields_;
};

// ---------------------------------------------------------------------------------------------
// Adjacently tagged enumerations: {"<tag>": "Variant", "<content>": ...} in either key order
// (other keys skipped), or ["Variant", content]. The tag may also be {"Variant": null}.

template <class T>
class TaggedEnum {
 public:
  struct Variant {
    std::string name;
    std::function<T(const Json&)> read;  // reads the content
    std::string (*content)(Glossary&) = nullptr;  // the JSON the content takes, for documentation
  };

  TaggedEnum(std::string name, std::string tag_key, std::string content_key,
             std::vector<Variant> variants)
      : name_(name),
        expecting_("adjacently tagged enum " + name),
        tag_key_(std::move(tag_key)),
        content_key_(std::move(content_key)),
        variants_(std::move(variants)) {
    for (const auto& v : variants_) names_.push_back(v.name);
  }

  T read(const Json& value) const {
    if (value.is_object()) return read_object(value);
    if (value.is_array()) return read_array(value);
    if (NumberList::is(value)) return read_array(value, NumberList(value));
    throw invalid_type_of(value, expecting_);
  }

  std::span<const std::string> names() const { return names_; }
  const std::string& name() const { return name_; }

  // Enters the enumeration's variants into `glossary` (with the types they name) and returns its
  // name.
  std::string describe(Glossary& glossary) const {
    if (!glossary.try_emplace(name_).second) return name_;
    TypeDoc doc{.name = name_, .tag_key = tag_key_, .content_key = content_key_};
    for (const auto& v : variants_) doc.variants.push_back({v.name, v.content ? v.content(glossary) : std::string()});
    glossary[name_] = std::move(doc);
    return name_;
  }

 private:
  T read_object(const Json& value) const {
    // Walks the keys that matter in document order; a content seen before the tag waits.
    auto it = value.begin();
    const auto next = [&]() -> int {  // 1: tag, 2: content, 0: no more
      for (; it != value.end(); ++it) {
        if (it.key() == tag_key_) return 1;
        if (it.key() == content_key_) return 2;
      }
      return 0;
    };
    const auto finish = [&](T result) -> T {
      ++it;
      switch (next()) {
        case 1: throw duplicate_field(tag_key_);
        case 2: throw duplicate_field(content_key_);
        default: return result;
      }
    };
    switch (next()) {
      case 1: {
        const std::size_t variant = read_tag(it.value());
        ++it;
        switch (next()) {
          case 1: throw duplicate_field(tag_key_);
          case 2: return finish(read_content(variant, it.value()));
          default: throw missing_field(content_key_);
        }
      }
      case 2: {
        const Json& content = it.value();
        ++it;
        switch (next()) {
          case 1: {
            const std::size_t variant = read_tag(it.value());
            return finish(read_content(variant, content));
          }
          case 2: throw duplicate_field(content_key_);
          default: throw missing_field(tag_key_);
        }
      }
      default: throw missing_field(tag_key_);
    }
  }

  // A number list in the array form: its first element is no variant name.
  T read_array(const Json&, const NumberList& list) const {
    if (list.size() == 0) throw invalid_length(0, expecting_);
    Error e = invalid_type_of(list.element(0), "variant identifier");
    e.prepend_key(tag_key_);
    throw e;
  }

  T read_array(const Json& value) const {
    if (value.empty()) throw invalid_length(0, expecting_);
    const Json& tag = value[0];
    const std::size_t variant = under_key(tag_key_, [&] {
      if (!tag.is_string()) throw invalid_type_of(tag, "variant identifier");
      return variant_index(tag.get_ref<const std::string&>(), names_);
    });
    if (value.size() < 2) throw invalid_length(1, expecting_);
    T result = read_content(variant, detail::own_value(value[1]));
    if (value.size() > 2) throw invalid_length(value.size(), kFewerElements);
    return result;
  }

  // The tag and the content, named by their keys in either form.
  std::size_t read_tag(const Json& tag) const {
    return under_key(tag_key_, [&] { return read_variant_index(tag, names_); });
  }
  T read_content(std::size_t variant, const Json& content) const {
    return under_key(content_key_, [&] { return variants_[variant].read(content); });
  }

  std::string name_;
  std::string expecting_;
  std::string tag_key_;
  std::string content_key_;
  std::vector<Variant> variants_;
  std::vector<std::string> names_;
};

// A tagged enum over a std::variant: alternative i is named names[i] and its content is read
// with Reader<std::variant_alternative_t<i, V>>.
template <class V>
TaggedEnum<V> tagged_variant(std::string name, std::string tag_key, std::string content_key,
                             const std::array<std::string_view, std::variant_size_v<V>>& names) {
  using Variant = typename TaggedEnum<V>::Variant;
  std::vector<Variant> variants;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (variants.push_back(Variant{std::string(names[I]),
                                [](const Json& content) {
                                  return V(std::in_place_index<I>,
                                           read<std::variant_alternative_t<I, V>>(content));
                                },
                                &json_type<std::variant_alternative_t<I, V>>}),
     ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return TaggedEnum<V>(std::move(name), std::move(tag_key), std::move(content_key),
                       std::move(variants));
}

}  // namespace docread
