// IndexWriter and the construct scans both index builders share: appending
// entries and text runs to a StructuralIndex, the name-stop tables, and the
// searches for the terminators of processing instructions, comments and CDATA.
// Header-only, no interpreter; runs without the lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/block16.hpp"
#include "common/byte_search.hpp"
#include "common/latin1.hpp"
#include "index/structural_index.hpp"

namespace vorlane::index_build {

// Longest name a NameRef can describe. A longer element name, end-tag name or
// instruction target makes both builders fail with ScanError::NameTooLong at the
// offset of the construct's '<' (the reader reports it as a malformed document).
// The check is made as the entry is recorded, after the construct's end is known,
// so an unclosed or unterminated construct reports that failure instead.
// The limit counts the name's UTF-8 bytes: in latin-1 units, each unit of 0x80 or
// above counts twice.
inline constexpr std::size_t kMaxNameLength = 0xFFFF;

// True when the name of `name_len` units at `name_offset` of `data`, stored as `form`,
// is longer than kMaxNameLength bytes in UTF-8.
[[nodiscard]] inline bool name_too_long(const char* data, std::size_t name_offset, std::size_t name_len,
                                        InputForm form) noexcept {
    if (name_len <= kMaxNameLength / 2) return false;
    if (name_len > kMaxNameLength) return true;
    return form == InputForm::Latin1 &&
           name_len + count_latin1_high_bytes(data + name_offset, name_len) > kMaxNameLength;
}

// Bytes that end a name inside markup. Whitespace is exactly TAB, LF, FF, CR and
// SPACE; vertical tab (0x0B) is an ordinary name byte.
enum NameStop : std::uint8_t {
    kStopWhitespace = 1,
    kStopSlash = 2,
    kStopGreater = 4,
    kStopQuestion = 8,
};

inline constexpr std::array<std::uint8_t, 256> kNameStops = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned char byte : {0x09, 0x0A, 0x0C, 0x0D, 0x20}) table[byte] = kStopWhitespace;
    table['/'] = kStopSlash;
    table['>'] = kStopGreater;
    table['?'] = kStopQuestion;
    return table;
}();

// Offset of the first byte in [from, limit) whose stop class intersects `stops`,
// or `limit`. Names are short: one block of sixteen bytes settles most of them (the
// callers pass constant stops, so only the classes asked for are compared), and the
// last bytes before `limit` go through a table-driven byte loop.
[[nodiscard]] inline std::size_t scan_name(const char* data, std::size_t from, std::size_t limit,
                                           std::uint8_t stops) noexcept {
    std::size_t pos = from;
    while (pos < limit && limit - pos >= 16) {
        const Block16 block = Block16::load(data + pos);
        Block16 hits = Block16::zero();
        if ((stops & kStopWhitespace) != 0) {
            // TAB, LF, FF and CR lie in 0x09 to 0x0D, where only 0x0B is a name byte.
            hits = hits | block.in_range<0x09, 0x0D>().and_not(block.eq(0x0B)) | block.eq(' ');
        }
        if ((stops & kStopSlash) != 0) hits = hits | block.eq('/');
        if ((stops & kStopGreater) != 0) hits = hits | block.eq('>');
        if ((stops & kStopQuestion) != 0) hits = hits | block.eq('?');
        const unsigned mask = hits.bits();
        if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
        pos += 16;
    }
    while (pos < limit && (kNameStops[static_cast<unsigned char>(data[pos])] & stops) == 0) ++pos;
    return pos;
}

// Offset of the first '>' at or after `from` whose preceding bytes are `prefix`
// (for "-->", "]]>" and "?>"), or `length`. The '>' anchors the search because it
// is rarer than '-', ']' or '?' in comment, CDATA and instruction bodies; `from`
// is the earliest admissible offset of the '>' itself.
template <char... Prefix>
[[nodiscard]] std::size_t find_terminator(const char* data, std::size_t from,
                                          std::size_t length) noexcept {
    constexpr std::size_t prefix_len = sizeof...(Prefix);
    constexpr char prefix[prefix_len] = {Prefix...};
    std::size_t pos = from;
    while (true) {
        pos = byte_search::find_first_of<'>'>(data, pos, length);
        if (pos >= length) return length;
        if (std::memcmp(data + pos - prefix_len, prefix, prefix_len) == 0) return pos;
        ++pos;
    }
}

// End offset of a processing instruction whose target ends at `target_end`: the
// '>' of the first "?>" at or after the target's end, else `length - 1` (an
// unterminated instruction), or `target_end` itself when fewer than two bytes
// remain from it. Both builders use this rule unchanged.
[[nodiscard]] inline std::size_t processing_instruction_end(const char* data, std::size_t target_end,
                                                            std::size_t length) noexcept {
    if (target_end + 1 >= length) return target_end;
    const std::size_t close = find_terminator<'?'>(data, target_end + 1, length);
    return close < length ? close : length - 1;
}

