// parse_document: tree assembly, text gathering, root selection and every reader error
// with its exact offset, through both index builders; buffer references; deep input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/latin1.hpp"
#include "index/structural_index.hpp"
#include "read/parse_document.hpp"
#include "read_test_support.hpp"
#include "support/parsed_tree.hpp"

namespace vorlane {
namespace {

using read_testing::bitmap_prefix;
using read_testing::count_buffer_references;
using read_testing::error_text;
using read_testing::make_buffer;
using read_testing::render;
using read_testing::shift_offsets;

// Parses `document` and returns the rendered tree or "!" + the error message, checking
// on the way that the buffer holds exactly one reference per span of the result, and
// none after the result is gone.
std::string parse_and_render(std::string_view document, std::string_view root_tag) {
    // The local BufferRef holds the one reference that every expected use_count below starts from,
    // so any count above 1 belongs to the parse result.
    BufferRef buffer = make_buffer(document);
    std::string outcome;
    {
        // The inner scope bounds the result's lifetime, so the check after it sees the count once
        // the whole tree has been destroyed.
        auto parsed = parse_document(buffer.get(), root_tag);
        if (parsed) {
            outcome = render(*parsed);
            // The buffer's count must equal the local reference plus what count_buffer_references
            // finds in the tree; a surplus or shortfall fails here with the document attached.
            EXPECT_EQ(buffer->use_count(), 1 + count_buffer_references(*parsed)) << document;
        } else {
            // Errors become "!" plus the message, so a tree and a failure compare as one string
            // against the case's expectation.
            outcome = error_text(parsed.error());
            // Even while the failed result is still alive, it may hold no reference to the buffer.
            EXPECT_EQ(buffer->use_count(), 1u) << "a failed parse keeps no reference: " << document;
        }
    }
    // After the result is gone, only the local reference may remain, whether the parse succeeded
    // or failed.
    EXPECT_EQ(buffer->use_count(), 1u) << document;
    return outcome;
}

// The label becomes the test name through the instantiation's name generator.
struct DocumentCase {
    const char* label;
    std::string document;
    // The tag parse_document looks for; it may be empty, as RootTagEmpty shows.
    std::string root;
    // The rendered tree, or "!" + message; "@N" stands for the document offset N.
    std::string expected;
};

// Cases that behave the same under both index builders. Each runs once as written
// (sequential builder) and once behind a quote-dense empty-element tag (bitmap
// builder), with every offset shifted by the length of that tag.
class ParseDocumentBothBuilders : public ::testing::TestWithParam<DocumentCase> {};

// The assertion pins the case to the sequential builder; without it, a quote-dense case would run
// the bitmap builder twice and the sequential path would go untested.
TEST_P(ParseDocumentBothBuilders, Sequential) {
    const DocumentCase& test = GetParam();
    ASSERT_FALSE(prefers_bitmap_builder(test.document));
    // A shift of 0 only turns each "@N" into the plain number N.
    EXPECT_EQ(parse_and_render(test.document, test.root), shift_offsets(test.expected, 0));
}

TEST_P(ParseDocumentBothBuilders, Bitmap) {
    const DocumentCase& test = GetParam();
    // bitmap_prefix takes the document so the prefix can be sized to it; the assertion below
    // confirms the prefixed text really tips the choice to the bitmap builder.
    std::string prefix = bitmap_prefix(test.document);
    std::string document = prefix + test.document;
    ASSERT_TRUE(prefers_bitmap_builder(document));
    // Offsets move by the prefix length: with a 40-byte prefix, "@6" would be expected as 46.
    EXPECT_EQ(parse_and_render(document, test.root), shift_offsets(test.expected, prefix.size()));
}

// The same document as the latin-1 units of a str: every case whose characters all
// lie in latin-1 must give the tree and the error (with its UTF-8 offset) of its
// UTF-8 form, under both builders.
TEST_P(ParseDocumentBothBuilders, Latin1UnitsReadLikeTheirUtf8Form) {
    const DocumentCase& test = GetParam();
    std::string latin1_root;
    // The root tag must lie in latin-1 or the case fails outright, whereas a document beyond
    // latin-1 only skips; the parse below still passes test.root as written.
    ASSERT_TRUE(utf8_to_latin1(test.root, latin1_root));
    // Both the plain and the bitmap-prefixed form are converted, so each builder reads latin-1
    // units.
    for (const std::string& document : {test.document, bitmap_prefix(test.document) + test.document}) {
        std::string units;
        // The first document that does not convert skips the rest of the test.
        if (!utf8_to_latin1(document, units)) GTEST_SKIP() << "beyond latin-1";
        // make_unique<char[]> value-initialises, so the byte past the units is zero; the heap copy
        // lets the buffer own its storage.
        auto bytes = std::make_unique<char[]>(units.size() + 1);
        std::memcpy(bytes.get(), units.data(), units.size());
        // Ownership passes to the buffer here; the deleter below uses delete[] to match the array
        // allocation made by make_unique.
        char* const held = bytes.release();
        BufferRef buffer = BufferRef::adopt(DocumentBuffer::create_latin1_text(
            held, held, units.size(), [](void* object) noexcept { delete[] static_cast<char*>(object); }));
        // The outcome is built inside the inner scope so that the count check after it runs with
        // the result already destroyed.
        std::string outcome;
        {
            auto parsed = parse_document(buffer.get(), test.root);
            outcome = parsed ? render(*parsed) : error_text(parsed.error());
        }
        EXPECT_EQ(buffer->use_count(), 1u) << document;
        // The reference is the UTF-8 parse, which also runs its own reference checks; error
        // offsets must match it, so in UnknownEntityAfterUtf8 the two-byte é keeps '&bad;' at @5
        // even though it is one latin-1 unit.
        EXPECT_EQ(outcome, parse_and_render(document, test.root)) << document;
    }
}

// The UTF-8 forms of the characters these names give, used where trimming and end-tag spacing meet
// multibyte input.
const char* const kNbsp = "\xC2\xA0";
const char* const kIdeographicSpace = "\xE3\x80\x80";
const char* const kLineSeparator = "\xE2\x80\xA8";
const char* const kNextLine = "\xC2\x85";

// Expected trees use render's notation: the element name, then [key=value ...], then 'text', then
// (children) separated by commas.
INSTANTIATE_TEST_SUITE_P(
    Trees, ParseDocumentBothBuilders,
    ::testing::Values(
        DocumentCase{"RootInside", "<doc><meta/><data><item/></data></doc>", "data", "data(item)"},
        DocumentCase{"TextAroundChild", "<a>x<b/>y</a>", "a", "a'xy'(b)"},
        DocumentCase{"SpacesAroundChildKept", "<a>x <b/> y</a>", "a", "a'x  y'(b)"},
        DocumentCase{"CommentRemoved", "<a>x<!--c-->y</a>", "a", "a'xy'"},
        DocumentCase{"InstructionRemoved", "<r>a<?p x?>b<!-- c -->c</r>", "r", "r'abc'"},
        DocumentCase{"WhitespaceOnlyAbsent", "<a>  \n\t </a>", "a", "a"},
        DocumentCase{"EmptyAbsent", "<a></a>", "a", "a"},
        DocumentCase{"CDataPiecesJoinedThenTrimmed", "<a> <![CDATA[ x ]]> </a>", "a", "a'x'"},
        DocumentCase{"CDataLiteral", "<r><![CDATA[a<b & c]]></r>", "r", "r'a<b & c'"},
        DocumentCase{"EmptyCData", "<r><![CDATA[]]></r>", "r", "r"},
        DocumentCase{"BlankCData", "<r><![CDATA[ \n ]]></r>", "r", "r"},
        DocumentCase{"CDataBetweenText", "<r>a<![CDATA[b]]>c<d/>e</r>", "r", "r'abce'(d)"},
        DocumentCase{"TrimAfterDecoding", "<a>&#32;x</a>", "a", "a'x'"},
        DocumentCase{"DecodedText", "<a>x&amp;y</a>", "a", "a'x&y'"},
        DocumentCase{"DecodedAndTrimmed", "<r> a &lt; b </r>", "r", "r'a < b'"},
        DocumentCase{"DecodedLineBreakTrimmed", "<r>&#10;x&#13;</r>", "r", "r'x'"},
        DocumentCase{"TextLineBreaksKept", "<r>a\r\nb</r>", "r", "r'a\r\nb'"},
        DocumentCase{"UnicodeWhitespaceTrimmed",
                     std::string("<r>") + kIdeographicSpace + kNbsp + "x" + kLineSeparator + " y" +
                         kNextLine + "\x0b</r>",
                     "r", std::string("r'x") + kLineSeparator + " y'"},
        DocumentCase{"NonWhitespaceUnicodeKept", "<r>\xC3\xA9</r>", "r", "r'\xC3\xA9'"},
        DocumentCase{"AttributesAndChildren",
                     "<r a=\"1\" b='2'><c d=\"&lt;\"/>text<e>inner</e>tail</r>", "r",
                     "r[a=1 b=2]'texttail'(c[d=<],e'inner')"},
        DocumentCase{"AttributesBeyondAscii",
                     "<r a=\"\xC3\xA9\" b='x' \xC3\xBC=\"\xC3\xB6\xC3\xBF\"><c d=\"\xC3\xB1&amp;\" e='\xC3\xA9'/></r>", "r",
                     "r[a=\xC3\xA9 b=x \xC3\xBC=\xC3\xB6\xC3\xBF](c[d=\xC3\xB1& e=\xC3\xA9])"},
        DocumentCase{"NestedNameLikeRoot", "<r><r>i</r></r>", "r", "r(r'i')"},
        DocumentCase{"RootDeepInside", "<a><b><r x=\"1\">t</r></b></a>", "r", "r[x=1]'t'"},
        DocumentCase{"RootAfterOuterClosed", "<a>ignored &bad;</a><r/>", "r", "r"},
        DocumentCase{"FirstOfTwo", "<r>1</r><r>2</r>", "r", "r'1'"},
        DocumentCase{"EndTagSpace", "<r></r >", "r", "r"},
        DocumentCase{"EndTagUnicodeSpace", std::string("<r></r \t") + kNbsp + kIdeographicSpace + ">", "r", "r"},
        DocumentCase{"TextOutsideRootNotDecoded", "<x>&foo;</x><r/>", "r", "r"},
        DocumentCase{"OuterAttributesNotExamined", "<x a=1><r/></x>", "r", "r"},
        DocumentCase{"Declaration", "<?xml version=\"1.0\"?><r/>", "r", "r"},
        DocumentCase{"Doctype", "<!DOCTYPE r [<!ELEMENT r ANY>]><r>t</r>", "r", "r't'"},
        DocumentCase{"ApostrophesInText", "<r>it's <i>x</i> isn't</r>", "r", "r'it's  isn't'(i'x')"},
        DocumentCase{"LoneApostropheInText", "<r>it's</r><x/>", "r", "r'it's'"},
        DocumentCase{"QuotesInCommentCDataAndInstruction",
                     "<r>\"<!-- don't --><![CDATA[it\"s]]><?pi a'b?><i/>'</r>", "r", "r'\"it\"s\''(i)"},
        DocumentCase{"DoctypeSubsetCannotInjectARoot", "<!DOCTYPE r [<!ENTITY f '> <r>fake</r>'>]><r>real</r>",
                     "r", "r'real'"},
        DocumentCase{"DoctypeSubsetUnterminated", "<!DOCTYPE r [<!ENTITY f '> <r>fake</r>'><r>real</r>", "r",
                     "!malformed XML at byte @0: unterminated document type declaration"},
        DocumentCase{"NamespacedRoot", "<a:b>t</a:b>", "a:b", "a:b't'"},
        DocumentCase{"RootCaseSensitive", "<R/><r/>", "r", "r"},
        DocumentCase{"WalkStopsAtRootEnd", "<r></r></x></y>", "r", "r"},
        DocumentCase{"WalkStopsBeforeBadEntity", "<r/><x>&bad;</x>", "r", "r"},
        // Errors.
        DocumentCase{"MismatchedEndTag", "<r><a></r>", "r", "!malformed XML at byte @6: expected </a>, found </r>"},
        DocumentCase{"MismatchOutside", "<a><b></a><r/>", "r", "!malformed XML at byte @6: expected </b>, found </a>"},
        DocumentCase{"NeverClosed", "<r><a>", "r", "!unexpected end of document: <a> is never closed"},
        DocumentCase{"RootNeverClosed", "<r>text", "r", "!unexpected end of document: <r> is never closed"},
        DocumentCase{"UnexpectedEndTag", "</x><r/>", "r", "!malformed XML at byte @0: unexpected end tag </x>"},
        DocumentCase{"EmptyEndTag", "<r></></r>", "r", "!malformed XML at byte @3: expected </r>, found </>"},
        DocumentCase{"MalformedEndTag", "<r></r x>", "r", "!malformed XML at byte @3: malformed end tag </r>"},
        DocumentCase{"NbspGluedToEndTagName", std::string("<r></r") + kNbsp + ">", "r",
                     std::string("!malformed XML at byte @3: expected </r>, found </r") + kNbsp + ">"},
        DocumentCase{"MalformedEndTagOutside", "<a></a b><r/>", "r", "!malformed XML at byte @3: malformed end tag </a>"},
        DocumentCase{"OuterEmptyElementValidated", "<x a=1/><r/>", "r",
                     "!malformed XML at byte @5: value of attribute 'a' is not quoted"},
        DocumentCase{"RootNotFound", "<x/>", "r", "!root tag <r> not found in document"},
        DocumentCase{"RootNotFoundNamespace", "<a:b/>", "b", "!root tag <b> not found in document"},
        DocumentCase{"EmptyDocument", "", "r", "!root tag <r> not found in document"},
        DocumentCase{"TextOnly", "just text", "r", "!root tag <r> not found in document"},
        DocumentCase{"UnclosedTag", "<r", "r", "!malformed XML: Unclosed tag at byte @0"},
        DocumentCase{"UnclosedAfterRoot", "<r></r><a b=\"", "r", "!malformed XML: Unclosed tag at byte @7"},
        DocumentCase{"UnknownEntityAfterUtf8", "<r>\xC3\xA9&bad;</r>", "r", "!unknown entity reference '&bad;' at byte @5"},
        DocumentCase{"UnknownEntityInChild", "<r><c>ok</c><c>&nbsp;</c></r>", "r",
                     "!unknown entity reference '&nbsp;' at byte @15"},
        DocumentCase{"EmptyEntity", "<r>&;</r>", "r", "!unknown entity reference '&;' at byte @3"},
        DocumentCase{"UnterminatedEntity", "<r>AT&T</r>", "r", "!malformed XML at byte @5: unterminated entity reference"},
        DocumentCase{"InvalidReference", "<r>&#xD800;</r>", "r",
                     "!malformed XML at byte @3: invalid character reference '&#xD800;'"},
        DocumentCase{"EntityInAttribute", "<r a=\"&bad;\"/>", "r", "!unknown entity reference '&bad;' at byte @6"},
        DocumentCase{"EmptyElementName", "<r><></r>", "r", "!malformed XML at byte @3: expected element name after '<'"},
        DocumentCase{"EmptyNameOutside", "< r></r>", "r", "!malformed XML at byte @0: expected element name after '<'"},
        DocumentCase{"DuplicateAttribute", "<r x=\"1\" x=\"2\"/>", "r", "!malformed XML at byte @9: duplicate attribute 'x'"},
        DocumentCase{"WhitespaceBeforeAttribute", "<r><a x=\"1\"y=\"2\"/></r>", "r",
                     "!malformed XML at byte @11: expected whitespace before attribute"},
        DocumentCase{"LessThanInValue", "<r a=\"x<y\"/>", "r", "!malformed XML at byte @7: '<' is not allowed in attribute values"},
        DocumentCase{"UnterminatedInstruction", "<r><?pi x></r>", "r",
                     "!malformed XML at byte @3: unterminated processing instruction"},
        DocumentCase{"RootTagEmpty", "<r/>", "", "!root tag <> not found in document"}),
    [](const auto& info) { return std::string(info.param.label); });

// Cases where the two builders differ on purpose: the same document, both expectations.
struct BuilderPairCase {
    // Unlike DocumentCase, the sequential expectation is never passed through shift_offsets, so it
    // writes plain offsets, while the bitmap one uses "@N".
    const char* label;
    std::string document;
    std::string root;
    std::string sequential;
    std::string bitmap;  // offsets relative to the document, shifted for the prefix
};

// Each case runs under both builders in one test, so the two expectations stand side by side.
class ParseDocumentBuildersDiffer : public ::testing::TestWithParam<BuilderPairCase> {};

TEST_P(ParseDocumentBuildersDiffer, SideBySide) {
    const BuilderPairCase& test = GetParam();
    // The unprefixed document must take the sequential builder for the first expectation to mean
    // anything.
    ASSERT_FALSE(prefers_bitmap_builder(test.document));
    EXPECT_EQ(parse_and_render(test.document, test.root), test.sequential);
    std::string prefix = bitmap_prefix(test.document);
    ASSERT_TRUE(prefers_bitmap_builder(prefix + test.document));
    // Only the bitmap expectation is shifted by the prefix length.
    EXPECT_EQ(parse_and_render(prefix + test.document, test.root), shift_offsets(test.bitmap, prefix.size()));
}

// The sequential builder reports an unfinished construct at the document's length ("<r><!-- x" is
// 9 bytes, hence byte 9), while the bitmap builder names the construct's start or its own error;
// TrailingLessThan fails only under the sequential builder.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDocumentBuildersDiffer,
    ::testing::Values(
        BuilderPairCase{"TrailingLessThan", "<r/><", "r", "!malformed XML: Unclosed tag at byte 4", "r"},
        BuilderPairCase{"CommentAfterRoot", "<r></r><!-- x", "r",
                        "!malformed XML at byte 13: unexpected end of document",
                        "!malformed XML: Unclosed tag at byte @7"},
        BuilderPairCase{"CommentWithoutEnd", "<r><!-- x", "r",
                        "!malformed XML at byte 9: unexpected end of document",
                        "!malformed XML: Unclosed tag at byte @3"},
        BuilderPairCase{"CommentEndingInGreaterThan", "<r><!-- a > b", "r",
                        "!malformed XML at byte 13: unexpected end of document",
                        "!malformed XML at byte @3: unterminated comment"},
        BuilderPairCase{"UnterminatedCData", "<r><![CDATA[x</r>", "r",
                        "!malformed XML at byte 17: unexpected end of document",
                        "!malformed XML at byte @3: unterminated CDATA section"},
        BuilderPairCase{"UnterminatedValueBeforeGreaterThan", "<r><a x='1>text</a></r>", "r",
                        "!malformed XML at byte 9: unterminated attribute value",
                        "!malformed XML: Unclosed tag at byte @3"}),
    [](const auto& info) { return std::string(info.param.label); });

// A reference at every position of text pieces of every length up to 40, in an
// element followed by the end of the document, by a sibling, or by more text after
// the root, so that it falls in every lane of the block search and next to the part
// of a block that lies past the piece.
TEST(ParseDocument, ReferencesAtEveryPositionOfAPiece) {
    // Lengths from 0 to 40 put the reference at every offset of pieces both shorter and longer
    // than a search block.
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            // "at" copies of 'x', the reference, then the rest as 'y'; decoding turns "&amp;" into
            // a single '&'.
            const std::string text = std::string(at, 'x') + "&amp;" + std::string(length - at, 'y');
            const std::string expected = std::string(at, 'x') + "&" + std::string(length - at, 'y');
            // The third document's trailing '&' bytes lie past the root's end, and they must not
            // disturb the result.
            const std::string documents[] = {"<r><t>" + text + "</t></r>", "<r><t>" + text + "</t><s/></r>",
                                             "<r><t>" + text + "</t></r>" + std::string(20, '&'),
                                             "<r>" + text + "</r>"};
            for (const std::string& document : documents) {
                BufferRef buffer = make_buffer(document);
                auto parsed = parse_document(buffer.get(), "r");
                ASSERT_TRUE(parsed) << document;
                // In the fourth document the text sits directly in r, which has no children.
                const ParsedTree& holder = parsed->children.empty() ? *parsed : parsed->children[0];
                ASSERT_TRUE(holder.text.has_value()) << document;
                EXPECT_EQ(holder.text->raw(), expected) << document;
            }
        }
        // A bare '&' as the piece's last byte is still found.
        const std::string document = "<r><t>" + std::string(length, 'x') + "&</t></r>";
        BufferRef buffer = make_buffer(document);
        auto parsed = parse_document(buffer.get(), "r");
        ASSERT_FALSE(parsed) << document;
        EXPECT_EQ(parsed.error().message(),
                  "malformed XML at byte " + std::to_string(6 + length) + ": unterminated entity reference");
    }
}

