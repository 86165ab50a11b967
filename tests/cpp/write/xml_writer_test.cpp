// The serializer: exact layout (newline_pending, self-closing, text then first child
// on the same line), escaping in place, spans, bad spans, and very deep trees.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "support/failing_allocator.hpp"
#include "support/str_render.hpp"
#include "support/string_sink.hpp"
#include "test_tree.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {
namespace {

using testing_support::chain;
using testing_support::children_of;
using testing_support::element;
using testing_support::make_attrs;
using testing_support::make_buffer;
using testing_support::TestElement;
using testing_support::TestTree;

// The tree rendered as write_string renders it (see support/str_render.hpp).
// The bytes a StringSink collects must be the same, and the writer must end at depth
// 0 with a line break pending.
std::string render(TestElement root, std::uint32_t indent, bool declaration = false) {
    // The expected bytes come from the string path; the rest of the function checks that driving
    // an XmlWriter over a StringSink yields exactly the same bytes.
    StrRendering rendering = render_as_str<TestTree>(root, indent, declaration);
    EXPECT_TRUE(rendering.written.ok());
    StringSink bytes;
    // The writer never emits the declaration itself, so it is appended to the sink first to match
    // a rendering that was asked to include it.
    if (declaration) {
        EXPECT_TRUE(bytes.append(XML_DECLARATION).ok());
    }
    XmlWriter<StringSink> writer{bytes, indent};
    EXPECT_TRUE(write_element<TestTree>(writer, root).ok());
    EXPECT_EQ(writer.depth, 0u);
    EXPECT_TRUE(writer.newline_pending);
    EXPECT_EQ(bytes.view(), rendering.text);
    return std::move(rendering.text);
}

// The tree covers an attribute on the root, text needing `&` and `'` escapes, a leaf with neither
// text nor children, text followed by a child, and an attribute value holding a tab and a quote.
TestElement catalog() {
    return element("catalog", {{"id", "7"}}, std::nullopt,
                   children_of(element("book", {{"lang", "en"}}, "Tom & Jerry's"), element("shelf"),
                               element("box", {}, "a<b",
                                       children_of(element("item", {{"note", "x\ty\"z"}})))));
}

// Counted from the text in the next test: `<?xml version="1.0" encoding="utf-8"?>` is 38 bytes,
// plus the trailing '\n', giving 39.
TEST(XmlWriterTest, DeclarationIsThirtyNineBytesEndingInLineFeed) {
    EXPECT_EQ(XML_DECLARATION.size(), 39u);
    EXPECT_EQ(XML_DECLARATION.back(), '\n');
}

// The box's text "a<b" and its first child share a line; only the end tag drops to a new line at
// the box's own indent. The last line has no '\n', because that break is only pending.
TEST(XmlWriterTest, CatalogWithDeclarationAndIndentFour) {
    EXPECT_EQ(render(catalog(), 4, true),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<catalog id=\"7\">\n"
              "    <book lang=\"en\">Tom &amp; Jerry&apos;s</book>\n"
              "    <shelf/>\n"
              "    <box>a&lt;b<item note=\"x&#9;y&quot;z\"/>\n"
              "    </box>\n"
              "</catalog>");
}

TEST(XmlWriterTest, CatalogWithoutDeclarationAndIndentTwo) {
    EXPECT_EQ(render(catalog(), 2),
              "<catalog id=\"7\">\n"
              "  <book lang=\"en\">Tom &amp; Jerry&apos;s</book>\n"
              "  <shelf/>\n"
              "  <box>a&lt;b<item note=\"x&#9;y&quot;z\"/>\n"
              "  </box>\n"
              "</catalog>");
}

// Each child still starts on a new line; indent only sets how many spaces follow each break, here
// none.
TEST(XmlWriterTest, IndentZeroKeepsLineBreaksWithoutSpaces) {
    EXPECT_EQ(render(catalog(), 0),
              "<catalog id=\"7\">\n"
              "<book lang=\"en\">Tom &amp; Jerry&apos;s</book>\n"
              "<shelf/>\n"
              "<box>a&lt;b<item note=\"x&#9;y&quot;z\"/>\n"
              "</box>\n"
              "</catalog>");
}

// `label` doubles as the gtest case name through layout_case_name. `build` is a captureless lambda
// converted to a plain function pointer, so each case makes a fresh tree.
struct LayoutCase {
    const char* label;
    TestElement (*build)();
    std::uint32_t indent;
    const char* expected;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WritesExactBytes) {
    EXPECT_EQ(render(GetParam().build(), GetParam().indent), GetParam().expected);
}

// The labels are used unchanged as test names, so each must stay a valid gtest name with no spaces
// or punctuation.
std::string layout_case_name(const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutTest,
    ::testing::Values(
        LayoutCase{"BareLeafSelfCloses", [] { return element("a"); }, 4, "<a/>"},
        LayoutCase{"LeafWithAttributeSelfCloses", [] { return element("a", {{"k", "v"}}); }, 4,
                   "<a k=\"v\"/>"},
        LayoutCase{"EmptyTextGivesAdjacentTags", [] { return element("a", {}, ""); }, 4, "<a></a>"},
        LayoutCase{"EmptyTextWithAttribute", [] { return element("a", {{"k", ""}}, ""); }, 4,
                   "<a k=\"\"></a>"},
        LayoutCase{"TextOnlyKeepsEndTagOnSameLine", [] { return element("a", {}, "hi"); }, 4,
                   "<a>hi</a>"},
        LayoutCase{"TextIsNotTrimmedOrPadded", [] { return element("a", {}, "  x\n "); }, 4,
                   "<a>  x\n </a>"},
        LayoutCase{"ChildrenWithoutText",
                   [] { return element("a", {}, std::nullopt, children_of(element("b"), element("c"))); }, 2,
                   "<a>\n  <b/>\n  <c/>\n</a>"},
        LayoutCase{"TextThenFirstChildOnSameLine",
                   [] { return element("a", {}, "t", children_of(element("b"), element("c"))); }, 2,
                   "<a>t<b/>\n  <c/>\n</a>"},
        LayoutCase{"EmptyTextStillPullsFirstChildUp",
                   [] { return element("a", {}, "", children_of(element("b"))); }, 2, "<a><b/>\n</a>"},
        LayoutCase{"ChildTextsAtEachDepth",
                   [] {
                       // At indent 3, the children of b sit at depth 2 with 6 spaces. The empty
                       // text of d still gives `<d></d>` rather than a self-closing tag.
                       return element("a", {}, std::nullopt,
                                      children_of(element("b", {}, std::nullopt,
                                                          children_of(element("c", {}, "x"), element("d", {}, ""))),
                                                  element("e", {}, "y")));
                   },
                   3, "<a>\n   <b>\n      <c>x</c>\n      <d></d>\n   </b>\n   <e>y</e>\n</a>"},
        LayoutCase{"TextParentInsideIndentedTree",
                   [] {
                       // p has text, so q opens on p's line. s is at depth 3 and gets 3 spaces,
                       // q's end tag is at depth 2 with 2 spaces, and p's end tag is at depth 1
                       // with 1 space.
                       return element("r", {}, std::nullopt,
                                      children_of(element("p", {}, "t",
                                                          children_of(element("q", {}, std::nullopt,
                                                                              children_of(element("s")))))));
                   },
                   1, "<r>\n <p>t<q>\n   <s/>\n  </q>\n </p>\n</r>"},
        LayoutCase{"NamesAndKeysAreNotEscaped", [] { return element("a<b \"c", {{"k<'\" &", "v"}}); }, 4,
                   "<a<b \"c k<'\" &=\"v\"/>"},
        LayoutCase{"NonAsciiUnchanged",
                   [] { return element("\xC3\xA9l\xC3\xA9ment", {{"cl\xC3\xA9", "\xE2\x82\xAC"}}, "\xF0\x9F\x98\x80"); },
                   4,
                   "<\xC3\xA9l\xC3\xA9ment cl\xC3\xA9=\"\xE2\x82\xAC\">\xF0\x9F\x98\x80</\xC3\xA9l\xC3\xA9ment>"},
        LayoutCase{"TextEscapesQuotesButNotWhitespace", [] { return element("a", {}, "\"'&<>\t\r\n"); }, 4,
                   "<a>&quot;&apos;&amp;&lt;&gt;\t\r\n</a>"},
        LayoutCase{"AttributeEscapesWhitespaceToo", [] { return element("a", {{"k", "\"'&<>\t\r\n"}}); }, 4,
                   "<a k=\"&quot;&apos;&amp;&lt;&gt;&#9;&#13;&#10;\"/>"},
        LayoutCase{"LargeIndent", [] { return element("a", {}, std::nullopt, children_of(element("b"))); }, 10,
                   "<a>\n          <b/>\n</a>"}),
    layout_case_name);

// The expected string is built by iterating the map itself, so the test fixes no particular order,
// only that the writer uses the map's iteration order. None of the values need escaping, so raw
// bytes are enough.
TEST(XmlWriterTest, AttributesFollowTheMapsIterationOrder) {
    TestElement node = element("n", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}});
    std::string expected = "<n";
    for (AttrMap::Entry entry : node.attrs) {
        expected.append(" ").append(entry.key.raw()).append("=\"").append(entry.value.raw()).append("\"");
    }
    expected += "/>";
    // The node is moved only after the expected string has been built from its attributes.
    EXPECT_EQ(render(std::move(node), 4), expected);
}