// Where a document type declaration ends.
struct DeclarationEnd {
    enum class Kind : std::uint8_t {
        FirstGreater,  // not a "<!DOCTYPE", or one with neither a literal nor a '>' after it:
                       // the caller's first-'>' rule applies
        Closed,        // the declaration is closed; `end` is its final '>'
        Unterminated,  // a literal, the subset, or something quoted or commented inside it
                       // never ends, or no '>' follows the literals
    };
    Kind kind;
    std::size_t end = 0;
};

// End of the "<!DOCTYPE" declaration whose '<' is at `open`. The name and the
// quoted literals of the external identifier come first: the declaration ends at
// the first '>' outside those literals, so that '<' and '>' inside a system or
// public literal never reach the document, and a literal without its closing quote,
// or literals with no '>' after them, leave it unterminated. A '[' outside them
// opens an internal subset, which runs to the ']' that closes it, honouring quoted
// strings, comments and processing instructions inside it, so that markup inside
// entity values never reaches the document either; the declaration then ends at
// the '>' after it (only whitespace may come between; anything else leaves it
// unterminated). Nothing in the declaration is interpreted. Both builders use this.
[[nodiscard]] inline DeclarationEnd document_type_end(const char* data, std::size_t open,
                                                      std::size_t length) noexcept {
    constexpr std::string_view kOpener = "<!DOCTYPE";
    if (length - open < kOpener.size() || std::memcmp(data + open, kOpener.data(), kOpener.size()) != 0) {
        return {DeclarationEnd::Kind::FirstGreater};
    }
    std::size_t pos = open + kOpener.size();
    bool passed_literal = false;
    while (true) {
        pos = byte_search::find_first_of<'"', '\'', '[', '>'>(data, pos, length);
        if (pos >= length) {
            // With no literal passed there is no '>' after the '<' at all, and the
            // builders keep their rule for a "<!" that never ends.
            return {passed_literal ? DeclarationEnd::Kind::Unterminated : DeclarationEnd::Kind::FirstGreater};
        }
        if (data[pos] == '>') return {DeclarationEnd::Kind::Closed, pos};
        if (data[pos] == '[') break;
        const std::size_t close = data[pos] == '"' ? byte_search::find_first_of<'"'>(data, pos + 1, length)
                                                   : byte_search::find_first_of<'\''>(data, pos + 1, length);
        if (close >= length) return {DeclarationEnd::Kind::Unterminated};
        passed_literal = true;
        pos = close + 1;
    }
    ++pos;
    while (true) {
        pos = byte_search::find_first_of<'"', '\'', '<', ']'>(data, pos, length);
        if (pos >= length) return {DeclarationEnd::Kind::Unterminated};
        const char byte = data[pos];
        if (byte == ']') {
            // Only whitespace may stand between the subset's ']' and the '>'.
            std::size_t close = pos + 1;
            while (close < length && (kNameStops[static_cast<unsigned char>(data[close])] & kStopWhitespace) != 0) {
                ++close;
            }
            if (close >= length || data[close] != '>') return {DeclarationEnd::Kind::Unterminated};
            return {DeclarationEnd::Kind::Closed, close};
        }
        std::size_t resume;
        if (byte == '"' || byte == '\'') {
            resume = byte == '"' ? byte_search::find_first_of<'"'>(data, pos + 1, length)
                                 : byte_search::find_first_of<'\''>(data, pos + 1, length);
        } else if (length - pos >= 4 && std::memcmp(data + pos + 1, "!--", 3) == 0) {
            resume = find_terminator<'-', '-'>(data, pos + 6, length);
        } else if (length - pos >= 2 && data[pos + 1] == '?') {
            resume = find_terminator<'?'>(data, pos + 3, length);
        } else {
            // A markup declaration's own '<': its quoted values are what matters.
            resume = pos;
        }
        if (resume >= length) return {DeclarationEnd::Kind::Unterminated};
        pos = resume + 1;
    }
}

// How many entries (and about as many text runs) to reserve room for: the '<' of
// three samples (the start, the middle and the end of the input) scaled to the
// whole input, plus a quarter. Regrowing the arrays of a large document copies all
// of them once or twice, while room that is reserved but never written costs no
// memory pages. Every entry starts at a '<', so an input no longer than the samples
// gets the exact upper bound; a document denser between the samples than in them
// regrows as usual. Never more than one entry per two bytes, the shortest construct.
inline constexpr std::size_t kEstimateSampleBytes = std::size_t{16} << 10;