// A leading piece of white space only is dropped, whatever its length and whatever
// follows it in the document; one other byte anywhere in it keeps the piece.
TEST(ParseDocument, LeadingWhiteSpacePiecesOfEveryLength) {
    // Twenty-four bytes mixing space, tab, LF and CR, so every prefix length from 1 to 20 mixes
    // them differently.
    const std::string spaces = " \t\n\r \n  \t\r\n    \t \n\r  \t \n";
    for (std::size_t length = 1; length <= 20; ++length) {
        const std::string white = spaces.substr(0, length);
        for (const std::string& after : {std::string("<c/>y</r>"), std::string("</r>")}) {
            // With a child, the text is the "y" after it, since the leading white piece is
            // dropped; with none, the root has no text, compared here as the empty string.
            const std::string expected = after == "</r>" ? "" : "y";
            BufferRef buffer = make_buffer("<r>" + white + after);
            auto parsed = parse_document(buffer.get(), "r");
            ASSERT_TRUE(parsed) << length;
            EXPECT_EQ(parsed->text.has_value() ? std::string(parsed->text->raw()) : std::string(), expected) << length;
            // Unicode white space (U+00A0, U+3000) is white space too.
            BufferRef wide = make_buffer("<r>" + white + "\xC2\xA0\xE3\x80\x80" + after);
            auto wide_parsed = parse_document(wide.get(), "r");
            ASSERT_TRUE(wide_parsed) << length;
            EXPECT_EQ(wide_parsed->text.has_value() ? std::string(wide_parsed->text->raw()) : std::string(), expected);
            // Each position in turn is replaced by 'x', so the piece is no longer white space
            // only.
            for (std::size_t at = 0; at < length; ++at) {
                std::string kept = white;
                kept[at] = 'x';
                BufferRef marked = make_buffer("<r>" + kept + after);
                auto marked_parsed = parse_document(marked.get(), "r");
                ASSERT_TRUE(marked_parsed) << length << " " << at;
                ASSERT_TRUE(marked_parsed->text.has_value()) << length << " " << at;
                // Trimming takes the white space before the 'x' and, at the end of
                // the text, after it.
                const std::string text = expected.empty() ? "x" : "x" + white.substr(at + 1) + expected;
                EXPECT_EQ(std::string(marked_parsed->text->raw()), text) << length << " " << at;
            }
        }
    }
}

