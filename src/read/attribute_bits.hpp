// The bytes of a start tag's attribute region that its plain attributes are found
// by: one pass of sixteen-byte blocks marks every double quote, '=' and space of the
// region in a bitmap, and notes whether it holds any byte that calls for the full
// tokenizer (a single quote, '<', '&' or a control byte: line breaks and tabs, values
// to decode, errors). A region free of those, written as most are, one space before
// each key="value", then yields its attributes from the bitmaps alone. No interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/block16.hpp"

namespace vorlane {

// Whether the target's registers hold a bitmap word whole (64-bit targets).
inline constexpr bool kNativeBitmapWords = sizeof(void*) >= sizeof(std::uint64_t);

// The bitmaps of one region of at most kMostBytes bytes: bit i of a map stands for
// byte i. Only the words that cover the region are written (a tag's bitmaps are
// never cleared first: that would cost more than most tags' attributes) and read.
class AttributeBits {
public:
    static constexpr std::size_t kMostBytes = 256;
    enum Map : std::size_t {
        kQuotes,     // '"'
        kEquals,     // '='
        kSpaces,     // ' '
        kNonSpaces,  // every byte but ' '
        kKeyEnds,    // ' ' and '"': bytes a plain key never holds
        kMaps
    };

    // Marks the maps of `region`; false when the region is longer than the maps, its
    // last block cannot be loaded whole (`readable` bytes from its start may be), or
    // it holds a byte that only the full tokenizer takes.
    [[nodiscard]] bool mark(std::string_view region, std::size_t readable) noexcept {
        size_ = region.size();
        const std::size_t blocks = (size_ + 15) / 16;
        if (size_ > kMostBytes || blocks * 16 > readable) return false;
        words_ = (blocks + 3) / 4;
        std::uint64_t refused = 0;
        for (std::size_t word = 0; word < words_; ++word) {
            std::uint64_t quotes = 0;
            std::uint64_t equals = 0;
            std::uint64_t spaces = 0;
            std::uint64_t within = 0;
            std::uint64_t word_refused = 0;
            for (std::size_t lane = 0; lane < 4; ++lane) {
                const std::size_t block = word * 4 + lane;
                if (block == blocks) break;
                const Block16 bytes = Block16::load(region.data() + block * 16);
                const unsigned shift = static_cast<unsigned>(lane * 16);
                within |= std::uint64_t{block_bits_within(size_ - block * 16)} << shift;
                word_refused |=
                    std::uint64_t{(block16::eq_any<'\'', '<', '&'>(bytes) | bytes.in_range<0x00, 0x1F>()).bits()}
                    << shift;
                quotes |= std::uint64_t{bytes.eq('"').bits()} << shift;
                equals |= std::uint64_t{bytes.eq('=').bits()} << shift;
                spaces |= std::uint64_t{bytes.eq(' ').bits()} << shift;
            }
            refused |= word_refused & within;
            maps_[kQuotes][word] = quotes & within;
            maps_[kEquals][word] = equals & within;
            maps_[kSpaces][word] = spaces & within;
            maps_[kNonSpaces][word] = within & ~spaces;
            maps_[kKeyEnds][word] = (spaces | quotes) & within;
        }
        return refused == 0;
    }

    // The first bit of `map` set at or after `pos`, or the region's size.
    [[nodiscard]] std::size_t next(Map map, std::size_t pos) const noexcept {
        std::size_t word = pos >> 6;
        if (word >= words_) return size_;
        std::uint64_t bits = maps_[map][word] & (~std::uint64_t{0} << (pos & 63));
        while (bits == 0) {
            if (++word == words_) return size_;
            bits = maps_[map][word];
        }
        return word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    }

    // Whether bit `pos` of `map` is set (never past the region).
    [[nodiscard]] bool test(Map map, std::size_t pos) const noexcept {
        return pos < size_ && ((maps_[map][pos >> 6] >> (pos & 63)) & 1) != 0;
    }

    // The bits of `map` set at or after `pos`.
    [[nodiscard]] std::size_t count_from(Map map, std::size_t pos) const noexcept {
        std::size_t count = 0;
        for (std::size_t word = pos >> 6; word < words_; ++word) {
            std::uint64_t bits = maps_[map][word];
            if (word == pos >> 6) bits &= ~std::uint64_t{0} << (pos & 63);
            for (unsigned shift = 0; shift < 64; shift += 16) {
                count += count_bits_16(static_cast<unsigned>((bits >> shift) & 0xFFFFu));
            }
        }
        return count;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

private:
    std::uint64_t maps_[kMaps][kMostBytes / 64];
    std::size_t size_ = 0;
    std::size_t words_ = 0;
};

// One attribute written plainly: key at [key_start, equals), value at
// [equals + 2, closing_quote).
struct PlainAttribute {
    std::size_t key_start = 0;
    std::size_t equals = 0;
    std::size_t closing_quote = 0;
};

// The attribute that starts at `pos` (just after the previous value's quote, or 0)
// of the region marked in `bits`, when it is written plainly: spaces (one at least),
// a key holding no space, quote or '=', then '=', '"', a value and '"'. False
// otherwise (also at the region's end, or where only spaces are left): the full
// tokenizer takes it from `pos`, with the same outcome as for the attributes before
// it (a byte right after the closing quote fails the next call's space test, and
// the tokenizer reports the missing whitespace).
[[nodiscard]] inline bool next_plain_attribute(const AttributeBits& bits, std::size_t pos,
                                               PlainAttribute& attribute) noexcept {
    using Map = AttributeBits::Map;
    const std::size_t size = bits.size();
    if (!bits.test(Map::kSpaces, pos)) return false;
    const std::size_t key_start = bits.next(Map::kNonSpaces, pos);
    const std::size_t equals = bits.next(Map::kEquals, key_start);
    // A key of one byte at least, before the first '=' after it, without a space or quote.
    if (equals >= size || equals == key_start || bits.next(Map::kKeyEnds, key_start) < equals) return false;
    if (!bits.test(Map::kQuotes, equals + 1)) return false;
    const std::size_t closing = bits.next(Map::kQuotes, equals + 2);
    if (closing >= size) return false;
    attribute = PlainAttribute{key_start, equals, closing};
    return true;
}

}  // namespace vorlane
