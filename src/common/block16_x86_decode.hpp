// The kernels that decode UTF-8 into the two-byte units of a str sixteen bytes at a
// time with the byte shuffle of SSSE3 and thirty-two with AVX2, checking the bytes with
// the validators' classification as they go (block16_x86_kernels.hpp), chosen at run
// time as those are (see block16.hpp).
// Header-only, no interpreter; pure functions that run without the lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/block16.hpp"

namespace vorlane::block16 {

#if defined(VORLANE_BLOCK16_HAS_SSSE3_KERNEL)
namespace ssse3 {

// Shuffles that gather the kept lanes of eight 16-bit lanes, in order, to the front;
// indexed by the mask of the lanes kept, with the number kept.
struct GatherShuffles {
    alignas(16) std::array<std::array<std::uint8_t, 16>, 256> lanes{};
    std::array<std::uint8_t, 256> counts{};
};

constexpr GatherShuffles make_gather_shuffles() {
    GatherShuffles tables{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned length = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            if (((mask >> lane) & 1) == 0) continue;
            tables.lanes[mask][length++] = static_cast<std::uint8_t>(2 * lane);
            tables.lanes[mask][length++] = static_cast<std::uint8_t>(2 * lane + 1);
        }
        tables.counts[mask] = static_cast<std::uint8_t>(length / 2);
        for (unsigned rest = length; rest < 16; ++rest) tables.lanes[mask][rest] = 0x80;
    }
    return tables;
}

inline constexpr GatherShuffles kGatherShuffles = make_gather_shuffles();

// The code points of the characters that start in the eight lanes of `lead` (bytes
// zero-extended to 16 bits), `next` and `after` holding the one and two bytes after
// each, stored as units at `units` in order (sixteen bytes are stored), the lanes
// of `kept` only. Returns the units written.
[[gnu::target("ssse3"), gnu::always_inline]] inline std::size_t put_eight_code_points(__m128i lead, __m128i next, __m128i after,
                                                                   unsigned kept, std::uint16_t* units) noexcept {
    const __m128i low_six = _mm_set1_epi16(0x3F);
    const __m128i two = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(lead, _mm_set1_epi16(0x1F)), 6),
                                     _mm_and_si128(next, low_six));
    // The lead's low four bits land in the top four; the shift drops the rest.
    const __m128i three = _mm_or_si128(_mm_or_si128(_mm_slli_epi16(lead, 12),
                                                    _mm_slli_epi16(_mm_and_si128(next, low_six), 6)),
                                       _mm_and_si128(after, low_six));
    const __m128i multi = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0x7F));
    const __m128i three_bytes = _mm_cmpgt_epi16(lead, _mm_set1_epi16(0xDF));
    const __m128i one_or_two = _mm_or_si128(_mm_and_si128(multi, two), _mm_andnot_si128(multi, lead));
    const __m128i code_points =
        _mm_or_si128(_mm_and_si128(three_bytes, three), _mm_andnot_si128(three_bytes, one_or_two));
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kGatherShuffles.lanes[kept].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(units), _mm_shuffle_epi8(code_points, shuffle));
    return kGatherShuffles.counts[kept];
}

// Decodes the characters that start in the sixteen bytes at `bytes` into two-byte
// units at `units`, storing 32 bytes there, and checks those bytes as is_valid_utf8
// does, `previous` holding the three bytes before them in its last lanes (zero at
// the start of the text). A character that starts in the last two lanes is finished
// from the two bytes after them, which must be readable; the lanes of continuations
// are skipped, so the next block starts sixteen bytes on, whatever it starts with.
// Returns false, with nothing written, when a lead of four bytes (a code point above
// U+FFFF, or ill-formed) is among the sixteen. `written` is set to the units written,
// `errors` has the errors found added, and `highest` is raised to the largest of the
// sixteen bytes. What is decoded from ill-formed bytes means nothing; the caller
// looks at `errors` before using it. Only for processors where available() is true.
[[gnu::target("ssse3"), gnu::always_inline]] inline bool decode_sixteen_basic_plane(const unsigned char* bytes,
                                                                                    __m128i previous,
                                                                                    std::uint16_t* units,
                                                                                    std::size_t& written,
                                                                                    __m128i& errors,
                                                                                    __m128i& highest) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
    const __m128i four_byte_leads = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(static_cast<char>(0xF0))), block);
    if (_mm_movemask_epi8(four_byte_leads) != 0) return false;
    errors = _mm_or_si128(errors, utf8_block_errors(block, previous));
    highest = _mm_max_epu8(highest, block);
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 1));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2));
    const __m128i continuations = _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                 _mm_set1_epi8(static_cast<char>(0x80)));
    const unsigned starts = ~static_cast<unsigned>(_mm_movemask_epi8(continuations)) & 0xFFFFu;
    const __m128i zero = _mm_setzero_si128();
    const std::size_t low = put_eight_code_points(_mm_unpacklo_epi8(block, zero), _mm_unpacklo_epi8(next, zero),
                                                  _mm_unpacklo_epi8(after, zero), starts & 0xFFu, units);
    const std::size_t high = put_eight_code_points(_mm_unpackhi_epi8(block, zero), _mm_unpackhi_epi8(next, zero),
                                                   _mm_unpackhi_epi8(after, zero), starts >> 8, units + low);
    written = low + high;
    return true;
}

