// ParsedElement: the reader's element record, started by the tokenizer and completed by
// the walk, then handed to an ElementReceiver, which turns it into a node at once. No
// interpreter.
#pragma once

#include <optional>
#include <utility>

#include "storage/attr_map.hpp"
#include "storage/str_ref.hpp"

namespace vorlane {

struct ParsedElement {
    // The one reference that the borrowed spans below use; it also keeps the arena of
    // the attribute block and of a joined text alive. Declared first, so it is released last.
    BufferRef buffer;
    StrRef name;                           // a span over the name bytes
    std::optional<StrRef> text;            // gathered and trimmed; absent when empty
    AttrMap attrs;

    // Provided, so that an element is made from its members' own initial values
    // rather than a zero fill of the whole record first (a slow block store).
    ParsedElement() noexcept {}
    explicit ParsedElement(StrRef element_name) noexcept : name(std::move(element_name)) {}
    ParsedElement(ParsedElement&& other) noexcept = default;
    ParsedElement& operator=(ParsedElement&& other) noexcept {
        if (this != &other) {
            name = std::move(other.name);
            text = std::move(other.text);
            attrs = std::move(other.attrs);
            // Last: the old map may lie in the old buffer's arena, which this reference keeps.
            buffer = std::move(other.buffer);
        }
        return *this;
    }
    ParsedElement(const ParsedElement&) = delete;
    ParsedElement& operator=(const ParsedElement&) = delete;
    ~ParsedElement() = default;
};

}  // namespace vorlane