// The tree is passed by reference, not moved, so it can be written twice and then inspected.
TEST(XmlWriterTest, RenderingTwiceGivesTheSameBytesAndLeavesTheTree) {
    TestElement tree = catalog();
    StringSink first;
    XmlWriter<StringSink> first_writer{first, 4};
    ASSERT_TRUE(write_element<TestTree>(first_writer, tree).ok());
    StringSink second;
    XmlWriter<StringSink> second_writer{second, 4};
    ASSERT_TRUE(write_element<TestTree>(second_writer, tree).ok());
    EXPECT_EQ(first.view(), second.view());
    EXPECT_EQ(tree.children.size(), 3u);
    // The stored text is still the raw "a<b"; escaping happens only in the output bytes.
    EXPECT_EQ(tree.children[2].text->raw(), "a<b");
}

// Two equal but separate subtrees must each appear in full, in sibling order.
TEST(XmlWriterTest, ClonedSubtreeIsWrittenEachTime) {
    TestElement first = element("s", {}, "x", children_of(element("t")));
    TestElement second = element("s", {}, "x", children_of(element("t")));
    EXPECT_EQ(render(element("r", {}, std::nullopt, children_of(std::move(first), std::move(second))), 1),
              "<r>\n <s>x<t/>\n </s>\n <s>x<t/>\n </s>\n</r>");
}

