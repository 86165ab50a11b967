// Output escaping of texts and attribute values: one fixed table, a text mode and an
// attribute mode, and the block search that finds the next byte to escape. No
// interpreter: runs with the lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/block16.hpp"
#include "common/result.hpp"
#include "write/sinks.hpp"

namespace vorlane {

// Text mode escapes & < > " '; attribute mode also escapes tab, carriage return and
// line feed as character references.
enum class EscapeMode : std::uint8_t { Text, Attribute };

// The replacement of `byte` in `mode`, or an empty view when the byte is written
// unchanged. Every byte that is escaped is ASCII, so a UTF-8 value can be scanned
// byte by byte.
[[nodiscard]] std::string_view escape_replacement(unsigned char byte, EscapeMode mode) noexcept;

namespace escape_detail {

// Bit set for each mode in which a byte is replaced.
inline constexpr std::uint8_t kTextBit = 1;
inline constexpr std::uint8_t kAttributeBit = 2;

struct EscapeClasses {
    std::uint8_t bits[256];
};

constexpr EscapeClasses make_escape_classes() {
    EscapeClasses classes{};
    for (unsigned char byte : {'&', '<', '>', '"', '\''}) classes.bits[byte] = kTextBit | kAttributeBit;
    for (unsigned char byte : {'\t', '\r', '\n'}) classes.bits[byte] = kAttributeBit;
    return classes;
}

inline constexpr EscapeClasses kEscapeClasses = make_escape_classes();

// The bytes of `bytes` (at most 16) in the low lanes of a block, zero bytes after.
[[nodiscard]] inline Block16 short_block(std::string_view bytes) noexcept {
    return Block16::load_short(bytes.data(), bytes.size());
}

// A bit for each byte of `block` that `mode` replaces. Zero bytes never are, so a
// block padded with them (Block16::load_short) reports only its own bytes.
template <EscapeMode mode>
[[nodiscard]] inline unsigned escape_hits(Block16 block) noexcept {
    Block16 hits = block16::eq_any<'"', '&', '\'', '<', '>'>(block);
    if constexpr (mode == EscapeMode::Attribute) hits = hits | block16::eq_any<'\t', '\n', '\r'>(block);
    return hits.bits();
}

// What escaping the bytes of `block` in `mode` adds to their length: each byte's
// growth picked by compares, then summed across the lanes.
template <EscapeMode mode>
[[nodiscard]] inline std::size_t block_growth(Block16 block) noexcept {
    auto growth_of = [&](char byte, std::uint8_t growth) { return block.eq(byte) & Block16::splat(growth); };
    Block16 total = growth_of('&', 4) | growth_of('<', 3) | growth_of('>', 3) | growth_of('"', 5) | growth_of('\'', 5);
    if constexpr (mode == EscapeMode::Attribute) {
        total = total | growth_of('\t', 3) | growth_of('\n', 4) | growth_of('\r', 4);
    }
    return total.sum_bytes();
}

}  // namespace escape_detail

// The offset of the first byte at or after `offset` that `mode` replaces, or `size`
// when there is none. Plain bytes are skipped sixteen at a time. Never reads outside
// [bytes + offset, bytes + size) except below `offset` within the value.
template <EscapeMode mode>
[[nodiscard]] inline std::size_t find_escaped_byte(const unsigned char* bytes, std::size_t offset,
                                                   std::size_t size) noexcept {
    using escape_detail::escape_hits;
    while (size - offset >= 16) {
        const unsigned mask = escape_hits<mode>(Block16::load(bytes + offset));
        if (mask != 0) return offset + static_cast<std::size_t>(__builtin_ctz(mask));
        offset += 16;
    }
    if (offset == size) return size;
    // Fewer than sixteen bytes are left: one more block covers them, either the last
    // sixteen bytes of the value (dropping the lanes already searched) or, for a
    // short value, the rest padded with zero bytes, which never need escaping.
    const std::size_t remaining = size - offset;
    unsigned mask;
    if (size >= 16) {
        mask = escape_hits<mode>(Block16::load(bytes + size - 16)) >> (16 - remaining);
    } else {
        mask = escape_hits<mode>(Block16::load_short(bytes + offset, remaining));
    }
    if (mask == 0) return size;
    return offset + static_cast<std::size_t>(__builtin_ctz(mask));
}

// What escaping `value` in `mode` does to its length: `growth` is the number of
// bytes the replacements add (for each replaced byte, the length of its
// replacement less one), and `non_ascii` says whether the value holds a byte above
// 0x7F. One pass, sixteen bytes per step. The growth is counted in 64 bits: a value
// of a gigabyte of quotes grows by five.
struct EscapeMeasure {
    std::uint64_t growth;
    bool non_ascii;
};
[[nodiscard]] EscapeMeasure measure_escaped(std::string_view value, EscapeMode mode) noexcept;

// Appends `value` to `sink` escaped in `mode`: each maximal run of unchanged bytes in
// one append, then the replacement of the byte that ended it. Returns the sink's
// first error unchanged (a StringSink never fails).
template <typename Sink>
[[nodiscard]] Result<void, IoError> write_escaped(Sink& sink, std::string_view value, EscapeMode mode);

extern template Result<void, IoError> write_escaped<StringSink>(StringSink&, std::string_view, EscapeMode);
extern template Result<void, IoError> write_escaped<FileSink>(FileSink&, std::string_view, EscapeMode);

}  // namespace vorlane
