// UTF-8 text as the code units of a str: its length in code points, the narrowest
// unit width that holds every code point, and the conversion into units of that
// width; the inverse of utf8_encode.hpp. No interpreter: runs with the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlane {

// The widest code point class of a text, as the largest code point a str of that
// width may hold: 127 (ASCII), 255 (one byte per unit), 65535 (two), 1114111 (four).
// The class is exact: a text of class 255 holds at least one code point above 127,
// one of class 65535 at least one above 255, and so on, so a str made for it has
// the width an interpreter-made str of the same text has.
struct TextShape {
    std::size_t length;  // code points
    std::uint32_t max_char;
};

// The shape of `bytes`, or nothing when they are not well-formed UTF-8 (by the rules
// of first_invalid_utf8 in utf8.hpp: no overlong forms, surrogates, code points above U+10FFFF
// or cut-off sequences). One pass checks and measures.
[[nodiscard]] std::optional<TextShape> text_shape(std::string_view bytes) noexcept;

// Returned by the conversions below when the units do not fit their room.
inline constexpr std::size_t kConversionFailed = static_cast<std::size_t>(-1);

// Converts well-formed UTF-8 of the matching class into code units at `units`,
// which has room for `unit_count` units (at least text_shape(bytes).length), and
// returns the number of units written: text_shape(bytes).length. Units past those
// may be overwritten, within the room. Input that needs more room than given, or
// that ends inside a sequence, stops the conversion with kConversionFailed; no
// input makes it read or write outside its ranges.
std::size_t utf8_to_ucs1(std::string_view bytes, std::uint8_t* units, std::size_t unit_count) noexcept;
std::size_t utf8_to_ucs2(std::string_view bytes, std::uint16_t* units, std::size_t unit_count) noexcept;
std::size_t utf8_to_ucs4(std::string_view bytes, std::uint32_t* units, std::size_t unit_count) noexcept;

// As the conversions above, for input of any class and any form: every sequence is
// checked, and input that is not well-formed UTF-8, or that holds a code point
// wider than a unit (above 255 for one byte, 65535 for two), also stops the
// conversion with kConversionFailed. What was written before the stop is left.
std::size_t utf8_to_units_checked(std::string_view bytes, std::uint8_t* units, std::size_t unit_count) noexcept;
std::size_t utf8_to_units_checked(std::string_view bytes, std::uint16_t* units, std::size_t unit_count) noexcept;
std::size_t utf8_to_units_checked(std::string_view bytes, std::uint32_t* units, std::size_t unit_count) noexcept;

// Converts UTF-8 into two-byte units at `units`, which has room for `unit_count`
// of them, checking every sequence as utf8_to_units_checked does, and measures the
// text as it goes: its shape (text_shape) is returned, its length being the units
// written. Nothing when the input is not well-formed UTF-8, holds a code point above
// U+FFFF or needs more room; units within the room may have been written then.
std::optional<TextShape> utf8_to_ucs2_measured(std::string_view bytes, std::uint16_t* units,
                                               std::size_t unit_count) noexcept;

// Copies `count` code units from `from` to `to`, each into a unit at least as wide.
template <typename From, typename To>
void widen_units(const From* from, std::size_t count, To* to) noexcept {
    static_assert(sizeof(From) <= sizeof(To));
    for (std::size_t index = 0; index < count; ++index) to[index] = static_cast<To>(from[index]);
}

// Copies `count` code units from `from` to `to`, each into a narrower unit that holds
// its value (the caller knows that every one fits).
template <typename From, typename To>
void narrow_units(const From* from, std::size_t count, To* to) noexcept {
    static_assert(sizeof(From) > sizeof(To));
    for (std::size_t index = 0; index < count; ++index) to[index] = static_cast<To>(from[index]);
}

}  // namespace vorlane