// In the buffer, offsets 1..4 are "doc", 5..6 "k", 8..11 "a&b", 13..14 "t" and 15..16 "x".
TEST(XmlWriterTest, SpanValuesAreWrittenAndTheirBufferReleased) {
    BufferRef buffer = make_buffer("<doc k=\"a&b\">t<x/></doc>");
    {
        TestElement root;
        root.name = StrRef::span(buffer.get(), 1, 4);
        root.text = StrRef::span(buffer.get(), 13, 14);
        root.attrs = AttrMap(draw_hash_keys(), 1);
        ASSERT_TRUE(root.attrs.insert(StrRef::span(buffer.get(), 5, 6), StrRef::span(buffer.get(), 8, 11)));
        TestElement child;
        child.name = StrRef::span(buffer.get(), 15, 16);
        root.children.push_back(std::move(child));
        // The six references are the test's BufferRef plus one for each of the five spans: name,
        // text, key, value and child name.
        EXPECT_EQ(buffer->use_count(), 6u);
        // The span value "a&b" is escaped like any other value. root is moved into render, so its
        // spans are released when that call's argument is destroyed.
        EXPECT_EQ(render(std::move(root), 4), "<doc k=\"a&amp;b\">t<x/>\n</doc>");
    }
    // Every span's reference has been released by the end of the block, leaving only the test's
    // own BufferRef.
    EXPECT_EQ(buffer->use_count(), 1u);
}

