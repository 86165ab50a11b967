// Measuring UTF-8 text and converting it into str code units. ASCII, which is most
// of any XML text, moves sixteen bytes at a time. No interpreter.
#include "common/text_units.hpp"

#include <algorithm>
#include <cstring>

#include "common/block16_x86_decode.hpp"
#include "common/utf8.hpp"

namespace vorlane {

namespace {

constexpr std::size_t kBlockBytes = 16;

// Widens an ASCII block into units.
template <typename Unit>
void widen_block(const unsigned char* bytes, Unit* units) noexcept {
    Block16::load(bytes).store_widened(units);
}

// Converts `text` into units at `units`, writing at most `unit_count` of them, and
// returns the number written, or kConversionFailed when the text needs more units
// or ends inside a sequence. Unless `Checked`, well-formed input of the matching
// class is assumed (a lead byte above the class is narrowed); the bounds are
// checked all the same, so that no input makes the loop read or write outside its
// ranges. `Checked` also stops at an ill-formed sequence and at a code point that
// does not fit a unit, and raises `*highest_lead`, when given, to the lead byte of
// every sequence it converts.
template <bool Checked, typename Unit>
std::size_t convert(std::string_view text, Unit* units, std::size_t unit_count,
                    unsigned char* highest_lead = nullptr) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    Unit* const units_start = units;
    Unit* const units_end = units + unit_count;
    std::size_t offset = 0;
    while (offset < size) {
        // A whole block is widened when both the input and the output have room
        // for it; only its ASCII prefix counts, the rest is written again below.
        if (size - offset >= kBlockBytes && static_cast<std::size_t>(units_end - units) >= kBlockBytes) {
            const std::size_t ascii = ascii_prefix(text.data() + offset, kBlockBytes);
            if (ascii != 0) {
                widen_block(bytes + offset, units);
                offset += ascii;
                units += ascii;
                continue;
            }
        }
        if (units == units_end) return kConversionFailed;
        const unsigned char lead = bytes[offset];
        if (lead < 0x80) {
            *units++ = lead;
            ++offset;
            continue;
        }
        if constexpr (Checked) {
            const std::size_t length = sequence_length(bytes, offset, size);
            if (length == 0) return kConversionFailed;
            const char32_t code_point = sequence_code_point(bytes + offset, length);
            if (code_point > static_cast<Unit>(-1)) return kConversionFailed;
            if (highest_lead != nullptr && lead > *highest_lead) *highest_lead = lead;
            *units++ = static_cast<Unit>(code_point);
            offset += length;
        } else {
            const std::size_t length = utf8_lead(lead).length;
            if (length == 0 || size - offset < length) return kConversionFailed;
            *units++ = static_cast<Unit>(sequence_code_point(bytes + offset, length));
            offset += length;
        }
    }
    return static_cast<std::size_t>(units - units_start);
}

// What a block of sixteen bytes holding only ASCII and two-byte sequences (lead
// 0xC2 to 0xDF, then a continuation byte) adds to a shape: most non-ASCII text in
// Latin scripts is that. `consumed` is 16, or 15 when the last byte is a lead whose
// continuation lies in the next block; 0 when the block holds anything else (or
// starts with a continuation byte), for the byte-wise path to judge.
struct TwoByteBlock {
    std::size_t consumed;
    std::size_t continuations;
    bool latin1_lead;  // a lead of 0xC2 or 0xC3 (U+0080 to U+00FF)
    bool wide_lead;    // a lead of 0xC4 to 0xDF (U+0100 to U+07FF)
};

TwoByteBlock two_byte_block(const unsigned char* bytes) noexcept {
    const Block16 block = Block16::load(bytes);
    const unsigned high = block.bits();
    const unsigned continuations = block.in_range<0x80, 0xBF>().bits();
    const unsigned leads = block.in_range<0xC2, 0xDF>().bits();
    if ((continuations | leads) != high) return {};
    const unsigned last_lead = leads & 0x8000u;
    const unsigned whole_leads = leads & 0x7FFFu;
    if (continuations != (whole_leads << 1)) return {};
    const unsigned wide = block.in_range<0xC4, 0xDF>().bits() & whole_leads;
    return TwoByteBlock{last_lead != 0 ? kBlockBytes - 1 : kBlockBytes,
                        count_bits_16(continuations), (whole_leads & ~wide) != 0,
                        wide != 0};
}

// The class of a text whose widest lead byte is `highest_lead` (0: none, ASCII).
constexpr std::uint32_t max_char_of_lead(unsigned char highest_lead) noexcept {
    if (highest_lead >= 0xF0) return 0x10FFFF;
    if (highest_lead >= 0xC4) return 0xFFFF;
    return highest_lead != 0 ? 0xFF : 127;
}

#if defined(VORLANE_BLOCK16_SSSE3)
// Texts from this length on are decoded a block at a time: below it, setting up the
// blocks costs more than they save.
constexpr std::size_t kBlockDecodeBytes = 16;
#endif

}  // namespace

