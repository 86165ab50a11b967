// The start-tag tokenizer and the construct checks, over indexes built by hand so that
// these tests depend on nothing but the tokenizer.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "read/tokenizer.hpp"
#include "read_test_support.hpp"
#include "support/parsed_tree.hpp"

namespace vorlane {
namespace {

using read_testing::concat;
using read_testing::make_buffer;
using read_testing::render;

// The index of a document that is exactly one start tag or empty-element tag.
// The index of a document whose first `tag_size` bytes (all of it by default) are one
// start tag; whatever follows is left unindexed.
StructuralIndex single_tag_index(std::string_view input, std::size_t tag_size = std::string_view::npos) {
    StructuralIndex index;
    index.input = input;
    const std::string_view tag = input.substr(0, tag_size);
    // A tag counts as self-closing only when its last two bytes are "/>": "<a/>" gives
    // SelfClosing, "<a/b>" and "<a>" give Open, and a tag shorter than two bytes is Open.
    bool self_closing = tag.size() >= 2 && tag.substr(tag.size() - 2) == "/>";
    // The name runs from byte 1, just past '<', to the first markup space, '/' or '>'. For "<ab
    // x='1'/>" it stops at 3, giving NameRef{1, 2}; for "< a>" it stops at 1, an empty name.
    std::size_t name_end = 1;
    while (name_end < tag.size() && !is_markup_space(tag[name_end]) && tag[name_end] != '/' &&
           tag[name_end] != '>') {
        ++name_end;
    }
    index.tag_starts = {0};
    // tag_ends holds the offset of the tag's last byte, not one past it; with a tag_size shorter
    // than the input, the bytes after it belong to no indexed tag.
    index.tag_ends = {tag.size() - 1};
    index.tag_kinds = {self_closing ? TagKind::SelfClosing : TagKind::Open};
    index.tag_names = {NameRef{1, static_cast<std::uint16_t>(name_end - 1)}};
    return index;
}

// An index with one construct of `kind` over all of `text`, ending at `end`.
StructuralIndex single_construct_index(std::string_view text, TagKind kind, std::uint64_t end) {
    // Comments, CDATA sections and processing instructions are indexed here with a default, empty
    // NameRef; `end` is the offset of the construct's final byte, as in tag_ends.
    StructuralIndex index;
    index.input = text;
    index.tag_starts = {0};
    index.tag_ends = {end};
    index.tag_kinds = {kind};
    index.tag_names = {NameRef{}};
    return index;
}

// One row of the start-tag table; the label becomes the test's name through the lambda at the end
// of the instantiation.
struct TagCase {
    const char* label;
    std::string tag;
    std::string expected;  // the rendered element, or "!" + message
};

class TokenizeStartTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(TokenizeStartTag, Table) {
    const TagCase& test = GetParam();
    BufferRef buffer = make_buffer(test.tag);
    StructuralIndex index = single_tag_index(buffer->bytes());
    std::size_t spans = 0;
    {
        // The tag at index 0 is tokenized with fresh keys from draw_hash_keys(); the result is
        // either an element or, when it tests false, an error() carrying the message.
        auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
        if (element) {
            EXPECT_EQ(render(*element), test.expected);
            EXPECT_FALSE(element->text.has_value());
            EXPECT_TRUE(element->children.empty());
            // count_buffer_references counts the element's own buffer reference plus one per span
            // that is not borrowed, so use_count must be our single reference plus exactly that.
            spans = read_testing::count_buffer_references(*element);
            EXPECT_EQ(buffer->use_count(), 1 + spans) << "one reference per element, no more";
        } else {
            EXPECT_EQ(read_testing::error_text(element.error()), test.expected);
            EXPECT_EQ(buffer->use_count(), 1u) << "a failed tag keeps no reference";
        }
    }
    // With the element out of scope, whether it was read or refused, the buffer is back to our
    // single reference.
    EXPECT_EQ(buffer->use_count(), 1u);
}

// many_attributes(3) gives "<m k0='0' k1='1' k2='2'/>", with each value equal to its key's number.
std::string many_attributes(std::size_t count) {
    std::string tag = "<m";
    for (std::size_t i = 0; i < count; ++i) tag += concat(" k", std::to_string(i), "='", std::to_string(i), "'");
    return tag + "/>";
}

// The items are sorted as strings, as render_attrs sorts them, so with 40 of them "k10=10" comes
// before "k2=2".
std::string many_attributes_rendered(std::size_t count) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < count; ++i) items.push_back(concat("k", std::to_string(i), "=", std::to_string(i)));
    std::sort(items.begin(), items.end());
    std::string out = "m[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ' ';
        out += items[i];
    }
    return out + "]";
}

