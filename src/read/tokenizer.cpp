// Start-tag tokenizing and the construct checks. No interpreter.
// A start tag is read once, left to right: whitespace, name, '=', quoted value, repeat.
#include "read/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

#include "common/block16.hpp"
#include "common/byte_search.hpp"
#include "common/latin1.hpp"
#include "read/attribute_bits.hpp"
#include "read/decode.hpp"

namespace vorlane {

namespace {

// A first guess above this many attributes is not trusted: the table grows instead.
constexpr std::size_t kMaxAttributeGuess = 32;

// Bytes that end an attribute name: markup whitespace, both quotes and '='.
constexpr std::array<bool, 256> kEndsAttributeName = [] {
    std::array<bool, 256> table{};
    for (unsigned char byte : {'\t', '\n', '\f', '\r', ' ', '"', '\'', '='}) table[byte] = true;
    return table;
}();

inline bool ends_attribute_name(char byte) noexcept {
    return kEndsAttributeName[static_cast<unsigned char>(byte)];
}

// The offset of the first byte from `pos` on that ends an attribute name, or the
// region's size. Sixteen bytes per step where the region has them.
inline std::size_t attribute_name_end(std::string_view region, std::size_t pos) noexcept {
    const char* data = region.data();
    while (pos + 16 <= region.size()) {
        const Block16 bytes = Block16::load(data + pos);
        // TAB, LF, FF and CR are 0x09, 0x0A, 0x0C and 0x0D: 0x09 to 0x0D but not 0x0B.
        const Block16 ends = block16::eq_any<' ', '=', '"', '\''>(bytes) | bytes.in_range<0x09, 0x0D>();
        const unsigned mask = ends.bits() & ~bytes.eq(0x0B).bits();
        if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
        pos += 16;
    }
    while (pos < region.size() && !ends_attribute_name(region[pos])) ++pos;
    return pos;
}

inline std::size_t skip_markup_space(std::string_view region, std::size_t pos) noexcept {
    while (pos < region.size() && is_markup_space(region[pos])) ++pos;
    return pos;
}

// The number of attributes a region probably holds, from its '=' bytes. `readable`
// bytes from the start of `rest` on may be loaded (at least rest.size(): the
// document goes on after the tag), which lets every block be read whole.
inline std::size_t guess_attribute_count(std::string_view rest, std::size_t readable) noexcept {
    const char* data = rest.data();
    std::size_t count = 0;
    std::size_t pos = 0;
    for (; pos < rest.size() && readable - pos >= 16; pos += 16) {
        const unsigned equals = Block16::load(data + pos).eq('=').bits() & block_bits_within(rest.size() - pos);
        count += count_bits_16(equals);
    }
    if (pos < rest.size()) count += count_byte(rest.substr(pos), '=');
    return std::clamp<std::size_t>(count, 1, kMaxAttributeGuess);
}

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// The UTF-8 form of latin-1 `text`, written into the arena of `buffer`, which the
// element's buffer reference keeps alive as it keeps the element's attribute block;
// throws std::bad_alloc.
StrRef latin1_in_arena(DocumentBuffer* buffer, std::string_view text) {
    const std::size_t size = text.size() + count_latin1_high_bytes(text.data(), text.size());
    auto* bytes = static_cast<char*>(buffer->arena().allocate(size, 1));
    (void)write_latin1_as_utf8(text, bytes);
    return StrRef::borrowed_bytes(bytes, size);
}

// True when the UTF-8 form of latin-1 `text`, at most twice its length, is short
// enough for a compact block to hold (AttrMap::kMostHeldBytes).
inline bool held_fits(std::string_view text) noexcept { return text.size() <= AttrMap::kMostHeldBytes / 2; }

// The UTF-8 form of latin-1 `text`, held in the arena of `buffer` after its length,
// for an attribute block of that document (AttrMap::insert_span_and_held); throws
// std::bad_alloc.
const void* latin1_held_in_arena(DocumentBuffer* buffer, std::string_view text) {
    const std::size_t size = text.size() + count_latin1_high_bytes(text.data(), text.size());
    void* storage = buffer->arena().allocate(AttrMap::held_value_bytes(size), alignof(std::uint32_t));
    (void)write_latin1_as_utf8(text, AttrMap::place_held_value(storage, size));
    return storage;
}

// What one pass over an attribute value found.
struct ValueScan {
    std::size_t end;               // offset of the closing quote, or the region's size
    std::size_t first_less_than;   // offset of the first '<' before it, or kNotFound
    bool may_need_decoding;        // an '&' or a control byte below 0x0E before it
};

// Finds the quote closing the value that starts at `start`, and on the way the bytes
// that matter for the value: '<' (refused) and '&', TAB, LF, CR (decoding). One pass,
// sixteen bytes per step (eight in the last bytes); values without those bytes are
// never looked at again. `readable` bytes from the region's start may be loaded (at
// least its size), so that a value near the tag's end is still read a block at a time;
// bytes past the region are masked off.
ValueScan scan_attribute_value(std::string_view region, std::size_t start, char quote,
                               std::size_t readable) noexcept {
    using namespace byte_search;
    const char* data = region.data();
    const std::size_t size = region.size();
    const auto quote_byte = static_cast<unsigned char>(quote);
    ValueScan scan{size, kNotFound, false};
    std::size_t pos = start;
    // The quote's block is loaded from a table, not broadcast from the quote byte:
    // that byte sits in memory the caller has just written one byte of, and a wider
    // load of it would stall until the store retires.
    alignas(16) static constexpr unsigned char kQuoteBlocks[2][16] = {
        {'"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"'},
        {'\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\'', '\''}};
    const Block16 quote_block = Block16::load_aligned(kQuoteBlocks[quote == '\'' ? 1 : 0]);
    for (; pos < size && readable - pos >= 16; pos += 16) {
        const Block16 bytes = Block16::load(data + pos);
        const Block16 less_than = bytes.eq('<');
        const Block16 special = bytes.eq('&') | bytes.in_range<0x00, 0x0D>();
        unsigned quotes = bytes.eq(quote_block).bits();
        unsigned others = (less_than | special).bits();
        const unsigned inside = block_bits_within(size - pos);
        quotes &= inside;
        others &= inside;
        // Most values hold nothing but their closing quote: settled by two masks.
        const unsigned before_quote = quotes != 0 ? (quotes & (0u - quotes)) - 1 : 0xFFFFu;
        const unsigned found = others & before_quote;
        if (found != 0) {
            const unsigned less_thans = less_than.bits() & found;
            if (less_thans != 0 && scan.first_less_than == kNotFound) {
                scan.first_less_than = pos + static_cast<std::size_t>(__builtin_ctz(less_thans));
            }
            if ((special.bits() & found) != 0) scan.may_need_decoding = true;
        }
        if (quotes != 0) {
            scan.end = pos + static_cast<std::size_t>(__builtin_ctz(quotes));
            return scan;
        }
    }
    if (pos >= size) return scan;
    for (; pos + 8 <= size; pos += 8) {
        const std::uint64_t word = load_word(data + pos);
        const std::uint64_t quotes = bytes_equal(word, quote_byte);
        std::uint64_t less_thans = bytes_equal(word, '<');
        std::uint64_t specials = bytes_equal(word, '&') | bytes_below_0e(word);
        if ((quotes | less_thans | specials) == 0) continue;
        std::size_t quote_at = 8;
        if (quotes != 0) {
            quote_at = first_flagged(quotes);
            less_thans = flags_below(less_thans, quote_at);
            specials = flags_below(specials, quote_at);
        }
        if (less_thans != 0 && scan.first_less_than == kNotFound) {
            scan.first_less_than = pos + first_flagged(less_thans);
        }
        if (specials != 0) scan.may_need_decoding = true;
        if (quote_at < 8) {
            scan.end = pos + quote_at;
            return scan;
        }
    }
    for (; pos < size; ++pos) {
        const char byte = data[pos];
        if (byte == quote) {
            scan.end = pos;
            return scan;
        }
        if (byte == '<' && scan.first_less_than == kNotFound) scan.first_less_than = pos;
        if (byte == '&' || static_cast<unsigned char>(byte) < 0x0E) scan.may_need_decoding = true;
    }
    return scan;
}

}  // namespace

namespace {

// The parts of element_name_and_region, without the error value (the tokenizer runs
// this for every start tag); false when the name is empty.
inline bool start_tag_parts(std::string_view input, const StructuralIndex& index, std::size_t i,
                            StartTagParts& parts) noexcept {
    const NameRef& name = index.tag_names[i];
    if (name.length == 0) return false;
    const std::size_t start = to_size(index.tag_starts[i]);
    const std::size_t region_start = start + name.length + 1;
    std::size_t region_end = to_size(index.tag_ends[i]);
    if (index.tag_kinds[i] == TagKind::SelfClosing) --region_end;
    if (region_end < region_start) region_end = region_start;
    parts.name = input.substr(to_size(name.offset), name.length);
    parts.name_offset = name.offset;
    parts.region = input.substr(region_start, region_end - region_start);
    parts.region_offset = region_start;
    return true;
}

}  // namespace

Result<StartTagParts, ReaderError> element_name_and_region(std::string_view input,
                                                           const StructuralIndex& index,
                                                           std::size_t i) {
    StartTagParts parts;
    if (!start_tag_parts(input, index, i, parts)) {
        return ReaderError::malformed(MalformedKind::ExpectedElementName, index.tag_starts[i]);
    }
    return parts;
}

Result<void, ReaderError> tokenize_start_tag_into(ParsedElement& element, std::string_view input,
                                                  const StructuralIndex& index, std::size_t i,
                                                  SpanSource& spans, HashKeys keys) {
    StartTagParts parts;
    if (!start_tag_parts(input, index, i, parts)) {
        return ReaderError::malformed(MalformedKind::ExpectedElementName, index.tag_starts[i]);
    }
    const std::string_view region = parts.region;
    const std::uint64_t base = parts.region_offset;
    const std::size_t name_offset = to_size(parts.name_offset);
    // Bytes that may be loaded from the region's start on: the rest of the document.
    const std::size_t readable = input.size() - to_size(base);

    // One buffer reference for the element; its name, keys, values and text borrow it.
    element.buffer = spans.reference();
    // Spans are UTF-8: in a document of latin-1 units, a name, key or value beyond
    // ASCII is kept in its UTF-8 form instead, in the arena. Most tags are ASCII
    // throughout, which one check of the whole tag settles.
    bool name_beyond_ascii = false;
    bool attributes_beyond_ascii = false;
    if (spans.buffer()->is_latin1() &&
        !is_ascii(input.substr(name_offset, to_size(base) + region.size() - name_offset))) {
        name_beyond_ascii = !is_ascii(parts.name);
        attributes_beyond_ascii = !is_ascii(region);
    }
    if (name_beyond_ascii) {
        element.name = latin1_in_arena(spans.buffer(), parts.name);
    } else {
        element.name = spans.borrowed_span(name_offset, name_offset + parts.name.size());
    }
    bool map_created = false;
    // The attribute block, made at the first attribute with room for about `guess`
    // entries. It lives as long as the document, so the node made from this element
    // later keeps using it instead of copying the entries.
    auto make_map = [&](std::size_t guess) {
        DocumentBuffer* buffer = spans.buffer();
        // A compact map holds spans, and values converted into the arena; a key
        // converted so moves it to the general layout, on the heap (rare).
        if (AttrMap::fits_compact_offsets(buffer->size())) {
            element.attrs.reserve_in_compact(
                guess, buffer->arena().allocate(AttrMap::compact_block_bytes(guess), AttrMap::kBlockAlignment), buffer);
        } else {
            element.attrs.reserve_in(keys, guess,
                                     buffer->arena().allocate(AttrMap::block_bytes(guess), AttrMap::kBlockAlignment));
        }
        map_created = true;
    };
    std::size_t pos = 0;
    std::size_t last_value_end = 0;  // where the previous attribute (or the region) ended
    // Attributes written plainly are taken from the region's bitmaps; the loop below
    // takes whatever else there is from where they end. Only where 64-bit words are
    // native: on a 32-bit target each word operation takes several instructions, and
    // the bitmaps cost more than they save (a tenth of the attribute-dense read).
    AttributeBits bits;
    if (kNativeBitmapWords && !attributes_beyond_ascii && !region.empty() && bits.mark(region, readable)) {
        PlainAttribute plain;
        while (next_plain_attribute(bits, pos, plain)) {
            if (!map_created) {
                make_map(std::clamp<std::size_t>(bits.count_from(AttributeBits::kEquals, plain.equals), 1,
                                                 kMaxAttributeGuess));
            }
            const std::size_t key_offset = to_size(base) + plain.key_start;
            const std::size_t key_size = plain.equals - plain.key_start;
            const std::size_t value_offset = to_size(base) + plain.equals + 2;
            const std::size_t value_size = plain.closing_quote - plain.equals - 2;
            const bool inserted =
                element.attrs.is_compact()
                    ? element.attrs.insert_spans(key_offset, key_size, value_offset, value_size)
                    : element.attrs.insert(spans.borrowed_span(key_offset, key_offset + key_size),
                                           spans.borrowed_span(value_offset, value_offset + value_size));
            if (!inserted) {
                return ReaderError::malformed(MalformedKind::DuplicateAttribute, base + plain.key_start,
                                              region.substr(plain.key_start, key_size));
            }
            pos = plain.closing_quote + 1;
            last_value_end = pos;
        }
    }
    while (true) {
        pos = skip_markup_space(region, pos);
        if (pos == region.size()) break;
        if (pos == last_value_end) {
            return ReaderError::malformed(MalformedKind::ExpectedWhitespace, base + last_value_end);
        }
        const std::size_t key_start = pos;
        pos = attribute_name_end(region, pos);
        if (pos == key_start) {
            return ReaderError::malformed(MalformedKind::ExpectedAttributeName, base + pos);
        }
        const std::string_view key = region.substr(key_start, pos - key_start);
        pos = skip_markup_space(region, pos);
        if (pos == region.size() || region[pos] != '=') {
            return ReaderError::malformed(MalformedKind::AttributeHasNoValue, base + key_start, key);
        }
        const std::size_t equals = pos;
        pos = skip_markup_space(region, pos + 1);
        if (pos == region.size() || (region[pos] != '"' && region[pos] != '\'')) {
            return ReaderError::malformed(MalformedKind::ValueNotQuoted, base + pos, key);
        }
        const std::size_t value_start = pos + 1;
        const ValueScan scan = scan_attribute_value(region, value_start, region[pos], readable);
        if (scan.end == region.size()) {
            return ReaderError::malformed(MalformedKind::UnterminatedAttributeValue,
                                          base + value_start);
        }
        if (scan.first_less_than != kNotFound) {
            return ReaderError::malformed(MalformedKind::LessThanInAttributeValue,
                                          base + scan.first_less_than);
        }
        const std::size_t value_end = scan.end;
        const std::string_view value_text = region.substr(value_start, value_end - value_start);
        std::optional<DecodedValue> decoded;
        if (scan.may_need_decoding) {
            auto result = decode_value(value_text,
                                       base + value_start, DecodeMode::Attribute,
                                       spans.buffer()->is_latin1() ? InputForm::Latin1 : InputForm::Utf8);
            if (!result) return std::move(result.error());
            if (!result->is_unchanged()) decoded.emplace(std::move(*result));
        }
        bool key_converted = false;
        bool value_converted = false;
        if (attributes_beyond_ascii) {
            key_converted = !is_ascii(key);
            value_converted = !decoded && !is_ascii(value_text);
        }

        if (!map_created) make_map(guess_attribute_count(region.substr(equals), readable - equals));
        // Key and value are made directly in the parameters of insert: a named value
        // moved in costs a store-forwarding stall per attribute.
        const std::size_t key_offset = to_size(base) + key_start;
        const bool compact = !decoded && !key_converted && element.attrs.is_compact();
        const bool inserted =
            compact && !value_converted
                ? element.attrs.insert_spans(key_offset, key.size(), to_size(base) + value_start,
                                             value_end - value_start)
            : compact && held_fits(value_text)
                ? element.attrs.insert_span_and_held(key_offset, key.size(),
                                                     latin1_held_in_arena(spans.buffer(), value_text))
                : element.attrs.insert(
                      key_converted ? latin1_in_arena(spans.buffer(), key)
                                    : spans.borrowed_span(key_offset, key_offset + key.size()),
                      decoded           ? StrRef::owned(std::move(decoded->output()))
                      : value_converted ? latin1_in_arena(spans.buffer(), value_text)
                                        : spans.borrowed_span(to_size(base) + value_start, to_size(base) + value_end));
        if (!inserted) {
            return ReaderError::malformed(MalformedKind::DuplicateAttribute, base + key_start, key);
        }
        pos = value_end + 1;
        last_value_end = pos;
    }
    return reader_success();
}

Result<void, ReaderError> check_comment(std::string_view input, const StructuralIndex& index,
                                        std::size_t i) {
    std::uint64_t start = index.tag_starts[i];
    std::size_t end = to_size(index.tag_ends[i]);
    if (end >= start + 6 && end < input.size() && input[end] == '>' && input[end - 1] == '-' &&
        input[end - 2] == '-') {
        return reader_success();
    }
    return ReaderError::malformed(MalformedKind::UnterminatedComment, start);
}

Result<CDataBody, ReaderError> check_cdata(std::string_view input, const StructuralIndex& index,
                                           std::size_t i) {
    std::uint64_t start = index.tag_starts[i];
    std::uint64_t end = index.tag_ends[i];
    std::size_t at = to_size(end);
    if (end > 1 && end >= start + 11 && at < input.size() && input[at] == '>' &&
        input[at - 1] == ']' && input[at - 2] == ']') {
        return CDataBody{start + 9, end - 2};
    }
    return ReaderError::malformed(MalformedKind::UnterminatedCData, start);
}

Result<void, ReaderError> check_processing_instruction(std::string_view input,
                                                       const StructuralIndex& index,
                                                       std::size_t i) {
    std::uint64_t start = index.tag_starts[i];
    std::size_t end = to_size(index.tag_ends[i]);
    if (end >= 1 && end < input.size() && input[end] == '>' && input[end - 1] == '?') {
        return reader_success();
    }
    return ReaderError::malformed(MalformedKind::UnterminatedProcessingInstruction, start);
}

}  // namespace vorlane