// Converts the `size` bytes of UTF-8 at `bytes` from `offset` on into two-byte units
// at `units` from `out` on, `units` having room for `room` of them, with `errors` and
// `widest` as decode_sixteen_basic_plane keeps them for the bytes before; `offset`
// starts a character or continues one that ends within the units already written.
// Returns the units written in all, or SIZE_MAX when the bytes (before `offset`
// included) are ill-formed, hold a code point above U+FFFF or need more room (units
// within the room may have been written then). `highest` is set to the widest lead
// byte, or 0 for ASCII. Only for processors where available() is true.
[[gnu::target("ssse3")]] inline std::size_t finish_basic_plane(const unsigned char* bytes, std::size_t size,
                                                               std::size_t offset, std::uint16_t* units,
                                                               std::size_t room, std::size_t out,
                                                               const __m128i& errors_before,
                                                               const __m128i& widest_before,
                                                               unsigned char& highest) noexcept {
    constexpr std::size_t kFailed = SIZE_MAX;
    // (The vectors come by reference: passed by value they would not stay in registers
    // on the 32-bit target's calling convention.)
    __m128i errors = errors_before;
    __m128i widest = widest_before;
    // The three bytes before `at` in the last lanes of a block (at least three precede it).
    auto three_before = [](const unsigned char* at) __attribute__((always_inline, target("ssse3"))) {
        return _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 3)), 13);
    };
    while (size - offset >= 18) {
        if (room - out < 16) return kFailed;
        const __m128i previous = offset >= 3 ? three_before(bytes + offset) : _mm_setzero_si128();
        std::size_t written = 0;
        if (!decode_sixteen_basic_plane(bytes + offset, previous, units + out, written, errors, widest)) {
            return kFailed;
        }
        offset += 16;
        out += written;
    }
    // The last bytes, after the three before them, padded with zero bytes, which end
    // any sequence: the blocks go on to the first zero byte at least, so that one cut
    // off by the end is found ill-formed there. The units of the padding are not kept.
    alignas(16) unsigned char tail[64] = {};
    const std::size_t before = offset >= 3 ? 3 : offset;
    const std::size_t rest = size - offset;
    std::memcpy(tail + 3 - before, bytes + offset - before, before + rest);
    alignas(16) std::uint16_t tail_units[48];
    std::size_t tail_offset = 3;
    std::size_t tail_out = 0;
    while (tail_offset <= 3 + rest) {
        std::size_t written = 0;
        if (!decode_sixteen_basic_plane(tail + tail_offset, three_before(tail + tail_offset), tail_units + tail_out,
                                        written, errors, widest)) {
            return kFailed;
        }
        tail_offset += 16;
        tail_out += written;
    }
    // Each padding byte decoded is one unit, at the end.
    const std::size_t tail_kept = tail_out - (tail_offset - 3 - rest);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(errors, _mm_setzero_si128())) != 0xFFFF) return kFailed;
    if (room - out < tail_kept) return kFailed;
    std::memcpy(units + out, tail_units, tail_kept * sizeof(std::uint16_t));
    alignas(16) unsigned char lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), widest);
    unsigned char largest = 0;
    for (unsigned char lane : lanes) largest = lane > largest ? lane : largest;
    // Continuations never exceed the lead before them, so the largest byte is the
    // widest lead, or ASCII when there is none.
    highest = largest >= 0x80 ? largest : 0;
    return out + tail_kept;
}

// Converts the `size` bytes of UTF-8 at `bytes` into two-byte units at `units`, which
// has room for `room` of them, checking them as is_valid_utf8 does: the verdict and
// units of finish_basic_plane from the start. Only for processors where available()
// is true.
[[gnu::target("ssse3")]] inline std::size_t decode_basic_plane(const unsigned char* bytes, std::size_t size,
                                                               std::uint16_t* units, std::size_t room,
                                                               unsigned char& highest) noexcept {
    const __m128i zero = _mm_setzero_si128();
    return finish_basic_plane(bytes, size, 0, units, room, 0, zero, zero, highest);
}

}  // namespace ssse3

