// The portable implementation of the sixteen-byte block (see block16.hpp): plain C++
// over two 64-bit words, bytes 0 to 7 in the low word and 8 to 15 in the high one,
// with the lanes and bit masks of the SSE2 implementation. Each lane operation works
// on whole words and is exact in every lane (no borrow or carry crosses a lane).
// Always compiled, so that the tests hold it against the SSE2 one on x86.
// Header-only, no interpreter; pure functions that run without the lock.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vorlane::block16 {

static_assert(std::endian::native == std::endian::little,
              "the portable block numbers its bytes from the low end of each word");

namespace portable_detail {

// A word of 8-, 16- or 32-bit lanes: a one in the lowest bit of each lane, a one in
// the highest, and every bit but the highest.
template <typename Lane>
inline constexpr std::uint64_t kLaneOnes = ~std::uint64_t{0} / static_cast<std::make_unsigned_t<Lane>>(-1);
template <typename Lane>
inline constexpr std::uint64_t kLaneHighs = kLaneOnes<Lane> << (8 * sizeof(Lane) - 1);
template <typename Lane>
inline constexpr std::uint64_t kLaneLows = ~kLaneHighs<Lane>;

inline constexpr std::uint64_t kByteOnes = kLaneOnes<std::uint8_t>;
inline constexpr std::uint64_t kByteHighs = kLaneHighs<std::uint8_t>;
inline constexpr std::uint64_t kByteLows = kLaneLows<std::uint8_t>;

// The highest bit of every lane of `word` that is zero.
template <typename Lane>
[[gnu::always_inline]] constexpr std::uint64_t zero_lanes(std::uint64_t word) noexcept {
    return ~(((word & kLaneLows<Lane>) + kLaneLows<Lane>) | word | kLaneLows<Lane>);
}

// Lanes whose highest bit is set in `flags` (and no other bit) made all ones.
template <typename Lane>
[[gnu::always_inline]] constexpr std::uint64_t spread(std::uint64_t flags) noexcept {
    return flags | (flags - (flags >> (8 * sizeof(Lane) - 1)));
}

// The highest bit of every byte of `word` that is at most `Limit`.
template <unsigned char Limit>
[[gnu::always_inline]] constexpr std::uint64_t at_most(std::uint64_t word) noexcept {
    const std::uint64_t low_seven = word & kByteLows;
    if constexpr (Limit < 0x80) {
        // Below 0x80 and not past Limit in the low seven bits.
        return ~((low_seven + kByteOnes * (0x7F - Limit)) | word) & kByteHighs;
    } else {
        // Below 0x80, or not past Limit - 0x80 in the low seven bits.
        return (~word | ~(low_seven + kByteOnes * (0xFF - Limit))) & kByteHighs;
    }
}

// Bit i of the result is the highest bit of byte i of `word`.
[[gnu::always_inline]] constexpr unsigned gather_high_bits(std::uint64_t word) noexcept {
    return static_cast<unsigned>(((word & kByteHighs) * 0x0002040810204081ULL) >> 56);
}

// The lane-wise sum and difference of `left` and `right`, wrapping in each lane.
template <typename Lane>
[[gnu::always_inline]] constexpr std::uint64_t add_lanes(std::uint64_t left, std::uint64_t right) noexcept {
    return ((left & kLaneLows<Lane>) + (right & kLaneLows<Lane>)) ^ ((left ^ right) & kLaneHighs<Lane>);
}
template <typename Lane>
[[gnu::always_inline]] constexpr std::uint64_t sub_lanes(std::uint64_t left, std::uint64_t right) noexcept {
    return ((left | kLaneHighs<Lane>) - (right & kLaneLows<Lane>)) ^ ((left ^ ~right) & kLaneHighs<Lane>);
}

}  // namespace portable_detail

// Sixteen bytes as two words; each operation keeps the contract block16.hpp gives it.
struct PortableBlock {
    std::uint64_t low;   // bytes 0 to 7
    std::uint64_t high;  // bytes 8 to 15

    // The sixteen bytes at `bytes`, which need no alignment.
    [[gnu::always_inline]] static PortableBlock load(const void* bytes) noexcept {
        PortableBlock block;
        std::memcpy(&block.low, bytes, 8);
        std::memcpy(&block.high, static_cast<const char*>(bytes) + 8, 8);
        return block;
    }

    // The sixteen bytes at `bytes`, aligned to 16.
    [[gnu::always_inline]] static PortableBlock load_aligned(const void* bytes) noexcept { return load(bytes); }

    // The `count` (at most 16) bytes at `bytes` in the low lanes, zero in the others,
    // read with at most two loads and never past the last byte. A second load
    // overlaps the first and is shifted so that each byte appears once.
    [[gnu::always_inline]] static PortableBlock load_short(const void* bytes, std::size_t count) noexcept {
        const auto* data = static_cast<const unsigned char*>(bytes);
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        if (count >= 8) {
            std::memcpy(&low, data, 8);
            if (count > 8) {
                std::memcpy(&high, data + count - 8, 8);
                high >>= 8 * (16 - count);
            }
        } else if (count >= 4) {
            std::uint32_t head;
            std::memcpy(&head, data, 4);
            low = head;
            if (count > 4) {
                std::uint32_t tail;
                std::memcpy(&tail, data + count - 4, 4);
                low |= static_cast<std::uint64_t>(tail >> (8 * (8 - count))) << 32;
            }
        } else {
            for (std::size_t index = 0; index < count; ++index) low |= std::uint64_t{data[index]} << (8 * index);
        }
        return {low, high};
    }

    [[gnu::always_inline]] static PortableBlock zero() noexcept { return {0, 0}; }