// Byte offsets in the messages count from 0 at '<'. In "<a x='1'y='2'>", byte 8 is the 'y' right
// after the closing quote; in "<a x='1>", byte 6 is the first byte of the unterminated value; in
// "<a x='a<b'>", byte 7 is the '<' itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenizeStartTag,
    ::testing::Values(
        TagCase{"NameOnly", "<a>", "a"}, TagCase{"EmptyElement", "<a/>", "a"},
        TagCase{"EmptyElementSpace", "<a />", "a"}, TagCase{"TrailingSpace", "<a  >", "a"},
        TagCase{"OneAttribute", "<a x='1'>", "a[x=1]"},
        TagCase{"DoubleQuotes", "<a x=\"1\" y=\"2\"/>", "a[x=1 y=2]"},
        TagCase{"SpacesAroundEquals", "<a x = '1'>", "a[x=1]"},
        TagCase{"EveryWhitespace", "<a\tx='1'\ny='2'\rz='3'\fw='4' >", "a[w=4 x=1 y=2 z=3]"},
        TagCase{"ApostropheInDoubleQuotes", "<a x=\"it's\">", "a[x=it's]"},
        TagCase{"DoubleQuoteInApostrophes", "<a x='say \"hi\"'>", "a[x=say \"hi\"]"},
        TagCase{"GreaterThanInValue", "<a x='a>b'>", "a[x=a>b]"},
        TagCase{"EmptyValue", "<a x=''/>", "a[x=]"},
        TagCase{"CaseDiffers", "<a x='1' X='2'>", "a[X=2 x=1]"},
        TagCase{"DecodedValue", "<a x='&lt;&#65;'>", "a[x=<A]"},
        TagCase{"LineBreaksInValue", "<a x='1\r\n2\t3'>", "a[x=1 2 3]"},
        TagCase{"Utf8Name", "<\xC3\xA9t\xC3\xA9 \xC3\xA0='\xC3\xA7" "a'>", "\xC3\xA9t\xC3\xA9[\xC3\xA0=\xC3\xA7" "a]"},
        TagCase{"ColonNames", "<a:b c:d='1'>", "a:b[c:d=1]"},
        TagCase{"LongValue", "<a x='abcdefghijklmnopqrstuvwxyz'>", "a[x=abcdefghijklmnopqrstuvwxyz]"},
        TagCase{"LessThanInTheNextName", "<a x='1' y<z='2'>", "a[x=1 y<z=2]"},
        TagCase{"FortyAttributes", many_attributes(40), many_attributes_rendered(40)},
        // Double-quoted attributes after one space each, and what ends a run of them.
        TagCase{"Plain", "<a x=\"1\" yy=\"2 2\" z=\"\" w=\"a=b\">", "a[w=a=b x=1 yy=2 2 z=]"},
        TagCase{"PlainThenLineBreak", "<a x=\"1\"\ny=\"2\" z=\"3\">", "a[x=1 y=2 z=3]"},
        TagCase{"PlainThenApostrophes", "<a x=\"1\" y='2' z=\"3\">", "a[x=1 y=2 z=3]"},
        TagCase{"PlainThenEntity", "<a x=\"1\" y=\"&lt;\" z=\"3\">", "a[x=1 y=< z=3]"},
        TagCase{"PlainThenSpacedEquals", "<a x=\"1\" y = \"2\">", "a[x=1 y=2]"},
        TagCase{"PlainTwoSpaces", "<a  x=\"1\"  y=\"2\" >", "a[x=1 y=2]"},
        TagCase{"PlainDuplicate", "<a x=\"1\" x=\"2\">", "!malformed XML at byte 9: duplicate attribute 'x'"},
        TagCase{"PlainNoWhitespace", "<a x=\"1\"y=\"2\">",
                "!malformed XML at byte 8: expected whitespace before attribute"},
        TagCase{"PlainNoValue", "<a x y=\"1\">", "!malformed XML at byte 3: attribute 'x' has no value"},
        TagCase{"PlainQuoteInKey", "<a x\"y=\"1\">", "!malformed XML at byte 3: attribute 'x' has no value"},
        TagCase{"PlainEqualsFirst", "<a =\"1\">", "!malformed XML at byte 3: expected attribute name"},
        TagCase{"PlainLessThan", "<a x=\"1\" y=\"a<b\">",
                "!malformed XML at byte 13: '<' is not allowed in attribute values"},
        TagCase{"PlainUnterminated", "<a x=\"1\" y=\"2>", "!malformed XML at byte 12: unterminated attribute value"},
        // Errors.
        TagCase{"EmptyName", "<>", "!malformed XML at byte 0: expected element name after '<'"},
        TagCase{"SpaceBeforeName", "< a>", "!malformed XML at byte 0: expected element name after '<'"},
        TagCase{"NoWhitespaceBetween", "<a x='1'y='2'>",
                "!malformed XML at byte 8: expected whitespace before attribute"},
        TagCase{"SlashInOpenTag", "<a/b>", "!malformed XML at byte 2: expected whitespace before attribute"},
        TagCase{"EqualsAfterValue", "<a x='1'=>", "!malformed XML at byte 8: expected whitespace before attribute"},
        TagCase{"NoValue", "<a x>", "!malformed XML at byte 3: attribute 'x' has no value"},
        TagCase{"NoValueThenAttribute", "<a x y='1'>", "!malformed XML at byte 3: attribute 'x' has no value"},
        TagCase{"QuoteAfterName", "<a x\"1\">", "!malformed XML at byte 3: attribute 'x' has no value"},
        TagCase{"SecondHasNoValue", "<a x='1' yy>", "!malformed XML at byte 9: attribute 'yy' has no value"},
        TagCase{"Unquoted", "<a x=1>", "!malformed XML at byte 5: value of attribute 'x' is not quoted"},
        TagCase{"UnquotedAtEnd", "<a x=  >", "!malformed XML at byte 7: value of attribute 'x' is not quoted"},
        TagCase{"UnquotedSelfClosing", "<a x=/>", "!malformed XML at byte 5: value of attribute 'x' is not quoted"},
        TagCase{"EqualsFirst", "<a ='1'>", "!malformed XML at byte 3: expected attribute name"},
        TagCase{"QuoteFirst", "<a x='1' '2'>", "!malformed XML at byte 9: expected attribute name"},
        TagCase{"UnterminatedValue", "<a x='1>", "!malformed XML at byte 6: unterminated attribute value"},
        TagCase{"LessThanInValue", "<a x='a<b'>", "!malformed XML at byte 7: '<' is not allowed in attribute values"},
        TagCase{"LessThanInLongValue", "<a x='abcdefghij<klmnop&bad;'>",
                "!malformed XML at byte 16: '<' is not allowed in attribute values"},
        TagCase{"LessThanBeforeBadEntity", "<a x='&bad;<'>",
                "!malformed XML at byte 11: '<' is not allowed in attribute values"},
        TagCase{"Duplicate", "<a x='1' x='2'>", "!malformed XML at byte 9: duplicate attribute 'x'"},
        TagCase{"DuplicateAmongMany", "<a k1='1' k2='2' k3='3' k2='4'>",
                "!malformed XML at byte 24: duplicate attribute 'k2'"},
        TagCase{"UnknownEntityInValue", "<a x=\"&bad;\">", "!unknown entity reference '&bad;' at byte 6"},
        TagCase{"InvalidReferenceInValue", "<a b='1' x='&#xD800;'>",
                "!malformed XML at byte 12: invalid character reference '&#xD800;'"},
        TagCase{"UnterminatedEntityInValue", "<a x='a&b'>",
                "!malformed XML at byte 7: unterminated entity reference"}),
    [](const auto& info) { return std::string(info.param.label); });

