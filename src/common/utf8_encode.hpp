// UTF-8 encoding of a run of code units as the interpreter stores a str: one,
// two or four bytes per code point (latin-1, the basic plane, all planes). The
// exact output length is measured first, then the units are encoded into a buffer
// of that size (or, in one pass, into room for the longest form). Runs of ASCII, the
// bulk of markup, go sixteen units per step; other basic-plane text eight units per
// step where the processor has SSSE3, and sixteen where it has AVX2.
// Header-only, no interpreter; pure functions that run without the lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/block16.hpp"
#include "common/utf8.hpp"

namespace vorlane {

// Code units of one width (1, 2 or 4 bytes each), `count` of them at `data`.
struct CodeUnits {
    const void* data = nullptr;
    std::size_t count = 0;
    unsigned width = 1;
};

// Returned by utf8_encoded_length when a unit is a surrogate (U+D800 to U+DFFF),
// which has no UTF-8 form.
inline constexpr std::size_t kUtf8HasSurrogate = ~std::size_t{0};

namespace utf8_encode_detail {

template <typename Unit>
[[nodiscard]] constexpr bool is_surrogate(Unit unit) noexcept {
    return (static_cast<std::uint32_t>(unit) & 0xFFFFF800u) == 0xD800u;
}

// Bytes beyond the first that `unit` takes in UTF-8 (0 to 3).
template <typename Unit>
[[nodiscard]] constexpr std::size_t extra_bytes(Unit unit) noexcept {
    const auto value = static_cast<std::uint32_t>(unit);
    return static_cast<std::size_t>(value >= 0x80) + static_cast<std::size_t>(value >= 0x800) +
           static_cast<std::size_t>(value >= 0x10000);
}

// Writes one unit of 0x80 or above (not a surrogate); returns the new end.
template <typename Unit>
[[nodiscard]] inline char* put_multibyte(Unit unit, char* out) noexcept {
    return out + encode_utf8(static_cast<char32_t>(unit), out);
}

// Writes units one at a time from `index` while they are not ASCII (`all` false), or
// up to `count` (`all` true). Returns the new end, or null at a surrogate when
// Checked (without, the units must hold none).
template <bool Checked, typename Unit>
[[nodiscard]] inline char* put_units(const Unit* units, std::size_t& index, std::size_t count, bool all,
                                     char* out) noexcept {
    for (; index < count; ++index) {
        const Unit unit = units[index];
        if (unit < 0x80) {
            if (!all) break;
            *out++ = static_cast<char>(unit);
            continue;
        }
        if constexpr (Checked && sizeof(Unit) > 1) {
            if (is_surrogate(unit)) return nullptr;
        }
        out = put_multibyte(unit, out);
    }
    return out;
}

// Stores the sixteen units from `index` narrowed to bytes at `out` (which has room
// for sixteen) and, when they are all ASCII, steps both past them. Returns the mask
// of the units that are not ASCII.
template <typename Unit>
[[nodiscard]] inline unsigned put_ascii_16(const Unit* units, std::size_t& index, char*& out) noexcept {
    const Block16 narrowed = Block16::load_narrowed(units + index);
    narrowed.store(out);
    const unsigned non_ascii = narrowed.bits();
    if (non_ascii == 0) {
        index += 16;
        out += 16;
    }
    return non_ascii;
}

// Steps past the ASCII prefix of sixteen units stored by put_ascii_16 (`non_ascii`,
// the mask it returned, is not 0) and writes the non-ASCII units that follow one at
// a time; the new end, or null at a surrogate when Checked.
template <bool Checked, typename Unit>
[[nodiscard]] inline char* put_after_ascii_prefix(const Unit* units, std::size_t& index, std::size_t count,
                                                  unsigned non_ascii, char* out) noexcept {
    const std::size_t ascii_prefix = static_cast<std::size_t>(std::countr_zero(non_ascii));
    index += ascii_prefix;
    out += ascii_prefix;
    return put_units<Checked>(units, index, count, false, out);
}

// Writes the units from `index` to `count` one at a time and returns the length of
// the form begun at `start`, or kUtf8HasSurrogate at a surrogate when Checked.
template <bool Checked, typename Unit>
[[nodiscard]] inline std::size_t finish_units(const Unit* units, std::size_t index, std::size_t count, char* out,
                                              const char* start) noexcept {
    out = put_units<Checked>(units, index, count, true, out);
    if (out == nullptr) return kUtf8HasSurrogate;
    return static_cast<std::size_t>(out - start);
}

#if defined(VORLANE_BLOCK16_SSSE3)
// encode_ascii_blocks() for basic-plane units on processors with SSSE3: ASCII sixteen
// units per step as there, and any sixteen that hold another unit eight units per
// step, whatever their mix, without looking for where the ASCII ends.
template <bool Checked>
[[gnu::target("ssse3")]] std::size_t encode_basic_plane_ssse3(const std::uint16_t* units, std::size_t count,
                                                              char* out) noexcept {
    char* const start = out;
    std::size_t index = 0;
    while (count - index >= 16) {
        const unsigned non_ascii = put_ascii_16(units, index, out);
        if (non_ascii == 0) continue;
        // With 24 units left, the output still to come is at least 24 bytes: the two
        // 16-byte stores of the step (at most 12 bytes apart) stay inside it.
        if (count - index >= 24) {
            char* const next = block16::ssse3::put_eight_basic_plane_units<Checked>(units + index, out);
            if constexpr (Checked) {
                if (next == nullptr) return kUtf8HasSurrogate;
            }
            out = next;
            index += 8;
            continue;
        }
        out = put_after_ascii_prefix<Checked>(units, index, count, non_ascii, out);
        if (out == nullptr) return kUtf8HasSurrogate;
    }
    return finish_units<Checked>(units, index, count, out, start);
}

// encode_basic_plane_ssse3() sixteen units per step on processors with AVX2: the
// units of one and two bytes, whatever their mix, in one step without a branch on
// it; sixteen that hold a unit of three bytes (or a surrogate) go eight at a time
// the SSSE3 way.
template <bool Checked>
[[gnu::target("avx2")]] std::size_t encode_basic_plane_avx2(const std::uint16_t* units, std::size_t count,
                                                             char* out) noexcept {
    char* const start = out;
    std::size_t index = 0;
    // With 24 units left, the output still to come is at least 24 bytes: it holds
    // the two 16-byte stores of a sixteen-unit step (the second begins where the
    // first half's form ends, and the second half's form takes at least eight) and
    // those of an eight-unit step.
    while (count - index >= 24) {
        if (char* const past_sixteen = block16::avx2::put_sixteen_short_units(units + index, out)) {
            out = past_sixteen;
            index += 16;
            continue;
        }
        char* const next = block16::ssse3::put_eight_basic_plane_units<Checked>(units + index, out);
        if constexpr (Checked) {
            if (next == nullptr) return kUtf8HasSurrogate;
        }
        out = next;
        index += 8;
    }
    const std::size_t rest_length = encode_basic_plane_ssse3<Checked>(units + index, count - index, out);
    if (rest_length == kUtf8HasSurrogate) return kUtf8HasSurrogate;
    return static_cast<std::size_t>(out - start) + rest_length;
}
#endif

template <typename Unit>
[[nodiscard]] std::size_t encoded_length(const Unit* units, std::size_t count) noexcept {
    std::size_t extra = 0;
    std::size_t index = 0;
    if constexpr (sizeof(Unit) == 1) {
        // Latin-1 has no surrogates and each byte of 0x80 or above takes two: count
        // them with per-lane byte counters (a matching lane is -1, so subtracting it
        // adds one), summed before any lane can overflow.
        while (count - index >= 16) {
            Block16 lane_counts = Block16::zero();
            std::size_t steps = 0;
            while (steps < 255 && count - index >= 16) {
                const Block16 block = Block16::load(units + index);
                lane_counts = lane_counts.sub<std::uint8_t>(block.in_range<0x80, 0xFF>());
                index += 16;
                ++steps;
            }
            extra += lane_counts.sum_bytes();
        }
    }
    if constexpr (sizeof(Unit) == 2) {
        // Per lane, -1 for a unit of 0x80 or above and -1 more from 0x800 up, summed in
        // 16-bit lanes for at most 16,000 steps (no overflow) and then folded.
        const Block16 zero = Block16::zero();
        const Block16 above_ascii = Block16::splat<std::uint16_t>(0xFF80);
        const Block16 above_two = Block16::splat<std::uint16_t>(0xF800);
        const Block16 surrogate = Block16::splat<std::uint16_t>(0xD800);
        Block16 surrogates = zero;
        while (count - index >= 8) {
            Block16 lane_counts = zero;
            std::size_t steps = 0;
            while (steps < 16000 && count - index >= 8) {
                const Block16 lanes = Block16::load(units + index);
                const Block16 high = lanes & above_two;
                lane_counts = lane_counts.add<std::uint16_t>((lanes & above_ascii).eq<std::uint16_t>(zero));
                lane_counts = lane_counts.add<std::uint16_t>(high.eq<std::uint16_t>(zero));
                surrogates = surrogates | high.eq<std::uint16_t>(surrogate);
                index += 8;
                ++steps;
            }
            // lane_counts holds -(units below 0x80) - (units below 0x800) per lane.
            const std::int64_t below = -lane_counts.sum<std::int16_t>();
            extra += 2 * 8 * steps - static_cast<std::size_t>(below);
        }
        if (surrogates.any()) return kUtf8HasSurrogate;
    }
    if constexpr (sizeof(Unit) == 4) {
        // As for two-byte units, with a third count from 0x10000 up, in 32-bit lanes.
        const Block16 zero = Block16::zero();
        const Block16 above_ascii = Block16::splat<std::uint32_t>(0xFFFFFF80u);
        const Block16 above_two = Block16::splat<std::uint32_t>(0xFFFFF800u);
        const Block16 above_three = Block16::splat<std::uint32_t>(0xFFFF0000u);
        const Block16 surrogate = Block16::splat<std::uint32_t>(0xD800);
        Block16 surrogates = zero;
        while (count - index >= 4) {
            Block16 lane_counts = zero;
            std::size_t steps = 0;
            while (steps < (1u << 28) && count - index >= 4) {
                const Block16 lanes = Block16::load(units + index);
                const Block16 high = lanes & above_two;
                lane_counts = lane_counts.add<std::uint32_t>((lanes & above_ascii).eq<std::uint32_t>(zero));
                lane_counts = lane_counts.add<std::uint32_t>(high.eq<std::uint32_t>(zero));
                lane_counts = lane_counts.add<std::uint32_t>((lanes & above_three).eq<std::uint32_t>(zero));
                surrogates = surrogates | high.eq<std::uint32_t>(surrogate);
                index += 4;
                ++steps;
            }
            const std::int64_t below = -lane_counts.sum<std::int32_t>();
            extra += 3 * 4 * steps - static_cast<std::size_t>(below);
        }
        if (surrogates.any()) return kUtf8HasSurrogate;
    }
    // Fewer units are left than one block holds.
    for (; index < count; ++index) {
        if (is_surrogate(units[index])) return kUtf8HasSurrogate;
        extra += extra_bytes(units[index]);
    }
    return count + extra;
}

// Encodes `count` units into `out`. With Checked, a surrogate stops the encoding and
// kUtf8HasSurrogate is returned (the bytes written so far are left as they are);
// without, the units must hold none.
template <bool Checked = false, typename Unit>
std::size_t encode_ascii_blocks(const Unit* units, std::size_t count, char* out) noexcept {
    char* const start = out;
    std::size_t index = 0;
    while (count - index >= 16) {
        // Every unit takes at least one byte, so with 16 units left the output has
        // room for a 16-byte store even when only its ASCII prefix is kept.
        const unsigned non_ascii = put_ascii_16(units, index, out);
        if (non_ascii == 0) continue;
        // A run of non-ASCII units (a word of accented or CJK letters) stays here.
        out = put_after_ascii_prefix<Checked>(units, index, count, non_ascii, out);
        if (out == nullptr) return kUtf8HasSurrogate;
    }
    return finish_units<Checked>(units, index, count, out, start);
}

// The block loop, or for basic-plane units the AVX2 or the SSSE3 one where the
// processor has it.
template <bool Checked = false, typename Unit>
std::size_t encode(const Unit* units, std::size_t count, char* out) noexcept {
#if defined(VORLANE_BLOCK16_SSSE3)
    if constexpr (sizeof(Unit) == 2) {
        if (block16::avx2::available()) return encode_basic_plane_avx2<Checked>(units, count, out);
        if (block16::ssse3::available()) return encode_basic_plane_ssse3<Checked>(units, count, out);
    }
#endif
    return encode_ascii_blocks<Checked>(units, count, out);
}

template <typename Unit>
[[nodiscard]] const Unit* units_of(CodeUnits units) noexcept {
    return static_cast<const Unit*>(units.data);
}

}  // namespace utf8_encode_detail

// The most bytes the UTF-8 form of `units` can take (two per latin-1 unit, three per
// basic-plane unit, four per unit of all planes), or 0 when that does not fit a size.
[[nodiscard]] inline std::size_t utf8_length_bound(CodeUnits units) noexcept {
    const std::size_t per_unit = units.width == 1 ? 2 : units.width == 2 ? 3 : 4;
    if (units.count > (static_cast<std::size_t>(-1) - 16) / per_unit) return 0;
    return units.count * per_unit;
}

// The exact number of bytes of the UTF-8 form of `units`, or kUtf8HasSurrogate when
// one of them is a surrogate.
[[nodiscard]] inline std::size_t utf8_encoded_length(CodeUnits units) noexcept {
    using namespace utf8_encode_detail;
    switch (units.width) {
        case 1: return encoded_length(units_of<std::uint8_t>(units), units.count);
        case 2: return encoded_length(units_of<std::uint16_t>(units), units.count);
        default: return encoded_length(units_of<std::uint32_t>(units), units.count);
    }
}

// Writes the UTF-8 form of `units` to `out` and returns its length. The units must
// hold no surrogate and `out` must have room for utf8_encoded_length(units) bytes
// (no byte past that length is written).
inline std::size_t encode_utf8_units(CodeUnits units, char* out) noexcept {
    using namespace utf8_encode_detail;
    switch (units.width) {
        case 1: return encode(units_of<std::uint8_t>(units), units.count, out);
        case 2: return encode(units_of<std::uint16_t>(units), units.count, out);
        default: return encode(units_of<std::uint32_t>(units), units.count, out);
    }
}

// Writes the UTF-8 form of `units` to `out` in one pass, without measuring first, and
// returns its length, or kUtf8HasSurrogate when a unit is a surrogate (what was
// written then means nothing). `out` must have room for utf8_length_bound(units)
// bytes; none past the returned length is written.
inline std::size_t encode_utf8_units_checked(CodeUnits units, char* out) noexcept {
    using namespace utf8_encode_detail;
    switch (units.width) {
        case 1: return encode<true>(units_of<std::uint8_t>(units), units.count, out);
        case 2: return encode<true>(units_of<std::uint16_t>(units), units.count, out);
        default: return encode<true>(units_of<std::uint32_t>(units), units.count, out);
    }
}

}  // namespace vorlane