TEST(ParseDocument, NameLimits) {
    // 65535 bytes is the longest accepted name; one byte more must fail.
    std::string longest(65535, 'n');
    BufferRef buffer = make_buffer("<" + longest + "/>");
    auto parsed = parse_document(buffer.get(), longest);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name.size(), 65535u);

    std::string too_long(65536, 'n');
    // The second document puts the long name behind a bitmap prefix; find("<n") locates the name's
    // '<' in either document, which is where the error must point.
    for (const std::string& document : {"<" + too_long + "/>", bitmap_prefix("<") + "<" + too_long + "/>"}) {
        std::string expected = read_testing::concat("!malformed XML at byte ", std::to_string(document.find("<n")),
                                                    ": name longer than 65535 bytes");
        EXPECT_EQ(parse_and_render(document, "n"), expected);
    }
}

// One case for the form a root's text takes after parsing.
struct TextKindCase {
    const char* label;
    std::string document;
    std::string text;
    // True when the text must stay a span of the buffer, false when it must be held as owned
    // bytes.
    bool span;
};

class ParseDocumentTextStorage : public ::testing::TestWithParam<TextKindCase> {};

TEST_P(ParseDocumentTextStorage, SpanOrOwned) {
    const TextKindCase& test = GetParam();
    BufferRef buffer = make_buffer(test.document);
    auto parsed = parse_document(buffer.get(), "a");
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->text.has_value());
    EXPECT_EQ(parsed->text->raw(), test.text);
    EXPECT_EQ(parsed->text->is_span(), test.span);
    // The element name is a span of the buffer in every case.
    EXPECT_TRUE(parsed->name.is_span());
}

