// Output escaping of texts and attribute values: one table, a text mode and an
// attribute mode, the block search that finds the next byte to escape and the
// routine that writes a value escaped into any sink.
// Header-only, no interpreter: runs with the lock released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/block16.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"

namespace vorlane {

// Text mode escapes & < > " '; attribute mode also escapes tab, carriage return and
// line feed as character references.
enum class EscapeMode : std::uint8_t { Text, Attribute };

namespace escape_detail {

// The one table of escaping: each byte that is replaced, its replacement, and whether
// text mode replaces it too (attribute mode replaces all of them). Everything else
// here, the search set and the lookup by byte, is made from it at
// compile time. Every byte that is replaced is ASCII, so a UTF-8 value can be
// scanned byte by byte.
struct Escape {
    unsigned char byte;
    std::string_view replacement;
    bool in_text;
};
inline constexpr Escape kEscapes[] = {
    {'&', "&amp;", true},  {'<', "&lt;", true},   {'>', "&gt;", true},   {'"', "&quot;", true},
    {'\'', "&apos;", true}, {'\t', "&#9;", false}, {'\n', "&#10;", false}, {'\r', "&#13;", false},
};
inline constexpr std::size_t kEscapeCount = sizeof kEscapes / sizeof kEscapes[0];

template <EscapeMode mode>
[[nodiscard]] constexpr bool replaces(const Escape& escape) noexcept {
    return mode == EscapeMode::Attribute || escape.in_text;
}

// For each byte, one more than its row of the table in `mode`, or 0.
template <EscapeMode mode>
inline constexpr auto kRowOfByte = [] {
    std::array<std::uint8_t, 256> rows{};
    for (std::size_t row = 0; row < kEscapeCount; ++row) {
        if (replaces<mode>(kEscapes[row])) rows[kEscapes[row].byte] = static_cast<std::uint8_t>(row + 1);
    }
    return rows;
}();

static_assert([] {
    for (const Escape& escape : kEscapes) {
        // Replaced bytes are ASCII and nonzero (a block padded with zero bytes reports
        // only its own).
        if (escape.byte == 0 || escape.byte >= 0x80 || escape.replacement.size() < 2) return false;
    }
    return true;
}());

template <EscapeMode mode, std::size_t... Rows>
[[nodiscard]] [[gnu::always_inline]] inline Block16 lanes_of_rows(Block16 block,
                                                                  std::index_sequence<Rows...>) noexcept {
    Block16 lanes = Block16::zero();
    ((lanes = replaces<mode>(kEscapes[Rows]) ? lanes | block.eq(kEscapes[Rows].byte) : lanes), ...);
    return lanes;
}

// The bytes of `bytes` (at most 16) in the low lanes of a block, zero bytes after.
[[nodiscard]] [[gnu::always_inline]] inline Block16 short_block(std::string_view bytes) noexcept {
    return Block16::load_short(bytes.data(), bytes.size());
}

// A bit for each byte of `block` that `mode` replaces. Zero bytes never are, so a
// block padded with them (Block16::load_short) reports only its own bytes.
template <EscapeMode mode>
[[nodiscard]] [[gnu::always_inline]] inline unsigned escape_hits(Block16 block) noexcept {
    return lanes_of_rows<mode>(block, std::make_index_sequence<kEscapeCount>()).bits();
}

}  // namespace escape_detail

// The replacement of `byte` in `mode`, or an empty view when the byte is written
// unchanged.
template <EscapeMode mode>
[[nodiscard]] inline std::string_view escape_replacement(unsigned char byte) noexcept {
    const std::uint8_t row = escape_detail::kRowOfByte<mode>[byte];
    return row == 0 ? std::string_view() : escape_detail::kEscapes[row - 1].replacement;
}
[[nodiscard]] inline std::string_view escape_replacement(unsigned char byte, EscapeMode mode) noexcept {
    return mode == EscapeMode::Text ? escape_replacement<EscapeMode::Text>(byte)
                                    : escape_replacement<EscapeMode::Attribute>(byte);
}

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

// Appends `value` to `sink` escaped in `mode`: the escaping routine of every sink
// that writes. A sink that takes blocks (append_block(block, count), the first
// `count` bytes of a block, all ASCII and none replaced) gets the leading such
// blocks of the value and, when the rest is one such short block, that one, a block
// at a time; from the first block holding anything else, each maximal run of
// unchanged bytes goes to append in one piece (runs end at replaced bytes, which are
// ASCII, so on character boundaries), then the replacement of the byte that ended
// it. Returns the sink's first error unchanged.
template <EscapeMode mode, typename Sink>
[[nodiscard]] Result<void, IoError> write_escaped(Sink& sink, std::string_view value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t size = value.size();
    std::size_t run_start = 0;
    if constexpr (requires(Block16 block) { sink.append_block(block, std::size_t{}); }) {
        while (size - run_start >= 16) {
            const Block16 block = Block16::load(bytes + run_start);
            if ((block.bits() | escape_detail::escape_hits<mode>(block)) != 0) break;
            Result<void, IoError> appended = sink.append_block(block, 16);
            if (!appended) return appended;
            run_start += 16;
        }
        if (size - run_start < 16) {
            const Block16 block = Block16::load_short(bytes + run_start, size - run_start);
            if ((block.bits() | escape_detail::escape_hits<mode>(block)) == 0) {
                return run_start == size ? Result<void, IoError>() : sink.append_block(block, size - run_start);
            }
        }
    }
    while (true) {
        const std::size_t hit = find_escaped_byte<mode>(bytes, run_start, size);
        if (hit > run_start) {
            Result<void, IoError> run = sink.append(value.substr(run_start, hit - run_start));
            if (!run) return run;
        }
        if (hit == size) return {};
        Result<void, IoError> replaced = sink.append(escape_replacement<mode>(bytes[hit]));
        if (!replaced) return replaced;
        run_start = hit + 1;
    }
}
template <typename Sink>
[[nodiscard]] Result<void, IoError> write_escaped(Sink& sink, std::string_view value, EscapeMode mode) {
    if (mode == EscapeMode::Text) return write_escaped<EscapeMode::Text>(sink, value);
    return write_escaped<EscapeMode::Attribute>(sink, value);
}

}  // namespace vorlane