// One byte of interest at every position of values of every length from 0 to 40, so
// that it falls in every lane of the sixteen- and eight-byte steps and in the
// byte-wise tail, with the document ending at the tag or going on after it (bytes
// past the tag that would matter inside a value must not count).
TEST(TokenizeStartTag, ValueBytesAtEveryPosition) {
    // Each probe pairs inserted bytes with what they must read as: "\t" and "\r\n" each read as
    // one space, "\x0b" and '"' read unchanged, and '<' must fail.
    struct Probe {
        std::string inserted;
        std::string decoded;  // what the inserted bytes read as, or "" for an error
    };
    const Probe probes[] = {{"\"", "\""}, {"&amp;", "&"}, {"\t", " "}, {"\r\n", " "},
                            {"\x0b", "\x0b"}, {"<", ""}};
    // The suffixes follow the tag: nothing, bytes that would change a value if read as part of it,
    // and 40 apostrophes that would end the value early if a scan ran past the tag.
    const std::string suffixes[] = {"", "'<&\t\"x", std::string(40, '\'')};
    for (const std::string& suffix : suffixes) {
      for (const Probe& probe : probes) {
        for (std::size_t length = 0; length <= 40; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                // With length 3, at 1 and "&amp;", the value is "v&amp;www" and the tag is "<a
                // k='v&amp;www' z='1'>".
                std::string value = std::string(at, 'v') + probe.inserted + std::string(length - at, 'w');
                std::string tag = "<a k='" + value + "' z='1'>";
                BufferRef buffer = make_buffer(tag + suffix);
                StructuralIndex index = single_tag_index(buffer->bytes(), tag.size());
                auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
                if (probe.decoded.empty()) {
                    ASSERT_FALSE(element) << tag;
                    // "<a k='" is six bytes, so the '<' sits at byte 6 + at: byte 6 when nothing
                    // comes before it.
                    EXPECT_EQ(element.error().message(), concat("malformed XML at byte ", std::to_string(6 + at),
                                                                ": '<' is not allowed in attribute values"));
                    continue;
                }
                ASSERT_TRUE(element) << tag;
                auto read = element->attrs.find("k");
                ASSERT_NE(read, nullptr);
                EXPECT_EQ(read->raw(), std::string(at, 'v') + probe.decoded + std::string(length - at, 'w')) << tag;
                // The value stays a span of the buffer exactly when decoding changed nothing: the
                // '"' and "\x0b" probes, but not "&amp;", "\t" or "\r\n", which need a decoded
                // copy.
                EXPECT_EQ(read->is_span(), probe.inserted == probe.decoded) << tag;
                // z must still be found, so reading past the probe did not lose the attribute that
                // follows.
                ASSERT_NE(element->attrs.find("z"), nullptr);
            }
            // The closing quote itself at every distance, with the other quote inside.
            std::string tag = concat("<a k='", std::string(length, '"'), "'>");
            // Here the value is `length` double quotes inside apostrophes, empty at length 0, so
            // only the apostrophe may close it.
            BufferRef buffer = make_buffer(tag + suffix);
            StructuralIndex index = single_tag_index(buffer->bytes(), tag.size());
            auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
            ASSERT_TRUE(element);
            EXPECT_EQ(element->attrs.find("k")->raw(), std::string(length, '"'));
        }
      }
    }
}