TEST(XmlWriterTest, SpanOffTheBufferIsAnInvariantViolation) {
    // The buffer is five bytes, ending in a two-byte character. The three spans end past the
    // buffer's size, end inside that character, and start after they end.
    BufferRef buffer = make_buffer("caf\xC3\xA9");
    struct BadSpan {
        const char* label;
        std::size_t start;
        std::size_t end;
    };
    for (BadSpan bad : {BadSpan{"PastTheEnd", 2, 9}, BadSpan{"SplitsACharacter", 0, 4},
                        BadSpan{"StartAfterEnd", 3, 2}}) {
        SCOPED_TRACE(bad.label);
        {
            TestElement inner = element("inner");
            inner.text = StrRef::span(buffer.get(), bad.start, bad.end);
            TestElement root = element("r", {}, std::nullopt,
                                       children_of(element("ok"), std::move(inner), element("later")));
            // later gets a valid span ("caf"), so any reference still held after the failure is
            // accounted for: the test's ref, inner's text and later's name make 3.
            root.children[2].name = StrRef::span(buffer.get(), 0, 3);
            StringSink sink;
            XmlWriter<StringSink> writer{sink, 2};
            Result<void, WriteError> written = write_element<TestTree>(writer, root);
            ASSERT_FALSE(written.ok());
            EXPECT_TRUE(std::holds_alternative<InvariantViolation>(written.error()));
            // inner's start tag is already written when its text fails. Writing stops there: no
            // end tags are emitted, and later is never reached.
            EXPECT_EQ(sink.view(), "<r>\n  <ok/>\n  <inner>");
            EXPECT_EQ(buffer->use_count(), 3u);
        }
        EXPECT_EQ(buffer->use_count(), 1u);
    }
}

// A bad span in an attribute ends the rendering at that attribute, whether
// the map holds it as a span or as offsets into its document.
TEST(XmlWriterTest, BadAttributeSpanIsAnInvariantViolation) {
    // The three-byte buffer holds "k" and one two-byte character, so any span ending at offset 2
    // splits that character.
    BufferRef buffer = make_buffer("k\xC3\xA9");
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact" : "general");
        // The division rounds down, so the extra element guarantees at least
        // compact_block_bytes(2) bytes of max_align_t-aligned storage. For example, 40 bytes over
        // 16-byte elements gives 40/16+1 = 3 elements, which is 48 bytes. storage is declared
        // before inner and root, so it is destroyed after the map placed in it.
        std::vector<std::max_align_t> storage(AttrMap::compact_block_bytes(2) / sizeof(std::max_align_t) + 1);
        TestElement inner = element("inner");
        if (compact) {
            inner.attrs.reserve_in_compact(2, storage.data(), buffer.get());
            // The first compact entry uses key and value 0..1, both "k". The second uses key 1..2
            // and value 0..2, and both cut the two-byte character.
            ASSERT_TRUE(inner.attrs.insert_spans(0, 1, 0, 1));
            ASSERT_TRUE(inner.attrs.insert_spans(1, 2, 0, 2));
        } else {
            inner.attrs = make_attrs({{"a", "fine"}});
            ASSERT_TRUE(inner.attrs.insert(StrRef::owned("b"), StrRef::span(buffer.get(), 0, 2)));
        }
        TestElement root = element("r", {}, std::nullopt, children_of(element("ok"), std::move(inner)));
        StringSink sink;
        XmlWriter<StringSink> writer{sink, 2};
        Result<void, WriteError> written = write_element<TestTree>(writer, root);
        ASSERT_FALSE(written.ok());
        EXPECT_TRUE(std::holds_alternative<InvariantViolation>(written.error()));
        // The entries before the bad one are written.
        EXPECT_EQ(sink.view(), compact ? "<r>\n  <ok/>\n  <inner k=\"k\"" : "<r>\n  <ok/>\n  <inner a=\"fine\"");
    }
}

