// The two layouts of a parsed element's attributes (32-bit offsets up to the compact
// limit, StrRef entries beyond it) through the production parse, parse_document with
// the document's arena: order, lookup, decoded values beside spans, duplicates, and
// the writer, each under both layouts and compared across them. No interpreter.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "read/parse_document.hpp"
#include "read_test_support.hpp"
#include "support/parsed_tree.hpp"
#include "support/string_sink.hpp"
#include "write/sinks.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {
namespace {

using read_testing::AttrLayout;
using read_testing::CompactOffsetLimit;
using read_testing::concat;
using read_testing::count_buffer_references;
using read_testing::kCompactLayout;
using read_testing::kGeneralLayout;
using read_testing::make_buffer;

// One attribute as the document writes it (`raw`) and as it reads (`value`).
struct SourceAttr {
    std::string key;
    std::string raw;
    std::string value;
};

struct SourceElement {
    std::string name;
    std::vector<SourceAttr> attrs;
};

// `count` attributes whose keys share a long prefix and follow no sorted order; every
// `decoded_every`-th value (none when 0) holds a character reference.
SourceElement wide_element(std::string name, std::size_t count, std::size_t decoded_every) {
    SourceElement element{std::move(name), {}};
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = std::to_string((i * 7919) % 10007);
        key = "attribute_" + std::string(5 - key.size(), '0') + key;
        const std::string number = std::to_string(i);
        if (decoded_every != 0 && i % decoded_every == 0) {
            element.attrs.push_back({key, "&#x41;" + number, "A" + number});
        } else {
            element.attrs.push_back({key, "v" + number, "v" + number});
        }
    }
    return element;
}

// The root `r` first, then its children in document order: maps with decoded values
// first, between spans and last, an empty value, UTF-8 keys and values, '=' inside
// values (the tokenizer's guess of the count is too high), a map above the flat
// limit that keeps its hash index, and maps that outgrow the 32 entries reserved in
// the arena with and without decoded values.
std::vector<SourceElement> layout_elements() {
    std::vector<SourceElement> elements = {
        {"r",
         {{"zeta", "1", "1"},
          {"alpha", "two", "two"},
          {"mid", "a&amp;b", "a&b"},
          {"empty", "", ""},
          {"\xC3\xA9t\xC3\xA9", "\xC3\xBC", "\xC3\xBC"}}},
        {"c", {{"k3", "v3", "v3"}, {"k1", "&#65;", "A"}, {"k2", "plain", "plain"}}},
        {"d", {{"first", "&lt;x&gt;", "<x>"}, {"second", "y", "y"}, {"third", "z&#x20AC;", "z\xE2\x82\xAC"}}},
        {"e", {{"eq", "a=b=c", "a=b=c"}, {"line", "two\nlines", "two lines"}, {"last", "=", "="}}},
        {"f", {}},
    };
    elements.push_back(wide_element("indexed", AttrMap::kFlatLimit + 1, 0));
    elements.push_back(wide_element("indexed_decoded", AttrMap::kFlatLimit + 1, 5));
    elements.push_back(wide_element("grown", 40, 0));
    elements.push_back(wide_element("grown_decoded", 40, 7));
    return elements;
}

std::string start_tag(const SourceElement& element) {
    std::string tag = "<" + element.name;
    for (std::size_t i = 0; i < element.attrs.size(); ++i) {
        const char quote = i % 2 == 0 ? '"' : '\'';
        tag += concat(" ", element.attrs[i].key, "=", std::string(1, quote), element.attrs[i].raw,
                      std::string(1, quote));
    }
    return tag;
}

// The elements as a document: `r` holds the others as empty-element tags, after an
// element outside it that the walk passes over.
std::string layout_document(const std::vector<SourceElement>& elements) {
    std::string document = "<?xml version='1.0'?>\n<doc><skip s='outside'/>\n" + start_tag(elements[0]) + ">";
    for (std::size_t i = 1; i < elements.size(); ++i) document += "\n  " + start_tag(elements[i]) + "/>";
    return document + "\n  text</r></doc>";
}

std::string written(const ParsedTree& root) {
    StringSink sink;
    XmlWriter<StringSink> writer{sink, 2};
    EXPECT_TRUE(write_element<ParsedTreeAdaptor>(writer, root).ok());
    return std::string(sink.view());
}

// The entries of a map in its order, as "key=value" items.
std::vector<std::string> entries_of(const AttrMap& attrs) {
    std::vector<std::string> entries;
    for (auto entry : attrs) entries.push_back(concat(entry.key.raw(), "=", entry.value.view().value()));
    return entries;
}

