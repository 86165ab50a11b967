// The markup tokenizer: start tags and empty-element tags into ParsedElement records,
// and the checks of comments, CDATA sections and processing instructions. It reads the
// inside of constructs that the structural index has located. No interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "index/structural_index.hpp"
#include "read/parsed_element.hpp"
#include "read/reader_error.hpp"
#include "storage/attr_map.hpp"
#include "storage/document_buffer.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

// Makes the spans of one parse. It hands out buffer references from a BufferRefBatch,
// so no reference outlives it unless a span holds it.
class SpanSource {
public:
    explicit SpanSource(DocumentBuffer* buffer) noexcept : references_(buffer) {}
    SpanSource(const SpanSource&) = delete;
    SpanSource& operator=(const SpanSource&) = delete;

    // One buffer reference, for a record whose spans borrow it.
    [[nodiscard]] BufferRef reference() noexcept { return references_.take(); }
    // A span over bytes [start, end) that borrows the reference of the record holding it.
    [[nodiscard]] StrRef borrowed_span(std::size_t start, std::size_t end) const noexcept {
        return StrRef::borrowed_span(references_.buffer(), start, end);
    }
    [[nodiscard]] DocumentBuffer* buffer() const noexcept { return references_.buffer(); }

private:
    BufferRefBatch references_;
};

// The name and the attribute region of a start tag or empty-element tag.
struct StartTagParts {
    std::string_view name;
    std::uint64_t name_offset = 0;
    std::string_view region;          // from just after the name to the '>' (or the '/' of "/>")
    std::uint64_t region_offset = 0;
};

// Name and attribute region of the Open or SelfClosing entry `i` of `index` over
// `input`; Malformed "expected element name after '<'" when the name is empty.
[[nodiscard]] Result<StartTagParts, ReaderError> element_name_and_region(
    std::string_view input, const StructuralIndex& index, std::size_t i);

// Fills `element`, which must be default-constructed, with the Open or SelfClosing
// entry `i`: its name and attributes (spans made by `spans`, maps keyed by `keys`, the
// map's block carved from the buffer's arena, DocumentBuffer::arena), no text. On
// error `element` may hold part of the tag; releasing it gives back its references.
// The caller builds the element where it will stay (on its stack). Throws
// std::bad_alloc.
[[nodiscard]] Result<void, ReaderError> tokenize_start_tag_into(ParsedElement& element,
                                                              std::string_view input,
                                                              const StructuralIndex& index,
                                                              std::size_t i, SpanSource& spans,
                                                              HashKeys keys);

// Accepts the Comment entry `i` if it ends in "-->", else "unterminated comment".
[[nodiscard]] Result<void, ReaderError> check_comment(std::string_view input,
                                                      const StructuralIndex& index,
                                                      std::size_t i);

// The body [start, end) of the CData entry `i` if it ends in "]]>", else
// "unterminated CDATA section".
struct CDataBody {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
[[nodiscard]] Result<CDataBody, ReaderError> check_cdata(std::string_view input,
                                                         const StructuralIndex& index,
                                                         std::size_t i);

// Accepts the ProcessingInstruction entry `i` if it ends in "?>", else
// "unterminated processing instruction".
[[nodiscard]] Result<void, ReaderError> check_processing_instruction(std::string_view input,
                                                                     const StructuralIndex& index,
                                                                     std::size_t i);

// True for the whitespace bytes of markup: TAB, LF, FF, CR and SPACE.
[[nodiscard]] constexpr bool is_markup_space(char byte) noexcept {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\f';
}

}  // namespace vorlane
