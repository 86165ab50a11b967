// The SSE2 implementation of the sixteen-byte block (see block16.hpp): one __m128i,
// every operation an always-inlined intrinsic or two, so that a loop written against
// the interface compiles to the instructions it would have as intrinsics. The
// kernels that need more than SSE2 follow in block16_x86_kernels.hpp.
// Included only where the compiler targets SSE2. Header-only, no interpreter; pure
// functions that run without the lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <emmintrin.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#include <tmmintrin.h>
#define VORLANE_BLOCK16_HAS_SSSE3_KERNEL 1
#endif

namespace vorlane::block16 {

// Sixteen bytes in one register; each operation keeps the contract block16.hpp gives it.
struct Sse2Block {
    __m128i lanes;

    [[gnu::always_inline]] static Sse2Block load(const void* bytes) noexcept {
        return {_mm_loadu_si128(static_cast<const __m128i*>(bytes))};
    }

    // `bytes` aligned to 16: the load can be folded into the instruction that uses it.
    [[gnu::always_inline]] static Sse2Block load_aligned(const void* bytes) noexcept {
        return {_mm_load_si128(static_cast<const __m128i*>(bytes))};
    }

    // Built in vector registers from loads that end at the last byte, as the portable
    // load builds its words: a second load overlaps the first and is shifted so that each
    // byte appears once. Two 64-bit words made in general registers would reach the
    // vector register through memory on 32-bit x86, as 32-bit stores that the 64-bit
    // loads after them cannot take forwarded (each waits for the stores to complete),
    // once for every short piece the writer and the UTF-8 checks load.
    [[gnu::always_inline]] static Sse2Block load_short(const void* bytes, std::size_t count) noexcept {
        const auto* data = static_cast<const unsigned char*>(bytes);
        if (count >= 8) {
            // psrlq by 64 or more gives zero: the second word of an eight-byte piece.
            const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data));
            const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + count - 8));
            const __m128i high = _mm_srl_epi64(last, _mm_cvtsi32_si128(static_cast<int>(8 * (16 - count))));
            return {_mm_unpacklo_epi64(low, high)};
        }
        if (count >= 4) {
            // The last four bytes, moved to end at byte count - 1, cover bytes 4 to
            // count - 1; those they share with the first four are the same bytes.
            std::uint32_t head;
            std::uint32_t tail;
            std::memcpy(&head, data, 4);
            std::memcpy(&tail, data + count - 4, 4);
            const __m128i tail_high = _mm_slli_epi64(_mm_cvtsi32_si128(static_cast<int>(tail)), 32);
            const __m128i moved = _mm_srl_epi64(tail_high, _mm_cvtsi32_si128(static_cast<int>(8 * (8 - count))));
            return {_mm_or_si128(_mm_cvtsi32_si128(static_cast<int>(head)), moved)};
        }
        if (count == 0) return zero();
        // One to three bytes: the first, the middle and the last, which coincide in the
        // shorter pieces.
        const std::uint32_t word = std::uint32_t{data[0]} | std::uint32_t{data[count / 2]} << (8 * (count / 2)) |
                                   std::uint32_t{data[count - 1]} << (8 * (count - 1));
        return {_mm_cvtsi32_si128(static_cast<int>(word))};
    }

    [[gnu::always_inline]] static Sse2Block zero() noexcept { return {_mm_setzero_si128()}; }

    template <typename Lane = std::uint8_t>
    [[gnu::always_inline]] static Sse2Block splat(std::type_identity_t<Lane> value) noexcept {
        if constexpr (sizeof(Lane) == 1) return {_mm_set1_epi8(static_cast<char>(value))};
        if constexpr (sizeof(Lane) == 2) return {_mm_set1_epi16(static_cast<short>(value))};
        if constexpr (sizeof(Lane) == 4) return {_mm_set1_epi32(static_cast<int>(value))};
    }

    template <typename Unit>
    [[gnu::always_inline]] static Sse2Block load_narrowed(const Unit* units) noexcept {
        const auto* blocks = reinterpret_cast<const __m128i*>(units);
        if constexpr (sizeof(Unit) == 1) {
            return {_mm_loadu_si128(blocks)};
        } else if constexpr (sizeof(Unit) == 2) {
            // The narrowing reads lanes as signed, so units from 0x8000 up would become 0.
            // (unit & 0x7FFF) | (unit >> 8) is the unit itself below 0x80, at least 0x80
            // from there on, and never negative.
            const __m128i low_bits = _mm_set1_epi16(0x7FFF);
            auto fold = [&](__m128i units16) {
                return _mm_or_si128(_mm_and_si128(units16, low_bits), _mm_srli_epi16(units16, 8));
            };
            return {_mm_packus_epi16(fold(_mm_loadu_si128(blocks)), fold(_mm_loadu_si128(blocks + 1)))};
        } else {
            // Code points are at most 0x10FFFF, positive as 32-bit signed values, so the
            // signed narrowing keeps them positive and the unsigned one then saturates.
            const __m128i low = _mm_packs_epi32(_mm_loadu_si128(blocks), _mm_loadu_si128(blocks + 1));
            const __m128i high = _mm_packs_epi32(_mm_loadu_si128(blocks + 2), _mm_loadu_si128(blocks + 3));
            return {_mm_packus_epi16(low, high)};
        }
    }

    [[gnu::always_inline]] void store(void* out) const noexcept {
        _mm_storeu_si128(static_cast<__m128i*>(out), lanes);
    }

    template <typename Unit>
    [[gnu::always_inline]] void store_widened(Unit* units) const noexcept {
        auto* out = reinterpret_cast<__m128i*>(units);
        if constexpr (sizeof(Unit) == 1) {
            _mm_storeu_si128(out, lanes);
        } else {
            const __m128i zero = _mm_setzero_si128();
            const __m128i low = _mm_unpacklo_epi8(lanes, zero);
            const __m128i high = _mm_unpackhi_epi8(lanes, zero);
            if constexpr (sizeof(Unit) == 2) {
                _mm_storeu_si128(out, low);
                _mm_storeu_si128(out + 1, high);
            } else {
                _mm_storeu_si128(out, _mm_unpacklo_epi16(low, zero));
                _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(low, zero));
                _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(high, zero));
                _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(high, zero));
            }
        }
    }

    template <typename Lane = std::uint8_t>
    [[gnu::always_inline]] Sse2Block eq(Sse2Block other) const noexcept {
        if constexpr (sizeof(Lane) == 1) return {_mm_cmpeq_epi8(lanes, other.lanes)};
        if constexpr (sizeof(Lane) == 2) return {_mm_cmpeq_epi16(lanes, other.lanes)};
        if constexpr (sizeof(Lane) == 4) return {_mm_cmpeq_epi32(lanes, other.lanes)};
    }

    [[gnu::always_inline]] Sse2Block eq(std::uint8_t byte) const noexcept { return eq(splat(byte)); }

    template <unsigned char Low, unsigned char High>
    [[gnu::always_inline]] Sse2Block in_range() const noexcept {
        static_assert(Low <= High);
        // The byte compares of SSE2 are signed: ranges within 0x00 to 0x7F compare the
        // bytes as they are (0x80 and above are negative, so never inside), ranges within
        // 0x80 to 0xFF compare them with the top bit flipped, which orders them as
        // unsigned; a range from 0 is one unsigned minimum.
        auto byte = [](unsigned value) { return _mm_set1_epi8(static_cast<char>(value)); };
        if constexpr (Low == 0 && High == 0xFF) {
            return {_mm_cmpeq_epi8(lanes, lanes)};
        } else if constexpr (Low == 0x80 && High == 0xFF) {
            return {_mm_cmplt_epi8(lanes, _mm_setzero_si128())};
        } else if constexpr (High == 0x7F) {
            return {_mm_cmpgt_epi8(lanes, byte(Low - 1u))};
        } else if constexpr (Low == 0) {
            return {_mm_cmpeq_epi8(_mm_min_epu8(lanes, byte(High)), lanes)};
        } else if constexpr (High < 0x80) {
            return {_mm_and_si128(_mm_cmpgt_epi8(lanes, byte(Low - 1u)), _mm_cmplt_epi8(lanes, byte(High + 1u)))};
        } else if constexpr (Low >= 0x80) {
            const __m128i flipped = _mm_xor_si128(lanes, byte(0x80));
            const __m128i from_low = _mm_cmpgt_epi8(flipped, byte((Low - 1u) ^ 0x80));
            if constexpr (High == 0xFF) return {from_low};
            return {_mm_and_si128(from_low, _mm_cmplt_epi8(flipped, byte((High + 1u) ^ 0x80)))};
        } else {
            const __m128i above_low = _mm_sub_epi8(lanes, byte(Low));
            return {_mm_cmpeq_epi8(_mm_min_epu8(above_low, byte(High - Low)), above_low)};
        }
    }

    [[gnu::always_inline]] Sse2Block operator|(Sse2Block other) const noexcept {
        return {_mm_or_si128(lanes, other.lanes)};
    }
    [[gnu::always_inline]] Sse2Block operator&(Sse2Block other) const noexcept {
        return {_mm_and_si128(lanes, other.lanes)};
    }
    [[gnu::always_inline]] Sse2Block and_not(Sse2Block other) const noexcept {
        return {_mm_andnot_si128(other.lanes, lanes)};
    }

    template <typename Lane>
    [[gnu::always_inline]] Sse2Block add(Sse2Block other) const noexcept {
        if constexpr (sizeof(Lane) == 1) return {_mm_add_epi8(lanes, other.lanes)};
        if constexpr (sizeof(Lane) == 2) return {_mm_add_epi16(lanes, other.lanes)};
        if constexpr (sizeof(Lane) == 4) return {_mm_add_epi32(lanes, other.lanes)};
    }
    template <typename Lane>
    [[gnu::always_inline]] Sse2Block sub(Sse2Block other) const noexcept {
        if constexpr (sizeof(Lane) == 1) return {_mm_sub_epi8(lanes, other.lanes)};
        if constexpr (sizeof(Lane) == 2) return {_mm_sub_epi16(lanes, other.lanes)};
        if constexpr (sizeof(Lane) == 4) return {_mm_sub_epi32(lanes, other.lanes)};
    }

    [[gnu::always_inline]] unsigned sum_bytes() const noexcept {
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
               static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }

    template <typename Lane>
    [[gnu::always_inline]] std::int64_t sum() const noexcept {
        static_assert(std::is_same_v<Lane, std::int16_t> || std::is_same_v<Lane, std::int32_t>);
        __m128i pairs = lanes;
        if constexpr (sizeof(Lane) == 2) pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
        alignas(16) std::int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), pairs);
        return static_cast<std::int64_t>(sums[0]) + sums[1] + sums[2] + sums[3];
    }

    [[gnu::always_inline]] unsigned bits() const noexcept { return static_cast<unsigned>(_mm_movemask_epi8(lanes)); }

    [[gnu::always_inline]] bool any() const noexcept { return _mm_movemask_epi8(lanes) != 0; }
};


}  // namespace vorlane::block16

#include "common/block16_x86_kernels.hpp"
