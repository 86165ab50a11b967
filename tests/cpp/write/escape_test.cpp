// Output escaping: the table in both modes, unchanged runs, and that each run of
// unchanged bytes reaches the sink as one piece.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "support/string_sink.hpp"
#include "write/escape.hpp"
#include "write/sinks.hpp"

namespace vorlane {
namespace {

// One escaping case: a label that names the test instance, the input, and the expected output in
// each mode.
struct EscapeCase {
    const char* label;
    std::string input;
    std::string text_mode;
    std::string attribute_mode;
};

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Escapes into an in-memory sink. A failed write is recorded as a test failure, but whatever was
// written is still returned.
std::string escaped(std::string_view input, EscapeMode mode) {
    StringSink sink;
    EXPECT_TRUE(write_escaped(sink, input, mode).ok());
    return std::string(sink.view());
}

TEST_P(EscapeTest, TextMode) { EXPECT_EQ(escaped(GetParam().input, EscapeMode::Text), GetParam().text_mode); }

TEST_P(EscapeTest, AttributeMode) {
    EXPECT_EQ(escaped(GetParam().input, EscapeMode::Attribute), GetParam().attribute_mode);
}

std::string escape_case_name(const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.label; }

// Text mode replaces & < > " ' with named entities. Attribute mode also turns tab, CR and LF into
// numeric references. Other control bytes and multi-byte characters pass through as they are, and
// existing entities are escaped again.
INSTANTIATE_TEST_SUITE_P(
    Table, EscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", "", ""},
        EscapeCase{"Plain", "plain words 123", "plain words 123", "plain words 123"},
        EscapeCase{"Ampersand", "&", "&amp;", "&amp;"},
        EscapeCase{"LessThan", "<", "&lt;", "&lt;"},
        EscapeCase{"GreaterThan", ">", "&gt;", "&gt;"},
        EscapeCase{"QuotationMark", "\"", "&quot;", "&quot;"},
        EscapeCase{"Apostrophe", "'", "&apos;", "&apos;"},
        EscapeCase{"Tab", "\t", "\t", "&#9;"},
        EscapeCase{"CarriageReturn", "\r", "\r", "&#13;"},
        EscapeCase{"LineFeed", "\n", "\n", "&#10;"},
        EscapeCase{"OtherControlsUnchanged", std::string("\x01\x1F\x7F\0", 4), std::string("\x01\x1F\x7F\0", 4),
                   std::string("\x01\x1F\x7F\0", 4)},
        EscapeCase{"AlreadyEscapedIsEscapedAgain", "&amp;", "&amp;amp;", "&amp;amp;"},
        EscapeCase{"RunsBetweenSpecials", "ab<cd>ef", "ab&lt;cd&gt;ef", "ab&lt;cd&gt;ef"},
        EscapeCase{"AdjacentSpecials", "<<&&", "&lt;&lt;&amp;&amp;", "&lt;&lt;&amp;&amp;"},
        EscapeCase{"SpecialsAtBothEnds", "'middle'", "&apos;middle&apos;", "&apos;middle&apos;"},
        EscapeCase{"WhitespaceMix", "a\tb\r\nc", "a\tb\r\nc", "a&#9;b&#13;&#10;c"},
        EscapeCase{"NonAsciiUnchanged", "\xC3\xA9<\xE2\x82\xAC>\xF0\x9F\x98\x80",
                   "\xC3\xA9&lt;\xE2\x82\xAC&gt;\xF0\x9F\x98\x80", "\xC3\xA9&lt;\xE2\x82\xAC&gt;\xF0\x9F\x98\x80"},
        EscapeCase{"SpecialAfterLongRun", std::string(37, 'x') + "&", std::string(37, 'x') + "&amp;",
                   std::string(37, 'x') + "&amp;"},
        EscapeCase{"SpecialInEveryPositionOfABlock", "abc\"defg'hij\nk",
                   "abc&quot;defg&apos;hij\nk", "abc&quot;defg&apos;hij&#10;k"}),
    escape_case_name);

// Checks all 256 byte values. The replacement is non-empty only for the five specials in text
// mode, and for those plus tab, CR and LF in attribute mode. The two modes agree on the five
// specials.
TEST(EscapeReplacementTest, ExactlyTheTableBytesAreReplaced) {
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        std::string_view text = escape_replacement(static_cast<unsigned char>(byte), EscapeMode::Text);
        std::string_view attribute = escape_replacement(static_cast<unsigned char>(byte), EscapeMode::Attribute);
        bool text_special = std::string_view("&<>\"'").find(static_cast<char>(byte)) != std::string_view::npos;
        bool whitespace = byte == '\t' || byte == '\r' || byte == '\n';
        EXPECT_EQ(!text.empty(), text_special);
        EXPECT_EQ(!attribute.empty(), text_special || whitespace);
        if (text_special) {
            EXPECT_EQ(text, attribute);
        }
    }
}

// A FileSink writes a piece of 8192 bytes or more straight to the file, so a long run
// reaching the file before the replacement is buffered shows it was appended whole.
TEST(EscapeRunTest, LongRunIsAppendedInOnePiece) {
    // mkstemp creates a file with a unique name. Its descriptor is closed because FileSink opens
    // the file again by path.
    char path[] = "/tmp/vorlane_escape_run_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        Result<FileSink, IoError> opened = FileSink::open(path);
        ASSERT_TRUE(opened.ok());
        FileSink sink = std::move(opened).value();
        std::string value = std::string(10000, 'a') + "&" + std::string(3, 'b');
        ASSERT_TRUE(write_escaped(sink, value, EscapeMode::Attribute).ok());
        struct stat info {};
        ASSERT_EQ(stat(path, &info), 0);
        // The 10000-byte run went straight to the file. "&amp;" and "bbb" (5 + 3 bytes) are still
        // buffered, which shows the run was not split around the replacement.
        EXPECT_EQ(info.st_size, 10000);
        EXPECT_EQ(sink.buffered_size(), 8u);
    }
    std::remove(path);
}