namespace avx2 {

// The code points of the characters that start in the sixteen lanes of `lead` (bytes
// zero-extended to 16 bits), `next` and `after` holding the one and two bytes after
// each: ssse3::put_eight_code_points' arithmetic, before the gathering.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i code_points_of(__m256i lead, __m256i next,
                                                                           __m256i after) noexcept {
    const __m256i low_six = _mm256_set1_epi16(0x3F);
    const __m256i two = _mm256_or_si256(_mm256_slli_epi16(_mm256_and_si256(lead, _mm256_set1_epi16(0x1F)), 6),
                                        _mm256_and_si256(next, low_six));
    const __m256i three = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(lead, 12),
                                                          _mm256_slli_epi16(_mm256_and_si256(next, low_six), 6)),
                                          _mm256_and_si256(after, low_six));
    const __m256i multi = _mm256_cmpgt_epi16(lead, _mm256_set1_epi16(0x7F));
    const __m256i three_bytes = _mm256_cmpgt_epi16(lead, _mm256_set1_epi16(0xDF));
    return _mm256_blendv_epi8(_mm256_blendv_epi8(lead, two, multi), three, three_bytes);
}

// The conversion of ssse3::decode_basic_plane, with the same verdict and units,
// thirty-two bytes a step while 34 remain and the room holds 32 more units; the rest
// goes to ssse3::finish_basic_plane. Only for processors where available() is true.
[[gnu::target("avx2")]] inline std::size_t decode_basic_plane(const unsigned char* bytes, std::size_t size,
                                                              std::uint16_t* units, std::size_t room,
                                                              unsigned char& highest) noexcept {
    __m256i errors = _mm256_setzero_si256();
    __m256i widest = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    const auto& gather = ssse3::kGatherShuffles;
    auto shuffle_of = [&](unsigned low, unsigned high) __attribute__((always_inline, target("avx2"))) {
        return _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(gather.lanes[low].data()))),
            _mm_load_si128(reinterpret_cast<const __m128i*>(gather.lanes[high].data())), 1);
    };
    std::size_t offset = 0;
    std::size_t out = 0;
    while (size - offset >= 34 && room - out >= 32) {
        const unsigned char* at = bytes + offset;
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i four_byte_leads =
            _mm256_cmpeq_epi8(_mm256_max_epu8(block, _mm256_set1_epi8(static_cast<char>(0xF0))), block);
        if (_mm256_movemask_epi8(four_byte_leads) != 0) return SIZE_MAX;
        // The three bytes before the block, in the last lanes of the block before.
        const __m256i previous =
            offset >= 3 ? _mm256_inserti128_si256(
                              zero, _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 3)), 13), 1)
                        : zero;
        errors = _mm256_or_si256(errors, utf8_block_errors(block, previous));
        widest = _mm256_max_epu8(widest, block);
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
        const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
        const __m256i continuations = _mm256_cmpeq_epi8(
            _mm256_and_si256(block, _mm256_set1_epi8(static_cast<char>(0xC0))), _mm256_set1_epi8(static_cast<char>(0x80)));
        const auto starts = ~static_cast<unsigned>(_mm256_movemask_epi8(continuations));
        // The byte unpacks work within each half: `low` holds bytes 0-7 and 16-23,
        // `high` bytes 8-15 and 24-31.
        const __m256i low = _mm256_shuffle_epi8(
            code_points_of(_mm256_unpacklo_epi8(block, zero), _mm256_unpacklo_epi8(next, zero),
                           _mm256_unpacklo_epi8(after, zero)),
            shuffle_of(starts & 0xFFu, (starts >> 16) & 0xFFu));
        const __m256i high = _mm256_shuffle_epi8(
            code_points_of(_mm256_unpackhi_epi8(block, zero), _mm256_unpackhi_epi8(next, zero),
                           _mm256_unpackhi_epi8(after, zero)),
            shuffle_of((starts >> 8) & 0xFFu, starts >> 24));
        std::uint16_t* put = units + out;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(put), _mm256_castsi256_si128(low));
        put += gather.counts[starts & 0xFFu];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(put), _mm256_castsi256_si128(high));
        put += gather.counts[(starts >> 8) & 0xFFu];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(put), _mm256_extracti128_si256(low, 1));
        put += gather.counts[(starts >> 16) & 0xFFu];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(put), _mm256_extracti128_si256(high, 1));
        put += gather.counts[starts >> 24];
        out = static_cast<std::size_t>(put - units);
        offset += 32;
    }
    const __m128i errors_so_far =
        _mm_or_si128(_mm256_castsi256_si128(errors), _mm256_extracti128_si256(errors, 1));
    const __m128i widest_so_far =
        _mm_max_epu8(_mm256_castsi256_si128(widest), _mm256_extracti128_si256(widest, 1));
    return ssse3::finish_basic_plane(bytes, size, offset, units, room, out, errors_so_far, widest_so_far, highest);
}

}  // namespace avx2
#endif

}  // namespace vorlane::block16