// One run that survives trimming stays a span (also beside a comment or an empty CDATA section, or
// as a CDATA body); decoded text and text joined from several non-empty pieces is owned, and
// BlanksThenRunThenBlank is owned even though only "x" remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDocumentTextStorage,
    ::testing::Values(TextKindCase{"SingleRun", "<a>xy</a>", "xy", true},
                      TextKindCase{"SingleRunTrimmed", "<a>\n  xy \n</a>", "xy", true},
                      TextKindCase{"SingleRunBesideComment", "<a>xy<!--c--></a>", "xy", true},
                      TextKindCase{"SingleRunBesideEmptyCData", "<a>xy<![CDATA[]]></a>", "xy", true},
                      TextKindCase{"CDataBody", "<a><![CDATA[x&y]]></a>", "x&y", true},
                      TextKindCase{"Decoded", "<a>x&amp;y</a>", "x&y", false},
                      TextKindCase{"DecodedTrimmed", "<a> &lt; </a>", "<", false},
                      TextKindCase{"TwoRuns", "<a>x<b/>y</a>", "xy", false},
                      TextKindCase{"BlankThenRun", "<a> <b/>x</a>", "x", true},
                      TextKindCase{"BlanksThenRunThenBlank", "<a>\n <b/>\n <b/>x <b/> </a>", "x", false},
                      TextKindCase{"RunThenBlankThenRun", "<a>x<b/> <b/>y</a>", "x y", false},
                      TextKindCase{"RunThenCData", "<a>x<![CDATA[y]]></a>", "xy", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ParseDocument, ChildrenKeepDocumentOrderAtEveryWidth) {
    // Mixed empty-element and open/close children, so that both ways a child is
    // finished hand it to its parent in place.
    for (std::size_t width : {0u, 1u, 2u, 3u, 5u, 9u, 300u}) {
        std::string document = "<r>";
        for (std::size_t i = 0; i < width; ++i) {
            // Even positions are empty-element tags and odd ones hold a <g/> child, so each child
            // must have i % 2 children.
            document += i % 2 == 0 ? "<c i='" + std::to_string(i) + "'/>"
                                   : "<c i='" + std::to_string(i) + "'><g/></c>";
        }
        document += "</r>";
        BufferRef buffer = make_buffer(document);
        auto parsed = parse_document(buffer.get(), "r");
        ASSERT_TRUE(parsed);
        ASSERT_EQ(parsed->children.size(), width);
        for (std::size_t i = 0; i < width; ++i) {
            const ParsedTree& child = parsed->children[i];
            // The attribute "i" records each child's position in the document, so each child's
            // order can be checked against it.
            auto index = child.attrs.find("i");
            ASSERT_NE(index, nullptr);
            EXPECT_EQ(index->raw(), std::to_string(i));
            EXPECT_EQ(child.children.size(), i % 2) << width << " " << i;
        }
    }
}

// Every map in one document must carry the buffer's hash key pair; a second buffer with the same
// text must get a different pair.
TEST(ParseDocument, OneKeyPairPerDocumentSharedByAllMaps) {
    const char* const document = "<r a=\"1\"><c b=\"2\"/><c b=\"3\"><d e=\"4\"/></c></r>";
    BufferRef buffer = make_buffer(document);
    BufferRef other = make_buffer(document);
    auto first = parse_document(buffer.get(), "r");
    auto second = parse_document(other.get(), "r");
    ASSERT_TRUE(first && second);
    HashKeys keys = first->attrs.keys();
    EXPECT_EQ(keys.k0, buffer->hash_keys().k0);
    for (const ParsedTree* element : {&first->children[0], &first->children[1], &first->children[1].children[0]}) {
        EXPECT_EQ(element->attrs.keys().k0, keys.k0);
        EXPECT_EQ(element->attrs.keys().k1, keys.k1);
    }
    // Only k0 is compared across the two documents.
    EXPECT_NE(second->attrs.keys().k0, keys.k0) << "each document draws a fresh pair";
}

TEST(ParseDocument, DeepDocumentParsesAndReleases) {
    // 200000 nested elements, each with one attribute and only the innermost with text.
    constexpr std::size_t kDepth = 200000;
    std::string document;
    for (std::size_t i = 0; i < kDepth; ++i) document += "<a k=\"v\">";
    document += "x";
    for (std::size_t i = 0; i < kDepth; ++i) document += "</a>";
    BufferRef buffer = make_buffer(document);
    {
        auto parsed = parse_document(buffer.get(), "a");
        ASSERT_TRUE(parsed);
        std::size_t depth = 1;
        // The chain is followed in a loop, so the check itself runs at any depth.
        const ParsedTree* element = &*parsed;
        while (!element->children.empty()) {
            ASSERT_EQ(element->children.size(), 1u);
            element = &element->children[0];
            ++depth;
        }
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(element->text->raw(), "x");
        EXPECT_EQ(buffer->use_count(), 1 + count_buffer_references(*parsed));
        // For this document the helper's count must come to exactly one reference per element,
        // kDepth in all.
        EXPECT_EQ(buffer->use_count(), 1 + kDepth) << "one reference per element";
    }
    // Destroying the 200000-deep tree must give back every reference.
    EXPECT_EQ(buffer->use_count(), 1u);
}

TEST(ParseDocument, DeepFailureReleasesEverything) {
    // Every element is opened with text and none is closed, so the failure comes with all 150000
    // still open.
    constexpr std::size_t kDepth = 150000;
    std::string document;
    for (std::size_t i = 0; i < kDepth; ++i) document += "<a>t";
    BufferRef buffer = make_buffer(document);
    auto parsed = parse_document(buffer.get(), "a");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "unexpected end of document: <a> is never closed");
    // The error must leave the buffer with the local reference only, however deep the failure.
    EXPECT_EQ(buffer->use_count(), 1u);
}

