// The kernels of the sixteen-byte block that need more than SSE2, chosen at run time
// (see block16.hpp): UTF-8 encoding of basic-plane units eight at a time with the
// byte shuffle of SSSE3 and sixteen at a time with that of AVX2, and UTF-8
// validation sixteen bytes at a time with SSSE3 and thirty-two with AVX2. Included
// by block16_sse2.hpp, after the block.
// Header-only, no interpreter; pure functions that run without the lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

#if defined(VORLANE_BLOCK16_HAS_SSSE3_KERNEL)
#include <immintrin.h>
#include <tmmintrin.h>
#endif

namespace vorlane::block16 {

#if defined(VORLANE_BLOCK16_HAS_SSSE3_KERNEL)
namespace ssse3 {

// Shuffles that pack the UTF-8 bytes of eight units, each laid out in its own lane,
// into consecutive bytes, with the number of bytes they make.
struct PackShuffles {
    // Eight 16-bit lanes, each ASCII (the byte in its low half) or two bytes (lead
    // low, continuation high); indexed by the mask of the ASCII lanes.
    alignas(16) std::array<std::array<std::uint8_t, 16>, 256> two{};
    std::array<std::uint8_t, 256> two_lengths{};
    // Four 32-bit lanes of one to three bytes, lead first; indexed by the mask of the
    // lanes of two bytes or more, plus sixteen times the mask of those of three.
    alignas(16) std::array<std::array<std::uint8_t, 16>, 256> three{};
    std::array<std::uint8_t, 256> three_lengths{};
};

constexpr PackShuffles make_pack_shuffles() {
    PackShuffles tables{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned length = 0;
        for (unsigned lane = 0; lane < 8; ++lane) {
            tables.two[mask][length++] = static_cast<std::uint8_t>(2 * lane);
            if (((mask >> lane) & 1) == 0) tables.two[mask][length++] = static_cast<std::uint8_t>(2 * lane + 1);
        }
        tables.two_lengths[mask] = static_cast<std::uint8_t>(length);
        for (unsigned rest = length; rest < 16; ++rest) tables.two[mask][rest] = 0x80;

        length = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const unsigned bytes = 1 + ((mask >> lane) & 1) + ((mask >> (lane + 4)) & 1);
            for (unsigned byte = 0; byte < bytes; ++byte) {
                tables.three[mask][length++] = static_cast<std::uint8_t>(4 * lane + byte);
            }
        }
        tables.three_lengths[mask] = static_cast<std::uint8_t>(length);
        for (unsigned rest = length; rest < 16; ++rest) tables.three[mask][rest] = 0x80;
    }
    return tables;
}

inline constexpr PackShuffles kPackShuffles = make_pack_shuffles();

// True when the processor has SSSE3 (checked once).
[[nodiscard]] inline bool available() noexcept {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

// Four units (zero-extended in 32-bit lanes, none a surrogate) written as UTF-8 at
// `out`; sixteen bytes are stored. Returns the new end.
[[gnu::target("ssse3")]] inline char* put_four_units(__m128i lanes, char* out) noexcept {
    const __m128i low_six = _mm_set1_epi32(0x3F);
    const __m128i continuation = _mm_set1_epi32(0x80);
    const __m128i last = _mm_or_si128(_mm_and_si128(lanes, low_six), continuation);
    const __m128i middle = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(lanes, 6), low_six), continuation);
    const __m128i two = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(lanes, 6), _mm_set1_epi32(0xC0)),
                                     _mm_slli_epi32(last, 8));
    const __m128i three = _mm_or_si128(_mm_or_si128(_mm_srli_epi32(lanes, 12), _mm_set1_epi32(0xE0)),
                                       _mm_or_si128(_mm_slli_epi32(middle, 8), _mm_slli_epi32(last, 16)));
    const __m128i at_least_two = _mm_cmpgt_epi32(lanes, _mm_set1_epi32(0x7F));
    const __m128i three_bytes = _mm_cmpgt_epi32(lanes, _mm_set1_epi32(0x7FF));
    const __m128i one_or_two = _mm_or_si128(_mm_and_si128(at_least_two, two), _mm_andnot_si128(at_least_two, lanes));
    const __m128i encoded = _mm_or_si128(_mm_and_si128(three_bytes, three), _mm_andnot_si128(three_bytes, one_or_two));
    const auto index = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(at_least_two))) |
                       (static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(three_bytes))) << 4);
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kPackShuffles.three[index].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(encoded, shuffle));
    return out + kPackShuffles.three_lengths[index];
}