// Every byte that ends an attribute name, after names of every length around the
// sixteen-byte steps of the name scan, with bytes next to them that do not end one.
TEST(TokenizeStartTag, NameEndsAtEveryLength) {
    // The first six endings put a space or an '=' right after the name and must succeed; a quote
    // right after the name means the name has no value, and the tag must fail.
    const struct {
        std::string after;     // what follows the name in the tag
        std::string expected;  // "" when the key and value come out whole
    } endings[] = {{"='v'", ""},   {" ='v'", ""},  {"\t='v'", ""}, {"\n= 'v'", ""},
                   {"\f='v'", ""}, {"\r='v'", ""}, {"'v'", "!"},  {"\"v\"", "!"}};
    for (const auto& ending : endings) {
        for (std::size_t length = 1; length <= 40; ++length) {
            // Bytes near the terminators that are name bytes: VT, 0x08, 0x0E, '!' and a
            // non-ASCII letter.
            std::string key;
            // The filler cycles 'k', VT, 0x08, 0x0E, '!' and the two bytes of "é", none of which
            // ends a name.
            const std::string filler = std::string("k\x0b\x08\x0e!") + "\xc3\xa9";
            while (key.size() < length) key += filler[key.size() % filler.size()];
            // A key that stops halfway through "é" ends in its lead byte, whose top two bits are
            // set; for length 6, "k\x0b\x08\x0e!\xc3" becomes "k\x0b\x08\x0e!z", so the key never
            // ends in a split character.
            if ((static_cast<unsigned char>(key.back()) & 0xC0) == 0xC0) key.back() = 'z';
            const std::string tag = concat("<a ", key, ending.after, " z='1'>");
            BufferRef buffer = make_buffer(tag);
            StructuralIndex index = single_tag_index(buffer->bytes());
            auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
            if (!ending.expected.empty()) {
                ASSERT_FALSE(element) << tag;
                continue;
            }
            ASSERT_TRUE(element) << tag;
            auto read = element->attrs.find(key);
            ASSERT_NE(read, nullptr) << tag;
            EXPECT_EQ(read->raw(), "v");
            // Exactly two attributes: the probed key and z.
            EXPECT_EQ(element->attrs.size(), 2u);
        }
    }
}