// The root and its children, in document order.
std::vector<const ParsedTree*> elements_of(const ParsedTree& root) {
    std::vector<const ParsedTree*> elements{&root};
    for (const ParsedTree& child : root.children) elements.push_back(&child);
    return elements;
}

class ParsedAttrLayout : public ::testing::TestWithParam<AttrLayout> {};

TEST_P(ParsedAttrLayout, OrderLookupAndStorageOfEveryMap) {
    const bool compact_limit = GetParam().limit != 0;
    const std::vector<SourceElement> sources = layout_elements();
    BufferRef buffer = make_buffer(layout_document(sources));
    CompactOffsetLimit limit(GetParam().limit);
    {
        auto parsed = parse_document(buffer.get(), "r");
        ASSERT_TRUE(parsed) << parsed.error().message();
        const std::vector<const ParsedTree*> elements = elements_of(*parsed);
        ASSERT_EQ(elements.size(), sources.size());
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const SourceElement& source = sources[i];
            const AttrMap& attrs = elements[i]->attrs;
            SCOPED_TRACE(source.name);
            ASSERT_EQ(elements[i]->name.raw(), source.name);
            std::vector<std::string> expected;
            bool any_decoded = false;
            for (const SourceAttr& attr : source.attrs) {
                expected.push_back(attr.key + "=" + attr.value);
                any_decoded = any_decoded || attr.raw != attr.value;
            }
            EXPECT_EQ(entries_of(attrs), expected) << "document order";
            // Offsets only while every value is a span of the document and the
            // arena block (room for at most 32 entries) holds them all; the general
            // layout stays in the arena block whatever its values are.
            const bool fits_block = source.attrs.size() <= 32;
            const bool any = !source.attrs.empty();
            EXPECT_EQ(attrs.is_compact(), any && compact_limit && !any_decoded && fits_block);
            EXPECT_EQ(attrs.is_placed(), any && fits_block && (!compact_limit || !any_decoded));
            std::size_t index = 0;
            for (auto entry : attrs) {
                const SourceAttr& attr = source.attrs[index++];
                ASSERT_TRUE(entry.key.is_span());
                EXPECT_EQ(entry.key.buffer(), buffer.get());
                EXPECT_EQ(entry.value.is_span(), attr.raw == attr.value) << attr.key;
                auto found = attrs.find(attr.key);
                ASSERT_NE(found, nullptr) << attr.key;
                EXPECT_EQ(found->view().value(), attr.value);
                EXPECT_EQ(found->is_span(), attr.raw == attr.value) << attr.key;
                EXPECT_EQ(attrs.find(attr.key.substr(1)), nullptr);
                EXPECT_EQ(attrs.find(attr.key + "x"), nullptr);
            }
            EXPECT_EQ(attrs.find("missing"), nullptr);
        }
        EXPECT_EQ(buffer->use_count(), 1 + count_buffer_references(*parsed));

        // The written tree reads back to the same maps, in the same order.
        const std::string output = written(*parsed);
        BufferRef reread = make_buffer(output);
        auto again = parse_document(reread.get(), "r");
        ASSERT_TRUE(again) << again.error().message();
        const std::vector<const ParsedTree*> reparsed = elements_of(*again);
        ASSERT_EQ(reparsed.size(), elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i) {
            EXPECT_EQ(entries_of(reparsed[i]->attrs), entries_of(elements[i]->attrs)) << sources[i].name;
        }
    }
    EXPECT_EQ(buffer->use_count(), 1u);
}