TEST(ParseDocument, RootBelowDeepOuterElements) {
    constexpr std::size_t kDepth = 100000;
    std::string document;
    for (std::size_t i = 0; i < kDepth; ++i) document += "<o>";
    document += "<r>t</r>";
    for (std::size_t i = 0; i < kDepth; ++i) document += "</o>";
    // The root lies 100000 levels inside outer elements and must still be found and rendered
    // alone.
    EXPECT_EQ(parse_and_render(document, "r"), "r't'");
}

// Long enough that the walk gives back the index pages behind it several times over:
// every element must still come out whole, in order, up to the last.
TEST(ParseDocument, LongDocumentReadsEveryEntryWhole) {
    // Every 7th element gets a CDATA section after its text and every 5th gets an <x/> child;
    // element 0 gets both.
    constexpr std::size_t kElements = 200000;
    std::string document = "<r>";
    for (std::size_t i = 0; i < kElements; ++i) {
        const std::string number = std::to_string(i);
        document += "<e n='" + number + "'>t" + number;
        if (i % 7 == 0) document += "<![CDATA[c]]>";
        document += (i % 5 == 0 ? "<x/>" : "") + std::string("</e>");
    }
    document += "</r>";
    BufferRef buffer = make_buffer(document);
    auto parsed = parse_document(buffer.get(), "r");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->children.size(), kElements);
    for (std::size_t i = 0; i < kElements; ++i) {
        const ParsedTree& child = parsed->children[i];
        const std::string number = std::to_string(i);
        ASSERT_EQ(child.name.raw(), "e") << i;
        auto n = child.attrs.find("n");
        ASSERT_NE(n, nullptr) << i;
        ASSERT_EQ(n->raw(), number) << i;
        ASSERT_TRUE(child.text.has_value()) << i;
        // The CDATA body is joined to the text, so element 0 reads "t0c" and element 1 reads "t1".
        ASSERT_EQ(child.text->raw(), "t" + number + (i % 7 == 0 ? "c" : "")) << i;
        ASSERT_EQ(child.children.size(), i % 5 == 0 ? 1u : 0u) << i;
    }
}