// Bytes past a value's closing quote, in the same block of sixteen, are not the
// value's: a '<' in the next attribute's name is that name's byte.
TEST(TokenizeStartTag, BytesPastTheClosingQuoteInTheSameBlock) {
    // In "<a x='1' " the closing quote sits at byte 7 and the next name starts at 9, inside the
    // same sixteen-byte block, so a block-wide scan of x's value also sees the '<' or '&' in that
    // name.
    for (const std::string next : {"y<z", "<", "y&z"}) {
        const std::string tag = "<a x='1' " + next + "='2'>";
        // Forty bytes past the tag keep a full block readable beyond its end.
        BufferRef buffer = make_buffer(tag + std::string(40, 't'));
        StructuralIndex index = single_tag_index(buffer->bytes(), tag.size());
        auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
        ASSERT_TRUE(element) << tag;
        EXPECT_EQ(element->attrs.find("x")->raw(), "1");
        // x still being a span shows that the '<' or '&' beyond its quote did not push it onto the
        // decoding path.
        EXPECT_TRUE(element->attrs.find("x")->is_span()) << tag;
        EXPECT_EQ(element->attrs.find(next)->raw(), "2");
    }
}

// Tags whose attributes are all written plainly (double quotes, one space before
// each) read as the same tags written with apostrophes, which the bitmaps never
// take: keys and values of every length put each byte in every lane of the blocks,
// the regions run past the bitmaps' 256 bytes, and the document ends at the tag or
// goes on after it.
TEST(TokenizeStartTag, PlainAttributesReadAsApostrophes) {
    // The second suffix puts quotes and '=' after the '>', bytes that would look like more
    // attributes if read as part of the tag.
    for (const std::string suffix : {"", "\"=\"  x"}) {
        for (std::size_t length = 1; length <= 70; ++length) {
            std::string plain = "<e";
            std::string apostrophes = "<e";
            // Attributes are added until the plain tag reaches 270 bytes, past the bitmaps' 256,
            // and every prefix is tokenized in turn. With length 1 and i 0, the key is "k0q" and
            // the value "v =", so a space and '=' also turn up inside values.
            for (std::size_t i = 0; plain.size() < 270; ++i) {
                const std::string key = concat("k", std::to_string(i), std::string(length % 7, 'q'));
                const std::string value = std::string((length + i) % 23, 'v') + (i % 3 == 0 ? " =" : "");
                plain += concat(" ", key, "=\"", value, "\"");
                apostrophes += concat(" ", key, "='", value, "'");
                BufferRef buffer = make_buffer(plain + ">" + suffix);
                BufferRef reference = make_buffer(apostrophes + ">" + suffix);
                // tag_size is the attribute text plus one, so the indexed tag ends at its own '>'.
                StructuralIndex index = single_tag_index(buffer->bytes(), plain.size() + 1);
                StructuralIndex reference_index = single_tag_index(reference->bytes(), apostrophes.size() + 1);
                auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
                auto expected =
                    tokenize_start_tag(reference->bytes(), reference_index, 0, reference.get(), draw_hash_keys());
                ASSERT_TRUE(element && expected) << plain;
                // Both spellings must render alike; then iterating the map must give the keys in
                // document order, with the newest key last.
                ASSERT_EQ(render(*element), render(*expected)) << plain;
                std::vector<std::string> order;
                for (auto entry : element->attrs) order.push_back(std::string(entry.key.raw()));
                ASSERT_EQ(order.size(), i + 1) << plain;
                EXPECT_EQ(order.back(), key) << "in document order: " << plain;
            }
        }
    }
}

