// The first stage of the bitmap index builder: one pass over the input marks every
// '<' and '>' outside quoted attribute values, a block of 64 bytes at a time, with a
// shortcut for blocks of plain markup. Runs without the interpreter lock.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/block16.hpp"
#include "index/index_writer.hpp"
#include "index/markup_bitmaps.hpp"

namespace vorlane {

namespace {

// The byte classes of one 64-byte block (or a shorter final block), one bit per byte.
struct BlockMasks {
    std::uint64_t double_quotes = 0;
    std::uint64_t apostrophes = 0;
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
};

// The bytes of a full block that may follow a '<' and change what it opens.
struct MarkerMasks {
    std::uint64_t slashes = 0;  // '/': an end tag
    std::uint64_t others = 0;   // '!' or '?': a comment, CDATA section, declaration or instruction
};

BlockMasks classify_bytewise(const char* block, std::size_t count) noexcept {
    BlockMasks masks;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        switch (block[i]) {
            case '"': masks.double_quotes |= bit; break;
            case '\'': masks.apostrophes |= bit; break;
            case '<': masks.opens |= bit; break;
            case '>': masks.closes |= bit; break;
            default: break;
        }
    }
    return masks;
}

// The masks of the four sixteen-byte blocks of `block` placed side by side.
BlockMasks classify_full_block(const char* block) noexcept {
    BlockMasks masks;
    for (int lane = 0; lane < 4; ++lane) {
        const Block16 bytes = Block16::load(block + 16 * lane);
        const int shift = 16 * lane;
        auto bits = [&](char needle) { return static_cast<std::uint64_t>(bytes.eq(needle).bits()) << shift; };
        masks.double_quotes |= bits('"');
        masks.apostrophes |= bits('\'');
        masks.opens |= bits('<');
        masks.closes |= bits('>');
    }
    return masks;
}

MarkerMasks classify_markers(const char* block) noexcept {
    MarkerMasks masks;
    for (int lane = 0; lane < 4; ++lane) {
        const Block16 bytes = Block16::load(block + 16 * lane);
        const int shift = 16 * lane;
        masks.slashes |= static_cast<std::uint64_t>(bytes.eq('/').bits()) << shift;
        masks.others |= static_cast<std::uint64_t>(block16::eq_any<'!', '?'>(bytes).bits()) << shift;
    }
    return masks;
}

// Where the first pass stands between two bytes of the input. Quotes mean
// something only inside start tags, the one place attribute values live.
enum class ScanState : std::uint8_t {
    Text,        // character data: only a '<' changes the state
    StartTag,    // inside a start tag, outside any quoted value
    Double,      // inside a value quoted with '"'
    Apostrophe,  // inside a value quoted with '\''
    EndTag,      // inside an end tag, up to its '>'
};

// Bit i set when an odd number of the bits 0 to i of `bits` are set.
constexpr std::uint64_t prefix_parity(std::uint64_t bits) noexcept {
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    bits ^= bits << 32;
    return bits;
}

// The marks of one full block computed from its masks at once, valid when the
// block is plain markup: tags that alternate '<' and '>', double quotes only inside
// them and not in end tags, no apostrophe that opens a value, no '<' that opens a
// comment, CDATA section, declaration or instruction. Then every double quote
// toggles a value and every '<' and '>' outside values toggles a tag, so two prefix
// parities give the state at every byte. `next_byte` is the byte after the block;
// `state` is Text, StartTag or Double (an end tag or an apostrophe-quoted value
// entering the block means the walk).
struct BlockShortcut {
    bool taken = false;
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
    ScanState state_after = ScanState::Text;
};

BlockShortcut mark_plain_block(const BlockMasks& masks, const MarkerMasks& markers, char next_byte,
                               ScanState state) noexcept {
    BlockShortcut result;
    const std::uint64_t all = ~std::uint64_t{0};
    const std::uint64_t in_value = prefix_parity(masks.double_quotes) ^ (state == ScanState::Double ? all : 0);
    const std::uint64_t opens = masks.opens & ~in_value;
    const std::uint64_t closes = masks.closes & ~in_value;
    // Bit i: byte i lies in a tag, from its '<' up to (not including) its '>'.
    const std::uint64_t in_tag = prefix_parity(opens | closes) ^ (state == ScanState::Text ? 0 : all);
    if ((opens & ~in_tag) != 0 || (closes & in_tag) != 0) return result;
    if ((masks.double_quotes & ~in_tag) != 0) return result;
    // Bit i: the byte after byte i is `/`, or `!` / `?`.
    const std::uint64_t after_slash = (markers.slashes >> 1) | (std::uint64_t{next_byte == '/'} << 63);
    const std::uint64_t after_other =
        (markers.others >> 1) | (std::uint64_t{next_byte == '!' || next_byte == '?'} << 63);
    if ((opens & after_other) != 0) return result;
    // The tags that open with "</": adding their first bit to a run of in_tag clears
    // the run and carries out past its end.
    const std::uint64_t end_tag_starts = opens & after_slash;
    const std::uint64_t in_end_tag = ((in_tag + end_tag_starts) ^ in_tag) & in_tag;
    if (((masks.double_quotes | masks.apostrophes) & in_end_tag) != 0) return result;
    if ((masks.apostrophes & in_tag & ~in_value) != 0) return result;
    result.taken = true;
    result.opens = opens;
    result.closes = closes;
    const std::uint64_t last = std::uint64_t{1} << 63;
    if ((in_tag & last) == 0) {
        result.state_after = ScanState::Text;
    } else if ((in_end_tag & last) != 0) {
        result.state_after = ScanState::EndTag;
    } else if ((in_value & last) != 0) {
        result.state_after = ScanState::Double;
    } else {
        result.state_after = ScanState::StartTag;
    }
    return result;
}

// Bits from `from` to 63 inclusive.
constexpr std::uint64_t bits_from(unsigned from) noexcept {
    return from >= 64 ? 0 : ~std::uint64_t{0} << from;
}

// For a '<' at `open` in character data: the offset just past the comment, CDATA
// section, processing instruction or declaration it opens (the input's length
// when that never ends), or 0 when it opens a start or end tag. Inside such a
// construct quotes mean nothing, and its '<' and '>' are marked like any other:
// the second pass passes over them with the construct's own end rules.
std::size_t plain_construct_end(std::string_view input, std::size_t open) noexcept {
    const char* data = input.data();
    const std::size_t length = input.size();
    if (open + 1 >= length) return length;
    const char marker = data[open + 1];
    std::size_t close;
    if (marker == '!') {
        if (index_build::has_literal_at(input, open + 2, "--")) {
            close = index_build::find_terminator<'-', '-'>(data, open + 6, length);
        } else if (index_build::has_literal_at(input, open + 2, "[CDATA[")) {
            close = index_build::find_terminator<']', ']'>(data, open + 11, length);
        } else {
            const index_build::DeclarationEnd declaration = index_build::document_type_end(data, open, length);
            switch (declaration.kind) {
                case index_build::DeclarationEnd::Kind::Closed: close = declaration.end; break;
                case index_build::DeclarationEnd::Kind::Unterminated: close = length; break;
                case index_build::DeclarationEnd::Kind::FirstGreater:
                default: close = byte_search::find_first_of<'>'>(data, open + 1, length); break;
            }
        }
    } else if (marker == '?') {
        const std::size_t target_end =
            index_build::scan_name(data, open + 2, length,
                                   index_build::kStopWhitespace | index_build::kStopGreater |
                                       index_build::kStopQuestion);
        close = index_build::processing_instruction_end(data, target_end, length);
    } else {
        return 0;
    }
    return close < length ? close + 1 : length;
}

}  // namespace