// Documents long enough that their index comes in several windows: an index error
// anywhere decides the outcome, as with the whole index built before the walk, also
// after the root is finished or the walk has failed windows earlier.
struct WindowedOutcomeCase {
    const char* label;
    std::string head;  // before the filler
    std::string tail;  // after it
    const char* root;
    // {last} marks the offset of the tail's '<', filled in by the test once the document's length
    // is known.
    std::string expected;  // "!" + message ({last} the offset of the tail's '<'), or "root"
};

class ParseDocumentWindows : public ::testing::TestWithParam<WindowedOutcomeCase> {};

TEST_P(ParseDocumentWindows, IndexErrorsDecideWhereverTheyLie) {
    const WindowedOutcomeCase& test = GetParam();
    // Plain elements take the sequential index; quote-dense ones the bitmap index.
    for (const char* element : {"<f/>", "<f a=\"1\" b=\"2\" c=\"3\"/>"}) {
        std::string filler;
        for (int i = 0; i < 30000; ++i) filler += element;
        const std::string document = test.head + filler + test.tail;
        std::string expected = test.expected;
        if (const std::size_t at = expected.find("{last}"); at != std::string::npos) {
            // The tail "<x" is 2 bytes, so its '<' lies at the document's size minus 2.
            expected.replace(at, 6, std::to_string(document.size() - 2));
        }
        const std::string outcome = parse_and_render(document, test.root);
        // "root" means the parse succeeds and the tree is just r[k=1].
        if (expected == "root") {
            // Only the first 200 bytes of the outcome are printed on failure, since an error can
            // quote long text.
            EXPECT_EQ(outcome, "r[k=1]") << element << outcome.substr(0, 200);
        } else {
            EXPECT_EQ(outcome, expected) << element;
        }
    }
}