TEST(TokenizeStartTag, UnterminatedValueAtEveryLength) {
    // The quotes after the tag lie outside it, even where a block read takes them in.
    for (const std::string suffix : {"", "\"\"\"", "\"x\"x\"x\"x\"x\"x\"x\"x\"x\"x\"x\"x"}) {
      for (std::size_t length = 0; length <= 40; ++length) {
        // The apostrophe cannot close a double-quoted value, and the '<' after it is not what gets
        // reported: the expected error is the unterminated value at byte 6, where the value
        // begins.
        std::string tag = concat("<a k=\"", std::string(length, 'x'), "'&<>");
        BufferRef buffer = make_buffer(tag + suffix);
        StructuralIndex index = single_tag_index(buffer->bytes(), tag.size());
        auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
        ASSERT_FALSE(element);
        EXPECT_EQ(element.error().message(), "malformed XML at byte 6: unterminated attribute value");
        // A refused tag leaves only our own reference behind.
        EXPECT_EQ(buffer->use_count(), 1u);
      }
    }
}

TEST(TokenizeStartTag, NamesKeysAndUnchangedValuesAreSpans) {
    // Within this tag, "abc" spans 1 to 4 with the end exclusive, and 'val' spans 10 to 13. Only
    // amp's value needs decoding to "&", so it alone is neither a span nor borrowed.
    BufferRef buffer = make_buffer("<abc key='val' amp='&amp;' long='0123456789abcdef'/>");
    StructuralIndex index = single_tag_index(buffer->bytes());
    auto element = tokenize_start_tag(buffer->bytes(), index, 0, buffer.get(), draw_hash_keys());
    ASSERT_TRUE(element);
    EXPECT_TRUE(element->name.is_span());
    EXPECT_TRUE(element->name.is_borrowed());
    EXPECT_EQ(element->buffer.get(), buffer.get());
    EXPECT_EQ(element->name.span_start(), 1u);
    EXPECT_EQ(element->name.span_end(), 4u);
    for (auto entry : element->attrs) {
        EXPECT_TRUE(entry.key.is_span()) << entry.key.raw();
        EXPECT_EQ(entry.value.is_span(), entry.key.raw() != "amp") << entry.key.raw();
        EXPECT_EQ(entry.value.is_borrowed(), entry.key.raw() != "amp") << entry.key.raw();
    }
    auto value = element->attrs.find("key");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->span_start(), 10u);
    EXPECT_EQ(value->span_end(), 13u);
    EXPECT_EQ(element->attrs.find("amp")->raw(), "&");
    // Ours and the element's one reference, which its five spans borrow.
    EXPECT_EQ(buffer->use_count(), 2u);
}

// One SpanSource serves two tokenizations, both under the buffer's own hash keys, which each
// result's attribute map carries.
TEST(TokenizeStartTag, SharedSpanSourceGivesBackWhatItDidNotHandOut) {
    BufferRef buffer = make_buffer("<a x='1' y='2'>");
    StructuralIndex index = single_tag_index(buffer->bytes());
    HashKeys keys = buffer->hash_keys();
    {
        SpanSource spans(buffer.get());
        auto first = tokenize_start_tag(buffer->bytes(), index, 0, spans, keys);
        auto second = tokenize_start_tag(buffer->bytes(), index, 0, spans, keys);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->attrs.keys().k0, keys.k0);
        EXPECT_EQ(second->attrs.keys().k1, keys.k1);
        // Inside the scope there are at least our reference plus one per element.
        EXPECT_GE(buffer->use_count(), 1u + 2u);
    }
    // first and second are destroyed before spans, as they were declared after it; once all three
    // are gone, only our reference remains, so the source has given back whatever it held but did
    // not hand out.
    EXPECT_EQ(buffer->use_count(), 1u);
}

