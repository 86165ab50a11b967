// Fuzz target for parse_document on arbitrary bytes, with the root tag taken from
// the input (see fuzz_document.hpp). Whatever the bytes, the parse returns either
// a tree rooted at an element of that name whose spans all lie in the buffer, or
// an error whose offset lies in the document; either way, once the result is gone
// the buffer holds only the reference this target took. A document that latin-1
// units can hold is also read from those units (as a 1-byte str is read in place),
// which must give the same tree, or the same error at the same UTF-8 offset. A
// document without apostrophes or references must also read as the same document
// with its double quotes made apostrophes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/latin1.hpp"
#include "fuzz_check.hpp"
#include "fuzz_document.hpp"
#include "index/structural_index.hpp"
#include "read/parse_document.hpp"
#include "support/parsed_tree.hpp"

namespace {

using namespace vorlane;

// A buffer over a copy of `units`, as read_string makes for a 1-byte str.
BufferRef make_latin1_buffer(const std::string& units) {
    auto bytes = std::make_unique<char[]>(units.size() + 1);
    std::memcpy(bytes.get(), units.data(), units.size());
    char* const held = bytes.release();
    return BufferRef::adopt(DocumentBuffer::create_latin1_text(
        held, held, units.size(), [](void* object) noexcept { delete[] static_cast<char*>(object); }));
}

void check_latin1_agrees(std::string_view document, std::string_view root_tag) {
    std::string units;
    if (!utf8_to_latin1(document, units)) return;
    BufferRef utf8 = fuzzing::make_document_buffer(document);
    BufferRef latin1 = make_latin1_buffer(units);
    {
        auto from_utf8 = parse_document(utf8.get(), root_tag);
        auto from_latin1 = parse_document(latin1.get(), root_tag);
        FUZZ_CHECK(static_cast<bool>(from_utf8) == static_cast<bool>(from_latin1));
        if (from_utf8) {
            FUZZ_CHECK(fuzzing::same_tree(from_utf8.value(), from_latin1.value()));
        } else {
            FUZZ_CHECK(from_utf8.error().message() == from_latin1.error().message());
            FUZZ_CHECK(from_utf8.error().offset() == from_latin1.error().offset());
        }
    }
    FUZZ_CHECK(latin1->use_count() == 1);
}

// Each '"' of `bytes` made an apostrophe.
std::string with_apostrophes(std::string_view bytes) {
    std::string out(bytes);
    for (char& byte : out) {
        if (byte == '"') byte = '\'';
    }
    return out;
}

// A document and root tag without apostrophes or references read as the same ones
// with their double quotes made apostrophes, the tree's strings changed alike:
// values in apostrophes are never taken from the attribute bitmaps, which values in
// double quotes mostly are, so the tokenizer's two ways must agree. Both parses
// succeed or both fail.
void check_quote_kinds_agree(std::string_view document, std::string_view root_tag) {
    // The index builder is chosen by the double quotes: both documents must have the
    // sequential one, whose outcomes on malformed input are the same for both quotes.
    if (document.find_first_of("'&") != std::string_view::npos || root_tag.find('\'') != std::string_view::npos ||
        document.find('"') == std::string_view::npos || prefers_bitmap_builder(document)) {
        return;
    }
    BufferRef doubled = fuzzing::make_document_buffer(document);
    BufferRef single = fuzzing::make_document_buffer(with_apostrophes(document));
    auto from_double = parse_document(doubled.get(), root_tag);
    auto from_single = parse_document(single.get(), with_apostrophes(root_tag));
    FUZZ_CHECK(static_cast<bool>(from_double) == static_cast<bool>(from_single));
    if (from_double) {
        FUZZ_CHECK(fuzzing::same_tree(from_double.value(), from_single.value(),
                                      [](std::string_view bytes) { return with_apostrophes(bytes); }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const auto input = fuzzing::split_document_input(data, size);
    if (!input) return 0;
    BufferRef buffer = fuzzing::make_document_buffer(input->document);
    const bool valid_utf8 = fuzzing::is_valid_utf8(input->document);
    {
        auto result = parse_document(buffer.get(), input->root_tag);
        if (result) {
            const ParsedTree& root = result.value();
            FUZZ_CHECK(root.name.raw() == input->root_tag);
            fuzzing::check_parsed_tree(root, buffer.get(), valid_utf8);
        } else {
            const ReaderError& error = result.error();
            FUZZ_CHECK(!error.message().empty());
            switch (error.kind()) {
                case ReaderError::Kind::Scan:
                case ReaderError::Kind::Malformed:
                case ReaderError::Kind::UnknownEntity:
                    FUZZ_CHECK(error.offset() <= input->document.size());
                    break;
                case ReaderError::Kind::RootNotFound:
                    FUZZ_CHECK(error.name() == input->root_tag);
                    break;
                case ReaderError::Kind::UnclosedAtEnd:
                    FUZZ_CHECK(!error.name().empty());
                    break;
            }
        }
    }
    FUZZ_CHECK(buffer->use_count() == 1);
    if (valid_utf8) check_latin1_agrees(input->document, input->root_tag);
    check_quote_kinds_agree(input->document, input->root_tag);
    return 0;
}
