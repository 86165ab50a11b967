// Latin-1 text (one byte per character, U+0000 to U+00FF), as the interpreter stores a
// str of that class, beside its UTF-8 form: lengths, offsets and conversion both ways.
// All markup is ASCII, so the reader scans such a str's bytes in place; these helpers
// give its strings and error offsets the UTF-8 form that every other part works in.
// Header-only, no interpreter; pure functions that run without the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/block16.hpp"
#include "common/byte_builder.hpp"
#include "common/utf8.hpp"

namespace vorlane {

// How a document's characters are stored: UTF-8, or latin-1 units (one byte each).
enum class InputForm : std::uint8_t { Utf8, Latin1 };

// The number of bytes of 0x80 or above among the `size` bytes at `bytes`: what the
// UTF-8 form of that latin-1 text adds to its length. Sixteen bytes per step.
[[nodiscard]] inline std::size_t count_latin1_high_bytes(const char* bytes, std::size_t size) noexcept {
    std::size_t count = 0;
    std::size_t pos = 0;
    for (; pos + 16 <= size; pos += 16) count += count_bits_16(Block16::load(bytes + pos).bits());
    for (; pos < size; ++pos) count += static_cast<unsigned char>(bytes[pos]) >> 7;
    return count;
}

// The UTF-8 offset of unit `offset` (at most latin1.size()) of the latin-1 text.
[[nodiscard]] inline std::uint64_t utf8_offset_of_latin1(std::string_view latin1, std::uint64_t offset) noexcept {
    return offset + count_latin1_high_bytes(latin1.data(), static_cast<std::size_t>(offset));
}

// The unit of the latin-1 text whose UTF-8 form starts at `utf8_offset` (which must
// fall on a character of that form, or at its end).
[[nodiscard]] inline std::size_t latin1_unit_at_utf8_offset(std::string_view latin1, std::uint64_t utf8_offset) noexcept {
    std::size_t unit = 0;
    std::uint64_t reached = 0;
    while (unit < latin1.size() && reached < utf8_offset) {
        reached += 1 + (static_cast<unsigned char>(latin1[unit]) >> 7);
        ++unit;
    }
    return unit;
}

// Writes the UTF-8 form of the latin-1 `text` at `out`, which has room for it (at
// most two bytes per unit); returns the end of what was written. Blocks of sixteen
// ASCII units are copied whole.
inline char* write_latin1_as_utf8(std::string_view text, char* out) noexcept {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t pos = 0;
    while (pos < size) {
        if (pos + 16 <= size) {
            const Block16 block = Block16::load(data + pos);
            if (block.bits() == 0) {
                block.store(out);
                out += 16;
                pos += 16;
                continue;
            }
        }
        const std::size_t stop = pos + 16 <= size ? pos + 16 : size;
        for (; pos < stop; ++pos) {
            const auto unit = static_cast<unsigned char>(data[pos]);
            if (unit < 0x80) {
                *out++ = static_cast<char>(unit);
            } else {
                *out++ = static_cast<char>(0xC0 | (unit >> 6));
                *out++ = static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
    }
    return out;
}

// Appends the UTF-8 form of the latin-1 `text` to `out`; throws std::bad_alloc.
// Room for two bytes per unit is made first: measuring the form would read the
// text twice.
inline void append_latin1_as_utf8(ByteBuilder& out, std::string_view text) {
    out.reserve(out.size() + 2 * text.size());
    char* const start = out.spare();
    out.commit(static_cast<std::size_t>(write_latin1_as_utf8(text, start) - start));
}

// The UTF-8 form of the latin-1 `text` as a string; throws std::bad_alloc.
[[nodiscard]] inline std::string latin1_to_utf8_string(std::string_view text) {
    ByteBuilder out;
    append_latin1_as_utf8(out, text);
    return std::string(out.view());
}

// Writes the latin-1 form of the valid UTF-8 `text` into `out`; false (with `out`
// unspecified) when a character lies beyond U+00FF and so has none.
[[nodiscard]] inline bool utf8_to_latin1(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const DecodedChar next = decode_char(text, pos);
        if (next.length == 0 || next.code_point > 0xFF) return false;
        out.push_back(static_cast<char>(next.code_point));
        pos += next.length;
    }
    return true;
}

// True when every latin-1 character of `text` is Unicode White_Space: TAB to CR,
// SPACE, NEXT LINE (0x85) and NO-BREAK SPACE (0xA0).
[[nodiscard]] inline bool all_latin1_white_space(std::string_view text) noexcept {
    for (const char byte : text) {
        const auto unit = static_cast<unsigned char>(byte);
        if (unit != 0x20 && unit != 0x85 && unit != 0xA0 && (unit < 0x09 || unit > 0x0D)) return false;
    }
    return true;
}

}  // namespace vorlane