// An unclosed tag at the very end decides the outcome even after the root is finished or after the
// walk has met a mismatched end tag; with the index whole, the walk's own error wins, as "</x>" at
// byte 3 shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDocumentWindows,
    ::testing::Values(
        WindowedOutcomeCase{"RootFinishedThenUnclosedTagAtEnd", "<d><r k='1'/>", "<x", "r",
                            "!malformed XML: Unclosed tag at byte {last}"},
        WindowedOutcomeCase{"WalkFailedThenUnclosedTagAtEnd", "<d></x>", "<x", "r",
                            "!malformed XML: Unclosed tag at byte {last}"},
        WindowedOutcomeCase{"WalkFailedAndIndexWhole", "<d></x>", "</d>", "r",
                            "!malformed XML at byte 3: expected </d>, found </x>"},
        WindowedOutcomeCase{"RootFinishedAndIndexWhole", "<d><r k='1'/>", "</d>", "r", "root"},
        WindowedOutcomeCase{"RootAfterManyWindows", "<d>", "<r k='1'/></d>", "r", "root"},
        WindowedOutcomeCase{"RootNeverClosed", "<d><r k='1'>", "", "r",
                            "!unexpected end of document: <r> is never closed"}),
    [](const auto& info) { return std::string(info.param.label); });

