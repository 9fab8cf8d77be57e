/*
 * Words the reader's error messages, matches variant names, and keeps number lists packed as JSON
 * binary values whose subtype tells the element type. A found value passes through describe into
 * an Error, and the prepend calls then build that error's path from the innermost step outwards.
 * NumberListWriter collects numbers, moving integers to a wider type when their range asks for it,
 * until finish gives up the bytes. NumberList views such bytes without owning them, and as_array
 * or expand_number_lists turn them back into plain arrays.
 */
#include "docread/docread.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace docread {

// Gives the shortest digits that read back as the same double, in positional notation. Whole
// numbers come out without a decimal point, so 3.0 gives "3"; describe_float adds the ".0".
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // The shortest form has at most 17 digits plus sign, point and exponent, so 64 bytes suffice and
  // res.ec is not looked at.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  // std::stoi accepts the leading plus of an exponent such as "+20", which std::from_chars would
  // refuse.
  const int exponent = std::stoi(std::string(sci.substr(e_pos + 1)));
  std::string out;
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // 2.5 has digits "25" and exponent 0, so point is 1 and the result "2.5". 1e-7 gives point -6,
  // so six zeros follow "0." before the 1. 1e20 gives point 21 with one digit, so 20 zeros are
  // appended.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Escapes control characters and the soft hyphen; other bytes pass through as they are, so UTF-8