// The region is what lies between the name and the closing ">" or "/>": " x='1'" at offset 3 for
// "<ab x='1'/>", and "/b" for "<a/b>", which does not end in "/>" and so is an Open tag.
TEST(ElementNameAndRegion, OpenAndSelfClosing) {
    struct Case {
        std::string tag;
        std::string name;
        std::string region;
        std::uint64_t region_offset;
    };
    for (const Case& test : {Case{"<a>", "a", "", 2}, Case{"<a/>", "a", "", 2},
                             Case{"<ab x='1'/>", "ab", " x='1'", 3}, Case{"<a/b>", "a", "/b", 2},
                             Case{"<r x='1' >", "r", " x='1' ", 2}}) {
        StructuralIndex index = single_tag_index(test.tag);
        auto parts = element_name_and_region(test.tag, index, 0);
        ASSERT_TRUE(parts) << test.tag;
        EXPECT_EQ(parts->name, test.name);
        EXPECT_EQ(parts->name_offset, 1u);
        EXPECT_EQ(parts->region, test.region) << test.tag;
        EXPECT_EQ(parts->region_offset, test.region_offset);
    }
}

// One row of the construct table; `end` is the offset of the construct's final byte.
struct ConstructCase {
    const char* label;
    std::string text;
    TagKind kind;
    std::uint64_t end;
    std::string expected;  // "ok", the CDATA body, or "!" + message
};

class ConstructCheck : public ::testing::TestWithParam<ConstructCase> {};

// For CDATA, the check returns the body's start and end offsets within text; for "<![CDATA[a<b &
// c]]>", that is from 9 up to the "]]>".
TEST_P(ConstructCheck, Table) {
    const ConstructCase& test = GetParam();
    StructuralIndex index = single_construct_index(test.text, test.kind, test.end);
    std::string outcome;
    if (test.kind == TagKind::CData) {
        auto body = check_cdata(test.text, index, 0);
        outcome = body ? test.text.substr(body->start, body->end - body->start)
                       : read_testing::error_text(body.error());
    } else {
        // The other two kinds only pass or fail, so success shows up as "ok".
        auto checked = test.kind == TagKind::Comment ? check_comment(test.text, index, 0)
                                                     : check_processing_instruction(test.text, index, 0);
        outcome = checked ? "ok" : read_testing::error_text(checked.error());
    }
    EXPECT_EQ(outcome, test.expected);
}

// Each error row ends its construct at a byte that does not close it: in "<!-- a > b" the '>' at 8
// has no "--" before it, in "<!-->" the opener's dashes cannot close it as well, and in "<?xml a>"
// the '>' at 7 has no '?' before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstructCheck,
    ::testing::Values(
        ConstructCase{"EmptyComment", "<!---->", TagKind::Comment, 6, "ok"},
        ConstructCase{"Comment", "<!-- x -->", TagKind::Comment, 9, "ok"},
        ConstructCase{"CommentEndingAtGreaterThan", "<!-- a > b", TagKind::Comment, 8,
                      "!malformed XML at byte 0: unterminated comment"},
        ConstructCase{"CommentTooShort", "<!-->", TagKind::Comment, 4,
                      "!malformed XML at byte 0: unterminated comment"},
        ConstructCase{"CommentAtLengthMinusTwo", "<!-- ab", TagKind::Comment, 5,
                      "!malformed XML at byte 0: unterminated comment"},
        ConstructCase{"EmptyCData", "<![CDATA[]]>", TagKind::CData, 11, ""},
        ConstructCase{"CData", "<![CDATA[a<b & c]]>", TagKind::CData, 18, "a<b & c"},
        ConstructCase{"CDataBrackets", "<![CDATA[]]]]>", TagKind::CData, 13, "]]"},
        ConstructCase{"UnterminatedCData", "<![CDATA[ab", TagKind::CData, 9,
                      "!malformed XML at byte 0: unterminated CDATA section"},
        ConstructCase{"UnterminatedCDataAtEnd", "<![CDATA[ab]]", TagKind::CData, 11,
                      "!malformed XML at byte 0: unterminated CDATA section"},
        ConstructCase{"Declaration", "<?xml version='1.0'?>", TagKind::ProcessingInstruction, 20, "ok"},
        ConstructCase{"ShortInstruction", "<?a?>", TagKind::ProcessingInstruction, 4, "ok"},
        ConstructCase{"UnterminatedInstruction", "<?xml a>", TagKind::ProcessingInstruction, 7,
                      "!malformed XML at byte 0: unterminated processing instruction"},
        ConstructCase{"InstructionTargetToEnd", "<?xml", TagKind::ProcessingInstruction, 4,
                      "!malformed XML at byte 0: unterminated processing instruction"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vorlane