namespace {

MarkupBitmaps scan_markup_bitmaps_with(std::string_view input, bool use_shortcut) {
    const char* data = input.data();
    const std::size_t length = input.size();
    const std::size_t word_count = (length + 63) / 64;
    MarkupBitmaps bitmaps;
    bitmaps.open_bits.resize(word_count);
    bitmaps.close_bits.resize(word_count);

    // Quotes open a value only inside a start tag: an apostrophe in character
    // data, a comment, a CDATA section, an instruction or a declaration hides
    // nothing. The state walks from event to event within each block's masks, so
    // a block of plain text costs one test.
    ScanState state = ScanState::Text;
    // Bytes before this offset belong to a construct skipped by plain_construct_end.
    std::size_t plain_until = 0;
    for (std::size_t word_index = 0; word_index < word_count; ++word_index) {
        const std::size_t block_start = word_index * 64;
        const std::size_t block_len = length - block_start < 64 ? length - block_start : 64;
        const BlockMasks masks = block_len == 64 ? classify_full_block(data + block_start)
                                                 : classify_bytewise(data + block_start, block_len);
        // Blocks of plain markup with double-quoted values (all of a quote-dense
        // document but its edges) are marked at once, where the walk would take a
        // step per quote; any other block, and every block an end tag, comment,
        // instruction, declaration or apostrophe-quoted value enters, takes the walk.
        if (use_shortcut && masks.double_quotes != 0 && block_len == 64 && length - block_start > 64 &&
            plain_until <= block_start &&
            (state == ScanState::Text || state == ScanState::StartTag || state == ScanState::Double)) {
            const BlockShortcut shortcut =
                mark_plain_block(masks, classify_markers(data + block_start), data[block_start + 64], state);
            if (shortcut.taken) {
                bitmaps.open_bits[word_index] = shortcut.opens;
                bitmaps.close_bits[word_index] = shortcut.closes;
                state = shortcut.state_after;
                continue;
            }
        }
        std::uint64_t hidden = 0;
        unsigned pos = 0;
        if (plain_until > block_start) {
            pos = plain_until - block_start >= 64 ? 64u : static_cast<unsigned>(plain_until - block_start);
        }
        while (pos < block_len) {
            switch (state) {
                case ScanState::Text: {
                    const std::uint64_t next = masks.opens & bits_from(pos);
                    if (next == 0) {
                        pos = 64;
                        break;
                    }
                    const unsigned at = static_cast<unsigned>(std::countr_zero(next));
                    const std::size_t open = block_start + at;
                    if (open + 1 < length && data[open + 1] == '/') {
                        state = ScanState::EndTag;
                        pos = at + 1;
                        break;
                    }
                    const std::size_t plain_end = plain_construct_end(input, open);
                    if (plain_end == 0) {
                        state = ScanState::StartTag;
                        pos = at + 1;
                        break;
                    }
                    plain_until = plain_end;
                    pos = plain_end - block_start >= 64 ? 64u : static_cast<unsigned>(plain_end - block_start);
                    break;
                }
                case ScanState::StartTag: {
                    const std::uint64_t next =
                        (masks.double_quotes | masks.apostrophes | masks.closes) & bits_from(pos);
                    if (next == 0) {
                        pos = 64;
                        break;
                    }
                    const unsigned at = static_cast<unsigned>(std::countr_zero(next));
                    if ((masks.closes >> at) & 1) {
                        state = ScanState::Text;
                    } else {
                        state = (masks.double_quotes >> at) & 1 ? ScanState::Double : ScanState::Apostrophe;
                    }
                    pos = at + 1;
                    break;
                }
                case ScanState::Double:
                case ScanState::Apostrophe: {
                    const std::uint64_t closers =
                        state == ScanState::Double ? masks.double_quotes : masks.apostrophes;
                    const std::uint64_t next = closers & bits_from(pos);
                    if (next == 0) {
                        hidden |= bits_from(pos);
                        pos = 64;
                        break;
                    }
                    const unsigned at = static_cast<unsigned>(std::countr_zero(next));
                    hidden |= bits_from(pos) & ~bits_from(at);
                    state = ScanState::StartTag;
                    pos = at + 1;
                    break;
                }
                case ScanState::EndTag: {
                    const std::uint64_t next = masks.closes & bits_from(pos);
                    if (next == 0) {
                        pos = 64;
                        break;
                    }
                    state = ScanState::Text;
                    pos = static_cast<unsigned>(std::countr_zero(next)) + 1;
                    break;
                }
            }
        }
        bitmaps.open_bits[word_index] = masks.opens & ~hidden;
        bitmaps.close_bits[word_index] = masks.closes & ~hidden;
    }
    return bitmaps;
}

}  // namespace

MarkupBitmaps scan_markup_bitmaps(std::string_view input) { return scan_markup_bitmaps_with(input, true); }

MarkupBitmaps scan_markup_bitmaps_by_events(std::string_view input) {
    return scan_markup_bitmaps_with(input, false);
}

}  // namespace vorlane