[[nodiscard]] inline std::size_t estimated_entry_count(std::string_view input) noexcept {
    const std::size_t length = input.size();
    if (length <= 3 * kEstimateSampleBytes) return count_byte(input, '<');
    const std::size_t opens = count_byte(input.substr(0, kEstimateSampleBytes), '<') +
                              count_byte(input.substr(length / 2, kEstimateSampleBytes), '<') +
                              count_byte(input.substr(length - kEstimateSampleBytes), '<');
    const double scaled = static_cast<double>(opens) * 1.25 *
                          (static_cast<double>(length) / static_cast<double>(3 * kEstimateSampleBytes));
    const std::size_t ceiling = length / 2;
    return scaled >= static_cast<double>(ceiling) ? ceiling : static_cast<std::size_t>(scaled) + 64;
}

// Appends entries and text runs to a window of the index, tracking `last_end`, the
// end offset of the construct taken up last (0 while there is none yet).
class IndexWriter {
public:
    // Writes into `index` (which must outlive the writer), keeping its capacity, and
    // goes on from a construct that ended at `last_end`.
    IndexWriter(StructuralIndex& index, std::size_t last_end) noexcept : target_(&index), last_end_(last_end) {}

    static void reserve(StructuralIndex& index, std::size_t capacity) {
        index.tag_starts.reserve(capacity);
        index.tag_ends.reserve(capacity);
        index.tag_kinds.reserve(capacity);
        index.tag_names.reserve(capacity);
        index.text_ranges.reserve(capacity);
    }

    static void clear(StructuralIndex& index) noexcept {
        index.tag_starts.clear();
        index.tag_ends.clear();
        index.tag_kinds.clear();
        index.tag_names.clear();
        index.text_ranges.clear();
    }

    [[nodiscard]] std::size_t size() const noexcept { return target().tag_starts.size(); }
    [[nodiscard]] std::size_t last_end() const noexcept { return last_end_; }

    // Appends the run of character data before a '<' taken up at `open_offset`:
    // it starts at 0 before the first construct, else just after `last_end`.
    void append_text_before(std::size_t open_offset) {
        const std::size_t start = last_end_ == 0 ? 0 : last_end_ + 1;
        if (start < open_offset) target().text_ranges.push_back({start, open_offset});
    }

    // Appends the range [start, end) (a CDATA body) when it is not empty.
    void append_text(std::size_t start, std::size_t end) {
        if (start < end) target().text_ranges.push_back({start, end});
    }

    // Records one construct; the name must fit kMaxNameLength (checked by the caller).
    void record(std::size_t start, std::size_t end, TagKind kind, std::size_t name_offset,
                std::size_t name_len) {
        StructuralIndex& index = target();
        index.tag_starts.push_back(start);
        index.tag_ends.push_back(end);
        index.tag_kinds.push_back(kind);
        index.tag_names.push_back({name_offset, static_cast<std::uint16_t>(name_len)});
        last_end_ = end;
    }

    // Marks a construct that gets no entry (a document type declaration).
    void skip_to(std::size_t end) noexcept { last_end_ = end; }

private:
    [[nodiscard]] StructuralIndex& target() noexcept { return *target_; }
    [[nodiscard]] const StructuralIndex& target() const noexcept { return *target_; }

    StructuralIndex* target_;
    std::size_t last_end_ = 0;
};

// Takes up the document type declaration that the '<' at `open` may open, as both
// builders do: an unterminated one is their error; a closed one gets no entry (the
// writer skips to its '>'); anything else is left to the caller's rule.
[[nodiscard]] inline Result<DeclarationEnd, ScanError> take_document_type(const char* data, std::size_t open,
                                                                         std::size_t length, IndexWriter& writer) {
    const DeclarationEnd declaration = document_type_end(data, open, length);
    if (declaration.kind == DeclarationEnd::Kind::Unterminated) {
        return ScanError{ScanError::Kind::UnterminatedDeclaration, open};
    }
    if (declaration.kind == DeclarationEnd::Kind::Closed) writer.skip_to(declaration.end);
    return declaration;
}

// True when the bytes at `offset` are `literal` and lie inside the input.
[[nodiscard]] inline bool has_literal_at(std::string_view input, std::size_t offset,
                                         std::string_view literal) noexcept {
    return offset <= input.size() && input.size() - offset >= literal.size() &&
           input.compare(offset, literal.size(), literal) == 0;
}

// What a '<' opens, by the bytes after it.
enum class Construct : std::uint8_t { Comment, CData, Declaration, EndTag, Instruction, StartTag };

// The construct the '<' at `open` opens; the byte after it must lie inside the input.
// "<!" opens a comment, a CDATA section, or a declaration (a document type
// declaration or another "<!" construct, neither of which gets an entry).
[[nodiscard]] inline Construct construct_at(std::string_view input, std::size_t open) noexcept {
    switch (input[open + 1]) {
        case '!':
            if (has_literal_at(input, open + 2, "--")) return Construct::Comment;
            if (has_literal_at(input, open + 2, "[CDATA[")) return Construct::CData;
            return Construct::Declaration;
        case '/': return Construct::EndTag;
        case '?': return Construct::Instruction;
        default: return Construct::StartTag;
    }
}

}  // namespace vorlane::index_build
