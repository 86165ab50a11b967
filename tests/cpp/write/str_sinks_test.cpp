// The one-pass rendering of write_string: the units it writes are the characters a
// byte sink collects for the same tree, of the class of the widest, whatever the
// steps its store hands out room in and wherever the width changes; the store's
// guard bytes check that no unit is written past the room.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/text_units.hpp"
#include "support/str_render.hpp"
#include "support/string_sink.hpp"
#include "test_tree.hpp"
#include "write/str_sinks.hpp"
#include "write/xml_writer.hpp"

namespace vorlane {
namespace {

using testing_support::element;
using testing_support::TestElement;
using testing_support::TestTree;

// The bytes the renderer gives a plain byte sink: what write_string's units must
// encode.
std::string utf8_rendering(const TestElement& root, std::uint32_t indent, bool declaration) {
    StringSink bytes;
    if (declaration) {
        EXPECT_TRUE(bytes.append(XML_DECLARATION).ok());
    }
    XmlWriter<StringSink> writer{bytes, indent};
    EXPECT_TRUE(write_element<TestTree>(writer, root).ok());
    return std::string(bytes.view());
}

// Renders `root` in one pass with the store handing out `step` units at a time and
// checks the units against the byte rendering: the same characters, of the class
// of the widest.
void expect_units_match(const TestElement& root, std::uint32_t indent, std::size_t step) {
    const std::string expected = utf8_rendering(root, indent, true);
    const StrRendering rendering = render_as_str<TestTree>(root, indent, true, step);
    ASSERT_TRUE(rendering.written.ok());
    EXPECT_EQ(rendering.text, expected);
    const std::optional<TextShape> shape = text_shape(expected);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(rendering.max_char, shape->max_char);
}

// Pieces values are drawn from: plain ASCII, every byte the escaping replaces, and
// characters of each width class.
const char* const kPieces[] = {"a", "bc", "0123456789abcdef", "&", "<", ">", "\"", "'", "\t", "\n", "\r",
                               " ", "\xC3\xA9", "\xC3\xBF", "\xCE\xBB", "\xE2\x82\xAC", "\xEF\xBF\xBD",
                               "\xF0\x9F\x98\x80"};

struct ContentCase {
    const char* label;
    std::size_t piece_count;  // pieces drawn from the front of kPieces
};

class StrSinksTest : public ::testing::TestWithParam<ContentCase> {};

// Random trees (values of 0 to 40 pieces, so that runs end on every offset of a
// sixteen-byte block) render into units that match the UTF-8 rendering, with room
// handed out from one unit to a page at a time.
TEST_P(StrSinksTest, UnitsMatchTheUtf8Rendering) {
    std::mt19937 random(11);
    auto value = [&] {
        std::string text;
        const std::size_t length = random() % 41;
        for (std::size_t index = 0; index < length; ++index) text += kPieces[random() % GetParam().piece_count];
        return text;
    };
    // Keys of 1 to about 50 bytes, each made unique by its position.
    auto key = [&](std::size_t position) {
        std::string text;
        const std::size_t length = random() % 4;
        for (std::size_t index = 0; index < length; ++index) text += kPieces[random() % GetParam().piece_count];
        return text + "k" + std::to_string(position);
    };
    for (int round = 0; round < 60; ++round) {
        std::vector<TestElement> children;
        for (int index = 0; index < 4; ++index) {
            const std::string text = value();
            const std::string note = value();
            TestElement child = round % 2 == 0 ? element("item", {{"note", note}}, text) : element("item");
            if (round % 3 == 0) {
                // Several attributes, so that the short and the general forms of an
                // attribute follow one another.
                const std::size_t count = 1 + random() % 5;
                child.attrs = AttrMap(draw_hash_keys(), count);
                for (std::size_t position = 0; position < count; ++position) {
                    ASSERT_TRUE(child.attrs.insert(StrRef::owned(key(position)), StrRef::owned(value())));
                }
            }
            children.push_back(std::move(child));
        }
        const std::string root_text = value();
        TestElement root = element("root", {{"k", value()}}, root_text, std::move(children));
        const std::uint32_t indent = static_cast<std::uint32_t>(round % 5);
        SCOPED_TRACE(::testing::Message() << "round " << round);

        for (std::size_t step : {1, 3, 16, 4096}) expect_units_match(root, indent, step);
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, StrSinksTest,
                         ::testing::Values(ContentCase{"Ascii", 12}, ContentCase{"Latin1", 14},
                                           ContentCase{"BasicPlane", 17}, ContentCase{"AllPlanes", 18}),
                         [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.label; });

// A piece that falls on the edge of the room the store handed out, at every offset
// of it: the sink asks for more and writes the piece whole into the moved buffer.
struct EdgeCase {
    const char* label;
    std::string text;
    std::uint32_t indent;
};

class UnitSinkEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(UnitSinkEdgeTest, PieceAcrossTheEdgeOfTheRoom) {
    const EdgeCase& c = GetParam();
    for (std::size_t lead = 0; lead < 24; ++lead) {
        // A text of `lead` plain bytes before the piece moves it along the output;
        // the chain below the root gives indentation runs of 1 to 20 indents.
        TestElement root = element("r", {{"k", std::string(lead, 'a') + c.text}}, std::string(lead, 'b') + c.text,
                                   children_of(testing_support::chain(20, "e")));
        for (std::size_t step = 1; step <= 40; ++step) {
            SCOPED_TRACE(::testing::Message() << "lead " << lead << ", step " << step);
            expect_units_match(root, c.indent, step);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pieces, UnitSinkEdgeTest,
                         ::testing::Values(EdgeCase{"Escape", "x<&>\"'\t\n\ry", 2},
                                           EdgeCase{"TwoByteCharacter", "\xC3\xA9\xC3\xA9", 1},
                                           EdgeCase{"ThreeByteCharacter", "\xE2\x82\xAC", 0},
                                           EdgeCase{"FourByteCharacter", "\xF0\x9F\x98\x80", 3},
                                           EdgeCase{"IndentationRun", "plain", 7}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return info.param.label; });

// An output that is ASCII for a long stretch and only then holds a wider character
// is widened there, once per class, keeping everything before it.
struct LateWidthCase {
    const char* label;
    std::vector<std::string> late_texts;  // one element each, after the plain ones
    std::vector<std::uint32_t> classes;   // the classes widened to, in order
};

class LateWidthTest : public ::testing::TestWithParam<LateWidthCase> {};

TEST_P(LateWidthTest, WidensOnceItMeetsTheCharacter) {
    const LateWidthCase& c = GetParam();
    std::vector<TestElement> children;
    for (int index = 0; index < 3000; ++index) children.push_back(element("item", {{"n", "1"}}, "plain text"));
    for (const std::string& text : c.late_texts) children.push_back(element("late", {}, text));
    const TestElement root = element("root", {}, std::nullopt, std::move(children));
    for (std::size_t step : {61, 4096}) {
        expect_units_match(root, 2, step);
        const StrRendering rendering = render_as_str<TestTree>(root, 2, true, step);
        ASSERT_EQ(rendering.widenings.size(), c.classes.size());
        for (std::size_t index = 0; index < c.classes.size(); ++index) {
            EXPECT_EQ(rendering.widenings[index].max_char, c.classes[index]);
            // Everything up to the line break before the element is kept.
            const std::size_t offset = rendering.text.find("\n  <late>" + c.late_texts[index]);
            ASSERT_NE(offset, std::string::npos);
            EXPECT_EQ(rendering.widenings[index].length, text_shape(rendering.text.substr(0, offset))->length);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Classes, LateWidthTest,
    ::testing::Values(LateWidthCase{"Latin1", {"\xC3\xA9"}, {0xFF}},
                      LateWidthCase{"BasicPlane", {"\xE2\x82\xAC"}, {0xFFFF}},
                      LateWidthCase{"AllPlanes", {"\xF0\x9F\x98\x80"}, {0x10FFFF}},
                      LateWidthCase{"EachInTurn", {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"},
                                    {0xFF, 0xFFFF, 0x10FFFF}}),
    [](const ::testing::TestParamInfo<LateWidthCase>& info) { return info.param.label; });

// A value that is not well-formed UTF-8 ends the rendering with an internal
// failure, at any width.
TEST(UnitSinkTest, IllFormedValueIsAnInvariantViolation) {
    for (const char* before : {"", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (const char* broken : {"\xC3", "a\xFF", "\xED\xA0\x80"}) {
            SCOPED_TRACE(::testing::Message() << "after '" << before << "'");
            const TestElement root =
                element("r", {}, std::nullopt, children_of(element("a", {}, before), element("b", {}, broken)));
            const StrRendering rendering = render_as_str<TestTree>(root, 1, false);
            ASSERT_FALSE(rendering.written.ok());
            EXPECT_TRUE(std::holds_alternative<InvariantViolation>(rendering.written.error()));
        }
    }
}

}  // namespace
}  // namespace vorlane
