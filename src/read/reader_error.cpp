// ReaderError construction and formatting: every text a parse can fail with comes from
// the template tables below. No interpreter.
#include "read/reader_error.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "common/latin1.hpp"
#include "common/utf8.hpp"

namespace vorlane {

namespace {

// Message templates: `{word}` is a placeholder, everything else is literal.
constexpr std::string_view kScanTemplate = "malformed XML: {error}";
// Filled on its own and then placed into the {error} of the scan template by message(), so a Scan
// error reads "malformed XML: Unclosed tag at byte N".
constexpr std::string_view kUnclosedTagTemplate = "Unclosed tag at byte {offset}";
constexpr std::string_view kMalformedTemplate = "malformed XML at byte {offset}: {message}";
constexpr std::string_view kRootNotFoundTemplate = "root tag <{tag}> not found in document";
// Carries no offset: unclosed_at_end builds its error at offset 0, and has_offset is false for
// that kind.
constexpr std::string_view kUnclosedAtEndTemplate =
    "unexpected end of document: <{name}> is never closed";
constexpr std::string_view kUnknownEntityTemplate =
    "unknown entity reference '&{name};' at byte {offset}";

// Indexed by MalformedKind. The first name fills {name}, {expected} or {ref}; the
// second fills {found}.
constexpr std::string_view kMalformedTemplates[] = {
    "unexpected end of document",
    "name longer than 65535 bytes",
    "expected element name after '<'",
    "expected whitespace before attribute",
    "expected attribute name",
    "attribute '{name}' has no value",
    "value of attribute '{name}' is not quoted",
    "unterminated attribute value",
    "'<' is not allowed in attribute values",
    "duplicate attribute '{name}'",
    "unterminated comment",
    "unterminated CDATA section",
    "unterminated processing instruction",
    "unexpected '<'",
    "malformed end tag </{name}>",
    "unexpected end tag </{name}>",
    "expected </{expected}>, found </{found}>",
    "unterminated entity reference",
    "invalid character reference '&{ref};'",
    "unterminated document type declaration",
};
// One template per MalformedKind, up to the last enumerator. A kind added without its template
// fails this check at compile time.
static_assert(sizeof kMalformedTemplates / sizeof kMalformedTemplates[0] ==
              static_cast<std::size_t>(MalformedKind::UnterminatedDeclaration) + 1);

using Placeholder = std::pair<std::string_view, std::string_view>;

// Replaces each `{word}` of `text` with the value given for `word`; a placeholder
// with no value given is copied literally.
std::string fill(std::string_view text, std::initializer_list<Placeholder> values) {
    // The 32 spare bytes cover values of usual length; a longer value only makes the string grow.
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find('{', pos);
        // With no '{' left, or no '}' after it, the rest of the text is copied unchanged below.
        if (open == std::string_view::npos) break;
        std::size_t close = text.find('}', open + 1);
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        // The word between the braces, e.g. "name" for "{name}".
        std::string_view word = text.substr(open + 1, close - open - 1);
        bool replaced = false;
        for (const Placeholder& value : values) {
            if (value.first == word) {
                out.append(value.second);
                replaced = true;
                break;
            }
        }
        // A placeholder with no value keeps its braces, so a template still shows what it
        // expected.
        if (!replaced) out.append(text.substr(open, close + 1 - open));
        // Resumes after the '}', so text brought in by a value is never scanned for placeholders.
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

TextPosition text_position(std::string_view bytes, std::uint64_t offset) noexcept {
    // An offset past the end is clamped to bytes.size(), so the search below never reads beyond
    // the buffer.
    const std::size_t end = offset < bytes.size() ? static_cast<std::size_t>(offset) : bytes.size();
    TextPosition position;
    std::size_t line_start = 0;
    // Each LF found moves line_start past it and adds one to lineno, which starts at 1.
    while (true) {
        const void* found = std::memchr(bytes.data() + line_start, '\n', end - line_start);
        if (found == nullptr) break;
        line_start = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
        ++position.lineno;
    }
    for (std::size_t i = line_start; i < end; ++i) {
        // Counts only bytes that start a character. For example, on a line "aé" (bytes 'a', C3,
        // A9) an offset of 3 counts 'a' and C3, which gives column 1 + 2 = 3.
        if (!is_continuation_byte(static_cast<unsigned char>(bytes[i]))) ++position.colno;
    }
    return position;
}

TextPosition latin1_text_position(std::string_view latin1, std::uint64_t utf8_offset) noexcept {
    // The UTF-8 offset is first turned into a unit index. Each latin-1 unit is one character, so
    // the column below is simply the number of units since the line start.
    const std::size_t end = latin1_unit_at_utf8_offset(latin1, utf8_offset);
    TextPosition position;
    std::size_t line_start = 0;
    while (true) {
        const void* found = std::memchr(latin1.data() + line_start, '\n', end - line_start);
        if (found == nullptr) break;
        line_start = static_cast<std::size_t>(static_cast<const char*>(found) - latin1.data()) + 1;
        ++position.lineno;
    }
    position.colno += end - line_start;
    return position;
}

void ReaderError::restate_for_latin1(std::string_view document) {
    // The offset is clamped to the document size before it is converted to the UTF-8 offset of
    // that unit.
    if (has_offset()) offset_ = utf8_offset_of_latin1(document, std::min<std::uint64_t>(offset_, document.size()));
    // A RootNotFound name is the caller's UTF-8 tag, not document bytes, so it is left as it is.
    if (kind_ == Kind::RootNotFound) return;
    name_ = latin1_to_utf8_string(name_);
    // The second name is converted too: a MismatchedEndTag error carries the found name here.
    other_name_ = latin1_to_utf8_string(other_name_);
}

ReaderError ReaderError::from_scan(ScanError error, std::uint64_t input_len) {
    switch (error.kind) {
        case ScanError::Kind::UnexpectedEnd:
            // UnexpectedEnd takes the input length as its offset, not the scanner's offset.
            return malformed(MalformedKind::UnexpectedEndOfDocument, input_len);
        case ScanError::Kind::NameTooLong:
            return malformed(MalformedKind::NameTooLong, error.offset);
        case ScanError::Kind::UnterminatedDeclaration:
            return malformed(MalformedKind::UnterminatedDeclaration, error.offset);
        case ScanError::Kind::UnclosedTag:
            break;
    }
    // Only UnclosedTag gets here. It stays a Scan error, keeping the scanner's kind and offset.
    ReaderError result(Kind::Scan, error.offset);
    result.scan_ = error.kind;
    return result;
}

ReaderError ReaderError::malformed(MalformedKind what, std::uint64_t offset, std::string_view name,
                                   std::string_view other_name) {
    ReaderError result(Kind::Malformed, offset);
    result.malformed_ = what;
    result.name_.assign(name);
    result.other_name_.assign(other_name);
    return result;
}

ReaderError ReaderError::root_not_found(std::string_view tag) {
    // Offset 0: RootNotFound points at no byte, so has_offset is false for it.
    ReaderError result(Kind::RootNotFound, 0);
    result.name_.assign(tag);
    return result;
}

ReaderError ReaderError::unclosed_at_end(std::string_view name) {
    ReaderError result(Kind::UnclosedAtEnd, 0);
    result.name_.assign(name);
    return result;
}

ReaderError ReaderError::unknown_entity(std::string_view name, std::uint64_t offset) {
    ReaderError result(Kind::UnknownEntity, offset);
    result.name_.assign(name);
    return result;
}

std::string ReaderError::malformed_message() const {
    if (kind_ != Kind::Malformed) return {};
    // {name}, {expected} and {ref} all take name_, and {found} takes other_name_. For example,
    // name_ "a" and other_name_ "r" give "expected </a>, found </r>".
    return fill(kMalformedTemplates[static_cast<std::size_t>(malformed_)],
                {{"name", name_}, {"expected", name_}, {"ref", name_}, {"found", other_name_}});
}

std::string ReaderError::message() const {
    // Built for every kind, though only the Scan, Malformed and UnknownEntity texts use it.
    std::string offset_text = std::to_string(offset_);
    switch (kind_) {
        case Kind::Scan:
            return fill(kScanTemplate,
                        {{"error", fill(kUnclosedTagTemplate, {{"offset", offset_text}})}});
        case Kind::Malformed:
            // The Malformed text is filled first and then placed into {message} of the prefix
            // template.
            return fill(kMalformedTemplate, {{"offset", offset_text}, {"message", malformed_message()}});
        case Kind::RootNotFound:
            return fill(kRootNotFoundTemplate, {{"tag", name_}});
        case Kind::UnclosedAtEnd:
            return fill(kUnclosedAtEndTemplate, {{"name", name_}});
        case Kind::UnknownEntity:
            return fill(kUnknownEntityTemplate, {{"name", name_}, {"offset", offset_text}});
    }
    // Returned only when kind_ matches none of the five cases above.
    return {};
}

}  // namespace vorlane