// Eight basic-plane units at `units` written as UTF-8 at `out`, storing up to 32
// bytes, which the caller guarantees lie within the output. Returns the new end, or
// null when one of them is a surrogate (reported only With Checked; without, the
// units must hold none). Only for processors where available() is true.
template <bool Checked>
[[gnu::target("ssse3")]] inline char* put_eight_basic_plane_units(const std::uint16_t* units, char* out) noexcept {
    const __m128i lanes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
    const __m128i zero = _mm_setzero_si128();
    const __m128i above_two = _mm_and_si128(lanes, _mm_set1_epi16(static_cast<short>(0xF800)));
    if constexpr (Checked) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(above_two, _mm_set1_epi16(static_cast<short>(0xD800)))) != 0) {
            return nullptr;
        }
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(above_two, zero)) == 0xFFFF) {
        // Every unit takes one or two bytes: the units of Latin, Greek, Cyrillic,
        // Hebrew and Arabic text.
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(lanes, _mm_set1_epi16(static_cast<short>(0xFF80))), zero);
        const __m128i lead = _mm_or_si128(_mm_srli_epi16(lanes, 6), _mm_set1_epi16(0xC0));
        const __m128i trail = _mm_slli_epi16(
            _mm_or_si128(_mm_and_si128(lanes, _mm_set1_epi16(0x3F)), _mm_set1_epi16(0x80)), 8);
        const __m128i encoded =
            _mm_or_si128(_mm_and_si128(ascii, lanes), _mm_andnot_si128(ascii, _mm_or_si128(lead, trail)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(ascii, zero))) & 0xFFu;
        const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(kPackShuffles.two[mask].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(encoded, shuffle));
        return out + kPackShuffles.two_lengths[mask];
    }
    out = put_four_units(_mm_unpacklo_epi16(lanes, zero), out);
    return put_four_units(_mm_unpackhi_epi16(lanes, zero), out);
}

// UTF-8 validation sixteen bytes at a time, by three table lookups per block: the high
// and low nibble of each byte's predecessor and the high nibble of the byte itself
// each name the error classes the pair could belong to, and a pair is ill-formed when
// all three agree on one. Third and fourth bytes of a sequence, which follow a
// continuation, are told apart by the lead two or three bytes back.
namespace utf8_classes {
constexpr std::uint8_t kTooShort = 1 << 0;       // a lead or ASCII byte where a continuation was due
constexpr std::uint8_t kTooLong = 1 << 1;        // a continuation after ASCII
constexpr std::uint8_t kOverlong3 = 1 << 2;      // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;       // F4 90..BF, F5..FF followed by 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;      // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;      // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;   // F5..FF followed by 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t kTwoContinuations = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoContinuations;

// The classes a pair of bytes may belong to, looked up by the high and the low nibble
// of its first byte and by the high nibble of its second; the same tables serve the
// sixteen- and the thirty-two-byte blocks.
[[gnu::always_inline]] inline __m128i classes_by_lead_high() noexcept {
    return _mm_setr_epi8(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        static_cast<char>(kTwoContinuations), static_cast<char>(kTwoContinuations),
        static_cast<char>(kTwoContinuations), static_cast<char>(kTwoContinuations), kTooShort | kOverlong2,
        kTooShort, kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
}
[[gnu::always_inline]] inline __m128i classes_by_lead_low() noexcept {
    return _mm_setr_epi8(
        static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
        static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
}
[[gnu::always_inline]] inline __m128i classes_by_byte_high() noexcept {
    return _mm_setr_epi8(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        static_cast<char>(kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge1000 | kOverlong4),
        static_cast<char>(kTooLong | kOverlong2 | kTwoContinuations | kOverlong3 | kTooLarge),
        static_cast<char>(kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge),
        static_cast<char>(kTooLong | kOverlong2 | kTwoContinuations | kSurrogate | kTooLarge), kTooShort, kTooShort,
        kTooShort, kTooShort);
}
}  // namespace utf8_classes

// The errors of the byte pairs ending in `input`'s lanes, `previous` being the block
// before it; zero when all of them are well-formed.
[[gnu::target("ssse3")]] inline __m128i utf8_block_errors(__m128i input, __m128i previous) noexcept {
    const __m128i by_lead_high = utf8_classes::classes_by_lead_high();
    const __m128i by_lead_low = utf8_classes::classes_by_lead_low();
    const __m128i by_byte_high = utf8_classes::classes_by_byte_high();
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i prior = _mm_alignr_epi8(input, previous, 15);
    const __m128i classes = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(by_lead_high, _mm_and_si128(_mm_srli_epi16(prior, 4), nibble)),
                      _mm_shuffle_epi8(by_lead_low, _mm_and_si128(prior, nibble))),
        _mm_shuffle_epi8(by_byte_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
    // 0x80 where the byte is the third or fourth of a sequence: it must follow a
    // continuation, which is exactly where kTwoContinuations was found.
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(0xE0 - 0x80));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, classes);
}

