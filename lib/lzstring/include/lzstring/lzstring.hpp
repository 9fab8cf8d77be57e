// LZ-String compression (format of lz-string 1.5.0), plain `compress` at 16 bits per output unit.
//
// The input is a sequence of UTF-16 code units; any unit value is allowed, including lone
// surrogates. The output is a sequence of 16-bit units that lz-string's `decompress` reads back;
// it is what lz-string's `compress` returns, unit for unit, except for input in which the
// dictionary entry "__proto__" would be reused: the JavaScript implementation keeps its
// dictionary in a plain object that cannot hold that key, so it emits a longer (still valid)
// stream there. For transport the units are written as bytes, each unit high byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lzstring {

// Compresses `input`. The empty input gives one unit (0x4000), as the reference does.
std::vector<std::uint16_t> compress(std::u16string_view input);

// Decompresses units produced by `compress`. Returns std::nullopt for malformed input: no
// units at all, an unknown first code, a code that refers past the dictionary, a stream that
// ends before its end marker (a complete stream never needs bits past its last unit), or an output that would exceed `max_output_units` (a guard
// against small inputs that expand enormously). Never reads outside `units`; the work is
// bounded by the number of input bits and the size of the output.
std::optional<std::u16string> decompress(
    std::span<const std::uint16_t> units,
    std::size_t max_output_units = std::numeric_limits<std::size_t>::max());

// Appends every unit to `out` as two bytes, high byte first.
void append_big_endian(std::span<const std::uint16_t> units, std::vector<std::uint8_t>& out);

// The units as bytes, each unit high byte first.
std::vector<std::uint8_t> to_big_endian(std::span<const std::uint16_t> units);

// Reads units written high byte first. std::nullopt when the byte count is odd.
std::optional<std::vector<std::uint16_t>> from_big_endian(std::span<const std::uint8_t> bytes);

// Converts UTF-8 to UTF-16 code units; characters above U+FFFF become surrogate pairs.
// Ill-formed UTF-8 is replaced, never dropped silently and never passed through: each maximal
// subpart of an ill-formed sequence becomes one U+FFFD (the Unicode "maximal subpart" practice,
// the same as WHATWG TextDecoder). Ill-formed are: stray continuation bytes, bytes C0, C1 and
// F5..FF, truncated sequences, overlong forms, encoded surrogates (U+D800..U+DFFF) and values
// above U+10FFFF.
std::u16string utf8_to_utf16(std::string_view utf8);

// As `utf8_to_utf16`, but std::nullopt when the input is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16_strict(std::string_view utf8);

}  // namespace lzstring
