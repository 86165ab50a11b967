// UTF-8 helpers: the ASCII check, validation (the first byte where a byte string
// stops being well-formed), decoding one character, character boundaries and
// encoding one scalar value. Header-only, no interpreter; safe to call with the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/block16.hpp"

namespace vorlane {

// Returned by first_invalid_utf8 when the whole input is valid.
inline constexpr std::size_t kUtf8Valid = std::string_view::npos;

// True for a UTF-8 continuation byte (0x80 to 0xBF), which starts no character.
[[nodiscard]] constexpr bool is_continuation_byte(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// The number of bytes at the start of the `size` bytes at `bytes` that are ASCII
// (below 0x80): the one ASCII check, a block of sixteen bytes per step and the last
// few bytes in one short block, never read past the end.
[[nodiscard]] inline std::size_t ascii_prefix(const char* bytes, std::size_t size) noexcept {
    std::size_t offset = 0;
    while (size - offset >= 16) {
        const unsigned high = Block16::load(bytes + offset).bits();
        if (high != 0) return offset + static_cast<std::size_t>(__builtin_ctz(high));
        offset += 16;
    }
    if (offset == size) return size;
    const unsigned high = Block16::load_short(bytes + offset, size - offset).bits();
    return high == 0 ? size : offset + static_cast<std::size_t>(__builtin_ctz(high));
}

// True when every byte of `bytes` is ASCII.
[[nodiscard]] inline bool is_ascii(std::string_view bytes) noexcept {
    return ascii_prefix(bytes.data(), bytes.size()) == bytes.size();
}

// Well-formed UTF-8 sequences: the lead byte, then the allowed range of the second
// byte; every later byte is 0x80 to 0xBF.
//   C2..DF 80..BF | E0 A0..BF | E1..EC 80..BF | ED 80..9F | EE..EF 80..BF
//   F0 90..BF | F1..F3 80..BF | F4 80..8F
struct Utf8Lead {
    std::size_t length;  // 0: the byte opens no well-formed sequence
    unsigned char second_low;
    unsigned char second_high;
};

[[nodiscard]] constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead >= 0xE0 && lead <= 0xEF) {
        return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
    }
    return {0, 0, 0};
}

// The length of the well-formed sequence that starts at `offset` of the `size` bytes
// at `data` with a byte of 0x80 or above, or 0 when none starts there (an invalid
// lead, a byte out of range, or the end of the input inside the sequence).
[[nodiscard]] inline std::size_t sequence_length(const unsigned char* data, std::size_t offset,
                                                 std::size_t size) noexcept {
    const Utf8Lead lead = utf8_lead(data[offset]);
    const std::size_t length = lead.length;
    if (length == 0 || size - offset < length) return 0;
    const unsigned char second = data[offset + 1];
    if (second < lead.second_low || second > lead.second_high) return 0;
    for (std::size_t index = 2; index < length; ++index) {
        if (!is_continuation_byte(data[offset + index])) return 0;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes (2 to 4) at `bytes`:
// the one UTF-8 decoder.
[[nodiscard]] constexpr char32_t sequence_code_point(const unsigned char* bytes, std::size_t length) noexcept {
    char32_t code_point = bytes[0] & (0x7Fu >> length);
    for (std::size_t index = 1; index < length; ++index) code_point = (code_point << 6) | (bytes[index] & 0x3Fu);
    return code_point;
}

// The offset of the first byte of the first ill-formed sequence in `bytes` (which is
// also the length of its longest valid prefix), or kUtf8Valid when all of it is
// well-formed UTF-8. Overlong forms, surrogates (U+D800 to U+DFFF), values above
// U+10FFFF and sequences cut off by the end of the input are ill-formed.
[[nodiscard]] inline std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
#if defined(VORLANE_BLOCK16_SSSE3)
    // Well-formed input, by far the common case, is settled by the block check, with
    // the widest blocks the processor has; the character walk below only looks for
    // where ill-formed input fails.
    if (block16::avx2::available()) {
        if (block16::avx2::is_valid_utf8(bytes.data(), size)) return kUtf8Valid;
    } else if (block16::ssse3::available() && block16::ssse3::is_valid_utf8(bytes.data(), size)) {
        return kUtf8Valid;
    }
#endif
    std::size_t offset = 0;
    while (offset < size) {
        // Markup and most texts are ASCII: skip it a block at a time up to the next
        // lead byte.
        offset += ascii_prefix(bytes.data() + offset, size - offset);
        if (offset == size) break;
        const std::size_t length = sequence_length(data, offset, size);
        if (length == 0) return offset;
        offset += length;
    }
    return kUtf8Valid;
}

// True when all of `bytes` is well-formed UTF-8.
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
    return first_invalid_utf8(bytes) == kUtf8Valid;
}

// One UTF-8 character: its code point and length, or length 0 for an invalid or
// truncated sequence (overlong forms and surrogates included).
struct DecodedChar {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The multi-byte sequence starting at `pos` (lead byte 0x80 or above).
[[nodiscard]] inline DecodedChar decode_multibyte_char(std::string_view bytes, std::size_t pos) noexcept {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = sequence_length(data, pos, bytes.size());
    if (length == 0) return {};
    return {sequence_code_point(data + pos, length), length};
}

// The character starting at `pos` (below bytes.size()).
[[nodiscard]] inline DecodedChar decode_char(std::string_view bytes, std::size_t pos) noexcept {
    auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {lead, 1};
    return decode_multibyte_char(bytes, pos);
}

// True when `offset` is 0, the length, or the index of a byte that is not a
// UTF-8 continuation byte (0x80 to 0xBF).
[[nodiscard]] inline bool is_char_boundary(std::string_view bytes, std::size_t offset) noexcept {
    if (offset == 0 || offset == bytes.size()) return true;
    if (offset > bytes.size()) return false;
    return !is_continuation_byte(static_cast<unsigned char>(bytes[offset]));
}

// Writes the UTF-8 form of the scalar value `code_point` to `out` and returns its
// length (1 to 4).
[[nodiscard]] inline std::size_t encode_utf8(char32_t code_point, char out[4]) noexcept {
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (code_point >> 12));
        out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (code_point >> 18));
    out[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 4;
}

}  // namespace vorlane