// Nonzero where the block ends inside a sequence: a lead in its last three lanes
// whose sequence needs more bytes than are left.
[[gnu::target("ssse3")]] inline __m128i utf8_unfinished(__m128i input) noexcept {
    const __m128i last_leads = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                             static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                             static_cast<char>(0xC0 - 1));
    return _mm_subs_epu8(input, last_leads);
}

// True when the `size` bytes at `bytes` are well-formed UTF-8: the same verdict as a
// character-by-character check, without saying where it fails. Blocks of ASCII only
// settle whether the block before them ended a sequence; the last bytes are checked in
// a block padded with zero bytes, which end any sequence. Only for processors where
// available() is true.
[[gnu::target("ssse3")]] inline bool is_valid_utf8(const char* bytes, std::size_t size) noexcept {
    __m128i errors = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    __m128i unfinished = _mm_setzero_si128();
    auto take = [&](__m128i input) __attribute__((always_inline)) {
        if (_mm_movemask_epi8(input) == 0) {
            errors = _mm_or_si128(errors, unfinished);
            unfinished = _mm_setzero_si128();
        } else {
            errors = _mm_or_si128(errors, utf8_block_errors(input, previous));
            unfinished = utf8_unfinished(input);
        }
        previous = input;
    };
    std::size_t offset = 0;
    for (; size - offset >= 64; offset += 64) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset + 16));
        const __m128i third = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset + 32));
        const __m128i fourth = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(first, second), _mm_or_si128(third, fourth))) == 0) {
            // Sixty-four ASCII bytes.
            errors = _mm_or_si128(errors, unfinished);
            unfinished = _mm_setzero_si128();
            previous = fourth;
            continue;
        }
        take(first);
        take(second);
        take(third);
        take(fourth);
    }
    for (; size - offset >= 16; offset += 16) take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset)));
    alignas(16) char last[16] = {};
    if (offset != size) std::memcpy(last, bytes + offset, size - offset);
    take(_mm_load_si128(reinterpret_cast<const __m128i*>(last)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(errors, unfinished), _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace ssse3

namespace avx2 {

// True when the processor has AVX2 and the system saves its registers (checked once).
[[nodiscard]] inline bool available() noexcept {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// The sixteen basic-plane units at `units` written as UTF-8 at `out` when each of
// them takes one or two bytes, with two 16-byte stores, the second where the first
// half's form ends. The caller guarantees that the 32 bytes from `out` stay within
// the output when the form of the second half is shorter than sixteen. Returns the
// new end, or null (nothing written) when a unit is 0x800 or above: one of three
// bytes, or a surrogate.
//
// No branch depends on the mix of ASCII and other units, so text where a letter
// beyond ASCII turns up every few words (a branch per block that the processor
// cannot predict) costs what all-ASCII text costs.
[[gnu::target("avx2")]] inline char* put_sixteen_short_units(const std::uint16_t* units, char* out) noexcept {
    const __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units));
    if (_mm256_testz_si256(lanes, _mm256_set1_epi16(static_cast<short>(0xF800))) == 0) return nullptr;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ascii =
        _mm256_cmpeq_epi16(_mm256_and_si256(lanes, _mm256_set1_epi16(static_cast<short>(0xFF80))), zero);
    const __m256i lead = _mm256_or_si256(_mm256_srli_epi16(lanes, 6), _mm256_set1_epi16(0xC0));
    const __m256i trail = _mm256_slli_epi16(
        _mm256_or_si256(_mm256_and_si256(lanes, _mm256_set1_epi16(0x3F)), _mm256_set1_epi16(0x80)), 8);
    const __m256i encoded = _mm256_blendv_epi8(_mm256_or_si256(lead, trail), lanes, ascii);
    // Per 128-bit half, the ASCII lanes' mask lands in bits 0-7 and 16-23.
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_packs_epi16(ascii, zero)));
    const unsigned low_mask = mask & 0xFFu;
    const unsigned high_mask = (mask >> 16) & 0xFFu;
    const __m256i shuffle = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(ssse3::kPackShuffles.two[low_mask].data()))),
        _mm_load_si128(reinterpret_cast<const __m128i*>(ssse3::kPackShuffles.two[high_mask].data())), 1);
    const __m256i packed = _mm256_shuffle_epi8(encoded, shuffle);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    out += ssse3::kPackShuffles.two_lengths[low_mask];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_extracti128_si256(packed, 1));
    return out + ssse3::kPackShuffles.two_lengths[high_mask];
}