// text such as "é" stays readable. The input is not checked for valid UTF-8.
std::string quote_string(std::string_view text) {
  std::string out = "\"";
  const auto hex_escape = [&](unsigned code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      hex_escape(c);
    } else if (c == 0xc2 && i + 1 < text.size()) {
      // U+0080..U+009F (C1 controls) and U+00AD (soft hyphen) are not printable.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((next >= 0x80 && next <= 0x9f) || next == 0xad) {
        hex_escape(next);
        // Skips the second byte, which would otherwise be copied raw after its own escape.
        ++i;
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The dot is left out before an index and before an empty path: "values" over "[1]" gives
// "values[1]", "outline" over "color_mode" gives "outline.color_mode".
std::string path_under_key(std::string_view key, std::string_view path) {
  std::string out(key);
  if (!path.empty() && path.front() != '[') out.push_back('.');
  return out.append(path);
}

std::string path_under_index(std::size_t index, std::string_view path) {
  std::string out = "[" + std::to_string(index) + "]";
  if (!path.empty() && path.front() != '[') out.push_back('.');
  return out.append(path);
}

// Must be called from the inside out while the error travels up: "[2]", then "values", then "c"
// yields "c.values[2]".
void Error::prepend_key(std::string_view key) { path_ = path_under_key(key, path_); }
void Error::prepend_index(std::size_t index) { path_ = path_under_index(index, path_); }

std::string describe_unsigned(uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_signed(int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_float(double value) {
  std::string text = format_float(value);
  // Marks whole floats as floats, so 2.0 is not reported like the integer 2. NaN and the
  // infinities keep their bare names.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string describe_string(std::string_view text) { return "string " + quote_string(text); }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

// Containers are named by kind without their contents. A number list is called a sequence, so its
// messages match those for the array it stands for; null ends up as "unit value".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return describe_bool(value.get<bool>());
    case Json::value_t::number_unsigned: return describe_unsigned(value.get<uint64_t>());
    case Json::value_t::number_integer: return describe_signed(value.get<int64_t>());
    case Json::value_t::number_float: return describe_float(value.get<double>());
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "sequence";  // a number list
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

namespace {

template <class S>
std::string join_one_of(std::span<const S> names) {
  switch (names.size()) {
    case 0: return "there are no variants";
    case 1: return "`" + std::string(names[0]) + "`";
    case 2: return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Exact, case-sensitive search whose index is the variant's position in names. No match throws an
// Error that lists the names.
template <class S>
std::size_t find_variant(std::string_view name, std::span<const S> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw Error("unknown variant `" + std::string(name) + "`, expected " + join_one_of(names));
}

// Accepts "Name" or {"Name": null}. The key is matched before its value is judged, so a wrong name
// is reported even if the value is wrong too.
template <class S>
std::size_t read_variant(const Json& value, std::span<const S> names) {
  if (value.is_string()) return find_variant(value.get_ref<const std::string&>(), names);
  if (!value.is_object()) throw invalid_type_of(value, "string or map");
  // This check also keeps begin() from being dereferenced on an empty object.
  if (value.size() != 1) throw invalid_value("map", "map with a single key");
  const auto it = value.begin();
  const std::size_t index = find_variant(it.key(), names);
  if (!it.value().is_null()) throw invalid_type_of(it.value(), "unit");
  return index;
}

}  // namespace

std::string expected_one_of(std::span<const std::string_view> names) { return join_one_of(names); }

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
  return Error("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_type_of(const Json& found, std::string_view expected) {
  return invalid_type(describe(found), expected);
}
Error invalid_value_of(const Json& found, std::string_view expected) {
  return invalid_value(describe(found), expected);
}
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
Error missing_field(std::string_view field) {
  return Error("missing field `" + std::string(field) + "`");
}
Error duplicate_field(std::string_view field) {
  return Error("duplicate field `" + std::string(field) + "`");
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  return Error("unknown variant `" + std::string(name) + "`, expected " + join_one_of(variants));
}
Error unknown_variant(std::string_view name, std::span<const std::string> variants) {
  return Error("unknown variant `" + std::string(name) + "`, expected " + join_one_of(variants));
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

namespace {

// The default branch covers the 64-bit integers and kF64.
std::size_t element_width(NumberList::Type type) {
  switch (type) {
    case NumberList::kU8:
    case NumberList::kI8: return 1;
    case NumberList::kU16:
    case NumberList::kI16: return 2;
    case NumberList::kU32:
    case NumberList::kI32: return 4;
    default: return 8;
  }
}

// The narrowest element type for integers from low to high (low <= 0 <= high).
std::optional<NumberList::Type> integer_type(int64_t low, uint64_t high) {
  if (low >= 0) {
    if (high <= std::numeric_limits<uint8_t>::max()) return NumberList::kU8;
    if (high <= std::numeric_limits<uint16_t>::max()) return NumberList::kU16;
    if (high <= std::numeric_limits<uint32_t>::max()) return NumberList::kU32;
    return NumberList::kU64;
  }
  // No 64-bit type spans both a negative number and one above the int64_t maximum.
  if (high > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto fits = [&](auto type_max, auto type_min) {
    return low >= static_cast<int64_t>(type_min) && high <= static_cast<uint64_t>(type_max);
  };
  // Both ends must fit: low -1 with high 200 passes over kI8, whose maximum is 127, and takes
  // kI16.
  if (fits(std::numeric_limits<int8_t>::max(), std::numeric_limits<int8_t>::min())) return NumberList::kI8;
  if (fits(std::numeric_limits<int16_t>::max(), std::numeric_limits<int16_t>::min())) return NumberList::kI16;
  if (fits(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min())) return NumberList::kI32;
  return NumberList::kI64;
}

}  // namespace

// The value must be binary and must outlive this view, which keeps a pointer into its bytes. size_
// counts elements, not bytes.
NumberList::NumberList(const Json& value) {
  const auto& binary = value.get_binary();
  bytes_ = binary.data();
  type_ = static_cast<Type>(binary.subtype());
  size_ = binary.size() / element_width(type_);
}

Json NumberList::element(std::size_t i) const {
  return visit([&]<class S>(std::type_identity<S>) -> Json {
    const S v = stored<S>(i);
    if constexpr (std::is_floating_point_v<S>) {
      return v;
    } else if constexpr (std::is_unsigned_v<S>) {
      return static_cast<uint64_t>(v);
    } else {
      // JSON parsing yields unsigned numbers for non-negative integers, so signed storage has to
      // do the same for an element to have the kind its text would give.
      if (v >= 0) return static_cast<uint64_t>(v);
      return static_cast<int64_t>(v);
    }
  });
}

Json NumberList::expanded() const {
  Json out = Json::array();
  auto& elements = out.get_ref<Json::array_t&>();
  elements.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) elements.push_back(element(i));
  return out;
}

NumberListWriter::NumberListWriter(Kind kind, std::size_t capacity, std::vector<std::uint8_t> storage)
    : bytes_(std::move(storage)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      type_(kind == Kind::Floats ? NumberList::kF64 : NumberList::kU8) {
  bytes_.resize(capacity_ * element_width(type_));
  if (kind == Kind::Integers) type_high_ = std::numeric_limits<uint8_t>::max();
}

void NumberListWriter::grow() {
  capacity_ *= 2;
  bytes_.resize(capacity_ * element_width(type_));
}

bool NumberListWriter::push_integer(uint64_t value) {
  if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return push_integer(static_cast<int64_t>(value));
  }
  // A refusal leaves the list as it was, so the elements pushed before can still be finished.
  if (!admit(low_, std::max(high_, value))) return false;
  if (size_ == capacity_) grow();
  put(value);
  return true;
}

// low and high must cover the elements already written as well as the new one; the conversion
// below relies on that to keep each value. Returning false changes nothing.
bool NumberListWriter::admit(int64_t low, uint64_t high) {
  const auto type = integer_type(low, high);
  if (!type) return false;
  low_ = low;
  high_ = high;
  const auto set_range = [&]<class T>(std::type_identity<T>) {
    type_low_ = static_cast<int64_t>(std::numeric_limits<T>::min());
    type_high_ = static_cast<uint64_t>(std::numeric_limits<T>::max());
  };
  NumberList::visit_type(*type, set_range);
  if (*type == type_) return true;
  // Rewrite the elements so far in the wider type.
  std::vector<std::uint8_t> wider(capacity_ * element_width(*type));
  // Wrapping the old bytes lets NumberList read them, which needs type_ to still be the old type
  // here. The new type may be equally wide: a -1 after 3 turns kU8 into kI8.
  const Json old_list = Json::binary(std::move(bytes_), type_);
  const NumberList old(old_list);
  const NumberList::Type new_type = *type;
  // The outer visit picks the destination type and the inner one the source type, so one loop
  // serves each pairing.
  const auto write = [&]<class D>(std::type_identity<D>) {
    old.visit([&]<class S>(std::type_identity<S>) {
      if constexpr (!std::is_floating_point_v<S>) {
        for (std::size_t i = 0; i < size_; ++i) {
          const D v = static_cast<D>(old.stored<S>(i));
          std::memcpy(wider.data() + sizeof(D) * i, &v, sizeof(D));
        }
      }
    });
  };
  NumberList::visit_type(new_type, write);
  bytes_ = std::move(wider);
  type_ = new_type;
  return true;
}

Json NumberListWriter::finish() && {
  // Cuts off unused capacity, which NumberList would otherwise count as elements.
  bytes_.resize(size_ * element_width(type_));
  return Json::binary(std::move(bytes_), type_);
}

// Works at any depth. Elements are moved through the recursion, so plain parts of the tree are not
// copied.
Json expand_number_lists(Json value) {
  if (NumberList::is(value)) return NumberList(value).expanded();
  if (value.is_structured()) {
    for (auto& element : value) element = expand_number_lists(std::move(element));
  }
  return value;
}

// The result refers either to value or to storage, so both must outlive it. A value that is no
// number list comes back unchanged, even when it is no array, and its kind remains for the caller
// to check.
const Json& as_array(const Json& value, Json& storage) {
  if (!NumberList::is(value)) return value;
  storage = NumberList(value).expanded();
  return storage;
}

std::size_t read_variant_index(const Json& value, std::span<const std::string_view> names) {
  return read_variant(value, names);
}
std::size_t read_variant_index(const Json& value, std::span<const std::string> names) {
  return read_variant(value, names);
}
std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
  return find_variant(name, names);
}
std::size_t variant_index(std::string_view name, std::span<const std::string> names) {
  return find_variant(name, names);
}

}  // namespace docread