// Memory running out while the writer's stack or sink grows ends the call with
// std::bad_alloc; the tree is only read, so it is left as it was either way.
TEST(XmlWriterTest, AllocationFailureAtAnyPointLeavesTheTreeIntact) {
    // Each pass rebuilds the tree outside the failure guard, so only the writing itself can hit
    // the injected failure.
    BufferRef buffer = make_buffer("e");
    std::string complete;
    for (long successes = 0; successes < 40; ++successes) {
        SCOPED_TRACE(successes);
        TestElement root;
        root.name = StrRef::span(buffer.get(), 0, 1);
        // Each level wraps the previous root as a first child and adds a text-bearing sibling
        // leaf. After 600 levels, the chain of first children is 601 elements deep.
        for (int level = 0; level < 600; ++level) {
            TestElement parent;
            parent.name = StrRef::span(buffer.get(), 0, 1);
            parent.children.push_back(std::move(root));
            TestElement sibling;
            sibling.name = StrRef::span(buffer.get(), 0, 1);
            sibling.text = StrRef::span(buffer.get(), 0, 1);
            parent.children.push_back(std::move(sibling));
            root = std::move(parent);
        }
        // Comparing this count after the call shows that writing neither keeps nor drops span
        // references, whether it finishes or throws.
        const std::size_t references = buffer->use_count();
        StringSink sink;
        XmlWriter<StringSink> writer{sink, 1};
        bool threw = false;
        try {
            // The guard is scoped to the try block, so it is gone before the checks below and
            // before the next pass builds its tree.
            testing_support::AllocationFailure failure(successes);
            EXPECT_TRUE(write_element<TestTree>(writer, root).ok());
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        EXPECT_EQ(buffer->use_count(), references);
        if (!threw) {
            // The first pass that finishes records the output; every later finishing pass must
            // match it byte for byte.
            if (complete.empty()) complete = std::string(sink.view());
            EXPECT_EQ(sink.view(), complete);
        }
        // With no allocation allowed to succeed, writing this tree must fail, so it needs at least
        // one allocation.
        if (successes == 0) {
            EXPECT_TRUE(threw);
        }
    }
    // At least one of the 40 allowances must be enough to finish the whole tree.
    EXPECT_FALSE(complete.empty());
}

// With indent 0 a chain of n elements named "e" is the root's "<e>", n - 2 lines
// "\n<e>", the innermost "\n<e/>" and n - 1 lines "\n</e>".
TEST(XmlWriterTest, DeepChainIsWrittenWithoutRecursion) {
    constexpr std::size_t kDepth = 200000;
    std::string output = render(chain(kDepth, "e"), 0);
    // For n = 3 the output is "<e>" (3 bytes), "\n<e>" (4), "\n<e/>" (5) and two "\n</e>" (10),
    // giving 22 bytes, which is what the formula gives.
    EXPECT_EQ(output.size(), 3 + (kDepth - 2) * 4 + 5 + (kDepth - 1) * 5);
    EXPECT_EQ(output.substr(0, 11), "<e>\n<e>\n<e>");
    // The '\n' before the innermost tag adds 1. For n = 3 the offset is 3 + 4 + 1 = 8, which is
    // where `<e/>` starts in "<e>\n<e>\n<e/>".
    EXPECT_EQ(output.find("<e/>"), 3 + (kDepth - 2) * 4 + 1);
    // The last 20 bytes are four end-tag lines of 5 bytes each, with no trailing break.
    EXPECT_EQ(output.substr(output.size() - 20), "\n</e>\n</e>\n</e>\n</e>");
}

TEST(XmlWriterTest, DeepChainIndentsEachLevel) {
    constexpr std::size_t kDepth = 3000;
    // Each line is a break, `spaces` spaces at indent 1 (one per depth), then the tag.
    auto line = [](std::size_t spaces, std::string_view tag) {
        std::string text(1, '\n');
        text.append(spaces, ' ');
        text.append(tag);
        return text;
    };
    std::string expected = "<e>";
    // Depths 1 through n-2 open normally, and the innermost element at depth n-1 self-closes.
    for (std::size_t level = 1; level + 1 < kDepth; ++level) expected += line(level, "<e>");
    expected += line(kDepth - 1, "<e/>");
    // The post-decrement test starts the loop at n-2 and runs down to 0, giving the n-1 end tags
    // from innermost to root.
    for (std::size_t level = kDepth - 1; level-- > 0;) expected += line(level, "</e>");
    EXPECT_EQ(render(chain(kDepth, "e"), 1), expected);
}

}  // namespace
}  // namespace vorlane