// The escaped form of `input` one byte at a time, straight from the table.
std::string escaped_bytewise(std::string_view input, EscapeMode mode) {
    // Used as the reference result: no run search, just a table lookup per byte.
    std::string out;
    for (char byte : input) {
        std::string_view replacement = escape_replacement(static_cast<unsigned char>(byte), mode);
        if (replacement.empty()) {
            out += byte;
        } else {
            out += replacement;
        }
    }
    return out;
}

struct BlockCase {
    std::size_t length;
    EscapeMode mode;
};

class EscapeBlockTest : public ::testing::TestWithParam<BlockCase> {};

// Each special byte (and a few bytes next to them in value) at every position of
// values whose lengths sit on either side of a machine word and of a 16-byte block:
// the block search must stop at exactly that byte and at no other.
TEST_P(EscapeBlockTest, EveryPositionOfEveryBlock) {
    const auto [length, mode] = GetParam();
    // The eight table bytes, given with an explicit length, then nearby values. NUL is appended
    // separately because the const char* constructor would stop at it.
    const std::string probes = std::string("&<>\"'\t\r\n", 8) + "%(;=?\x08\x0b\x0c\xc3\xa9\x7f" + std::string(1, '\0');
    for (char probe : probes) {
        for (std::size_t position = 0; position < length; ++position) {
            std::string value(length, 'p');
            value[position] = probe;
            SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(probe))
                                              << " at " << position);
            EXPECT_EQ(escaped(value, mode), escaped_bytewise(value, mode));
        }
    }
    // Two specials in one block, and a special on each side of a block boundary.
    for (std::size_t position = 0; position + 1 < length; ++position) {
        std::string value(length, 'q');
        value[position] = '<';
        value[position + 1] = mode == EscapeMode::Attribute ? '\n' : '&';
        EXPECT_EQ(escaped(value, mode), escaped_bytewise(value, mode)) << position;
    }
}

std::string block_case_name(const ::testing::TestParamInfo<BlockCase>& info) {
    return std::string(info.param.mode == EscapeMode::Text ? "Text" : "Attribute") + "Length" +
           std::to_string(info.param.length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, EscapeBlockTest,
                         ::testing::ValuesIn([] {
                             std::vector<BlockCase> cases;
                             // Lengths just below, at and just above 4, 8, 16, 32 and 64 bytes,
                             // plus 48, each tried in both modes.
                             for (std::size_t length : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 48u,
                                                        65u}) {
                                 cases.push_back({length, EscapeMode::Text});
                                 cases.push_back({length, EscapeMode::Attribute});
                             }
                             return cases;
                         }()),
                         block_case_name);

struct BufferEdgeCase {
    std::size_t prefix;  // bytes already in the file buffer
    std::size_t run;     // plain bytes before the special
};

class EscapeBufferEdgeTest : public ::testing::TestWithParam<BufferEdgeCase> {};

// Runs that end just before, at and just after the 8192-byte file buffer, with the
// buffer empty or partly filled: the file gets exactly what a string sink gets.
TEST_P(EscapeBufferEdgeTest, FileMatchesStringAcrossTheBufferEdge) {
    const auto [prefix, run] = GetParam();
    char path[] = "/tmp/vorlane_escape_edge_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // With run = 8192, the first run alone fills the file buffer. The special after each run then
    // falls just before, at or just after the buffer edge.
    std::string value = std::string(run, 'r') + "<" + std::string(run, 's') + "\n&";
    std::string expected = std::string(prefix, '.') + std::string(run, 'r') + "&lt;" + std::string(run, 's') +
                           "&#10;&amp;";
    {
        Result<FileSink, IoError> opened = FileSink::open(path);
        ASSERT_TRUE(opened.ok());
        FileSink sink = std::move(opened).value();
        // A prefix of dots partly fills the buffer first, which moves where the runs cross its
        // edge.
        ASSERT_TRUE(sink.append(std::string(prefix, '.')).ok());
        ASSERT_TRUE(write_escaped(sink, value, EscapeMode::Attribute).ok());
        // Flushes before the sink goes out of scope, so the file holds all output before it is
        // read back.
        ASSERT_TRUE(sink.flush().ok());
    }
    StringSink string_sink;
    // The same writes into a string sink must give the expected text, so a mismatch in the file is
    // blamed on the file sink alone.
    ASSERT_TRUE(string_sink.append(std::string(prefix, '.')).ok());
    ASSERT_TRUE(write_escaped(string_sink, value, EscapeMode::Attribute).ok());
    EXPECT_EQ(string_sink.view(), expected);

    FILE* file = std::fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    std::string contents;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, got);
    std::fclose(file);
    std::remove(path);
    EXPECT_EQ(contents, expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, EscapeBufferEdgeTest,
                         ::testing::ValuesIn([] {
                             std::vector<BufferEdgeCase> cases;
                             // A prefix of 8191 leaves one free byte, so even the first plain byte
                             // of the run fills the buffer.
                             for (std::size_t prefix : {0u, 1u, 100u, 8191u}) {
                                 for (std::size_t run : {8191u, 8192u, 8193u}) cases.push_back({prefix, run});
                             }
                             return cases;
                         }()),
                         [](const ::testing::TestParamInfo<BufferEdgeCase>& info) {
                             return "Prefix" + std::to_string(info.param.prefix) + "Run" +
                                    std::to_string(info.param.run);
                         });

}  // namespace
}  // namespace vorlane