std::optional<TextShape> text_shape(std::string_view text) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t continuation_count = 0;
    unsigned char highest_lead = 0;
    std::size_t offset = 0;
    while (offset < size) {
        if (size - offset >= kBlockBytes) {
            const std::size_t ascii = ascii_prefix(text.data() + offset, kBlockBytes);
            if (ascii == kBlockBytes) {
                offset += ascii;
                continue;
            }
            const TwoByteBlock block = two_byte_block(bytes + offset);
            if (block.consumed != 0) {
                continuation_count += block.continuations;
                // The class of the widest lead is all that the shape keeps of it.
                if (block.wide_lead) {
                    highest_lead = std::max<unsigned char>(highest_lead, 0xC4);
                } else if (block.latin1_lead) {
                    highest_lead = std::max<unsigned char>(highest_lead, 0xC2);
                }
                offset += block.consumed;
                continue;
            }
            if (ascii != 0) {
                offset += ascii;
                continue;
            }
        }
        const unsigned char lead = bytes[offset];
        if (lead < 0x80) {
            ++offset;
            continue;
        }
        const std::size_t length = sequence_length(bytes, offset, size);
        if (length == 0) return std::nullopt;
        if (lead > highest_lead) highest_lead = lead;
        continuation_count += length - 1;
        offset += length;
    }
    return TextShape{size - continuation_count, max_char_of_lead(highest_lead)};
}

std::size_t utf8_to_ucs1(std::string_view bytes, std::uint8_t* units, std::size_t unit_count) noexcept {
    return convert<false>(bytes, units, unit_count);
}
std::size_t utf8_to_ucs2(std::string_view bytes, std::uint16_t* units, std::size_t unit_count) noexcept {
    return convert<false>(bytes, units, unit_count);
}
std::size_t utf8_to_ucs4(std::string_view bytes, std::uint32_t* units, std::size_t unit_count) noexcept {
    return convert<false>(bytes, units, unit_count);
}

std::optional<TextShape> utf8_to_ucs2_measured(std::string_view bytes, std::uint16_t* units,
                                               std::size_t unit_count) noexcept {
#if defined(VORLANE_BLOCK16_SSSE3)
    // A block stores more units than its characters: with a unit of room per byte,
    // room never runs out before the text does.
    if (bytes.size() >= kBlockDecodeBytes && unit_count >= bytes.size() && block16::ssse3::available()) {
        unsigned char highest_lead = 0;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        const std::size_t written =
            block16::avx2::available()
                ? block16::avx2::decode_basic_plane(data, bytes.size(), units, unit_count, highest_lead)
                : block16::ssse3::decode_basic_plane(data, bytes.size(), units, unit_count, highest_lead);
        if (written == SIZE_MAX) return std::nullopt;
        return TextShape{written, max_char_of_lead(highest_lead)};
    }
#endif
    unsigned char highest_lead = 0;
    const std::size_t written = convert<true>(bytes, units, unit_count, &highest_lead);
    if (written == kConversionFailed) return std::nullopt;
    return TextShape{written, max_char_of_lead(highest_lead)};
}

std::size_t utf8_to_units_checked(std::string_view bytes, std::uint8_t* units, std::size_t unit_count) noexcept {
    return convert<true>(bytes, units, unit_count);
}
std::size_t utf8_to_units_checked(std::string_view bytes, std::uint16_t* units, std::size_t unit_count) noexcept {
    return convert<true>(bytes, units, unit_count);
}
std::size_t utf8_to_units_checked(std::string_view bytes, std::uint32_t* units, std::size_t unit_count) noexcept {
    return convert<true>(bytes, units, unit_count);
}

}  // namespace vorlane