    // `value` in every lane of Lane's width.
    template <typename Lane = std::uint8_t>
    [[gnu::always_inline]] static PortableBlock splat(std::type_identity_t<Lane> value) noexcept {
        const std::uint64_t word =
            portable_detail::kLaneOnes<Lane> * static_cast<std::make_unsigned_t<Lane>>(value);
        return {word, word};
    }

    // Sixteen units narrowed to bytes: a unit below 0x80 keeps its value, any other
    // becomes a byte of 0x80 or above.
    template <typename Unit>
    [[gnu::always_inline]] static PortableBlock load_narrowed(const Unit* units) noexcept {
        if constexpr (sizeof(Unit) == 1) {
            return load(units);
        } else {
            unsigned char bytes[16];
            for (std::size_t index = 0; index < 16; ++index) {
                bytes[index] = units[index] < 0xFF ? static_cast<unsigned char>(units[index]) : 0xFF;
            }
            return load(bytes);
        }
    }

    // The sixteen bytes to `out`, which needs no alignment.
    [[gnu::always_inline]] void store(void* out) const noexcept {
        std::memcpy(out, &low, 8);
        std::memcpy(static_cast<char*>(out) + 8, &high, 8);
    }

    // Each byte zero-extended into one of sixteen units at `units`.
    template <typename Unit>
    [[gnu::always_inline]] void store_widened(Unit* units) const noexcept {
        if constexpr (sizeof(Unit) == 1) {
            store(units);
        } else {
            for (std::size_t index = 0; index < 8; ++index) {
                units[index] = static_cast<Unit>((low >> (8 * index)) & 0xFF);
                units[8 + index] = static_cast<Unit>((high >> (8 * index)) & 0xFF);
            }
        }
    }

    // All ones in each lane of Lane's width equal to the lane of `other`, zero elsewhere.
    template <typename Lane = std::uint8_t>
    [[gnu::always_inline]] PortableBlock eq(PortableBlock other) const noexcept {
        using namespace portable_detail;
        return {spread<Lane>(zero_lanes<Lane>(low ^ other.low)), spread<Lane>(zero_lanes<Lane>(high ^ other.high))};
    }

    [[gnu::always_inline]] PortableBlock eq(std::uint8_t byte) const noexcept { return eq(splat(byte)); }

    // Lanes of the bytes from Low to High (unsigned).
    template <unsigned char Low, unsigned char High>
    [[gnu::always_inline]] PortableBlock in_range() const noexcept {
        static_assert(Low <= High);
        using namespace portable_detail;
        auto flags = [](std::uint64_t word) {
            std::uint64_t inside = at_most<High>(word);
            if constexpr (Low > 0) inside &= ~at_most<static_cast<unsigned char>(Low - 1)>(word);
            return spread<std::uint8_t>(inside);
        };
        return {flags(low), flags(high)};
    }

    [[gnu::always_inline]] PortableBlock operator|(PortableBlock other) const noexcept {
        return {low | other.low, high | other.high};
    }
    [[gnu::always_inline]] PortableBlock operator&(PortableBlock other) const noexcept {
        return {low & other.low, high & other.high};
    }
    // This block without the bits of `other`.
    [[gnu::always_inline]] PortableBlock and_not(PortableBlock other) const noexcept {
        return {low & ~other.low, high & ~other.high};
    }

    // The lane-wise sum and difference with `other`, wrapping within each lane.
    template <typename Lane>
    [[gnu::always_inline]] PortableBlock add(PortableBlock other) const noexcept {
        using namespace portable_detail;
        return {add_lanes<Lane>(low, other.low), add_lanes<Lane>(high, other.high)};
    }
    template <typename Lane>
    [[gnu::always_inline]] PortableBlock sub(PortableBlock other) const noexcept {
        using namespace portable_detail;
        return {sub_lanes<Lane>(low, other.low), sub_lanes<Lane>(high, other.high)};
    }

    // The sum of the sixteen bytes as unsigned values.
    [[gnu::always_inline]] unsigned sum_bytes() const noexcept {
        // The bytes into 16-bit lanes, four to a lane (at most 1020 each), then the
        // four lanes into the top one (at most 4080).
        constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
        constexpr std::uint64_t kLaneOnes16 = portable_detail::kLaneOnes<std::uint16_t>;
        const std::uint64_t pairs = (low & kEvenBytes) + ((low >> 8) & kEvenBytes) + (high & kEvenBytes) +
                                    ((high >> 8) & kEvenBytes);
        return static_cast<unsigned>((pairs * kLaneOnes16) >> 48);
    }

    // The sum of the lanes read as Lane (std::int16_t or std::int32_t).
    template <typename Lane>
    [[gnu::always_inline]] std::int64_t sum() const noexcept {
        static_assert(std::is_same_v<Lane, std::int16_t> || std::is_same_v<Lane, std::int32_t>);
        std::int64_t total = 0;
        for (unsigned shift = 0; shift < 64; shift += 8 * sizeof(Lane)) {
            total += static_cast<Lane>(low >> shift);
            total += static_cast<Lane>(high >> shift);
        }
        return total;
    }

    // Bit i set when the highest bit of byte i is: for a comparison, when lane i matched.
    [[gnu::always_inline]] unsigned bits() const noexcept {
        return portable_detail::gather_high_bits(low) | (portable_detail::gather_high_bits(high) << 8);
    }

    // True when some byte has its highest bit set (bits() != 0).
    [[gnu::always_inline]] bool any() const noexcept { return ((low | high) & portable_detail::kByteHighs) != 0; }
};

}  // namespace vorlane::block16
