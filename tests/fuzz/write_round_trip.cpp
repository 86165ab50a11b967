// Fuzz target for the writer against the reader: a document that parses (valid
// UTF-8, root tag from the input as in fuzz_document.hpp) is written as write_string
// writes it, straight from its parsed tree (indent and declaration chosen by the
// settings byte, and the room the store hands out at a time by its low five bits,
// which also give the tag's length), and the output must parse again, with the root's name as root
// tag, into an equal tree. Names and keys are written unescaped by design, so trees
// holding a quote, '<', '>' or '&' in a name or key are left out: the writer does
// not promise a readable document for them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_document.hpp"
#include "read/parse_document.hpp"
#include "support/parsed_tree.hpp"
#include "support/str_render.hpp"
#include "write/xml_writer.hpp"

namespace {

using vorlane::ParsedTree;
using vorlane::ParsedTreeAdaptor;

bool is_plain_name(std::string_view name) {
    return name.find_first_of("\"'<>&") == std::string_view::npos;
}

bool has_only_plain_names(const ParsedTree& root) {
    std::vector<const ParsedTree*> pending{&root};
    while (!pending.empty()) {
        const ParsedTree* element = pending.back();
        pending.pop_back();
        if (!is_plain_name(element->name.raw())) return false;
        for (const auto entry : element->attrs) {
            if (!is_plain_name(entry.key.raw())) return false;
        }
        for (const ParsedTree& child : element->children) pending.push_back(&child);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vorlane;
    const auto input = fuzzing::split_document_input(data, size);
    if (!input || !fuzzing::is_valid_utf8(input->document)) return 0;
    BufferRef buffer = fuzzing::make_document_buffer(input->document);
    auto first = parse_document(buffer.get(), input->root_tag);
    if (!first || !has_only_plain_names(first.value())) return 0;
    const ParsedTree& original = first.value();

    const std::uint32_t indent = (input->settings >> 5) & 0x3;
    const bool with_declaration = (input->settings & 0x80) != 0;
    const StrRendering rendering = render_as_str<ParsedTreeAdaptor>(original, indent, with_declaration,
                                                                           1 + (input->settings & 0x1F));
    FUZZ_CHECK(rendering.written.ok());

    BufferRef written = fuzzing::make_document_buffer(rendering.text);
    FUZZ_CHECK(fuzzing::is_valid_utf8(written->bytes()));
    auto second = parse_document(written.get(), original.name.raw());
    const bool equal = second.ok() && fuzzing::same_tree(original, second.value());
    if (!equal) {
        std::fprintf(stderr, "written document (%s):\n%.*s\n",
                     second.ok() ? "parses into a different tree" : second.error().message().c_str(),
                     static_cast<int>(rendering.text.size()), rendering.text.data());
    }
    FUZZ_CHECK(equal);
    return 0;
}