// A repeated key is refused at its offset in either layout: in a flat map, an indexed
// one, one grown out of its arena block, and after a decoded value.
TEST_P(ParsedAttrLayout, DuplicateRefusedAtItsOffset) {
    CompactOffsetLimit limit(GetParam().limit);
    for (const std::size_t count : {std::size_t{3}, AttrMap::kFlatLimit + 1, std::size_t{40}}) {
        for (const std::size_t decoded_every : {std::size_t{0}, std::size_t{2}}) {
            const SourceElement source = wide_element("w", count, decoded_every);
            for (const std::size_t repeated : {std::size_t{0}, count / 2, count - 1}) {
                const std::string head = concat("<doc>", start_tag(source), " ");
                const std::string document = concat(head, source.attrs[repeated].key, "='again'/></doc>");
                BufferRef buffer = make_buffer(document);
                auto parsed = parse_document(buffer.get(), "w");
                ASSERT_FALSE(parsed) << document;
                EXPECT_EQ(parsed.error().message(),
                          concat("malformed XML at byte ", std::to_string(head.size()), ": duplicate attribute '",
                                 source.attrs[repeated].key, "'"));
                EXPECT_EQ(buffer->use_count(), 1u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ParsedAttrLayout, ::testing::Values(kCompactLayout, kGeneralLayout),
                         [](const auto& info) { return std::string(info.param.label); });

// The same document under both layouts: the same entries in the same order and the
// same written text.
TEST(ParsedAttrLayouts, BothLayoutsAgree) {
    BufferRef buffer = make_buffer(layout_document(layout_elements()));
    std::vector<std::vector<std::string>> entries[2];
    std::string outputs[2];
    for (const AttrLayout& layout : {kCompactLayout, kGeneralLayout}) {
        const int which = layout.limit == 0 ? 1 : 0;
        CompactOffsetLimit limit(layout.limit);
        auto parsed = parse_document(buffer.get(), "r");
        ASSERT_TRUE(parsed);
        for (const ParsedTree* element : elements_of(*parsed)) entries[which].push_back(entries_of(element->attrs));
        outputs[which] = written(*parsed);
    }
    EXPECT_EQ(entries[0], entries[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0].rfind("<r zeta=\"1\" alpha=\"two\" mid=\"a&amp;b\" empty=\"\"", 0), 0u) << outputs[0];
}

// The limit is the largest document size that still takes the compact layout.
TEST(ParsedAttrLayouts, LimitIsTheLargestCompactDocument) {
    const std::string document = "<r a='1' b='2'/>";
    BufferRef buffer = make_buffer(document);
    for (const std::size_t limit : {document.size() - 1, document.size()}) {
        CompactOffsetLimit scope(limit);
        auto parsed = parse_document(buffer.get(), "r");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->attrs.is_compact(), limit == document.size());
        EXPECT_EQ(entries_of(parsed->attrs), (std::vector<std::string>{"a=1", "b=2"}));
    }
}

// In a document of latin-1 units, values beyond ASCII are held by the compact block
// in their UTF-8 form; a key beyond ASCII turns the map general.
TEST(ParsedAttrLayouts, Latin1ValuesBeyondAsciiStayCompact) {
    CompactOffsetLimit scope(AttrMap::kMostCompactOffsets);
    for (const bool key_beyond_ascii : {false, true}) {
        const std::string units = key_beyond_ascii ? "<r a='\xE9t\xE9' \xFC='x'/>" : "<r a='\xE9t\xE9' b='x' c='\xFF'/>";
        auto bytes = std::make_unique<char[]>(units.size() + 1);
        std::memcpy(bytes.get(), units.data(), units.size());
        char* const held = bytes.release();
        BufferRef buffer = BufferRef::adopt(DocumentBuffer::create_latin1_text(
            held, held, units.size(), [](void* object) noexcept { delete[] static_cast<char*>(object); }));
        auto parsed = parse_document(buffer.get(), "r");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->attrs.is_compact(), !key_beyond_ascii);
        EXPECT_EQ(entries_of(parsed->attrs),
                  key_beyond_ascii ? (std::vector<std::string>{"a=\xC3\xA9t\xC3\xA9", "\xC3\xBC=x"})
                                   : (std::vector<std::string>{"a=\xC3\xA9t\xC3\xA9", "b=x", "c=\xC3\xBF"}));
        ASSERT_NE(parsed->attrs.find("a"), nullptr);
        EXPECT_EQ(parsed->attrs.find("a")->raw(), "\xC3\xA9t\xC3\xA9");
    }
}

// The limit a parse starts from is the build's: 4 GiB, or what a test build lowered
// it to, under which a small document's maps take the general layout.
TEST(ParsedAttrLayouts, StartsAtTheBuildsLimit) {
#if defined(VORLANE_TEST_COMPACT_OFFSET_LIMIT)
    const std::uint64_t expected = VORLANE_TEST_COMPACT_OFFSET_LIMIT;
#else
    const std::uint64_t expected = AttrMap::kMostCompactOffsets;
#endif
    EXPECT_EQ(AttrMap::compact_offset_limit(), expected);
    const std::string document = "<r a='1'/>";
    BufferRef buffer = make_buffer(document);
    auto parsed = parse_document(buffer.get(), "r");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->attrs.is_compact(), document.size() <= expected);
}

}  // namespace
}  // namespace vorlane