// trim_white_space returns the begin and end offsets of what remains, so the substring between
// them is the kept text.
TEST(TrimWhiteSpace, UnicodeSetAndInvalidBytes) {
    struct Case {
        std::string bytes;
        std::string kept;
    };
    // The multibyte cases put Unicode white space at both ends of an 'x'; the commented cases show
    // bytes that are not white space and must stay, including stray and overlong sequences.
    for (const Case& test : {Case{"", ""}, Case{" \t\n\v\f\r", ""}, Case{"\xC2\x85x\xC2\xA0", "x"},
                             Case{"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},
                             Case{"\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F", "x"},
                             Case{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not White_Space
                             Case{"\x1Cx\x1F", "\x1Cx\x1F"},          // separators below U+0020 are not
                             Case{"\xA0x\xC2", "\xA0x\xC2"},          // stray bytes are content
                             Case{"\xE0\x80\xA0x", "\xE0\x80\xA0x"},  // an overlong space is content
                             Case{" \xC3\xA9 ", "\xC3\xA9"}}) {
        TrimBounds kept = trim_white_space(test.bytes);
        // The empty string gives bounds of equal value, so nothing is kept.
        EXPECT_EQ(test.bytes.substr(kept.first, kept.second - kept.first), test.kept);
    }
}

}  // namespace
}  // namespace vorlane
