// The tree form of a parse, for the tests: ParsedTree, a ParsedElement with its
// children, gathered from the elements parse_document hands its receiver, and the
// start tags of an index tokenized one at a time. No interpreter.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "read/parse_document.hpp"
#include "read/parsed_element.hpp"
#include "read/tokenizer.hpp"

namespace vorlane {

// An element with its children in document order. Releasing one releases its whole
// subtree with an explicit work list, so a tree of any depth is torn down without
// deep recursion.
struct ParsedTree : ParsedElement {
    std::vector<ParsedTree> children;

    ParsedTree() noexcept = default;
    explicit ParsedTree(StrRef element_name) noexcept : ParsedElement(std::move(element_name)) {}
    explicit ParsedTree(ParsedElement&& element) noexcept : ParsedElement(std::move(element)) {}
    ParsedTree(ParsedTree&& other) noexcept = default;
    // Releases the subtree held before (iteratively), then takes over `other`'s.
    ParsedTree& operator=(ParsedTree&& other) noexcept;
    ParsedTree(const ParsedTree&) = delete;
    ParsedTree& operator=(const ParsedTree&) = delete;
    ~ParsedTree();
};

// The trees as a tree for write_element: each record is read in place.
struct ParsedTreeAdaptor {
    using Record = ParsedTree;
    static const ParsedTree& child(const ParsedTree& parent, std::size_t index) { return parent.children[index]; }
};

// Releases every tree of `trees` and all their descendants without recursing once per
// level of nesting; `trees` is left empty.
void release_parsed_trees(std::vector<ParsedTree>& trees) noexcept;

// parse_document, gathering the root's subtree into one tree. On success every span
// of the result owns one buffer reference; on error no reference taken during the
// call remains. Throws std::bad_alloc.
[[nodiscard]] Result<ParsedTree, ReaderError> parse_document(DocumentBuffer* buffer, std::string_view root_tag);

// The element of the Open or SelfClosing entry `i` of `index` over `input`, as the
// reader's walk tokenizes it (tokenize_start_tag_into), with no children, its spans
// made by `spans`, or taking one reference of `buffer` per span.
[[nodiscard]] Result<ParsedTree, ReaderError> tokenize_start_tag(std::string_view input,
                                                                    const StructuralIndex& index, std::size_t i,
                                                                    SpanSource& spans, HashKeys keys);
[[nodiscard]] Result<ParsedTree, ReaderError> tokenize_start_tag(std::string_view input,
                                                                    const StructuralIndex& index, std::size_t i,
                                                                    DocumentBuffer* buffer, HashKeys keys);

}  // namespace vorlane