// The errors of the byte pairs ending in `input`'s lanes, `previous` being the block
// before it; zero when all of them are well-formed. The classification is that of
// ssse3::utf8_block_errors, with the tables in both 128-bit halves; the bytes one to
// three places back come from a block made of the high half of `previous` and the
// low half of `input`, since the byte shifts of AVX2 stay within each half.
[[gnu::target("avx2")]] inline __m256i utf8_block_errors(__m256i input, __m256i previous) noexcept {
    const __m256i by_lead_high = _mm256_broadcastsi128_si256(ssse3::utf8_classes::classes_by_lead_high());
    const __m256i by_lead_low = _mm256_broadcastsi128_si256(ssse3::utf8_classes::classes_by_lead_low());
    const __m256i by_byte_high = _mm256_broadcastsi128_si256(ssse3::utf8_classes::classes_by_byte_high());
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i straddle = _mm256_permute2x128_si256(previous, input, 0x21);
    const __m256i prior = _mm256_alignr_epi8(input, straddle, 15);
    const __m256i classes = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(by_lead_high, _mm256_and_si256(_mm256_srli_epi16(prior, 4), nibble)),
                         _mm256_shuffle_epi8(by_lead_low, _mm256_and_si256(prior, nibble))),
        _mm256_shuffle_epi8(by_byte_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble)));
    const __m256i third = _mm256_subs_epu8(_mm256_alignr_epi8(input, straddle, 14), _mm256_set1_epi8(0xE0 - 0x80));
    const __m256i fourth =
        _mm256_subs_epu8(_mm256_alignr_epi8(input, straddle, 13), _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i must_continue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(must_continue, classes);
}

// Nonzero where the block ends inside a sequence: a lead in its last three lanes
// whose sequence needs more bytes than are left.
[[gnu::target("avx2")]] inline __m256i utf8_unfinished(__m256i input) noexcept {
    const __m256i last_leads = _mm256_setr_epi8(
        -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        -1, -1, static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
    return _mm256_subs_epu8(input, last_leads);
}

// True when the `size` bytes at `bytes` are well-formed UTF-8: the verdict of
// ssse3::is_valid_utf8, thirty-two bytes per step. Only for processors where
// available() is true.
//
// A hundred and twenty-eight ASCII bytes are skipped with one test, settling only
// whether the block before them ended a sequence. Any other four blocks are
// classified whole, without asking which of them holds a byte beyond ASCII: on text
// where such a letter turns up every few words that branch could not be predicted,
// and the classification flags no error in ASCII that follows a finished sequence.
// The skip is tested once per 128 bytes rather than per 64 since, on large mixed
// input, each wrong guess of it costs more than classifying ASCII does. The last
// bytes are checked in a block padded with zero bytes.
[[gnu::target("avx2")]] inline bool is_valid_utf8(const char* bytes, std::size_t size) noexcept {
    __m256i errors = _mm256_setzero_si256();
    __m256i previous = _mm256_setzero_si256();
    __m256i unfinished = _mm256_setzero_si256();
    auto take = [&](__m256i input) __attribute__((always_inline, target("avx2"))) {
        errors = _mm256_or_si256(errors, utf8_block_errors(input, previous));
        unfinished = utf8_unfinished(input);
        previous = input;
    };
    std::size_t offset = 0;
    for (; size - offset >= 128; offset += 128) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset + 32));
        const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset + 64));
        const __m256i fourth = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset + 96));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(first, second), _mm256_or_si256(third, fourth));
        if (_mm256_movemask_epi8(any) == 0) {
            errors = _mm256_or_si256(errors, unfinished);
            unfinished = _mm256_setzero_si256();
            previous = fourth;
            continue;
        }
        take(first);
        take(second);
        take(third);
        take(fourth);
    }
    for (; size - offset >= 32; offset += 32) take(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset)));
    alignas(32) char last[32] = {};
    if (offset != size) std::memcpy(last, bytes + offset, size - offset);
    // At least the last byte of this block is padding, so a sequence cut off by the
    // end fails here as one cut off by ASCII would.
    take(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
    return _mm256_testz_si256(errors, errors) != 0;
}

}  // namespace avx2
#endif

}  // namespace vorlane::block16
